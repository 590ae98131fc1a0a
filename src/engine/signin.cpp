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
// A token no request header can carry: every request would fail while the
// person is shown signed in.
constexpr std::string_view kSessionTokenUnusable = "Session token must be one line of text";

bool fits_a_header(std::string_view token) {
  return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The stored copy of "auth_session"; none for an absent key or text that
// does not read; a store error is the error.
Result<std::optional<auth::DesktopAuthSession>> stored_session_copy(db::LocalDatabase& store) {
  const auto text = CORVENLY_TRY(store.get_setting(kAuthSessionKey));
  if (!text) return std::optional<auth::DesktopAuthSession>{};
  auto session = auth::session_from_json(*text);
  if (!session) return std::optional<auth::DesktopAuthSession>{};
  return std::optional<auth::DesktopAuthSession>(std::move(*session));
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
    std::int64_t now_ms, bool open_browser, std::optional<SessionGeneration> sent_under,
    auth::LateFailure browser_failed) {
  auto attempt = CORVENLY_TRY(auth::generate_pkce_attempt(api_origin, connection, now_ms, random()));
  auto url =
      CORVENLY_TRY(auth::build_auth0_authorize_url(provider_domain, client_id, attempt, screen_hint));
  {
    auto pending = CORVENLY_TRY(pending_pkce.lock());
    // A sign-out's rows step drops the attempt under this lock: a click
    // made before it makes none after it.
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    *pending = attempt;
    pending_epoch_ = sign_out_mark_.epoch();
  }
  // Best effort: without the row the attempt lives in memory only.
  (void)with_store([&](db::LocalDatabase& db) { return db.set_setting(kPendingPkceKey, auth::to_json(attempt)); });
  if (open_browser) {
    CORVENLY_TRY_VOID(auth::open_url_in_system_browser(url, *url_opener_, std::move(browser_failed)));
  }
  return auth::StartPkceResponse{
      .authorize_url = std::move(url),
      .state = std::move(attempt.state),
      .code_challenge = std::move(attempt.code_challenge),
      .redirect_uri = std::move(attempt.redirect_uri),
      .opened_system_browser = open_browser,
  };
}

Result<DesktopEngine::VerifiedCallback> DesktopEngine::verify_deep_link_callback(
    std::string_view callback_url, std::int64_t now_ms, std::optional<SessionGeneration> sent_under) {
  auto pending = CORVENLY_TRY(pending_pkce.lock());
  // The page got the callback under this generation: a sign-in change since
  // then is a sign-out or another sign-in that this one must not undo. The
  // answer tells the state checked here, so the save carries it.
  SignInState checked;
  checked.generation = session_generation_.load();
  if (auto state = with_store([&](db::LocalDatabase& db) -> Result<SignInState> { return state_in_hold(db); })) {
    checked = std::move(*state);
  }
  if (sent_under && *sent_under != checked.generation) return fail(std::string(kSignedOutSince));
  // A sign-out or a switch begun since the attempt began ends it (its mark
  // is made before anything else it does): the attempt went with the mark.
  if (*pending && pending_epoch_ != sign_out_mark_.epoch()) pending->reset();
  if (!*pending) {
    // After a restart the attempt is only in the settings (and not at all
    // once a sign-out began, whose clear of it may have failed).
    // The epoch is read first: a sign-out's mark made after it drops what
    // is read here.
    const SignOutEpoch epoch = sign_out_mark_.epoch();
    const auto text = with_store([&](db::LocalDatabase& db) -> Result<std::optional<std::string>> {
      if (rows_hidden()) return std::optional<std::string>{};
      return db.get_setting(kPendingPkceKey);
    });
    if (text && *text) {
      if (auto stored = auth::attempt_from_json(**text)) *pending = std::move(*stored);
    }
    pending_epoch_ = epoch;
  }
  auto payload = CORVENLY_TRY(auth::verify_deep_link_against_attempt(callback_url, *pending, now_ms));
  pending->reset();
  (void)with_store([](db::LocalDatabase& db) { return db.remove_setting(kPendingPkceKey); });
  // Should a sign-in change come after the check, the sign-in's save
  // (which carries this) is refused.
  return VerifiedCallback{std::move(payload), std::move(checked)};
}

Result<SessionAnswer> DesktopEngine::read_session() {
  // Nobody while a sign-out's or switch's keychain item or rows are still
  // to go (the item may still be there, or the rows of whoever the store
  // held), or while a save that may have happened is unsettled: at once,
  // the sign-in change under way tells its own state.
  const auto withheld = [this] {
    SessionAnswer answer;
    answer.state.generation = session_generation_.load();
    answer.state.withheld = true;
    return answer;
  };
  if (session_withheld()) return withheld();
  // The keychain does not depend on the store: while the store is still
  // being opened (an older one rebuilt) the file engine's keychain answers
  // alone, and the person is not shown as signed out meanwhile.
  if (!store_open_now()) {
    SessionAnswer answer;
    auto session = CORVENLY_TRY(auth::load_session_from_macos_keychain(*keychain_));
    if (session && !text::is_blank(session->token)) answer.session = std::move(session);
    answer.state.generation = session_generation_.load();
    if (answer.session) answer.state.person = answer.session->user_id;
    return answer;
  }
  // Not in the middle of a sign-in change: what the keyring and the store
  // say here is one person's.
  auto signing = session_lock.lock_ignoring_poison();
  if (session_withheld()) return withheld();
  if (!use_keychain) {
    return with_store([&](db::LocalDatabase& db) -> Result<SessionAnswer> {
      SessionAnswer answer;
      const auto text = CORVENLY_TRY(db.get_setting(kAuthSessionKey));
      if (text) {
        auto session = CORVENLY_TRY(auth::session_from_json(*text));
        if (!text::is_blank(session.token)) answer.session = std::move(session);
      }
      tell_read(answer.session ? std::optional<std::string>(answer.session->user_id) : std::nullopt);
      answer.state = state_in_hold(db);
      return answer;
    });
  }

  // A keychain that could not be read (a locked one, a tool that failed
  // or never answered) is said, not shown as signed out without a word.
  auto session = CORVENLY_TRY(auth::load_session_from_macos_keychain(*keychain_));
  if (session && text::is_blank(session->token)) session.reset();
  auto read = with_store([&](db::LocalDatabase& db) -> Result<SessionAnswer> {
    SessionAnswer answer;
    const std::optional<auth::DesktopAuthSession> stored = stored_session_copy(db).value_or(std::nullopt);
    if (session && stored && stored->user_id != session->user_id) {
      // The store was signed in for someone else: their rows are its rows.
      answer.keyring_kept = false;
    } else if (session) {
      if (stored) {
        fill_missing(session->email, stored->email);
        fill_missing(session->name, stored->name);
        fill_missing(session->picture, stored->picture);
      }
      answer.session = std::move(session);
    } else if (stored) {
      answer.keyring_kept = false;
    }
    tell_read(answer.session ? std::optional<std::string>(answer.session->user_id) : std::nullopt);
    answer.state = state_in_hold(db);
    return answer;
  });
  if (read) return read;
  // The store's lock is poisoned: the keychain copy, nothing filled in.
  SessionAnswer answer;
  answer.session = std::move(session);
  answer.state.generation = session_generation_.load();
  if (answer.session) answer.state.person = answer.session->user_id;
  return answer;
}

SignInState DesktopEngine::sign_in_state() {
  if (store_open_now()) {
    if (auto state = with_store([&](db::LocalDatabase& db) -> Result<SignInState> { return state_in_hold(db); })) {
      return *state;
    }
  }
  SignInState state;
  state.generation = session_generation_.load();
  state.withheld = session_withheld();
  return state;
}

SignInState DesktopEngine::state_in_hold(db::LocalDatabase& db) {
  SignInState state;
  state.generation = session_generation_.load();
  state.withheld = session_withheld();
  if (state.withheld) return state;
  if (told_) {
    state.person = *told_;
  } else if (auto stored = stored_session_copy(db); stored && *stored) {
    // Nothing told yet this run: whom the store was signed in for.
    state.person = (*stored)->user_id;
  }
  return state;
}

void DesktopEngine::tell_read(const std::optional<std::string>& person) {
  // Someone else than last told (a keyring that changed under us: a save
  // or delete that landed after its caller gave up): what was begun for
  // the one before is nobody's now.
  if (told_ && *told_ != person) session_generation_.fetch_add(1);
  told_ = person;
}

Result<auth::DesktopAuthSession> DesktopEngine::set_auth_session(
    const auth::DesktopAuthSession& session, std::optional<SessionGeneration> sent_under) {
  if (text::is_blank(session.token) || text::is_blank(session.user_id)) {
    return fail(std::string(kSessionRequired));
  }
  if (!fits_a_header(session.token)) return fail(std::string(kSessionTokenUnusable));
  wait_until_open();
  // One sign-in or sign-out at a time: the mark's order (mark, save,
  // clear, unmark) never interleaves with another's.
  auto signing = session_lock.lock_ignoring_poison();
  // Every change of who is signed in holds this lock, so nothing moves the
  // generation from here on but this call: a sign-out or another sign-in
  // since the callback was verified (or the refresh's request was sent)
  // ended this sign-in, and nobody is signed in by it.
  CORVENLY_TRY_VOID(check_sent_under(sent_under));
  // What a sign-out began is done first, as far as the person's part goes:
  // the keychain item is replaced below, and their rows and Markdown
  // records must be gone before anyone else signs in. The compaction may
  // stay due (a full disk, a reader of the log): it never refuses a sign-in.
  if (sign_out_marked()) {
    const SignOutEpoch epoch = sign_out_mark_.epoch();
    CORVENLY_TRY_VOID(finish_persons_steps(epoch));
    compact_after_sign_out(epoch);
    remove_set_aside_copies_after_sign_out(epoch);
  }

  // Whose rows the store holds: another person's go with this sign-in.
  std::optional<auth::DesktopAuthSession> previous;
  bool switching = false;
  bool copies_set_aside = false;
  // Damage met here sets the store aside, and the fresh store answers.
  CORVENLY_TRY_VOID(with_store(
      [&](db::LocalDatabase& db) -> Result<void> {
        previous = CORVENLY_TRY(stored_session_copy(db));
        switching = (previous && previous->user_id != session.user_id) ||
                    CORVENLY_TRY(db.has_foreign_user_data(session.user_id));
        copies_set_aside = !CORVENLY_TRY(db.set_aside_copies()).empty();
        return ok();
      },
      /*again_on_fresh=*/true));
  // Without a stored copy of the session (a set-aside that could not read
  // the settings leaves none), the keyring's person was signed in before;
  // a copy set aside with nobody known is somebody's Library too. Read
  // before the mark, and kept to be put back should the store's part fail.
  std::optional<std::optional<std::string>> keyring_before;
  if (use_keychain && !previous) {
    auto held = keychain_->load();
    if (!held) return fail(std::move(held).error());
    keyring_before = std::move(*held);
  }
  if (!previous && !switching) {
    const auto held_person =
        keyring_before && *keyring_before ? auth::session_from_keychain_secret(**keyring_before) : std::nullopt;
    switching = held_person ? held_person->user_id != session.user_id : copies_set_aside;
  }
  sign_out_mark_.leave_to_sign_in();
  // Marked before the save: a kill after it leaves the new token with the
  // previous person's rows, which the next start clears before anyone
  // reads them.
  SignOutBegun begun{0, sign_out_mark_.epoch()};
  if (switching) begun = CORVENLY_TRY(sign_out_mark_.make_switch());

  // Without a working keychain sign-in fails: the token is never kept in
  // the settings in its place. What it held is kept to be put back should
  // the store's part fail (not for the same person: their sign-in holds);
  // unread, it could not be, and the sign-in goes no further.
  const bool same_person = !switching && previous.has_value();
  std::optional<std::string> held_before;
  if (use_keychain) {
    if (!same_person) {
      if (!keyring_before) {
        auto held = keychain_->load();
        if (!held) {
          if (switching) sign_out_mark_.take_back(begun);
          return fail(std::move(held).error());
        }
        keyring_before = std::move(*held);
      }
      held_before = std::move(*keyring_before);
    }
    if (auto saved = auth::save_session_to_macos_keychain(session, *keychain_); !saved) {
      if (saved.error().may_have_happened && !same_person) {
        // The new token may land yet: until it is known which, nobody
        // reads as signed in. The previous person's part goes now, as
        // after the save (their rows first, every write sent for them
        // refused); their rows step stays due, so the next start clears
        // what is there before anyone reads it and signs in whoever the
        // keyring holds then.
        save_unresolved_.store(true);
        if (switching && clear_signed_out_rows()) {
          if (sign_out_mark_.due(SignOutStep::Markdown) && leave_markdown_folder_for_sign_out()) {
            sign_out_mark_.done(SignOutStep::Markdown, begun.epoch);
          }
          // A copy set aside holds the person before too.
          remove_set_aside_copies_after_sign_out(begun.epoch, /*rows_cleared=*/true);
        }
      } else if (switching) {
        sign_out_mark_.take_back(begun);
      }
      return fail(std::move(saved).error().text);
    }
  }

  auto copy = session;
  if (use_keychain) copy.token.clear();
  const std::string copy_json = auth::to_json(copy);
  // Someone signs in who was not signed in here: what was begun before is
  // nobody's now (work begun while signed out included).
  const auto stored = switching ? switch_rows(copy_json, session.user_id)
                                : with_store(
                                      [&](db::LocalDatabase& db) -> Result<void> {
                                        CORVENLY_TRY_VOID(db.set_setting(kAuthSessionKey, copy_json));
                                        if (!same_person) session_generation_.fetch_add(1);
                                        told_ = session.user_id;
                                        return ok();
                                      },
                                      /*again_on_fresh=*/true);
  if (!stored && !(same_person && use_keychain)) {
    // Nothing changes: the keychain holds again what it held (nothing,
    // when a sign-out still has its item to delete). Should that fail too,
    // a switch's mark stays: nobody reads as signed in, and the next start
    // clears the rows before anyone reads them.
    bool restored = true;
    if (use_keychain) {
      restored = held_before && !sign_out_mark_.due(SignOutStep::Keychain)
                     ? keychain_->save(*held_before).has_value()
                     : keychain_->remove().has_value();
    }
    if (restored && switching) sign_out_mark_.take_back(begun);
    return fail(std::move(stored).error());
  }
  // The keychain item is the new person's now (a save stopped before may
  // still land over it: a read then finds another person than the store's,
  // and nobody), and (a switch) the rows of the previous one are gone;
  // their Markdown copies go as at a sign-out, and nothing deleted stays
  // readable in the file (the compaction may wait, never refusing this). A
  // Markdown folder out of reach keeps its step in the mark, for the next
  // start.
  save_unresolved_.store(false);
  sign_out_mark_.done(SignOutStep::Keychain, begun.epoch);
  if (switching) {
    sign_out_mark_.done(SignOutStep::Rows, begun.epoch);
    if (finish_persons_steps(begun.epoch)) compact_after_sign_out(begun.epoch);
    remove_set_aside_copies_after_sign_out(begun.epoch);
  }
  // The mark keeps what still waits, and no longer signs anyone out.
  sign_out_mark_.leave_to_sign_in();
  return session;
}

Result<void> DesktopEngine::switch_rows(const std::string& copy_json, const std::string& user_id) {
  // As at a sign-out, the attempt goes with the rows, from memory and store
  // in one hold of its lock.
  auto pending = pending_pkce.lock();
  if (pending) (*pending)->reset();
  // Damage met by the clear sets the store aside, and the fresh store,
  // which holds nothing of the previous person, is cleared in its place.
  return with_store(
      [&](db::LocalDatabase& db) -> Result<void> {
        // Moved in the same hold as the clear: a write sent for the previous
        // person and checked after it is refused.
        session_generation_.fetch_add(1);
        auto cleared = db.clear_session_caches(kSignedOutSettings, db::SettingValue{kAuthSessionKey, copy_json});
        if (!cleared) {
          session_generation_.fetch_sub(1);
          return cleared;
        }
        told_ = user_id;
        return cleared;
      },
      /*again_on_fresh=*/true);
}

Result<void> DesktopEngine::check_sent_under(std::optional<SessionGeneration> sent_under) const {
  if (sent_under && *sent_under != session_generation_.load()) return fail(std::string(kSignedOutSince));
  return ok();
}

}  // namespace corvenly::engine
