/*
 * Turns raw fuzz bytes into calls on the program's readers, and checks properties of what they
 * accept. The driver picks an entry of the table near the end and calls its function once per
 * input; the function views the bytes as text and tries one or more readers on it. Refused input
 * is a normal outcome and returns 0. A broken property goes through fuzz_check, which aborts, so
 * the driver's SIGABRT handler can save the input. Some targets discard their results and rely on
 * crashes, sanitizer reports and the time limit alone.
 */
#include "fuzz/targets.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "assets/serving.hpp"
#include "auth/callback.hpp"
#include "auth/session.hpp"
#include "common/json_record.hpp"
#include "db/library_item.hpp"
#include "models/routing.hpp"
#include "platform/url.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/arguments.hpp"
#include "support/auth_fakes.hpp"
#include "support/fixed_clock.hpp"
#include "sync/changes_feed.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "vault/config.hpp"

namespace corvenly::assets {
const AssetTable& fixture_asset_table();
}

namespace corvenly::fuzz {
namespace {

// A view of the driver's buffer, not a copy: it is valid for the one call, has no terminating zero
// to rely on, and may hold zero bytes or invalid UTF-8.
std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The key of the seed signatures (tests/fuzz/corpus/minisign), so fuzzed
// documents near the seeds get as far as the Ed25519 checks.
constexpr std::string_view kSeedPublicKey =
    "untrusted comment: minisign public key 4311CDD3948676CB\n"
    "RWTLdoaU080RQ/cSla1VX4UPr7jr5O+O8rRlXlXaH3OgVVaYer5rUKlj\n";
// The fixed document for minisign() when the input takes the place of the key.
constexpr std::string_view kSeedSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWTLdoaU080RQ5PgfFq3rSshw+S+N9dfdiA5bRed5I9iynSyO04VFI/4cL6pPGlUK1ZpGXa8ocUXxb6zOk9RA8AD2GPachoCjw4=\n"
    "trusted comment: timestamp:1700000000\tfile:a.tar.gz\n"
    "tj7Cgntz4Ux1Q3xqgnDOEzU/z5FboaP+9m7kFtodvNsAMxdsbAgYsUo9B2pzBCw/nqTPPixKDHns/FPD6JE8Cg==\n";

// Numbers too large for a double read as infinity, which JSON can only
// write as null.
template <class J>
bool has_infinity(const J& value) {
  // The `template` keyword is needed because J is a template parameter; without it the `<` would
  // read as less-than.
  if (value.is_number_float()) return !std::isfinite(value.template get<double>());
  // Integers, strings, booleans and null end the recursion here; only arrays and objects have
  // elements to search.
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (has_infinity(element)) return true;
  }
  return false;
}

// The strict reader, both value kinds: what it accepts is written and read
// back to the same value, and writing that again gives the same text.
template <class J>
void json_round_trip(Result<J> parsed) {
  if (!parsed) return;
  const std::string written = json::dump(*parsed);
  // The two readers return different types. `if constexpr` drops the branch that does not fit J,
  // so the lambda has a single return type.
  auto again = [&] {
    if constexpr (std::is_same_v<J, json::Json>) return json::parse(written);
    else return json::parse_ordered(written);
  }();
  // Must come before the lines that dereference `again`: fuzz_check does not return when the check
  // fails.
  fuzz_check(again.has_value(), "written JSON reads back");
  fuzz_check(json::dump(*again) == written, "written JSON writes back the same text");
  // The text check above holds even with an infinity, but this one cannot: 1e400 reads as
  // infinity, is written as null and reads back as null, which gives the same text again but a
  // different value.
  if (!has_infinity(*parsed)) fuzz_check(*again == *parsed, "written JSON reads back the same value");
}

int strict_json(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  json_round_trip(json::parse(text));
  json_round_trip(json::parse_ordered(text));
  return 0;
}

// Goes through three layers: JSON, page reader, planner. The first two may refuse the input; the
// plan of an accepted page must then keep the properties below.
int changes_page(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse(as_text(data, size));
  if (!value) return 0;
  const auto page = sync::read_changes_feed_page(*value);
  if (!page) return 0;
  const auto plan = sync::plan_changes_page(*page);
  if (page->cursor_expired) {
    fuzz_check(plan.requires_full_reconcile && plan.delete_ids.empty(), "an expired cursor plans only a reconcile");
    return 0;
  }
  // A set drops duplicates, so the sizes differ if an id repeats: a, b, a gives 2 against 3 and
  // fails.
  fuzz_check(std::set<std::string>(plan.delete_ids.begin(), plan.delete_ids.end()).size() == plan.delete_ids.size(),
             "each id is deleted once");
  fuzz_check(plan.delete_ids.size() <= page->events.size(), "no more deletions than events");
  // The expected value is the seq of the last event in page order, not the largest: 5 then 3 must
  // give 3. The guard is needed because back() on an empty list is undefined.
  if (!page->events.empty()) fuzz_check(plan.last_seq == page->events.back().seq, "the plan keeps the last seq");
  return 0;
}

// Written, an item reads back equal; so does a list of them.
int item_record(const std::uint8_t* data, std::size_t size) {
  const testing::FixedClock clock;
  const auto value = json::parse(as_text(data, size));
  if (!value) return 0;
  // The same value is tried as a list and then as a single item, and a refused list does not stop
  // the second try. The first read's `skipped` is not checked, but the list written from what it
  // kept must read back with none skipped.
  if (const auto items = db::read_library_items(*value, clock)) {
    const auto again = json::parse(db::write_library_items(items->items));
    fuzz_check(again.has_value(), "written items parse");
    const auto items_again = db::read_library_items(*again, clock);
    fuzz_check(items_again.has_value() && items_again->skipped == 0 && items_again->items == items->items,
               "written items read back equal");
  }
  const auto item = db::read_library_item(*value, clock);
  if (!item) return 0;
  const auto again = json::parse(db::write_library_item(*item));
  fuzz_check(again.has_value(), "a written item parses");
  const auto item_again = db::read_library_item(*again, clock);
  fuzz_check(item_again.has_value(), "a written item reads");
  fuzz_check(*item_again == *item, "a written item reads back equal");
  return 0;
}

// Apart from the input, the arguments are constants, so a saved input replays under the same
// version, platform, time and key.
int release_manifest(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  (void)updater::read_release_manifest(text);
  (void)updater::evaluate_release_manifest("1.0.0", 136, "linux-x86_64", text, false,
                                           "2024-01-01T00:00:00Z", kSeedPublicKey);
  return 0;
}

// The input as a key text, as a signature document, and as each beside the
// seed's other half.
int minisign(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  (void)updater::decode_minisign_public_key(text);
  (void)updater::parse_minisign_signature(text);
  (void)updater::verify_minisign_signature_envelope(text, kSeedPublicKey);
  (void)updater::verify_minisign_signature_envelope(kSeedSignature, text);
  return 0;
}

int deep_link_callback(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, size);
  if (const auto params = auth::parse_deep_link_callback_for(text, auth::kCallbackPrefix)) {
    fuzz_check(!params->code.empty() && !params->state.empty(), "a read callback has a code and a state");
  }
  auth::PkceAuthAttempt attempt;
  attempt.state = "seed-state";
  attempt.code_verifier = "verifier";
  attempt.redirect_uri = "https://api.corvenly.com/desktop/signed-in";
  attempt.api_origin = "https://api.corvenly.com";
  // The check below passes a time 60,000 ms later, so the attempt is one minute old. It runs even
  // on text the parser above refused.
  attempt.created_at_ms = 1'700'000'000'000;
  (void)auth::verify_deep_link_against_attempt(text, attempt, 1'700'000'060'000);
  return 0;
}

