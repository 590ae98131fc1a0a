#pragma once
// The mark of a sign-out begun and not finished, and which of its steps are
// still to do. It belongs to one store file: a file of its own beside it
// ("<store>.signing-out"), read before the store is open (which can take a
// rebuild's time), made, changed and removed durably (the file and its
// folder flushed), so a power cut never keeps the keyring's delete and
// loses the mark.
//
// Empty, the file means a whole sign-out is to be done, the person's steps
// first. Once those are done (the keychain item, the rows, the Markdown
// folder) while others wait, it names the waiting ones, one per line, so a
// later start does them and leaves whoever signed in since alone. Any
// thread; the one lock inside is a leaf.
#include <atomic>
#include <filesystem>
#include <string_view>

#include "common/poisonable.hpp"
#include "common/result.hpp"

namespace corvenly::engine {

inline constexpr std::string_view kSignOutMarkSuffix = ".signing-out";

// The steps of a sign-out, as bits of SignOutSteps.
enum class SignOutStep : unsigned {
  Keychain = 1,   // the keychain item deleted
  Rows = 2,       // the person's rows of the store deleted
  Markdown = 4,   // the Markdown folder left
  Compaction = 8, // the store file compacted and its log emptied
  WebView = 16,   // the web view's data cleared (the shell's step)
};
using SignOutSteps = unsigned;

class SignOutMark {
 public:
  // A mark in memory only, for a store in memory.
  SignOutMark() = default;
  // The mark of `store_file`, as its file says. With `web_view`, the web
  // view's data is a step of every sign-out.
  SignOutMark(const std::filesystem::path& store_file, bool web_view);

  SignOutMark(const SignOutMark&) = delete;
  SignOutMark& operator=(const SignOutMark&) = delete;

  // The store in use is not the file (it could not be opened): the file's
  // mark stays as it is for a later start on the file, and this store's
  // mark starts with nothing due, in memory only, but the web view's step:
  // the web view's data is the file's person's whatever store this run uses.
  void detach_from_file();

  // One of the person's steps is due: nobody reads as signed in.
  bool marked() const;
  // A step is due (there is a mark).
  bool pending() const { return due_.load() != 0; }
  bool due(SignOutStep step) const;
  bool web_view_data_to_clear() const { return due(SignOutStep::WebView); }

  // A sign-out begins: every step is due (again), the file empty. Answers
  // what was due before, for take_back(). Fails with "Could not sign out:
  // <reason>" and leaves the mark as it was.
  Result<SignOutSteps> make();
  // The sign-out make() began did not begin after all: what was due before
  // is due again (no mark when nothing was).
  void take_back(SignOutSteps before);
  // A step is done. The mark goes once nothing is due; once the person's
  // steps are all done, the file names what still waits. A file that cannot
  // be changed stays as it was: a later start does its steps again.
  void done(SignOutStep step);

 private:
  // Under lock_: the steps due become `now`, and the file follows.
  void settle(SignOutSteps now);
  bool write_waiting(SignOutSteps steps);
  void remove_file();

  std::filesystem::path file_;  // empty: in memory only
  bool web_view_ = false;
  mutable WorkLock lock_;
  std::atomic<SignOutSteps> due_{0};
};

}  // namespace corvenly::engine
