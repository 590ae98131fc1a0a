#include "updater/build_settings.hpp"

namespace corvenly::updater {

std::string_view embedded_updater_public_key() { return CORVENLY_UPDATER_PUBLIC_KEY; }

BundleIdentity BundleIdentity::from_build() {
  return {CORVENLY_BUNDLE_IDENTIFIER, CORVENLY_TEAM_IDENTIFIER};
}

}  // namespace corvenly::updater
