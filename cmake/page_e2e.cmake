# The page end-to-end tests: the program of the fake service
# (cmake/fake_service.cmake) in the real window under Xvfb. The main tree
# runs each scenario, TEST_F(PageE2E, Name) in tests/e2e/page/*_e2e.cpp, as
# a test of its own: one process, a D-Bus session and a fresh HOME per
# scenario.
file(GLOB CORVENLY_PAGE_E2E_SOURCES CONFIGURE_DEPENDS tests/e2e/page/*.cpp)
if(NOT TARGET corvenly-desktop-fake)
  return()
endif()
add_executable(page_e2e ${CORVENLY_PAGE_E2E_SOURCES})
target_link_libraries(page_e2e PRIVATE corvenly_program corvenly_e2e_support GTest::gtest)
corvenly_fake_service_program(page_e2e ${CORVENLY_FAKE_SERVICE_DIR})
corvenly_test_code(page_e2e)
add_dependencies(page_e2e corvenly-desktop-fake)
# make demo's program (tests/demo).
add_executable(corvenly-demo tests/demo/corvenly_demo.cpp)
target_link_libraries(corvenly-demo PRIVATE corvenly_program corvenly_e2e_support)
corvenly_fake_service_program(corvenly-demo ${CORVENLY_FAKE_SERVICE_DIR})
corvenly_test_code(corvenly-demo)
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
# Where a network namespace can be made (root), each scenario runs in its own
# (tests/support/own-loopback) with the fake service's port to itself, and
# the scenarios run side by side; elsewhere they take turns on the port.
set(corvenly_own_loopback ${CMAKE_SOURCE_DIR}/tests/support/own-loopback)
execute_process(COMMAND ${corvenly_own_loopback} /bin/true RESULT_VARIABLE corvenly_loopback_failed
                OUTPUT_QUIET ERROR_QUIET)
if(corvenly_loopback_failed)
  message(STATUS "page scenarios take turns on 127.0.0.1:8088 (no network namespace here)")
  set(corvenly_page_runner "")
  set(corvenly_page_lock RESOURCE_LOCK fake_service_8088)
else()
  set(corvenly_page_runner ${corvenly_own_loopback})
  set(corvenly_page_lock "")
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
             COMMAND ${corvenly_page_runner} /usr/bin/dbus-run-session -- ${CORVENLY_FAKE_SERVICE_DIR}/page_e2e
                     --gtest_filter=PageE2E.${scenario})
    # Scenarios take seconds to a minute and a half: started first, they
    # run beside the unit tests rather than after them.
    set_tests_properties(page_e2e.${scenario} PROPERTIES TIMEOUT 240 LABELS e2e COST 60 ${corvenly_page_lock})
  endforeach()
endforeach()
