# The program against the fake service (tests/support/fake_service.py on
# 127.0.0.1:8088): the same core objects as the release program, linked
# with the fake service's unit (cmake/service.cmake) and the page built for
# that origin, into <build>/fake-service/corvenly-desktop. `make demo`, the
# page scenarios (cmake/page_e2e.cmake) and bench/page_bench use it. The
# release program links the release unit; nothing else points a program at
# loopback.
set(CORVENLY_FAKE_SERVICE_DIR ${CMAKE_BINARY_DIR}/fake-service)
if(NOT CORVENLY_FAKE_SERVICE_BUILD OR NOT TARGET corvenly_program)
  return()
endif()

# A program of the fake service: its unit and page, its folder, and the
# page bridge beside it.
function(corvenly_fake_service_program target folder)
  set_target_properties(${target} PROPERTIES CORVENLY_FAKE_SERVICE ON RUNTIME_OUTPUT_DIRECTORY ${folder})
  target_compile_definitions(${target} PRIVATE CORVENLY_BINARY_DIR="${CORVENLY_FAKE_SERVICE_DIR}")
  corvenly_page_bridge_beside(${target})
endfunction()

add_executable(corvenly-desktop-fake $<TARGET_OBJECTS:corvenly_main>)
target_link_libraries(corvenly-desktop-fake PRIVATE corvenly_program)
set_target_properties(corvenly-desktop-fake PROPERTIES OUTPUT_NAME corvenly-desktop)
corvenly_fake_service_program(corvenly-desktop-fake ${CORVENLY_FAKE_SERVICE_DIR})

# Each program names the service it was linked for, and only that one.
function(corvenly_identity_test name program identifier origin)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program}
    "-DEXPECTED=${identifier} corvenly ${origin} ${origin}/desktop/signed-in ${CORVENLY_RELEASE_CHANNEL} ${CORVENLY_BUILD_NUMBER}"
    -P ${CMAKE_SOURCE_DIR}/cmake/check_identity.cmake)
endfunction()
corvenly_identity_test(identity.release $<TARGET_FILE:corvenly-desktop> ${CORVENLY_BUNDLE_IDENTIFIER} ${CORVENLY_API_ORIGIN})
corvenly_identity_test(identity.fake_service $<TARGET_FILE:corvenly-desktop-fake>
  ${CORVENLY_FAKE_SERVICE_IDENTIFIER} ${CORVENLY_FAKE_SERVICE_ORIGIN})
