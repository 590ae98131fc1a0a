// What the person is told of the store file, kept up as its use meets a
// full disk, a file that cannot be written or damage.
#include "engine/desktop_engine.hpp"

namespace corvenly::engine {

bool DesktopEngine::note_store_outcome(db::LocalDatabase& db, const std::string* error, bool wrote) {
  using db::StoreFault;
  auto state = store_state_.lock_ignoring_poison();
  if (state->kind != StoreOpening::Kind::File) return false;
  if (error == nullptr) {
    // Room again: what is written now is kept.
    if (!wrote || state->fault != StoreFault::Full) return false;
    state->fault = StoreFault::None;
    return true;
  }
  switch (db::fault_of(*error)) {
    case StoreFault::Damaged:
      // Once a run: a fresh store that is damaged too is no fault of its
      // file, and files set aside one after another would help nobody.
      if (!state->set_aside && db.set_aside_and_start_fresh(clock_->now_iso(), *error)) {
        state->set_aside = db.set_aside()->file;
        state->fault = db.log_index_in_memory() ? StoreFault::Full
                       : db.read_only() ? StoreFault::ReadOnly
                                                     : StoreFault::None;
        return true;
      }
      if (state->fault == StoreFault::Damaged) return false;
      state->fault = StoreFault::Damaged;
      return true;
    case StoreFault::Full:
      if (state->fault != StoreFault::None) return false;
      state->fault = StoreFault::Full;
      return true;
    case StoreFault::ReadOnly:
      if (state->fault == StoreFault::ReadOnly || state->fault == StoreFault::Damaged) return false;
      state->fault = StoreFault::ReadOnly;
      return true;
    case StoreFault::None:
      return false;
  }
  return false;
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
