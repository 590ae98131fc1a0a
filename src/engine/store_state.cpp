// What the person is told of the store file, kept up as its use meets a
// full disk, a file that cannot be written or damage.
#include "engine/desktop_engine.hpp"

namespace corvenly::engine {
namespace {

constexpr std::string_view kSetAsideOnceARun = "a damaged copy was set aside already since Corvenly started";

}  // namespace

DesktopEngine::StoreNoted DesktopEngine::note_store_outcome(db::LocalDatabase& db, const std::string& error) {
  using db::StoreFault;
  auto state = store_state_.lock_ignoring_poison();
  if (state->kind != StoreOpening::Kind::File) return {};
  const StoreFault fault = db.connection().last_failure() != 0 ? db::fault_of_code(db.connection().last_failure())
                                                               : db::fault_of(error);
  switch (fault) {
    case StoreFault::Damaged: {
      // Once a run: a fresh store that is damaged too is no fault of its
      // file, and files set aside one after another would help nobody.
      db::KeptDamaged kept{db::KeptBecause::Other, std::string(kSetAsideOnceARun)};
      if (!state->set_aside) {
        auto moved = db.set_aside_and_start_fresh(clock_->now_iso(), error);
        if (moved) {
          state->set_aside = db.set_aside()->file;
          state->rows_unread = db.set_aside()->taken.rows == 0 && db.set_aside()->taken.unreadable > 0;
          state->intake_records_lost = db.set_aside()->taken.intake_lost;
          state->fault = db.read_only()             ? StoreFault::ReadOnly
                         : db.log_index_in_memory() ? StoreFault::Full
                                                    : StoreFault::None;
          return {true, true};
        }
        kept = std::move(moved).error();
      }
      if (state->fault == StoreFault::Damaged && state->kept.because == kept.because) return {};
      state->fault = StoreFault::Damaged;
      state->kept = std::move(kept);
      return {true, false};
    }
    case StoreFault::Full:
      if (state->fault != StoreFault::None) return {};
      state->fault = StoreFault::Full;
      return {true, false};
    case StoreFault::ReadOnly:
      if (state->fault == StoreFault::ReadOnly || state->fault == StoreFault::Damaged) return {};
      state->fault = StoreFault::ReadOnly;
      return {true, false};
    case StoreFault::None:
      return {};
  }
  return {};
}

void DesktopEngine::note_set_aside_gone() {
  {
    auto state = store_state_.lock_ignoring_poison();
    if (!state->set_aside || state->set_aside_gone) return;
    state->set_aside_gone = true;
  }
  tell_store_state(false);
}

void DesktopEngine::note_room_again() {
  {
    auto state = store_state_.lock_ignoring_poison();
    if (state->kind != StoreOpening::Kind::File || state->fault != db::StoreFault::Full) return;
    state->fault = db::StoreFault::None;
  }
  tell_store_state(false);
}

void DesktopEngine::tell_store_state(bool initial) {
  auto state = store_state_.lock_ignoring_poison();
  if (initial) {
    store_state_told_ = true;
  } else if (!store_state_told_) {
    return;  // the opening tells what is there by then
  }
  if (tell_store_) tell_store_(*state);
}

}  // namespace corvenly::engine
