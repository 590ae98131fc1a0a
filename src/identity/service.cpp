// The service a program talks to and the identifier it runs under. This is
// the one unit that differs between the release program and the test
// programs against the fake service: the build compiles it once for each
// (cmake/service.cmake) and each program links exactly one.
#include "identity/identity.hpp"

namespace corvenly::identity {

constinit const std::string_view BUNDLE_IDENTIFIER = CORVENLY_SERVICE_BUNDLE_IDENTIFIER;
constinit const std::string_view API_ORIGIN = CORVENLY_SERVICE_API_ORIGIN;
constinit const std::string_view SIGNED_IN_URL = CORVENLY_SERVICE_API_ORIGIN "/desktop/signed-in";

}  // namespace corvenly::identity
