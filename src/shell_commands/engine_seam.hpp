#pragma once
// How start-up makes the one engine: at once, its store opening on a thread
// of its own (the file, or memory when the file cannot be used), so the
// window never waits for the store. The engine is handed back as
// application state of its own type, so the shell registers it without
// naming the type.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/state_registry.hpp"

namespace corvenly::shell_commands {

// What came of opening the store.
struct StoreOpened {
  // Neither the file nor a store in memory could be opened: the in-memory
  // store's error. The program cannot go on.
  std::optional<std::string> failure;
  // What the person is told about the store, in plain words; empty when
  // there is nothing to tell.
  std::string notice;
  // False while nothing new can be kept in the store (see store_writable).
  bool writable = true;
  // The open was stopped, the program ending: nobody is told anything.
  bool stopped = false;
};

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // The engine on the store file, at once; `opened` runs on the thread
  // that opens the store when that is over, and again (any thread) each
  // time what the person is told of the store changes.
  virtual platform::AnyState open(const std::filesystem::path& store_file,
                                  std::function<void(StoreOpened)> opened) = 0;
  // The way out: ends an open still under way (the store file stays as it
  // was) and waits for its thread, a few seconds at most. Not on that thread.
  virtual void stop_opening() = 0;
  // After open(), any thread: a sign-out cut short still has the web
  // view's data to clear (before the first page), and its clear is done.
  virtual bool web_view_data_to_clear() { return false; }
  virtual void web_view_data_cleared() {}
};

}  // namespace corvenly::shell_commands
