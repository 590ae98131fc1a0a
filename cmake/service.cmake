# The service a program talks to, chosen when it is linked. The core never
# names an origin or a bundle identifier; src/identity/service.cpp does,
# compiled twice:
#   corvenly_service_release  CORVENLY_API_ORIGIN, CORVENLY_BUNDLE_IDENTIFIER
#   corvenly_service_fake     the fake service on loopback and an identifier
#                             of its own (its support folder and keyring entry
#                             never meet a real installation's)
# Every program that links the core gets the release unit, unless the target
# sets CORVENLY_FAKE_SERVICE (the test programs of cmake/fake_service.cmake).
# Nothing a person or the environment sets at run time changes either.
option(CORVENLY_FAKE_SERVICE_BUILD "Also build the test programs against the fake service (<build>/fake-service)" ON)
set(CORVENLY_FAKE_SERVICE_ORIGIN "http://127.0.0.1:8088")
# Short: the support folder holds a Unix socket whose path must stay under
# 108 bytes.
set(CORVENLY_FAKE_SERVICE_IDENTIFIER "${CORVENLY_BUNDLE_IDENTIFIER}-fake")

function(corvenly_service_unit target origin identifier)
  add_library(${target} STATIC src/identity/service.cpp)
  target_include_directories(${target} PRIVATE src)
  target_compile_definitions(${target} PRIVATE ${CORVENLY_IDENTITY_DEFINITIONS}
    CORVENLY_SERVICE_API_ORIGIN="${origin}" CORVENLY_SERVICE_BUNDLE_IDENTIFIER="${identifier}")
endfunction()
corvenly_service_unit(corvenly_service_release "${CORVENLY_API_ORIGIN}" "${CORVENLY_BUNDLE_IDENTIFIER}")
if(CORVENLY_FAKE_SERVICE_BUILD)
  corvenly_service_unit(corvenly_service_fake "${CORVENLY_FAKE_SERVICE_ORIGIN}" "${CORVENLY_FAKE_SERVICE_IDENTIFIER}")
endif()

# Resolved for the program being linked, not for the library.
define_property(TARGET PROPERTY CORVENLY_FAKE_SERVICE
  BRIEF_DOCS "Links the fake service's unit in place of the release one")
add_library(corvenly_service INTERFACE)
target_link_libraries(corvenly_service INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:CORVENLY_FAKE_SERVICE>>,corvenly_service_fake,corvenly_service_release>")
