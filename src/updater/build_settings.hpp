#pragma once
// What the updater takes from the build: the embedded minisign public key and
// the identity a staged bundle must carry.
#include <string>
#include <string_view>

namespace corvenly::updater {

// The build setting CORVENLY_UPDATER_PUBLIC_KEY; empty in a build without a
// key, which then refuses every update at the signature check.
std::string_view embedded_updater_public_key();

struct BundleIdentity {
  std::string bundle_identifier;
  std::string team_identifier;
  // identity::BUNDLE_IDENTIFIER and identity::TEAM_IDENTIFIER.
  static BundleIdentity from_build();
};

// Where a start finds the page bridge, so where a bundle must hold it:
// Contents/MacOS/<folder>/<file>, beside the program.
inline constexpr std::string_view kPageBridgeFolder = CORVENLY_PAGE_BRIDGE_FOLDER;
inline constexpr std::string_view kPageBridgeFile = CORVENLY_PAGE_BRIDGE_FILE;

}  // namespace corvenly::updater