// A serialised URL serialises to itself.
int url(const std::uint8_t* data, std::size_t size) {
  // The input itself may differ from its serialised form, so the comparison is between the first
  // and second serialisation.
  const auto serialized = platform::serialize_url(as_text(data, size));
  if (!serialized) return 0;
  const auto again = platform::serialize_url(*serialized);
  fuzz_check(again.has_value(), "a serialised URL parses");
  fuzz_check(*again == *serialized, "a serialised URL serialises to itself");
  return 0;
}

// The request path as the webview hands it over, served from the fixture
// table by the server the application builds.
int asset_path(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and reused for later inputs in the process, so the first input's
  // measured time includes the build. `random` has to be declared first because the config's
  // initialiser uses it.
  static testing::CountingRandom random;
  static const auto config = shell_commands::generate_app_config(assets::fixture_asset_table(), random);
  fuzz_check(config.has_value(), "the application config builds");
  const auto text = as_text(data, size);
  const std::string normalized = assets::normalize_request_path(text);
  // Holds for unknown and malformed paths too: the lookup must find some entry whatever the bytes.
  // The server below gets the raw text, not the normalised path.
  fuzz_check(assets::resolve_entry(assets::fixture_asset_table(), normalized) != nullptr,
             "every path has an entry");
  const auto response = config->assets->serve(text);
  fuzz_check(response.has_value(), "every path is served");
  return 0;
}

