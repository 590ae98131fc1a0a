// The engine's half of browser sign-in: the pending attempt and the session.
#include <string>
#include <utility>

#include "auth/pkce.hpp"
#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"
#include "identity/identity.hpp"

namespace corvenly::engine {
namespace {

constexpr std::string_view kSessionRequired = "Session token and user_id are required";

// The stored copy of "auth_session"; none for a read error, an absent key
// or text that does not read.
std::optional<auth::DesktopAuthSession> stored_session_copy(db::LocalDatabase& store) {
  const auto text = store.get_setting(kAuthSessionKey);
  if (!text || !*text) return std::nullopt;
  auto session = auth::session_from_json(**text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

void fill_missing(std::optional<std::string>& field, const std::optional<std::string>& from) {
  if (!field) field = from;
}

}  // namespace

auth::Keychain& system_session_keychain() {
  static auth::SecretToolKeychain keychain{std::string(identity::BUNDLE_IDENTIFIER)};
  return keychain;
}

Result<auth::StartPkceResponse> DesktopEngine::start_pkce_auth(
    std::string_view provider_domain, std::string_view client_id, std::string_view api_origin,
    const std::optional<std::string>& connection, const std::optional<std::string>& screen_hint,
    std::int64_t now_ms, bool open_browser) {
  auto attempt = CORVENLY_TRY(auth::generate_pkce_attempt(api_origin, connection, now_ms, random()));
  auto url =
      CORVENLY_TRY(auth::build_auth0_authorize_url(provider_domain, client_id, attempt, screen_hint));
  {
    auto pending = CORVENLY_TRY(pending_pkce.lock());
    *pending = attempt;
  }
  if (auto db = store.lock()) {
    // Best effort: without the row the attempt lives in memory only.
    (void)(*db)->set_setting(kPendingPkceKey, auth::to_json(attempt));
  }
  if (open_browser) CORVENLY_TRY_VOID(auth::open_url_in_system_browser(url, *url_opener_));
  return auth::StartPkceResponse{
      .authorize_url = std::move(url),
      .state = std::move(attempt.state),
      .code_challenge = std::move(attempt.code_challenge),
      .redirect_uri = std::move(attempt.redirect_uri),
      .opened_system_browser = open_browser,
  };
}

Result<auth::VerifiedPkceExchangePayload> DesktopEngine::verify_deep_link_callback(
    std::string_view callback_url, std::int64_t now_ms) {
  auto pending = CORVENLY_TRY(pending_pkce.lock());
  if (!*pending) {
    // After a restart the attempt is only in the settings.
    if (auto db = store.lock()) {
      const auto text = (*db)->get_setting(kPendingPkceKey);
      if (text && *text) {
        if (auto stored = auth::attempt_from_json(**text)) *pending = std::move(*stored);
      }
    }
  }
  auto payload = CORVENLY_TRY(auth::verify_deep_link_against_attempt(callback_url, *pending, now_ms));
  pending->reset();
  if (auto db = store.lock()) (void)(*db)->remove_setting(kPendingPkceKey);
  return payload;
}

Result<std::optional<auth::DesktopAuthSession>> DesktopEngine::get_auth_session() {
  using Answer = std::optional<auth::DesktopAuthSession>;
  // The keychain item may still be there (its delete failed, or the
  // sign-out was cut short and is not finished yet).
  if (sign_out_marked()) return Answer{};
  // The keychain does not depend on the store: while the store is still
  // being opened (an older one rebuilt) the file engine's keychain answers
  // alone, and the person is not shown as signed out meanwhile.
  const bool store_open = store_open_now();
  if (store_open && !use_keychain) {
    auto db = CORVENLY_TRY(store.lock());
    const auto text = CORVENLY_TRY(db->get_setting(kAuthSessionKey));
    if (!text) return Answer{};
    auto session = CORVENLY_TRY(auth::session_from_json(*text));
    if (text::is_blank(session.token)) return Answer{};
    return Answer(std::move(session));
  }

  // A keychain that could not be read (a locked one, a tool that failed
  // or never answered) is said, not shown as signed out without a word.
  auto session = CORVENLY_TRY(auth::load_session_from_macos_keychain(*keychain_));
  if (!session || text::is_blank(session->token)) return Answer{};
  if (!store_open) return session;
  std::optional<auth::DesktopAuthSession> stored;
  if (auto db = store.lock()) stored = stored_session_copy(**db);
  if (stored && stored->user_id == session->user_id) {
    fill_missing(session->email, stored->email);
    fill_missing(session->name, stored->name);
    fill_missing(session->picture, stored->picture);
  }
  return session;
}

Result<auth::DesktopAuthSession> DesktopEngine::set_auth_session(
    const auth::DesktopAuthSession& session) {
  if (text::is_blank(session.token) || text::is_blank(session.user_id)) {
    return fail(std::string(kSessionRequired));
  }
  wait_until_open();
  // What a sign-out began is done first, as far as the person's part goes:
  // the keychain item is replaced below, and their rows and Markdown
  // records must be gone before anyone else signs in. The compaction may
  // stay due (a full disk, a reader of the log): it never refuses a sign-in.
  std::optional<Poisonable<Unit>::Guard> work;
  if (sign_out_marked()) {
    work.emplace(vault_lock.lock_ignoring_poison());
    if (sign_out_marked()) {
      CORVENLY_TRY_VOID(finish_persons_steps());
      compact_after_sign_out();
    }
  }

  // Another person's rows go before the new session is saved: a kill in
  // between leaves the previous person signed in with nothing of theirs,
  // never the new token beside the previous person's rows.
  bool switched = false;
  {
    auto db = CORVENLY_TRY(store.lock());
    const auto previous = stored_session_copy(*db);
    const bool another_user = previous && previous->user_id != session.user_id;
    const bool foreign_data = db->has_foreign_user_data(session.user_id).value_or(false);
    if (another_user || foreign_data) {
      session_generation_.fetch_add(1);
      CORVENLY_TRY_VOID(db->clear_session_caches());
      switched = true;
    }
  }
  // As at a sign-out, nothing deleted stays readable in the file; best
  // effort, the rows are gone either way.
  if (switched) (void)with_lock(store, [](db::LocalDatabase& db) { return db.compact(); });

  // Without a working keychain sign-in fails: the token is never kept in
  // the settings in its place.
  if (use_keychain) CORVENLY_TRY_VOID(auth::save_session_to_macos_keychain(session, *keychain_));
  // The mark keeps what still waits, and no longer signs anyone out.
  sign_out_mark_.done(SignOutStep::Keychain);
  work.reset();

  auto copy = session;
  if (use_keychain) copy.token.clear();
  CORVENLY_TRY_VOID(with_lock(store, [&](db::LocalDatabase& db) {
    return db.set_setting(kAuthSessionKey, auth::to_json(copy));
  }));
  return session;
}

Result<void> DesktopEngine::check_sent_under(std::optional<SessionGeneration> sent_under) const {
  if (sent_under && *sent_under != session_generation_.load()) return fail(std::string(kSignedOutSince));
  return ok();
}

}  // namespace corvenly::engine
