#pragma once
// The release manifest and its evaluation into an update status. Pure: no
// files, settings or network.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "updater/build_settings.hpp"
#include "updater/update_error.hpp"
#include "updater/update_status.hpp"

namespace corvenly::updater {

struct ReleasePlatformArtifact {
  std::string signature;
  std::string url;
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::uint64_t> build;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> min_supported_version;
  std::optional<std::uint8_t> rollout_pct;
  std::map<std::string, ReleasePlatformArtifact> platforms;
};

// Strict reading, object or positional array at both levels: listed keys
// given twice are errors (a platform key given twice: the later wins),
// unlisted keys are ignored, nothing but white space after the document.
// Errors are the JSON reader's descriptions.
Result<ReleaseManifest> read_release_manifest(std::string_view body);

// The archive keys a host may take, in order of preference. Never one whose
// code cannot run on the host: "darwin-x86_64" takes its own, then
// "darwin-universal"; "darwin-aarch64" its own, universal, then
// "darwin-x86_64"; any other key (the Linux ones) only its own; the empty
// key, a processor no update is made for, none.
std::vector<std::string_view> artifact_keys_for(std::string_view platform_key);

// The status for the running build: "idle" for an empty body, "up_to_date"
// when nothing newer is offered and nothing is required, "available" with a
// verified signature envelope otherwise. Errors are Unreachable or
// Verification only; an offer for the empty platform key fails with the
// cause Processor, one whose signed trusted comment names another version
// or build (check_trusted_comment) with the cause NotOffered.
UpdateResult<DesktopUpdateStatus> evaluate_release_manifest(
    std::string_view running_version, std::uint64_t running_build, std::string_view platform_key,
    std::string_view body, bool auto_download, std::string_view now,
    std::string_view public_key = embedded_updater_public_key());

// Where the signature's trusted comment (signed with the archive) names a
// "version" or a "build" field, they are the offered ones (versions
// compared by same_version); fails with the difference. A comment that
// names neither, or a document that does not parse, passes here. Pure.
Result<void> check_trusted_comment(std::string_view signature_text, std::string_view version,
                                   std::optional<std::uint64_t> build);

}  // namespace corvenly::updater
