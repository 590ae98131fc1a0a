#include "engine/step_reader.hpp"

namespace corvenly::engine {

void StepReader::announce() {
  std::lock_guard lock(mutex_);
  state_ = State::Starting;
}

void StepReader::begin(const db::LocalDatabase& store) {
  std::lock_guard lock(mutex_);
  state_ = State::Stepping;
  store_ = &store;
  beside_ = store.can_open_reader();
  reader_failed_ = false;
  changed_.notify_all();
}

void StepReader::end() {
  std::lock_guard lock(mutex_);
  reader_.reset();
  store_ = nullptr;
  state_ = State::Idle;
  changed_.notify_all();
}

void StepReader::finish() { end(); }

db::LocalDatabase* StepReader::reader(const std::unique_lock<std::mutex>&) {
  if (state_ != State::Stepping || store_ == nullptr) return nullptr;
  if (!reader_ && !reader_failed_) {
    // The store's name and form were fixed when it opened, so reading them
    // here, beside the step that writes through it, is safe.
    auto opened = store_->open_reader();
    if (opened) reader_.emplace(std::move(*opened));
    reader_failed_ = !opened;
  }
  return reader_ ? &*reader_ : nullptr;
}

}  // namespace corvenly::engine
