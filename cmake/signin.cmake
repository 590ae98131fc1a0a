# Sign-in build settings: the identity provider's host and the desktop
# application's client id, used when the page gives none (or a legacy id).
set(CORVENLY_AUTH_PROVIDER_HOST "sso.corvenly.com" CACHE STRING "Built-in identity-provider host (16 characters)")
set(CORVENLY_DESKTOP_CLIENT_ID "dtiEKjVA0Bk6xTr3rqnKRR6fmU5KNVXE" CACHE STRING "Built-in desktop client id (32 letters and digits)")

string(LENGTH "${CORVENLY_AUTH_PROVIDER_HOST}" corvenly_provider_host_length)
if(NOT corvenly_provider_host_length EQUAL 16 OR
   NOT CORVENLY_AUTH_PROVIDER_HOST MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "CORVENLY_AUTH_PROVIDER_HOST must be a host name of 16 characters: ${CORVENLY_AUTH_PROVIDER_HOST}")
endif()
string(LENGTH "${CORVENLY_DESKTOP_CLIENT_ID}" corvenly_client_id_length)
if(NOT corvenly_client_id_length EQUAL 32 OR NOT CORVENLY_DESKTOP_CLIENT_ID MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "CORVENLY_DESKTOP_CLIENT_ID must be 32 ASCII letters and digits: ${CORVENLY_DESKTOP_CLIENT_ID}")
endif()

list(APPEND CORVENLY_IDENTITY_DEFINITIONS
  CORVENLY_AUTH_PROVIDER_HOST="${CORVENLY_AUTH_PROVIDER_HOST}"
  CORVENLY_DESKTOP_CLIENT_ID="${CORVENLY_DESKTOP_CLIENT_ID}")
