# Shared helpers for the project's own targets.

# Warnings as errors for our code only (third-party sources are built apart).
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# GCC 12 at -O3 reports a false overlap (-Wrestrict, its bug 105651) inside
# libstdc++ for `"literal" + std::string(...)`, a form tests use in nearly
# every fixture loop. Tests keep the warning but not as an error there; the
# product's sources are written so it does not arise.
function(quorvel_release_string_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error=restrict>)
  endif()
endfunction()

# quorvel_library(NAME SOURCES ... [DEPS ...]): a static library of one area.
function(quorvel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS})
  quorvel_warnings(${name})
endfunction()

# quorvel_test(NAME SOURCES ... [DEPS ...]): one GoogleTest binary, its cases
# registered with CTest one by one so they run in parallel.
function(quorvel_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  # A batch of one file gains nothing and would read the file as a header.
  list(LENGTH Q_SOURCES _count)
  if(_count LESS 2)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} quorvel_testing GTest::gtest GTest::gtest_main)
  quorvel_warnings(${name})
  quorvel_release_string_warnings(${name})
  # A fixture in a file's anonymous namespace under a TEST_F outside it is
  # fine in a .cpp; a unity batch includes the .cpp, which GCC then warns of
  # as if it were a header shared between files.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

include(GoogleTest)

# quorvel_lazy_library(TARGET DEFINE LIBRARY_FILE [HEADERS_FROM ...]): a shared
# library that TARGET opens on first use (base/dynlib.hpp) instead of linking
# it: the headers of the named imported targets, and the library's soname as
# the string macro DEFINE, read from the file the linker would have used.
function(quorvel_lazy_library target define file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE _dump ERROR_QUIET)
  string(REGEX MATCH "SONAME[ \t]+([^ \t\r\n]+)" _found "${_dump}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no soname in ${file}")
  endif()
  target_compile_definitions(${target} PRIVATE ${define}="${CMAKE_MATCH_1}")
  foreach(dep ${ARGN})
    target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()
