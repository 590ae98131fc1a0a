/*
 * Pins the JSON text that the update status and its preferences are written as, key by key, and
 * the way stored preferences are read back. The status tests start from idle(), change fields and
 * compare the whole dump, so a moved, added or renamed key fails them. The preference tests feed
 * texts to parse_update_preferences and compare either the value or the exact error. The last test
 * ties this namespace's time formatter to the common one.
 */
#include <gtest/gtest.h>

#include <string>

#include "update_service/status.hpp"

namespace corvenly::update_service {
namespace {

TEST(UpdateStatus, IdleJsonIsExact) {
  const auto status = DesktopUpdateStatus::idle("1.0.0", 136, true);
  // An unset optional is written as null, but an unset signature has no key at all. The one flag
  // given to idle() shows up twice, at the top level and inside preferences.
  EXPECT_EQ(json::dump(to_json(status)),
            R"({"state":"idle","current_version":"1.0.0","current_build":136,"available_version":null,)"
            R"("available_build":null,"release_notes":null,"pub_date":null,"download_url":null,)"
            R"("signature_verified":false,"mandatory_upgrade":false,"last_checked_at":null,)"
            R"("error_message":null,"auto_download":true,"preferences":{"auto_download":true,"channel":"stable"}})");
  const auto quiet = DesktopUpdateStatus::idle("2.0.0", 0, false);
  EXPECT_FALSE(quiet.auto_download);
  EXPECT_EQ(quiet.preferences, (DesktopUpdatePreferences{false, "stable"}));
}

TEST(UpdateStatus, FullJsonPlacesSignatureBeforeItsFlag) {
  auto status = DesktopUpdateStatus::idle("1.0.0", 136, false);
  status.state = UpdateState::Ready;
  status.available_version = "1.2.0";
  // The largest 64-bit unsigned number, 2^64 - 1. Passed through a double it would not survive
  // digit for digit, so it must stay an integer up to the dump.
  status.available_build = 18446744073709551615ull;
  status.release_notes = "Fixes \"quotes\"\nand lines";
  status.pub_date = "2025-01-02T03:04:05Z";
  status.download_url = "https://x.example/a.tar.gz";
  status.signature = "untrusted comment: x";
  status.signature_verified = true;
  status.mandatory_upgrade = true;
  // 86400 seconds are one whole day after the epoch, hence 1970-01-02T00:00:00Z in the expected
  // text.
  status.last_checked_at = iso8601_utc(86400);
  status.error_message = "Update failed.";
  // Sets the nested flag; the top-level auto_download still holds the false that idle() was given.
  status.preferences = {false, "beta"};
  EXPECT_EQ(json::dump(to_json(status)),
            R"({"state":"ready","current_version":"1.0.0","current_build":136,"available_version":"1.2.0",)"
            R"("available_build":18446744073709551615,"release_notes":"Fixes \"quotes\"\nand lines",)"
            R"("pub_date":"2025-01-02T03:04:05Z","download_url":"https://x.example/a.tar.gz",)"
            R"("signature":"untrusted comment: x","signature_verified":true,"mandatory_upgrade":true,)"
            R"("last_checked_at":"1970-01-02T00:00:00Z","error_message":"Update failed.",)"
            R"("auto_download":false,"preferences":{"auto_download":false,"channel":"beta"}})");
}

TEST(UpdateStatus, StateNames) {
  struct Case {
    UpdateState state;
    const char* name;
  };
  const Case cases[] = {
      {UpdateState::Idle, "idle"},         {UpdateState::Checking, "checking"},
      {UpdateState::UpToDate, "up_to_date"}, {UpdateState::Available, "available"},
      {UpdateState::Downloading, "downloading"}, {UpdateState::Ready, "ready"},
      {UpdateState::Error, "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_name(c.state), c.name);
}

TEST(UpdatePreferences, WriteAndRead) {
  EXPECT_EQ(json::dump(to_json(DesktopUpdatePreferences{false, "beta"})),
            R"({"auto_download":false,"channel":"beta"})");
  struct Case {
    std::string text;
    bool auto_download;
    std::string channel;
  };
  // Keys come in either order, an unknown key is skipped, an array is read by position, white
  // space around the text is allowed and an empty channel is kept.
  const Case cases[] = {
      {R"({"auto_download":false,"channel":"beta"})", false, "beta"},
      {R"({"channel":"staging","auto_download":true})", true, "staging"},
      {R"({"auto_download":false,"channel":"beta","x":1})", false, "beta"},
      {R"([false,"beta"])", false, "beta"},
      {" {\"auto_download\":true,\"channel\":\"\"} \n", true, ""},
  };
  for (const auto& c : cases) {
    const auto prefs = parse_update_preferences(c.text);
    ASSERT_TRUE(prefs) << c.text << ": " << prefs.error();
    EXPECT_EQ(*prefs, (DesktopUpdatePreferences{c.auto_download, c.channel})) << c.text;
  }
}

TEST(UpdatePreferences, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An array must have exactly 2 elements and is read in order, so ["beta",false] already fails at
  // its first one. A wrong type is reported with the value that was found.
  const Case cases[] = {
      {R"({"channel":"beta"})", "missing field `auto_download`"},
      {R"({"auto_download":true})", "missing field `channel`"},
      {R"({"auto_download":"no","channel":"beta"})", "invalid type: string \"no\", expected a boolean"},
      {R"({"auto_download":true,"channel":null})", "invalid type: null, expected a string"},
      {R"({"auto_download":true,"channel":"a","channel":"b"})", "duplicate field `channel`"},
      {R"([false])", "invalid length 1, expected struct DesktopUpdatePreferences with 2 elements"},
      {R"([false,"beta",1])", "invalid length 3, expected struct DesktopUpdatePreferences with 2 elements"},
      {R"(["beta",false])", "invalid type: string \"beta\", expected a boolean"},
      {R"("stable")", "invalid type: string \"stable\", expected struct DesktopUpdatePreferences"},
      {"true", "invalid type: boolean `true`, expected struct DesktopUpdatePreferences"},
      {"null", "invalid type: null, expected struct DesktopUpdatePreferences"},
  };
  for (const auto& c : cases) {
    const auto prefs = parse_update_preferences(c.text);
    ASSERT_FALSE(prefs) << c.text;
    EXPECT_EQ(prefs.error(), c.error) << c.text;
  }
  // A whole object followed by more text is refused, not read up to its closing brace.
  EXPECT_FALSE(parse_update_preferences(R"({"auto_download":true,"channel":"a"} x)"));
  // A key the reader does not read, given twice, is ignored.
  EXPECT_TRUE(parse_update_preferences(R"({"auto_download":true,"channel":"a","x":1,"x":2})"));
  EXPECT_FALSE(parse_update_preferences(""));
}

TEST(UpdateService, TimeStampsUseTheCommonFormatter) {
  // 951782400 is 11016 days of 86400 seconds: 10957 up to the start of 2000 and 59 more, which
  // lands on the leap day.
  EXPECT_EQ(update_service::iso8601_utc(951782400), "2000-02-29T00:00:00Z");
  // Equal addresses prove one function under two names, not a second copy that could drift.
  EXPECT_EQ(&update_service::iso8601_utc, &corvenly::iso8601_utc);
}

}  // namespace
}  // namespace corvenly::update_service
