# Build identity and endpoints: build settings with the documents' defaults.
set(CORVENLY_BUNDLE_IDENTIFIER "com.corvenly.desktop" CACHE STRING "Reverse-DNS bundle identifier")
set(CORVENLY_TEAM_IDENTIFIER "CORVENLY01" CACHE STRING "Signing team identifier")
set(CORVENLY_API_ORIGIN "https://api.corvenly.com" CACHE STRING "Service API origin")
set(CORVENLY_RELEASE_CHANNEL "stable" CACHE STRING "Release channel")
set(CORVENLY_BUILD_NUMBER "136" CACHE STRING "Build number")
set(CORVENLY_UPDATER_PUBLIC_KEY "" CACHE STRING "Embedded minisign public key (Base64); empty refuses every update")

# The sign-in redirect is always the API origin followed by "/desktop/signed-in";
# it is derived, not a setting of its own, so the two can never disagree.
unset(CORVENLY_SIGNED_IN_URL CACHE)
set(CORVENLY_SIGNED_IN_URL "${CORVENLY_API_ORIGIN}/desktop/signed-in")

# The bundle identifier names the support folder and the keychain service, so
# it must stay one path component; the origin is scheme and host only.
if(NOT CORVENLY_BUNDLE_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "CORVENLY_BUNDLE_IDENTIFIER must be a reverse-DNS name: ${CORVENLY_BUNDLE_IDENTIFIER}")
endif()
if(NOT CORVENLY_TEAM_IDENTIFIER MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "CORVENLY_TEAM_IDENTIFIER must be ten upper-case letters and digits: ${CORVENLY_TEAM_IDENTIFIER}")
endif()
# Plain http only for a loopback origin (test builds against a local service).
if(NOT CORVENLY_API_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$" AND
   NOT CORVENLY_API_ORIGIN MATCHES "^http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?$")
  message(FATAL_ERROR "CORVENLY_API_ORIGIN must be https://host (or a loopback http origin) without a path or trailing /: ${CORVENLY_API_ORIGIN}")
endif()

# The page bridge, the web-process extension every start loads: the folder
# beside the program's executable and the module's file in it (the shell
# loads it from there, an update must bring it there).
set(CORVENLY_PAGE_BRIDGE_FOLDER page-bridge)
set(CORVENLY_PAGE_BRIDGE_NAME corvenly-page-bridge)
set(CORVENLY_PAGE_BRIDGE_FILE
  "${CMAKE_SHARED_MODULE_PREFIX}${CORVENLY_PAGE_BRIDGE_NAME}${CMAKE_SHARED_MODULE_SUFFIX}")

# The settings every program of the tree shares. The service origin, the
# sign-in redirect and the bundle identifier are not among them: they are
# the one unit a program links (cmake/service.cmake).
set(CORVENLY_IDENTITY_DEFINITIONS
  CORVENLY_TEAM_IDENTIFIER="${CORVENLY_TEAM_IDENTIFIER}"
  CORVENLY_RELEASE_CHANNEL="${CORVENLY_RELEASE_CHANNEL}"
  CORVENLY_APP_VERSION="${PROJECT_VERSION}"
  CORVENLY_BUILD_NUMBER="${CORVENLY_BUILD_NUMBER}"
  CORVENLY_UPDATER_PUBLIC_KEY="${CORVENLY_UPDATER_PUBLIC_KEY}"
  CORVENLY_PAGE_BRIDGE_FOLDER="${CORVENLY_PAGE_BRIDGE_FOLDER}"
  CORVENLY_PAGE_BRIDGE_FILE="${CORVENLY_PAGE_BRIDGE_FILE}")
