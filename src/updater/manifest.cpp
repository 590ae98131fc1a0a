/*
 * Turns the text of a release manifest into an update status for the running build.
 * read_release_manifest parses the JSON into a struct and stops at the first error.
 * evaluate_release_manifest then compares versions, picks an archive by platform key, and checks
 * its URL and signature document before reporting it as available. The archive's own bytes are not
 * read here, so the signature over them is still to be checked once it is downloaded.
 */
#include "updater/manifest.hpp"

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace corvenly::updater {
namespace {

using json::Json;

// Lengths required of the positional array form. They must agree with the indexes passed to
// view.get, 0 to 6 here and 0 to 1 for an artifact, and with the numbers in the error texts.
constexpr std::size_t kManifestFields = 7;
constexpr std::size_t kArtifactFields = 2;

// Listed keys given twice are refused at both levels; a platform key given
// twice keeps the later entry.
const json::Shape& manifest_shape() {
  static const json::Shape shape = json::Shape::record({
      {"version"},
      {"build"},
      {"notes"},
      {"pub_date"},
      {"min_supported_version"},
      {"rollout_pct"},
      {"platforms", json::Shape::map(json::Shape::record({{"signature"}, {"url"}}))},
  });
  return shape;
}

Result<std::optional<std::string>> optional_string(const Json* value) {
  return json::read_optional_string(value);
}

// A missing field and an explicit null both give an empty optional; a present value of the wrong
// type is an error.
Result<std::optional<std::uint64_t>> optional_u64(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  auto v = json::read_u64(*value);
  if (!v) return fail(std::move(v).error());
  return std::optional<std::uint64_t>(*v);
}

Result<std::optional<std::uint8_t>> optional_u8(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint8_t>{};
  if (!value->is_number_integer()) {
    return fail(json::invalid_type(json::describe(*value), "u8"));
  }
  // An unsigned value is compared as unsigned, since one above the int64 range could turn negative
  // if read as signed. 255 passes; 256 and -1 are invalid values, while 1.5 was already refused
  // above as an invalid type.
  if (value->is_number_unsigned() ? value->get<std::uint64_t>() > 255
                                  : (value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > 255)) {
    return fail(json::invalid_value(json::describe(*value), "u8"));
  }
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(value->get<std::uint64_t>()));
}

Result<std::string> required_string(const Json* value, std::string_view name) {
  if (value == nullptr) return fail(json::missing_field(name));
  return json::read_string(*value);
}

// Each field is asked for by name and by position, so one path serves both the object and the
// array form. The array's length is checked first, which keeps both positions in range.
Result<ReleasePlatformArtifact> read_artifact(const Json& value) {
  auto view = CORVENLY_TRY(json::RecordView<Json>::open(value, "struct ReleasePlatformArtifact"));
  if (view.is_array() && view.array_size() != kArtifactFields) {
    return fail(json::invalid_length(view.array_size(), "struct ReleasePlatformArtifact with 2 elements"));
  }
  ReleasePlatformArtifact artifact;
  artifact.signature = CORVENLY_TRY(required_string(view.get("signature", 0), "signature"));
  artifact.url = CORVENLY_TRY(required_string(view.get("url", 1), "url"));
  return artifact;
}

Result<std::map<std::string, ReleasePlatformArtifact>> read_platforms(const Json* value) {
  std::map<std::string, ReleasePlatformArtifact> platforms;
  // A missing "platforms" is an empty map, but a null one fails the object test below, unlike null
  // in the optional fields.
  if (value == nullptr) return platforms;
  if (!value->is_object()) return fail(json::invalid_type(json::describe(*value), "a map"));
  for (const auto& [key, entry] : value->items()) {
    platforms[key] = CORVENLY_TRY(read_artifact(entry));
  }
  return platforms;
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view body) {
  const Json value = CORVENLY_TRY(json::parse(body, manifest_shape()));
  auto view = CORVENLY_TRY(json::RecordView<Json>::open(value, "struct ReleaseManifest"));
  if (view.is_array() && view.array_size() != kManifestFields) {
    return fail(json::invalid_length(view.array_size(), "struct ReleaseManifest with 7 elements"));
  }
  ReleaseManifest manifest;
  manifest.version = CORVENLY_TRY(required_string(view.get("version", 0), "version"));
  manifest.build = CORVENLY_TRY(optional_u64(view.get("build", 1)));
  manifest.notes = CORVENLY_TRY(optional_string(view.get("notes", 2)));
  manifest.pub_date = CORVENLY_TRY(optional_string(view.get("pub_date", 3)));
  manifest.min_supported_version =
      CORVENLY_TRY(optional_string(view.get("min_supported_version", 4)));
  manifest.rollout_pct = CORVENLY_TRY(optional_u8(view.get("rollout_pct", 5)));
  manifest.platforms = CORVENLY_TRY(read_platforms(view.get("platforms", 6)));
  return manifest;
}

// The views for the two darwin keys point at literals; the last return points into the caller's
// own text, which must outlive the result.
std::vector<std::string_view> artifact_keys_for(std::string_view platform_key) {
  if (platform_key == "darwin-x86_64") return {"darwin-x86_64", "darwin-universal"};
  if (platform_key == "darwin-aarch64") {
    return {"darwin-aarch64", "darwin-universal", "darwin-x86_64"};
  }
  if (platform_key.empty()) return {};
  return {platform_key};
}

// The order of the steps decides which answer is given: a running build that needs nothing is up
// to date even if the manifest has no archive for its platform, because archives are looked at
// after the version comparison. From there on, a failed check returns an error and not a status.
UpdateResult<DesktopUpdateStatus> evaluate_release_manifest(
    std::string_view running_version, std::uint64_t running_build, std::string_view platform_key,
    std::string_view body, bool auto_download, std::string_view now,
    std::string_view public_key) {
  body = text::trim(body);
  if (body.empty()) {
    auto status = DesktopUpdateStatus::idle(std::string(running_version), running_build, auto_download);
    status.last_checked_at = std::string(now);
    return status;
  }
  auto manifest = read_release_manifest(body);
  if (!manifest) {
    return fail_update(UpdateError::unreachable("Invalid release manifest JSON: " + manifest.error()));
  }
  // Checked before anything is compared, so an unreadable version is an error even if the running
  // build is current.
  const auto offered = parse_semver_tuple(manifest->version);
  if (!offered) {
    return fail_update(UpdateError::unreachable("Release manifest version '" + manifest->version +
                                                "' is not valid semver"));
  }
  const auto running = parse_semver_tuple(running_version);
  bool mandatory = false;
  // Running 1.4.0 with a minimum of 1.5.0 makes the update mandatory; running 1.5.0 does not, as
  // the comparison is strict. If either version does not parse, the flag stays false.
  if (manifest->min_supported_version) {
    const auto minimum = parse_semver_tuple(*manifest->min_supported_version);
    mandatory = minimum && running && *running < *minimum;
  }
  // A manifest without a build number is compared as build 0.
  const std::uint64_t offered_build = manifest->build.value_or(0);
  const bool newer = is_newer_build(manifest->version, offered_build, running_version, running_build);
  // A mandatory update goes on even when the offered build is not newer.
  if (!newer && !mandatory) {
    auto status = DesktopUpdateStatus::idle(std::string(running_version), running_build, auto_download);
    status.state = UpdateState::UpToDate;
    status.last_checked_at = std::string(now);
    return status;
  }

  // Points into manifest->platforms, so the manifest must stay unchanged while this is used. The
  // first key present wins: if its URL or signature is then refused, the less preferred keys are
  // not tried.
  const ReleasePlatformArtifact* artifact = nullptr;
  for (const auto key : artifact_keys_for(platform_key)) {
    const auto it = manifest->platforms.find(std::string(key));
    if (it != manifest->platforms.end()) {
      artifact = &it->second;
      break;
    }
  }
  // The empty key yields no candidates, so it ends up here with no artifact; it is told apart from
  // a merely absent platform to carry its own cause.
  if (artifact == nullptr && platform_key.empty()) {
    return fail_update(UpdateError::unreachable("No update is made for this computer's processor")
                           .because(UpdateCause::Processor));
  }
  if (artifact == nullptr) {
    return fail_update(UpdateError::unreachable("No platform artifact found in release manifest for '" +
                                                std::string(platform_key) + "'"));
  }
  const std::string url(text::trim(artifact->url));
  if (!url.starts_with("https://")) {
    return fail_update(UpdateError::unreachable("Release manifest artifact URL must use HTTPS"));
  }
  const std::string signature(text::trim(artifact->signature));
  // This must come before check_trusted_comment, which takes the comment at its word and lets a
  // document that does not parse pass. Once the envelope verifies, the comment is known to be
  // signed with the embedded key or the one passed in.
  if (auto verified = verify_minisign_signature_envelope(signature, public_key); !verified) {
    return fail_update(UpdateError::verification(std::move(verified).error()));
  }
  // The comment is signed; the manifest's numbers are not.
  if (auto claims = check_trusted_comment(signature, manifest->version, manifest->build); !claims) {
    return fail_update(UpdateError::verification(std::move(claims).error()).because(UpdateCause::NotOffered));
  }

  // Starts from the idle status, which carries the running version and build, and then fills in
  // the offer. The URL and signature stored are the trimmed texts that were checked above.
  auto status = DesktopUpdateStatus::idle(std::string(running_version), running_build, auto_download);
  status.state = UpdateState::Available;
  status.available_version = manifest->version;
  status.available_build = manifest->build;
  status.release_notes = manifest->notes;
  status.pub_date = manifest->pub_date;
  status.download_url = url;
  status.signature = signature;
  // Speaks for the signature document and its comment, not for the archive's contents.
  status.signature_verified = true;
  status.mandatory_upgrade = mandatory;
  status.last_checked_at = std::string(now);
  return status;
}

Result<void> check_trusted_comment(std::string_view signature_text, std::string_view version,
                                   std::optional<std::uint64_t> build) {
  const auto signature = parse_minisign_signature(signature_text);
  if (!signature) return ok();  // the envelope check says why
  if (const auto signed_version = trusted_comment_field(signature->trusted_comment, "version");
      signed_version && !same_version(*signed_version, version)) {
    return fail("The archive is signed as version " + *signed_version + ", offered as " + std::string(version));
  }
  // Compared when both sides name a build; a manifest without one is not held to the signed
  // number. Signed text that is not a decimal number counts as a difference.
  if (const auto signed_build = trusted_comment_field(signature->trusted_comment, "build"); signed_build && build) {
    const auto number = parse_decimal_u64(*signed_build, false);
    if (!number || *number != *build) {
      return fail("The archive is signed as build " + *signed_build + ", offered as " + std::to_string(*build));
    }
  }
  return ok();
}

}  // namespace corvenly::updater
