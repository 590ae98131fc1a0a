// Sign-out: one ordered list of steps under one mark, each safe to run again,
// so a kill at any step is finished by the next start.
#include <string>
#include <utility>

#include "auth/session.hpp"
#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"

namespace corvenly::engine {

Result<void> DesktopEngine::clear_auth_session() {
  wait_until_open();
  // A folder task that failed must not keep the person signed in; the
  // removals below check every file's hash whatever that task left.
  auto work = vault_lock.lock_ignoring_poison();
  // Marked first: a kill after this is finished by the next start, which
  // is what makes every later step safe to be interrupted.
  const SignOutSteps before = CORVENLY_TRY(sign_out_mark_.make());
  if (use_keychain) {
    // A failed delete would leave the token to come back on the next read,
    // so it is reported and the sign-out is not begun.
    if (auto deleted = auth::delete_session_from_macos_keychain(*keychain_); !deleted) {
      sign_out_mark_.take_back(before);
      return deleted;
    }
  }
  sign_out_mark_.done(SignOutStep::Keychain);
  if (auto pending = pending_pkce.lock()) (*pending)->reset();
  const auto cleared = with_lock(store, [this](db::LocalDatabase& db) { return clear_signed_out_rows(db); });
  if (!cleared && !use_keychain) {
    // In settings mode the session is a row: not deleted, not signed out.
    sign_out_mark_.take_back(before);
    return cleared;
  }
  if (cleared) sign_out_mark_.done(SignOutStep::Rows);
  // From here the person is signed out: nobody reads a session any more,
  // and what fails below is finished by the next start (the mark), so the
  // page must not show the person signed in.
  if (finish_persons_steps()) compact_after_sign_out();
  return ok();
}

Result<void> DesktopEngine::clear_signed_out_rows(db::LocalDatabase& db) {
  // First, so that a write sent before the sign-out and checked after it
  // is refused even when the clear below fails.
  session_generation_.fetch_add(1);
  CORVENLY_TRY_VOID(db.remove_setting(kAuthSessionKey));
  return db.clear_session_caches();
}

Result<void> DesktopEngine::finish_persons_steps() {
  if (sign_out_mark_.due(SignOutStep::Rows)) {
    CORVENLY_TRY_VOID(with_lock(store, [this](db::LocalDatabase& db) { return clear_signed_out_rows(db); }));
    sign_out_mark_.done(SignOutStep::Rows);
  }
  if (sign_out_mark_.due(SignOutStep::Markdown)) {
    // The Markdown copies are the Library's too: those the person has not
    // changed go, as when the person leaves the folder, and come back with
    // the next sign-in; edited ones are the person's own and stay.
    CORVENLY_TRY_VOID(leave_markdown_folder_for_sign_out());
    sign_out_mark_.done(SignOutStep::Markdown);
  }
  return ok();
}

void DesktopEngine::compact_after_sign_out() {
  if (!sign_out_mark_.due(SignOutStep::Compaction)) return;
  // The deleted rows stay readable in free pages and in the log until the
  // file is rewritten (or, without room for that, its free pages are).
  if (with_lock(store, [](db::LocalDatabase& db) { return db.compact(); })) {
    sign_out_mark_.done(SignOutStep::Compaction);
  }
}

Result<void> DesktopEngine::leave_markdown_folder_for_sign_out() {
  retry_previous_vault_roots();
  std::optional<std::string> folder;
  vault::LedgerMap ledger;
  CORVENLY_TRY_VOID(with_lock(store, [&](db::LocalDatabase& db) -> Result<void> {
    const VaultConfig config = CORVENLY_TRY(load_vault_config(db));
    if (config.vault_root_path && !text::is_blank(*config.vault_root_path)) {
      folder = std::string(text::trim(*config.vault_root_path));
    }
    ledger = CORVENLY_TRY(db.vault_files_for(CORVENLY_TRY(db.vault_item_ids())));
    return ok();
  }));
  // Without a folder chosen the rows name files nowhere: they go.
  return leave_previous_vault_root(folder.value_or(std::string()), ledger, /*signing_out=*/true);
}

bool DesktopEngine::resume_unfinished_sign_out() {
  if (!sign_out_marked()) return false;
  auto work = vault_lock.lock_ignoring_poison();
  // A failed delete keeps the mark: the item would sign the person in again.
  if (sign_out_mark_.due(SignOutStep::Keychain) && auth::delete_session_from_macos_keychain(*keychain_)) {
    sign_out_mark_.done(SignOutStep::Keychain);
  }
  if (finish_persons_steps()) compact_after_sign_out();
  return true;
}

void DesktopEngine::tidy_after_opening(bool resumed) {
  if (stop_opening_.load()) return;
  // Copies a sign-out could not reach go once their folder is back, also
  // when nobody signs in to write the folder again.
  if (auto work = vault_lock.lock()) retry_previous_vault_roots();
  // A compaction a sign-in left waiting: the store is someone's again, so
  // it is not held up for it.
  if (!resumed && !stop_opening_.load()) compact_after_sign_out();
}

}  // namespace corvenly::engine
