/*
 * Supplies the build's embedded public key and packs the two identity constants into strings the
 * caller owns.
 */
#include "updater/build_settings.hpp"

#include "identity/identity.hpp"

namespace corvenly::updater {

std::string_view embedded_updater_public_key() { return CORVENLY_UPDATER_PUBLIC_KEY; }

BundleIdentity BundleIdentity::from_build() {
  return {std::string(identity::BUNDLE_IDENTIFIER), std::string(identity::TEAM_IDENTIFIER)};
}

}  // namespace corvenly::updater
