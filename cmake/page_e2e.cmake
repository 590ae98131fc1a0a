# The page end-to-end tests: the program built against the fake service in
# the real window under Xvfb. The executable is built in the fake-service
# tree (cmake/fake_service.cmake). The main tree runs each scenario,
# TEST_F(PageE2E, Name) in tests/e2e/page/*_e2e.cpp, as a test of its own:
# one process, a D-Bus session and a fresh HOME per scenario, all holding
# the lock on the fake service's port.
file(GLOB CORVENLY_PAGE_E2E_SOURCES CONFIGURE_DEPENDS tests/e2e/page/*.cpp)
if(CORVENLY_FAKE_SERVICE_TREE)
  add_executable(page_e2e ${CORVENLY_PAGE_E2E_SOURCES})
  target_link_libraries(page_e2e PRIVATE corvenly_program corvenly_e2e_support GTest::gtest)
  target_compile_definitions(page_e2e PRIVATE CORVENLY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # make demo's program (tests/demo).
  add_executable(corvenly-demo tests/demo/corvenly_demo.cpp)
  target_link_libraries(corvenly-demo PRIVATE corvenly_program corvenly_e2e_support)
  # The page benchmark's probe (bench/page_bench runs it): the harness
  # without the scenarios.
  add_executable(page_probe bench/page_probe.cpp tests/e2e/page/page_harness.cpp)
  target_link_libraries(page_probe PRIVATE corvenly_program corvenly_e2e_support GTest::gtest)
  target_compile_definitions(page_probe PRIVATE CORVENLY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(page_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  corvenly_page_bridge_beside(page_probe)
  return()
endif()
if(NOT TARGET fake_service_build)
  return()
endif()
if(CORVENLY_BUILD_BENCH)
  configure_file(bench/page_bench ${CMAKE_BINARY_DIR}/bench/page_bench @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
foreach(source ${CORVENLY_PAGE_E2E_SOURCES})
  if(NOT source MATCHES "_e2e\\.cpp$")
    continue()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} scenarios REGEX "^TEST_F\\(PageE2E, *[A-Za-z0-9_]+\\)")
  foreach(line ${scenarios})
    string(REGEX REPLACE "^TEST_F\\(PageE2E, *([A-Za-z0-9_]+)\\).*" "\\1" scenario "${line}")
    add_test(NAME page_e2e.${scenario}
             COMMAND /usr/bin/dbus-run-session -- ${CORVENLY_FAKE_SERVICE_DIR}/page_e2e
                     --gtest_filter=PageE2E.${scenario})
    set_tests_properties(page_e2e.${scenario} PROPERTIES TIMEOUT 240 LABELS e2e RESOURCE_LOCK fake_service_8088)
  endforeach()
endforeach()
