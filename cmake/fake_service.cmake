# The program against the fake service: a second build tree,
# <build>/fake-service, configured with the fake service's loopback origin
# (tests/support/fake_service.py on 127.0.0.1:8088) as CORVENLY_API_ORIGIN,
# so both the native side and the page talk to it, and with a bundle
# identifier of its own, so its support folder and keyring entry never meet
# a real installation's. It builds only the program, the page end-to-end
# tests and the page benchmark's probe; `make demo`, the page scenarios and
# bench/page_bench use it. A tree configured the
# ordinary way keeps the production origin: nothing else points a build at
# loopback.
option(CORVENLY_FAKE_SERVICE_BUILD "Also build the program against the fake service in <build>/fake-service" ON)
set(CORVENLY_FAKE_SERVICE_ORIGIN "http://127.0.0.1:8088")
# Short: the support folder holds a Unix socket whose path must stay under
# 108 bytes.
set(CORVENLY_FAKE_SERVICE_IDENTIFIER "${CORVENLY_BUNDLE_IDENTIFIER}-fake")
set(CORVENLY_FAKE_SERVICE_DIR ${CMAKE_BINARY_DIR}/fake-service)
if(CORVENLY_FAKE_SERVICE_TREE OR NOT CORVENLY_FAKE_SERVICE_BUILD OR NOT TARGET corvenly_program)
  return()
endif()

# Every core: the inner build waits for this tree's page, which comes among
# the last steps, so it mostly runs once this tree's compiles are done.
cmake_host_system_information(RESULT corvenly_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(CORVENLY_FAKE_SERVICE_JOBS ${corvenly_cores} CACHE STRING
    "Parallel jobs of the fake-service build")

# The inner tree's settings: this tree's, but for the origin and the
# identifier. The build step configures the inner tree again whenever they
# change.
set(corvenly_settings "")
foreach(setting CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CORVENLY_TEAM_IDENTIFIER
        CORVENLY_RELEASE_CHANNEL CORVENLY_BUILD_NUMBER CORVENLY_UPDATER_PUBLIC_KEY CORVENLY_AUTH_PROVIDER_HOST
        CORVENLY_DESKTOP_CLIENT_ID)
  string(APPEND corvenly_settings "set(${setting} \"${${setting}}\" CACHE STRING \"\" FORCE)\n")
endforeach()
string(APPEND corvenly_settings
  "set(CORVENLY_WERROR ${CORVENLY_WERROR} CACHE BOOL \"\" FORCE)\n"
  "set(CORVENLY_API_ORIGIN \"${CORVENLY_FAKE_SERVICE_ORIGIN}\" CACHE STRING \"\" FORCE)\n"
  "set(CORVENLY_BUNDLE_IDENTIFIER \"${CORVENLY_FAKE_SERVICE_IDENTIFIER}\" CACHE STRING \"\" FORCE)\n"
  "set(CORVENLY_FAKE_SERVICE_TREE ON CACHE BOOL \"\" FORCE)\n"
  "set(CORVENLY_BUILD_BENCH OFF CACHE BOOL \"\" FORCE)\n"
  "set(CORVENLY_MAIN_BINARY_DIR \"${CMAKE_BINARY_DIR}\" CACHE PATH \"\" FORCE)\n")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/fake-service-settings.cmake CONTENT "${corvenly_settings}")

add_custom_target(fake_service_build ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBINARY_DIR=${CORVENLY_FAKE_SERVICE_DIR}
          -DSETTINGS=${CMAKE_BINARY_DIR}/generated/fake-service-settings.cmake -DGENERATOR=${CMAKE_GENERATOR}
          -DJOBS=${CORVENLY_FAKE_SERVICE_JOBS} -P ${CMAKE_SOURCE_DIR}/cmake/fake_service_build.cmake
  USES_TERMINAL
  COMMENT "Building the program against the fake service in ${CORVENLY_FAKE_SERVICE_DIR}")
# After this tree's page build, which installs app/node_modules for both.
add_dependencies(fake_service_build corvenly_assets_embedded)
