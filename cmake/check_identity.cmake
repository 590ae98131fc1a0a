# cmake -DPROGRAM= -DEXPECTED= -P check_identity.cmake
# A program's identity line (--print-identity) is the one it was linked for.
execute_process(COMMAND ${PROGRAM} --print-identity OUTPUT_VARIABLE line RESULT_VARIABLE code)
string(REGEX REPLACE "\n$" "" line "${line}")
if(NOT code EQUAL 0 OR NOT line STREQUAL EXPECTED)
  message(FATAL_ERROR "${PROGRAM} --print-identity gave \"${line}\" (status ${code}), not \"${EXPECTED}\"")
endif()
