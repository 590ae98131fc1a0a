# End-to-end tests of the real window under Xvfb. One process runs the
# window once and reports every check, so ctest runs it as one test.
if(NOT TARGET corvenly_platform_gtk)
  return()
endif()
file(GLOB CORVENLY_E2E_TESTS CONFIGURE_DEPENDS tests/e2e/*_e2e.cpp)
foreach(test_source ${CORVENLY_E2E_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE corvenly_platform_gtk corvenly_assets_embedded corvenly_test_support
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(${test_name} PRIVATE CORVENLY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 90 LABELS e2e)
endforeach()
