#pragma once
// The mark of a sign-out (or account switch) begun and not finished, and
// which of its steps are still to do. It belongs to one store file: a file
// of its own beside it ("<store>.signing-out"), read before the store is
// open (which can take a rebuild's time), made, changed and removed durably
// (the file and its folder flushed) through the file seam it is given, so a
// power cut never keeps the keyring's delete and loses the mark.
//
// The file names the steps due, one per line; empty, it means a whole
// sign-out (also a mark an earlier version left, and anything at its name
// that does not read as a list: a folder, a link). What cannot be removed
// or replaced there (a folder) is moved aside when the mark goes or is
// written ("<mark>.in-the-way", "-2"...), never deleted, so it never signs
// anyone out at more than one start. Once the person's steps
// are done (the keychain item, the rows, the Markdown folder) while others
// wait, it names the waiting ones only, so a later start does them and
// leaves whoever signed in since alone. That change must not need room on
// the disk: the list is written ahead, when the mark is made, and put in
// place by a rename. Should even that fail, a sign-in removes the file (it
// would sign the new person out) and what waits is kept in memory for this
// run, written again as soon as it can be.
//
// Each sign-out or switch begun has an epoch of its own; a step counts only
// for the one that began it, so work of an earlier one (a start's waiting
// compaction) that ends late clears nothing of a later one. Any thread; the
// one lock inside is a leaf.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "common/file_seam.hpp"

namespace corvenly::engine {

inline constexpr std::string_view kSignOutMarkSuffix = ".signing-out";

// The steps of a sign-out, as bits of SignOutSteps.
enum class SignOutStep : unsigned {
  Keychain = 1,   // the keychain item deleted (or replaced by a sign-in)
  Rows = 2,       // the person's rows of the store deleted
  Markdown = 4,   // the Markdown folder left
  Compaction = 8, // the store file compacted and its log emptied
  WebView = 16,   // the web view's data cleared (the shell's step)
  SetAside = 32,  // the copies of a damaged store set aside beside it removed
};
using SignOutSteps = unsigned;
using SignOutEpoch = std::uint64_t;

// What make() began: what was due before it (for take_back()) and its epoch.
struct SignOutBegun {
  SignOutSteps before = 0;
  SignOutEpoch epoch = 0;
};

class SignOutMark {
 public:
  // A mark in memory only, for a store in memory.
  SignOutMark() = default;
  // The mark of `store_file`, as its file says. With `web_view`, the web
  // view's data is a step of every sign-out. `files` (the seam the mark's
  // file is changed through) outlives the mark.
  SignOutMark(const std::filesystem::path& store_file, bool web_view, files::FileSeam& files);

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
  // The epoch of the last sign-out or switch begun (0: none in this run).
  SignOutEpoch epoch() const { return epoch_.load(); }

  // A sign-out begins: every step is due (again), the file empty (which
  // needs no room on the disk). Fails with "Could not sign out: <reason>"
  // and leaves the mark as it was.
  Result<SignOutBegun> make();
  // An account switch begins: the previous person's steps but the keychain
  // (the sign-in replaces the item) are due besides what was: the rows, the
  // Markdown folder, the compaction, the set-aside copies; the file names
  // them (which needs a little room). Fails with "Could not sign in: <reason>" and leaves the
  // mark as it was.
  Result<SignOutBegun> make_switch();
  // What make() began did not begin after all: what was due before is due
  // again (no mark when nothing was).
  void take_back(const SignOutBegun& begun);
  // A step of the sign-out of `epoch` is done; nothing for an earlier one.
  // The mark goes once nothing is due; once the person's steps are all
  // done, the file names what still waits.
  void done(SignOutStep step, SignOutEpoch epoch);
  // Someone signs in: a file that would still delete the keychain item or
  // clear the rows (steps done since) is brought in line, or, when it would
  // delete the item and cannot be written (no room), removed, what waits
  // then kept in memory for this run. Steps still due stay due.
  void leave_to_sign_in();
  // What waits in memory only is written to the file again, when it can be
  // (the way out tries once more).
  void keep_waiting();

 private:
  // Every step of a sign-out, this mark's web view's included.
  SignOutSteps whole_steps() const;
  // Under lock_: make() and make_switch().
  Result<SignOutBegun> begin(SignOutSteps steps, std::string_view refusal);
  // Under lock_: the steps due become `now`, and the file follows.
  void settle(SignOutSteps now);
  bool write_list(SignOutSteps steps);
  // The file says `text` (a start does `steps` by it), durably.
  Result<void> put_file(SignOutSteps steps, std::string_view text);
  void prepare_next(SignOutSteps steps);
  bool use_next();
  void remove_file();

  std::filesystem::path file_;  // empty: in memory only
  files::FileSeam* files_ = nullptr;
  bool web_view_ = false;
  mutable WorkLock lock_;
  std::atomic<SignOutSteps> due_{0};
  std::atomic<SignOutEpoch> epoch_{0};
  // Under lock_: what a start would do by the file (0: no file), and what
  // the list written ahead ("<mark>.next") holds.
  SignOutSteps on_file_ = 0;
  std::optional<SignOutSteps> next_;
};

}  // namespace corvenly::engine
