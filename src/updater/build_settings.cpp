#include "updater/build_settings.hpp"

namespace corvenly::updater {

std::string_view embedded_updater_public_key() { return CORVENLY_UPDATER_PUBLIC_KEY; }

BundleIdentity BundleIdentity::from_build() {
  return {CORVENLY_BUNDLE_IDENTIFIER, CORVENLY_TEAM_IDENTIFIER};
}

std::string_view host_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

}  // namespace corvenly::updater
