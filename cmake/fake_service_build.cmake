# cmake -DSOURCE_DIR= -DBINARY_DIR= -DSETTINGS= -DGENERATOR= -DJOBS= -P fake_service_build.cmake
# Configures the fake-service tree when it is new or its settings changed,
# then builds the program, the demo, the page end-to-end tests and the page
# benchmark's probe in it.
set(used ${BINARY_DIR}/settings-used.cmake)
file(READ ${SETTINGS} wanted)
set(had "")
if(EXISTS ${used})
  file(READ ${used} had)
endif()
if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt OR NOT had STREQUAL wanted)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -C ${SETTINGS}
                  RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring ${BINARY_DIR} failed")
  endif()
  file(WRITE ${used} "${wanted}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} -j ${JOBS} --target corvenly-desktop corvenly-demo page_e2e page_probe
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building ${BINARY_DIR} failed")
endif()
