#pragma once
// The code-signature stand-in. Bundles built for Linux carry no code
// signature, so nothing here proves who made a bundle: the minisign check of
// the archive is the gate. This tool answers the two code-signature runs
// from the bundle itself:
// - "--verify --deep --strict -R <requirement> <bundle>" passes when the
//   bundle is whole (a folder, not a link to one; Contents/Info.plist
//   readable with CFBundleIdentifier and CFBundleExecutable, that executable
//   a regular executable file in Contents/MacOS, no link leading out of the
//   bundle) and its identifier and team (Info.plist key
//   CorvenlyTeamIdentifier) are the requirement's;
// - "-dv --verbose=4 <bundle>" writes "Identifier=" and "TeamIdentifier="
//   lines to standard error.
// Failures exit 1 with "<bundle>: <reason>" on standard error. Stateless.
#include <optional>
#include <string>
#include <string_view>

#include "updater/tools.hpp"

namespace corvenly::updater {

inline constexpr std::string_view kTeamIdentifierKey = "CorvenlyTeamIdentifier";

class BundleCheckTool final : public CodeSignatureTool {
 public:
  Result<process::Output> run(const std::vector<std::string>& args) const override;
  static const BundleCheckTool& instance();
};

// The text of a <string> value that follows <key>name</key> in an XML
// property list; nullopt when there is none.
std::optional<std::string> plist_string(std::string_view plist, std::string_view name);

}  // namespace corvenly::updater
