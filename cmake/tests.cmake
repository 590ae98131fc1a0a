# One test executable per module: tests/unit/<module>_test.cpp (plus any
# tests/unit/<module>_*.cpp helpers named <module>_support*.cpp).
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB CORVENLY_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*_test.cpp)
# The thread tree (CORVENLY_SANITIZE=thread) has only the programs that
# exercise threads: the store's ranked search, the command runtime, the
# engine under concurrent calls, the watched folder's reader, the update
# service. Its target thread_tests
# builds them.
set(CORVENLY_THREAD_TESTS db_test engine_test intake_test shell_commands_test update_service_test)
if(CORVENLY_SANITIZE STREQUAL "thread")
  string(REPLACE ";" "|" thread_tests_regex "${CORVENLY_THREAD_TESTS}")
  list(FILTER CORVENLY_UNIT_TESTS INCLUDE REGEX "/(${thread_tests_regex})\\.cpp$")
  add_custom_target(thread_tests)
endif()
file(GLOB CORVENLY_TEST_SUPPORT CONFIGURE_DEPENDS tests/support/*.cpp)
add_library(corvenly_test_support STATIC ${CORVENLY_TEST_SUPPORT} tests/support/empty.cpp)
target_include_directories(corvenly_test_support PUBLIC tests)
find_package(OpenSSL REQUIRED COMPONENTS SSL)
target_compile_definitions(corvenly_test_support PRIVATE CORVENLY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(corvenly_test_support PUBLIC corvenly_core GTest::gtest GTest::gmock OpenSSL::SSL)
if(CORVENLY_FAKE_SERVICE_TREE)
  set(CORVENLY_UNIT_TESTS "")
endif()
foreach(test_source ${CORVENLY_UNIT_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE corvenly_test_support GTest::gtest_main GTest::gmock)
  target_compile_definitions(${test_name} PRIVATE
    CORVENLY_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CORVENLY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${test_name})
  if(TARGET thread_tests)
    add_dependencies(thread_tests ${test_name})
  endif()
endforeach()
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
