# The page: built with Vite from frontend/ into the build tree (each build
# tree has its own copy, so several build directories never race on one
# output folder), rebuilt when a page source, the build set-up or the lock
# changes. Needs the packages that scripts/setup.sh installs with `npm ci`.

set(QUORVEL_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend CACHE INTERNAL "the page sources")

find_program(QUORVEL_NPX npx)
if(NOT QUORVEL_NPX)
  message(FATAL_ERROR "npx was not found: install Node.js and npm (scripts/setup.sh does)")
endif()

# quorvel_page_build(OUT_DIR <dir> STAMP <var> [HOSTS] [HOSTED_RELAY <url>]):
# a custom command that writes the page into <dir>; <var> is set to the file
# that marks a finished build. HOSTS builds the test hosts
# (frontend/tests/hosts) instead. HOSTED_RELAY replaces the hosted relay
# endpoint the page is built with (test builds point it at the test relay).
function(quorvel_page_build)
  cmake_parse_arguments(Q "HOSTS" "OUT_DIR;STAMP;HOSTED_RELAY" "" ${ARGN})
  set(_globs shell app editor views phone build)
  set(_config index.html package.json package-lock.json tsconfig.json vite.config.ts svelte.config.js)
  set(_args)
  set(_env QUORVEL_PAGE_PUBLIC=${Q_OUT_DIR}.public)
  if(Q_HOSTED_RELAY)
    list(APPEND _env VITE_QUORVEL_HOSTED_RELAY=${Q_HOSTED_RELAY})
  endif()
  set(_stamp ${Q_OUT_DIR}/index.html)
  if(Q_HOSTS)
    list(APPEND _globs tests/hosts tests/harness)
    list(APPEND _config vite.hosts.config.ts)
    set(_args --config vite.hosts.config.ts)
    set(_stamp ${Q_OUT_DIR}/tests/hosts/smoke.html)
  endif()
  list(TRANSFORM _globs PREPEND ${QUORVEL_FRONTEND_DIR}/)
  list(TRANSFORM _globs APPEND /*)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${_globs})
  list(FILTER _sources EXCLUDE REGEX "\\.test\\.ts$")
  list(TRANSFORM _config PREPEND ${QUORVEL_FRONTEND_DIR}/)
  # The page and the test page share one config: Vite would refuse the second
  # of two builds running at once, though each writes its own folder.
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -E env ${_env}
            ${QUORVEL_NPX} --no-install vite build ${_args} --bypass-lock --logLevel warn --outDir ${Q_OUT_DIR} --emptyOutDir
    WORKING_DIRECTORY ${QUORVEL_FRONTEND_DIR}
    DEPENDS ${_sources} ${_config}
    COMMENT "Building the page into ${Q_OUT_DIR}"
    VERBATIM)
  set(${Q_STAMP} ${_stamp} PARENT_SCOPE)
endfunction()

# The page's unit tests, through CTest.
function(quorvel_page_tests)
  add_test(NAME frontend_vitest
    COMMAND ${QUORVEL_NPX} --no-install vitest run
    WORKING_DIRECTORY ${QUORVEL_FRONTEND_DIR})
  set_tests_properties(frontend_vitest PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=true;TZ=UTC")
  # Strict TypeScript over the page and its components (the build itself
  # only strips types, to stay fast).
  add_test(NAME frontend_typecheck
    COMMAND ${QUORVEL_NPX} --no-install svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output machine
    WORKING_DIRECTORY ${QUORVEL_FRONTEND_DIR})
  set_tests_properties(frontend_typecheck PROPERTIES TIMEOUT 300)
  # The page tells failures apart by their codes: no page source matches a
  # native failure's words. The second entry checks the check on a table of
  # small trees.
  add_test(NAME page_failure_codes
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check_failure_texts.py --root ${PROJECT_SOURCE_DIR})
  add_test(NAME page_failure_codes_check
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/test_check_failure_texts.py)
endfunction()
