/*
 * Turns the update status and preferences into JSON and reads preferences back from stored text.
 * parse_update_preferences parses the text against update_preferences_shape and passes the value
 * to read_update_preferences, and the first error ends either step early. The writer, the shape
 * and the reader each spell the same two preference keys, so a renamed key must change in all
 * three.
 */
#include "update_service/status.hpp"

#include <utility>

namespace corvenly::update_service {
namespace {

// An empty optional becomes null, so its key stays in the output; a present but empty string stays
// "" and is not turned into null.
template <class T>
json::OrderedJson or_null(const std::optional<T>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

}  // namespace

std::string_view state_name(UpdateState state) {
  switch (state) {
    case UpdateState::Idle:
      return "idle";
    case UpdateState::Checking:
      return "checking";
    case UpdateState::UpToDate:
      return "up_to_date";
    case UpdateState::Available:
      return "available";
    case UpdateState::Downloading:
      return "downloading";
    case UpdateState::Ready:
      return "ready";
    case UpdateState::Error:
      return "error";
  }
  // Reached when the value matches no enumerator, such as a cast integer. With no default label, a
  // compiler can warn about a new state that lacks a case.
  return "error";
}

DesktopUpdateStatus DesktopUpdateStatus::idle(std::string version, std::uint64_t build, bool auto_download) {
  DesktopUpdateStatus status;
  status.state = UpdateState::Idle;
  status.current_version = std::move(version);
  status.current_build = build;
  status.auto_download = auto_download;
  // The flag is held twice, and to_json writes both copies; changing one alone would show the page
  // two different answers.
  status.preferences = {auto_download, "stable"};
  return status;
}

json::OrderedJson to_json(const DesktopUpdatePreferences& preferences) {
  json::OrderedJson out = json::OrderedJson::object();
  out["auto_download"] = preferences.auto_download;
  out["channel"] = preferences.channel;
  return out;
}

json::OrderedJson to_json(const DesktopUpdateStatus& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = state_name(s.state);
  out["current_version"] = s.current_version;
  out["current_build"] = s.current_build;
  out["available_version"] = or_null(s.available_version);
  out["available_build"] = or_null(s.available_build);
  out["release_notes"] = or_null(s.release_notes);
  out["pub_date"] = or_null(s.pub_date);
  out["download_url"] = or_null(s.download_url);
  if (s.signature) out["signature"] = *s.signature;
  out["signature_verified"] = s.signature_verified;
  out["mandatory_upgrade"] = s.mandatory_upgrade;
  out["last_checked_at"] = or_null(s.last_checked_at);
  out["error_message"] = or_null(s.error_message);
  out["auto_download"] = s.auto_download;
  out["preferences"] = to_json(s.preferences);
  return out;
}

Result<DesktopUpdatePreferences> read_update_preferences(const json::Json& value) {
  constexpr std::string_view kRecord = "struct DesktopUpdatePreferences";
  const auto record = CORVENLY_TRY(json::RecordView<json::Json>::open(value, kRecord));
  // Checked before any field, so [true] fails for its length rather than for a missing channel,
  // and a third element is refused too. Objects skip this test.
  if (record.is_array() && record.array_size() != 2) {
    return fail(json::invalid_length(record.array_size(), "struct DesktopUpdatePreferences with 2 elements"));
  }
  // The number is the field's position in the array form. Fields are read in order, so {} reports
  // auto_download as missing, not channel.
  const json::Json* auto_download = record.get("auto_download", 0);
  if (auto_download == nullptr) return fail(json::missing_field("auto_download"));
  DesktopUpdatePreferences preferences;
  preferences.auto_download = CORVENLY_TRY(json::read_bool(*auto_download));
  const json::Json* channel = record.get("channel", 1);
  if (channel == nullptr) return fail(json::missing_field("channel"));
  preferences.channel = CORVENLY_TRY(json::read_string(*channel));
  return preferences;
}

const json::Shape& update_preferences_shape() {
  static const json::Shape shape = json::Shape::record({{"auto_download"}, {"channel"}});
  return shape;
}

Result<DesktopUpdatePreferences> parse_update_preferences(std::string_view text) {
  const auto value = CORVENLY_TRY(json::parse(text, update_preferences_shape()));
  return read_update_preferences(value);
}

}  // namespace corvenly::update_service
