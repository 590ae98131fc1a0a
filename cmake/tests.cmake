# One test executable per module: tests/unit/<module>_test.cpp (plus any
# tests/unit/<module>_*.cpp helpers named <module>_support*.cpp).
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB CORVENLY_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*_test.cpp)
# The thread tree (CORVENLY_SANITIZE=thread) has only the programs that
# exercise threads: the store's ranked search, the command runtime, the
# engine under concurrent calls, the watched folder's reader, the folders'
# workers meeting a hang, the update service, the process runner's end at
# quit. Its target thread_tests builds them.
set(CORVENLY_THREAD_TESTS common_test db_test engine_test folder_stalls_test intake_test shell_commands_test
                          update_service_test)
if(CORVENLY_SANITIZE STREQUAL "thread")
  string(REPLACE ";" "|" thread_tests_regex "${CORVENLY_THREAD_TESTS}")
  list(FILTER CORVENLY_UNIT_TESTS INCLUDE REGEX "/(${thread_tests_regex})\\.cpp$")
  add_custom_target(thread_tests)
endif()
# Test code itself at -O1 in optimised builds: it compiles in half the time
# of -O2 and runs as fast where it matters (the code under test keeps the
# build's own flags). In the address tree it is checked by AddressSanitizer
# alone: UndefinedBehaviorSanitizer is for the code under test, and on the
# test programs it would add two thirds to their compile time.
function(corvenly_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
    if(CORVENLY_SANITIZE STREQUAL "address")
      get_target_property(options ${target} COMPILE_OPTIONS)
      list(REMOVE_ITEM options ${corvenly_sanitize_flags})
      list(APPEND options -fsanitize=address)
      set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
    endif()
  endforeach()
endfunction()
file(GLOB CORVENLY_TEST_SUPPORT CONFIGURE_DEPENDS tests/support/*.cpp)
add_library(corvenly_test_support STATIC ${CORVENLY_TEST_SUPPORT} tests/support/empty.cpp)
target_include_directories(corvenly_test_support PUBLIC tests)
find_package(OpenSSL REQUIRED COMPONENTS SSL)
target_compile_definitions(corvenly_test_support PRIVATE CORVENLY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(corvenly_test_support PUBLIC corvenly_core GTest::gtest GTest::gmock OpenSSL::SSL)
corvenly_test_code(corvenly_test_support)
foreach(test_source ${CORVENLY_UNIT_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE corvenly_test_support GTest::gtest_main GTest::gmock)
  corvenly_test_code(${test_name})
  target_compile_definitions(${test_name} PRIVATE
    CORVENLY_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CORVENLY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${test_name})
  if(TARGET thread_tests)
    add_dependencies(thread_tests ${test_name})
  endif()
endforeach()
# The program and the page bridge of the update tests' bundles: an
# executable and a module of this processor, as a start needs them.
add_executable(corvenly_test_bundle_program tests/support/bundle_program/program.c)
add_library(corvenly_test_bundle_module MODULE tests/support/bundle_program/module.c)
corvenly_without_sanitizers(corvenly_test_bundle_program)
corvenly_without_sanitizers(corvenly_test_bundle_module)
add_dependencies(corvenly_test_support corvenly_test_bundle_program corvenly_test_bundle_module)
target_compile_definitions(corvenly_test_support PRIVATE
  CORVENLY_TEST_BUNDLE_PROGRAM="$<TARGET_FILE:corvenly_test_bundle_program>"
  CORVENLY_TEST_BUNDLE_MODULE="$<TARGET_FILE:corvenly_test_bundle_module>")
# The update tests' file system without the exchange of two folders (FUSE).
# Where libfuse3 is missing the tests that need it skip, saying so.
pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
if(FUSE3_FOUND AND TARGET updater_test)
  add_executable(no_exchange_fs tests/support/fuse/no_exchange_fs.c)
  target_link_libraries(no_exchange_fs PRIVATE PkgConfig::FUSE3)
  corvenly_without_sanitizers(no_exchange_fs)
  add_dependencies(updater_test no_exchange_fs)
  target_compile_definitions(updater_test PRIVATE CORVENLY_NO_EXCHANGE_FS="$<TARGET_FILE:no_exchange_fs>")
endif()
# The address tree's check that UBSan's suppressions cover what the system
# libraries bring in and nothing of ours: a library built like them (no
# sanitizer, no RTTI) and a test against it.
if(CORVENLY_SANITIZE STREQUAL "address")
  add_library(corvenly_uninstrumented_library SHARED tests/sanitizers/uninstrumented_library.cpp)
  set_target_properties(corvenly_uninstrumented_library PROPERTIES
    COMPILE_OPTIONS "-O1;-fno-rtti" LINK_OPTIONS "")
  add_executable(sanitizer_boundary_test tests/sanitizers/boundary_test.cpp)
  target_link_libraries(sanitizer_boundary_test PRIVATE corvenly_uninstrumented_library GTest::gtest_main)
  gtest_discover_tests(sanitizer_boundary_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS sanitizer_boundary_test)
endif()
include(cmake/e2e.cmake OPTIONAL)
include(cmake/fuzz.cmake)
include(cmake/page_browser.cmake)
