# The page end-to-end tests: the program of the fake service
# (cmake/fake_service.cmake) in the real window under Xvfb. The main tree
# runs each scenario, TEST_F(PageE2E, Name) in tests/e2e/page/*_e2e.cpp, as
# a test of its own: one process, a D-Bus session and a fresh HOME per
# scenario, all holding the lock on the fake service's port.
file(GLOB CORVENLY_PAGE_E2E_SOURCES CONFIGURE_DEPENDS tests/e2e/page/*.cpp)
if(NOT TARGET corvenly-desktop-fake)
  return()
endif()
add_executable(page_e2e ${CORVENLY_PAGE_E2E_SOURCES})
target_link_libraries(page_e2e PRIVATE corvenly_program corvenly_e2e_support GTest::gtest)
corvenly_fake_service_program(page_e2e ${CORVENLY_FAKE_SERVICE_DIR})
add_dependencies(page_e2e corvenly-desktop-fake)
# make demo's program (tests/demo).
add_executable(corvenly-demo tests/demo/corvenly_demo.cpp)
target_link_libraries(corvenly-demo PRIVATE corvenly_program corvenly_e2e_support)
corvenly_fake_service_program(corvenly-demo ${CORVENLY_FAKE_SERVICE_DIR})
add_dependencies(corvenly-demo corvenly-desktop-fake)
# The page benchmark's probe (bench/page_bench runs it): the harness
# without the scenarios.
if(CORVENLY_BUILD_BENCH)
  add_executable(page_probe bench/page_probe.cpp tests/e2e/page/page_harness.cpp)
  target_link_libraries(page_probe PRIVATE corvenly_program corvenly_e2e_support GTest::gtest)
  corvenly_fake_service_program(page_probe ${CORVENLY_FAKE_SERVICE_DIR}/bench)
  add_dependencies(page_probe corvenly-desktop-fake)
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
