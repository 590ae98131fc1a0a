// Sign-out: one ordered list of steps under one mark, each safe to run again,
// so a kill at any step is finished by the next start.
#include <memory>
#include <string>
#include <utility>

#include "auth/session.hpp"
#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"

namespace corvenly::engine {
Result<void> DesktopEngine::clear_auth_session() {
  wait_until_open();
  // No folder work is waited for here but the sign-out's own, within its
  // bound: a write on a folder that hangs holds nothing of this.
  auto signing = session_lock.lock_ignoring_poison();
  // Marked first: a kill after this is finished by the next start, which
  // is what makes every later step safe to be interrupted.
  const SignOutBegun begun = CORVENLY_TRY(sign_out_mark_.make());
  // A sign-in begun before the sign-out ends with its mark, also when the
  // keychain step below fails: a callback that comes meanwhile (a prompting
  // keyring takes its time) signs nobody in afterwards. Its stored copy is
  // not read while the mark stands, and goes with the rows.
  if (auto pending = pending_pkce.lock()) (*pending)->reset();
  // A run on a store in memory (the file would not open): the keyring item
  // and the file's rows are still those of whoever was signed in before,
  // and a sign-out reaches them all the same. The file's own mark has the
  // next start on it finish, so it is made first too.
  std::unique_ptr<SignOutMark> file_mark;
  SignOutBegun file_begun;
  if (!store_file_.empty() && !use_keychain) {
    file_mark = std::make_unique<SignOutMark>(store_file_, web_view_, *mark_files_);
    auto made = file_mark->make();
    if (!made) {
      sign_out_mark_.take_back(begun);
      return fail(std::move(made).error());
    }
    file_begun = *made;
  }
  // A delete stopped before it answered may land yet: its step stays in the
  // mark, for the next start to make again, and the rest goes on, as after
  // a kill at this point.
  std::optional<std::string> unfinished;
  if (use_keychain || file_mark) {
    // A failed delete would leave the token to come back on the next read,
    // so it is reported and the sign-out is not begun.
    if (auto deleted = auth::delete_session_from_macos_keychain(*keychain_); !deleted) {
      if (!deleted.error().may_have_happened) {
        // The attempt went with the mark: its stored copy goes before the
        // mark is taken back, so no later read brings it back.
        (void)with_store([](db::LocalDatabase& db) { return db.remove_setting(kPendingPkceKey); });
        if (file_mark) file_mark->take_back(file_begun);
        sign_out_mark_.take_back(begun);
        return fail(std::move(deleted).error().text);
      }
      unfinished = std::move(deleted).error().text;
    }
  }
  // The store in memory holds no keyring item of its own.
  if (!unfinished || !use_keychain) sign_out_mark_.done(SignOutStep::Keychain, begun.epoch);
  const auto cleared = clear_signed_out_rows();
  if (!cleared && !use_keychain && !unfinished) {
    // In settings mode the session is a row: not deleted, not signed out.
    // (The keyring item is gone: the file's mark stays for the next start.)
    // The attempt went with the mark, its stored copy too if it can.
    (void)with_store([](db::LocalDatabase& db) { return db.remove_setting(kPendingPkceKey); });
    sign_out_mark_.take_back(begun);
    return cleared;
  }
  if (cleared) sign_out_mark_.done(SignOutStep::Rows, begun.epoch);
  // From here the person is signed out: nobody reads a session any more,
  // and what fails below is finished by the next start (the mark), so the
  // page must not show the person signed in.
  if (finish_persons_steps(begun.epoch)) compact_after_sign_out(begun.epoch);
  remove_set_aside_copies_after_sign_out(begun.epoch);
  if (unfinished) return fail(sign_out_finishes_at_next_start(*unfinished));
  return ok();
}

std::string sign_out_finishes_at_next_start(std::string_view reason) {
  const std::string_view pattern = kSignOutFinishesAtNextStart;
  const auto at = pattern.find("{}");
  std::string text(pattern.substr(0, at));
  text.append(reason).append(pattern.substr(at + 2));
  return text;
}

Result<void> DesktopEngine::clear_signed_out_rows() {
  // The attempt goes from memory and from the store in one hold of its
  // lock, so a callback checked meanwhile finds it in neither.
  auto pending = pending_pkce.lock();
  if (pending) (*pending)->reset();
  // Damage met by the clear sets the store aside; the fresh store in its
  // place holds nothing of the person, and is cleared as the step says.
  return with_store([this](db::LocalDatabase& db) { return clear_signed_out_rows(db); }, /*again_on_fresh=*/true);
}

Result<void> DesktopEngine::clear_signed_out_rows(db::LocalDatabase& db) {
  // First, so that a write sent before the sign-out and checked after it
  // is refused even when the clear below fails.
  session_generation_.fetch_add(1);
  told_.emplace();
  return db.clear_session_caches(kSignedOutSettings);
}

Result<void> DesktopEngine::finish_persons_steps(SignOutEpoch epoch) {
  if (sign_out_mark_.due(SignOutStep::Rows)) {
    CORVENLY_TRY_VOID(clear_signed_out_rows());
    sign_out_mark_.done(SignOutStep::Rows, epoch);
  }
  if (sign_out_mark_.due(SignOutStep::Markdown)) {
    // The Markdown copies are the Library's too: those the person has not
    // changed go, as when the person leaves the folder, and come back with
    // the next sign-in; edited ones are the person's own and stay.
    CORVENLY_TRY_VOID(leave_markdown_folder_for_sign_out());
    sign_out_mark_.done(SignOutStep::Markdown, epoch);
  }
  return ok();
}

void DesktopEngine::compact_after_sign_out(SignOutEpoch epoch) {
  if (!sign_out_mark_.due(SignOutStep::Compaction)) return;
  // The deleted rows stay readable in free pages and in the log until the
  // file is rewritten (or, without room for that, its free pages are). It
  // counts for the sign-out of `epoch` only when that is still the last one
  // begun and its rows were gone when it began: a later one, begun meanwhile
  // (a start's waiting compaction runs beside the next person's sign-out),
  // compacts its own.
  // Damage met by it sets the file aside, its deleted rows with it: that
  // copy goes, and the fresh store in its place is compacted instead.
  int runs = 0;
  const auto compacted = with_store(
      [&](db::LocalDatabase& db) -> Result<bool> {
        if (sign_out_mark_.epoch() != epoch || rows_hidden()) return false;
        if (++runs > 1) CORVENLY_TRY_VOID(db.remove_set_aside_copies());
        CORVENLY_TRY_VOID(db.compact());
        return true;
      },
      /*again_on_fresh=*/true);
  if (compacted && *compacted) sign_out_mark_.done(SignOutStep::Compaction, epoch);
  if (runs > 1 && compacted && *compacted) note_set_aside_gone();
}

void DesktopEngine::remove_set_aside_copies_after_sign_out(SignOutEpoch epoch, bool rows_cleared) {
  if (!sign_out_mark_.due(SignOutStep::SetAside)) return;
  // As the compaction: for the sign-out of `epoch` while it is the last one
  // begun and its rows are gone (the fresh store of a set-aside met later
  // is then someone else's).
  const auto removed = with_store([&](db::LocalDatabase& db) -> Result<bool> {
    if (sign_out_mark_.epoch() != epoch || (rows_hidden() && !rows_cleared)) return false;
    CORVENLY_TRY_VOID(db.remove_set_aside_copies());
    return true;
  });
  if (removed && *removed) {
    sign_out_mark_.done(SignOutStep::SetAside, epoch);
    note_set_aside_gone();
  }
}

Result<void> DesktopEngine::leave_markdown_folder_for_sign_out() {
  std::optional<std::string> folder;
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) -> Result<void> {
    const VaultConfig config = CORVENLY_TRY(load_vault_config(db));
    // As stored: spaces around it are part of its name.
    if (config.vault_root_path && !text::is_blank(*config.vault_root_path)) folder = *config.vault_root_path;
    return ok();
  }));
  // Without a folder chosen the rows name files nowhere: they go. The
  // records go first, in the store alone; the copies then within the
  // step's bound (a folder that does not answer keeps them recorded, as one
  // out of reach does), those of folders left earlier with them.
  const auto deadline = std::chrono::steady_clock::now() + folder_step_bound_;
  CORVENLY_TRY_VOID(leave_previous_vault_root(folder.value_or(std::string()), db::LeftBy::SignOut, folder_step_bound_));
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::milliseconds(0)) {
    retry_previous_vault_roots(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return ok();
}

bool DesktopEngine::resume_unfinished_sign_out() {
  if (!sign_out_marked()) return false;
  auto signing = session_lock.lock_ignoring_poison();
  // Under the session lock no other sign-out or switch can begin.
  const SignOutEpoch epoch = sign_out_mark_.epoch();
  // A failed delete keeps the mark: the item would sign the person in again.
  if (sign_out_mark_.due(SignOutStep::Keychain) && auth::delete_session_from_macos_keychain(*keychain_)) {
    sign_out_mark_.done(SignOutStep::Keychain, epoch);
  }
  if (finish_persons_steps(epoch)) compact_after_sign_out(epoch);
  remove_set_aside_copies_after_sign_out(epoch);
  return true;
}

void DesktopEngine::tidy_after_opening(bool resumed) {
  if (stop_opening_.load()) return;
  // Copies a sign-out could not reach go once their folder is back, also
  // when nobody signs in to write the folder again.
  if (auto work = vault_lock.lock()) {
    settle_late_folder_work();
    retry_previous_vault_roots();
  }
  // A compaction a sign-in left waiting: the store is someone's again, so
  // it is not held up for it (nor does it hold up a sign-out begun now).
  if (!resumed && !stop_opening_.load()) {
    compact_after_sign_out(sign_out_mark_.epoch());
    remove_set_aside_copies_after_sign_out(sign_out_mark_.epoch());
  }
}

}  // namespace corvenly::engine
