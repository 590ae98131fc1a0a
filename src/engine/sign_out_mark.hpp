#pragma once
// The mark of a sign-out begun and not finished, and which of its steps are
// done since it was made. It belongs to one store file: a file of its own
// beside it ("<store>.signing-out"), read before the store is open (which
// can take a rebuild's time), made and removed durably (the file and its
// folder flushed), so a power cut never keeps the keyring's delete and
// loses the mark. Any thread; the one lock inside is a leaf.
#include <atomic>
#include <filesystem>
#include <string_view>

#include "common/poisonable.hpp"
#include "common/result.hpp"

namespace corvenly::engine {

inline constexpr std::string_view kSignOutMarkSuffix = ".signing-out";

class SignOutMark {
 public:
  // A mark in memory only, for a store in memory.
  SignOutMark() = default;
  // The mark of `store_file`: there when its file is. With `web_view`, the
  // web view's data is a step of every sign-out (web_view_data_cleared()).
  SignOutMark(const std::filesystem::path& store_file, bool web_view);

  SignOutMark(const SignOutMark&) = delete;
  SignOutMark& operator=(const SignOutMark&) = delete;

  // The store in use is not the file (it could not be opened): the file's
  // mark stays as it is for a later start on the file, and this store's
  // mark starts unmarked, in memory only.
  void detach_from_file();

  bool marked() const { return marked_.load(); }
  // The web view's data is still to be cleared for a sign-out begun.
  bool web_view_data_to_clear() const;

  // A sign-out begins: every step is to be done (again). True when this
  // made the mark, false when it was there already. Fails with "Could not
  // sign out: <reason>" and leaves the mark as it was.
  Result<bool> make();
  // Takes back a mark that make() has just made (true): its sign-out did
  // not begin after all. A mark that was there before stays.
  void take_back();
  // A step is done; the mark goes once both are. Its removal failing
  // leaves it for the next start, which does every step again.
  void engine_steps_done();
  void web_view_data_cleared();
  // A sign-in ends the mark: the engine's steps are done and the new
  // session has replaced the keychain item. The web view's step is not
  // waited for: its data is the signed-in page's now.
  void end_for_sign_in();

 private:
  struct Steps {
    bool engine = true;
    bool web_view = true;
  };
  void remove_file();

  std::filesystem::path file_;  // empty: in memory only
  bool web_view_ = false;
  mutable Poisonable<Steps> steps_{Steps{}};
  std::atomic<bool> marked_{false};
};

}  // namespace corvenly::engine
