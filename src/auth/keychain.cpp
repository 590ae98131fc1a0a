/*
 * Keeps the session as one Secret Service item by running secret-tool through the injected runner,
 * one process after another. The free functions at the end turn a session into JSON and then
 * Base64url text before a save, and undo both after a load; the class itself moves only opaque
 * text. Lookup and clear share one ambiguous answer, a silent exit 1, and both settle it with a
 * second run, the search. Changes use run_noting_start and reads use run, because only a change
 * must report whether it may have happened.
 */
#include "auth/keychain.hpp"

#include "auth/pkce.hpp"
#include "common/text.hpp"

namespace corvenly::auth {
namespace {

// What secret-tool says both when no item matches and when the item's
// collection is locked.
bool is_silent_failure(const process::Output& out) {
  return out.exited && out.exit_code == 1 && text::is_blank(out.stderr_text);
}

std::string with_reason(std::string_view failed, std::string_view reason) {
  std::string text(failed);
  // An empty reason leaves no dangling ": " behind the failure text.
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

// The tool's own message, or how it ended when it said nothing.
std::string reason_of(const process::Output& out) {
  // The signal is told even when the tool had written a message: signal 9 gives "secret-tool was
  // ended by signal 9".
  if (!out.exited) return "secret-tool was ended by signal " + std::to_string(out.signal);
  return process::stderr_message(out);
}

// A change that failed; `may_have_happened` when the tool was stopped
// before it said.
std::unexpected<KeychainError> not_made(std::string text, bool may_have_happened = false) {
  return std::unexpected(KeychainError{std::move(text), may_have_happened});
}

}  // namespace

SecretToolKeychain::SecretToolKeychain(std::string service, std::string tool_path,
                                       process::Runner& runner, process::Limits limits)
    : service_(std::move(service)), tool_path_(std::move(tool_path)), runner_(runner), limits_(limits) {}

std::vector<std::string> SecretToolKeychain::attributes(std::string_view action) const {
  std::vector<std::string> args{std::string(action)};
  // Only store takes a label. The attribute pairs after it must stay the same for each action,
  // since they are what lookup, search and clear match the stored item by.
  if (action == "store") args.push_back("--label=" + service_ + " session");
  args.insert(args.end(), {"service", service_, "account", std::string(kKeychainAccount)});
  return args;
}

KeychainChange SecretToolKeychain::save(std::string_view secret) {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("store");
  spec.stdin_data = std::string(secret);
  spec.limits = limits_;
  const auto out = runner_.run_noting_start(spec);
  // The runner's own failure, such as a passed deadline; its started flag decides whether the save
  // may still have happened.
  if (!out) return not_made(out.error().text, out.error().started);
  // Ended by a signal, it said nothing of what the keyring did.
  if (!out->success()) return not_made(std::string(kKeychainStoreFailed), !out->exited);
  return {};
}

Result<bool> SecretToolKeychain::item_listed() {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("search");
  spec.limits = limits_;
  // An unlocked item's secret is printed too; it stays in this buffer.
  const auto out = CORVENLY_TRY(runner_.run(spec));
  // A failed search must stay an error: read as "not listed", it would turn an unreadable keyring
  // into an absent item.
  if (!out.success()) return fail(reason_of(out));
  std::string_view lines = out.stdout_text;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    // The search prints each match under its object path in brackets, so one line starting with
    // "[/" is enough. With no newline left, end is npos: substr takes the rest and the next step
    // empties the view, which ends the loop.
    if (lines.substr(0, end).starts_with("[/")) return true;
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
  }
  return false;
}

Result<void> SecretToolKeychain::tell_no_item_from_locked(std::string_view failed) {
  const auto listed = item_listed();
  if (!listed) return fail(with_reason(failed, listed.error()));
  // Called only after a silent exit 1, so an item that is listed here was there but could not be
  // reached.
  if (*listed) return fail(with_reason(failed, kKeychainLocked));
  return ok();
}

Result<std::optional<std::string>> SecretToolKeychain::load() {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("lookup");
  spec.limits = limits_;
  auto out = runner_.run(spec);
  if (!out) return fail(with_reason(kKeychainReadFailed, out.error()));
  if (out->success()) return std::optional<std::string>(std::move(out->stdout_text));
  if (!is_silent_failure(*out)) return fail(with_reason(kKeychainReadFailed, reason_of(*out)));
  // Returns early when the item is locked or the search fails; only a search that lists nothing
  // goes on to the empty result.
  CORVENLY_TRY_VOID(tell_no_item_from_locked(kKeychainReadFailed));
  return std::optional<std::string>{};
}

KeychainChange SecretToolKeychain::remove() {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = attributes("clear");
  spec.limits = limits_;
  const auto out = runner_.run_noting_start(spec);
  if (!out) return not_made(with_reason(kKeychainDeleteFailed, out.error().text), out.error().started);
  if (out->success()) return {};
  if (!is_silent_failure(*out)) {
    // An exit with a message is an answer, so the change did not happen; an end by signal leaves
    // that open.
    return not_made(with_reason(kKeychainDeleteFailed, reason_of(*out)), !out->exited);
  }
  // The clear answered: nothing was removed, for want of an item or of an
  // unlocked keyring, whatever the search can tell of the two.
  if (auto told = tell_no_item_from_locked(kKeychainDeleteFailed); !told) return not_made(std::move(told).error());
  return {};
}

KeychainChange save_session_to_macos_keychain(const DesktopAuthSession& session,
                                              Keychain& keychain) {
  // The encoded text holds only letters, digits, "-" and "_", so the trim on reading cannot cut
  // into it.
  return keychain.save(base64url_encode(to_json(session)));
}

Result<std::optional<DesktopAuthSession>> load_session_from_macos_keychain(Keychain& keychain) {
  const auto stored = CORVENLY_TRY(keychain.load());
  if (!stored) return std::nullopt;
  return session_from_keychain_secret(*stored);
}

std::optional<DesktopAuthSession> session_from_keychain_secret(std::string_view secret) {
  const auto cleaned = text::lossy_utf8(secret);
  // The decoder refuses whitespace, so without the trim one trailing newline would make a good
  // session read as none.
  const auto bytes = base64url_decode(text::trim(cleaned));
  if (!bytes) return std::nullopt;
  auto session = session_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!session) return std::nullopt;
  return std::optional<DesktopAuthSession>(std::move(*session));
}

KeychainChange delete_session_from_macos_keychain(Keychain& keychain) { return keychain.remove(); }

}  // namespace corvenly::auth
