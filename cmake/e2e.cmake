# End-to-end tests of the real window under Xvfb. One process runs the
# window once and reports every check, so ctest runs it as one test.
if(NOT TARGET corvenly_platform_gtk)
  return()
endif()

# What drives the real window (script evaluation, xdotool, screenshots),
# shared by the end-to-end tests of both services. Screenshots go to
# build/tests/artifacts.
set(CORVENLY_ARTIFACTS_DIR ${CMAKE_BINARY_DIR}/tests/artifacts)
file(GLOB CORVENLY_E2E_SUPPORT CONFIGURE_DEPENDS tests/support/gtk/*.cpp)
add_library(corvenly_e2e_support STATIC ${CORVENLY_E2E_SUPPORT})
target_link_libraries(corvenly_e2e_support PUBLIC corvenly_platform_gtk corvenly_test_support)
target_compile_definitions(corvenly_e2e_support PRIVATE CORVENLY_ARTIFACTS_DIR="${CORVENLY_ARTIFACTS_DIR}")
corvenly_test_code(corvenly_e2e_support)

file(GLOB CORVENLY_E2E_TESTS CONFIGURE_DEPENDS tests/e2e/*_e2e.cpp)
foreach(test_source ${CORVENLY_E2E_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source})
  target_link_libraries(${test_name} PRIVATE corvenly_platform_gtk corvenly_assets_embedded corvenly_e2e_support
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(${test_name} PRIVATE CORVENLY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  corvenly_test_code(${test_name})
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 120 LABELS e2e COST 30)
endforeach()
# The real program, started and quit by each road out in turn.
if(TARGET quit_e2e)
  find_package(X11 REQUIRED)
  target_link_libraries(quit_e2e PRIVATE X11::X11)
  add_dependencies(quit_e2e corvenly-desktop)
  set_tests_properties(quit_e2e PROPERTIES TIMEOUT 300)
endif()
# The real program, started alone and several at once against each kind of
# instance that may be there.
# Its starts run with a preloaded shim that notes the links each page is
# handed and can take flock away (tests/support/program_shim/shim.c); it is
# never instrumented, as it runs inside programs of either tree.
if(TARGET instance_e2e)
  pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  add_library(corvenly_program_shim MODULE tests/support/program_shim/shim.c)
  target_link_libraries(corvenly_program_shim PRIVATE PkgConfig::GLIB ${CMAKE_DL_LIBS})
  corvenly_without_sanitizers(corvenly_program_shim)
  add_dependencies(instance_e2e corvenly-desktop corvenly_program_shim)
  target_compile_definitions(instance_e2e PRIVATE CORVENLY_PROGRAM_SHIM="$<TARGET_FILE:corvenly_program_shim>")
  set_tests_properties(instance_e2e PROPERTIES TIMEOUT 600)
endif()
# The real program in a home reached through links.
if(TARGET store_home_e2e)
  add_dependencies(store_home_e2e corvenly-desktop)
  set_tests_properties(store_home_e2e PROPERTIES TIMEOUT 300)
endif()
include(cmake/page_e2e.cmake)