// One command's arguments, every key the commands read with the reader
// they use; each failure is the frame's text for that key.
int command_arguments(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kCommand = "desktop_apply_changes_and_hydrate";
  const testing::FixedClock clock;
  shell_commands::Arguments args(kCommand, shell_commands::CommandRequest::Body::Json, as_text(data, size));
  // Generic because the readers return different result types. Success is accepted without a look
  // at the value; a failure for `limit` must start with "invalid args `limit` for command
  // `desktop_apply_changes_and_hydrate`: ".
  auto check = [](std::string_view key, const auto& result) {
    if (result) return;
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
    fuzz_check(result.error().starts_with(prefix), "an argument error names its key and command");
  };
  for (const char* key : {"userId", "nowIso", "spaceId", "title", "token", "auth0Domain", "connection"}) {
    check(key, args.optional_text(key));
  }
  for (const char* key : {"itemId", "query", "cacheKey", "bodyJson", "prefix", "callbackUrl", "packId"}) {
    check(key, args.text(key));
  }
  check("limit", args.optional_count("limit"));
  check("updatedAtMs", args.signed_number("updatedAtMs"));
  check("enabled", args.flag("enabled"));
  check("openBrowser", args.optional_flag("openBrowser"));
  check("itemIds", args.text_list("itemIds"));
  check("page", args.value("page", sync::changes_feed_page_shape(), sync::read_changes_feed_page));
  check("hydratedItems",
        args.value("hydratedItems", db::library_items_shape(), [&clock](const json::Json& v) { return db::read_library_items(v, clock); }));
  check("session", args.value("session", auth::session_shape(), [](const json::Json& v) { return auth::session_from_json_value(v); }));
  check("config", args.value("config", vault::VaultConfig::shape(), vault::VaultConfig::from_json));
  check("request", args.value("request", models::local_task_request_shape(), models::read_local_task_request));
  return 0;
}

// The name also selects the seed folder and is mixed into the mutation seed, so renaming a target
// needs its folder renamed and changes the inputs it tries. The optional third value caps mutated
// inputs; seeds and input files run whole. For item_record, 8192 bytes hold about 680 items of 12
// bytes, some 400 KB once written.
constexpr Target kTargets[] = {
    {"strict_json", strict_json},
    {"changes_page", changes_page},
    // An item of a dozen bytes is written back as some 600: a smaller
    // input keeps the round trip as quick as the other targets' inputs.
    {"item_record", item_record, 8 * 1024},
    {"release_manifest", release_manifest},
    {"minisign", minisign},
    {"deep_link_callback", deep_link_callback},
    {"url", url},
    {"asset_path", asset_path},
    {"command_arguments", command_arguments},
};

}  // namespace

// The table has static storage, so the driver may keep pointers to its entries.
std::span<const Target> targets() { return kTargets; }

// Aborts instead of returning an error, so callers can dereference a result right after checking
// it. Unlike assert, it stays active when NDEBUG is defined.
void fuzz_check(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace corvenly::fuzz
