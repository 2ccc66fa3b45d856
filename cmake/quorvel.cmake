# Shared helpers for the project's own targets.

# Warnings as errors for our code only (third-party sources are built apart).
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${Q_DEPS} quorvel_testing GTest::gtest GTest::gtest_main)
  quorvel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

include(GoogleTest)
