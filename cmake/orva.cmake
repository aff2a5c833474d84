# Shared build settings and helpers for every subsystem.

set(ORVA_WARNINGS -Wall -Wextra -Wshadow -Wformat=2)
if(ORVA_WERROR)
  list(APPEND ORVA_WARNINGS -Werror)
endif()

if(ORVA_TSAN)
  add_compile_options(-fsanitize=thread -g)
  add_link_options(-fsanitize=thread)
endif()

# A libFuzzer build instruments every library, not just the fuzz entry points.
if(ORVA_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)

# mbedTLS 2.28 from Debian ships no pkg-config file.
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(orva_mbedtls INTERFACE)
target_link_libraries(orva_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

find_package(ZLIB REQUIRED)

if(ORVA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# orva_library(NAME SOURCES ... LIBS ...)
function(orva_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# orva_executable(NAME SOURCES ... LIBS ...)
function(orva_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# orva_unit_test(NAME SOURCES ... LIBS ...): a GoogleTest binary whose cases
# ctest runs one by one (so `ctest -j` spreads them over the cores).
function(orva_unit_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/unit/end_status.cpp)
  target_compile_options(${name} PRIVATE ${ORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # The folders are compiled in as well: gtest_discover_tests splits a
  # two-variable ENVIRONMENT property at its semicolon.
  target_compile_definitions(${name} PRIVATE
    ORVA_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}" ORVA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Each case runs in an IPC namespace of its own (tests/ipcbox.sh), so the
  # System V objects its roots create go when it ends.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/ipcbox.sh)
  # ORVA_BUILD_DIR also marks every process the test starts: the run's last
  # check (tests/leftovers.py) looks for processes that carry it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "ORVA_BUILD_DIR=${PROJECT_BINARY_DIR}" FIXTURES_REQUIRED orva_test_run)
endfunction()

# orva_script_test(NAME COMMAND ... ): an end-to-end test driven by a script.
# The command runs in a box of its own (tests/e2e/box.sh) that nothing it
# starts outlives; the run's last check reports what the box had to end.
function(orva_script_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/box.sh ${name} ${A_COMMAND})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} FIXTURES_REQUIRED orva_test_run
    ENVIRONMENT "ORVA_BUILD_DIR=${PROJECT_BINARY_DIR};ORVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
