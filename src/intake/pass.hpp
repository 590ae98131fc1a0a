#pragma once
// One pass over the watched folder: new files are uploaded through an
// IntakeIo, each content once, with one record per content in intake_files.
//
// Locks: the pass holds the store file's intake hold (db::IntakeHold) from
// start to end, so one pass at a time runs on a store file whatever the
// process; it takes the store lock (through a StoreAccess) only around that
// hold's taking, a candidate's two record reads, each record write and the
// final setting write; never while hashing or uploading. Runs on the
// caller's thread; the IntakeIo is used from it only.
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/poisonable.hpp"
#include "db/local_database.hpp"
#include "db/records.hpp"
#include "intake/intake_io.hpp"
#include "intake/summary.hpp"

namespace corvenly::intake {

using Store = Poisonable<db::LocalDatabase>;
// One hold of the store lock around `work`: what it returns, or why the lock
// could not be had. The engine's goes through the place that notes what a
// failure says of the file (a damaged one is set aside).
using StoreWork = std::function<Result<void>(db::LocalDatabase&)>;
using StoreAccess = std::function<Result<void>(const StoreWork&)>;
// The plain lock of `store`, failures noted nowhere.
StoreAccess locked(Store& store);
// Whether the sign-in a pass began under still holds. Asked under the store
// lock, so a sign-out's clear of the store is wholly before or after each
// write; empty: always.
using StillSignedIn = std::function<bool()>;
// Whether a content key is that of a file the Markdown folder's records
// track (the app's own copy): never uploaded. Empty: none is.
using MarkdownCopies = std::function<bool(std::string_view key)>;
// How a record write went.
enum class RecordWrite { Done, Failed, SignedOut };

enum class IntakeClass { Notebook, Share, Unsupported, Hidden };
// NotSent: the file was not readied for its upload (it changed, or its copy
// could not be made); nothing went out and no upload is counted.
enum class UploadFlow { Continue, Blocked, Stop, NotSent };

inline constexpr std::size_t kUploadsPerPass = 10;
inline constexpr std::int64_t kMaxAttempts = 5;

inline constexpr std::string_view kSignInAgain = "Sign in again to add files from your watched folder.";
inline constexpr std::string_view kUpdateFirst = "Update Corvenly to add files from your watched folder.";
inline constexpr std::string_view kCouldNotRecord =
    "Stopped adding files from your watched folder because this computer could not record them.";
inline constexpr std::string_view kNotReadable = "could not be read";
inline constexpr std::string_view kAddedBefore =
    "it was added before, and later edits stay on this computer";
inline constexpr std::string_view kNotAFileType = "not a file type Corvenly reads";
inline constexpr std::string_view kUploadDidNotFinish = "the upload did not finish";
inline constexpr std::string_view kTooManyTries = "could not be uploaded after 5 tries";
inline constexpr std::string_view kServerDidNotAccept = "the server did not accept it";
inline constexpr std::string_view kPlanDoesNotAllow = "your plan does not allow more right now";
// A file without a record while some records are known lost
// (db::kIntakeRecordsLostKey): recorded, never uploaded.
inline constexpr std::string_view kMaybeAddedBefore =
    "it may have been added before: some of Corvenly's records of this folder could not be read";
inline constexpr std::string_view kMarkdownCopy =
    "it is Corvenly's Markdown copy of an item already in your Library";
// Before the name of a file whose read did not finish while the folder's
// reads hang, and after it.
inline constexpr std::string_view kReadDidNotFinish =
    "Stopped adding files from your watched folder because reading ";
inline constexpr std::string_view kReadDidNotFinishEnd = " did not finish.";

// Scans the folder, uploads at most ten files (blocked retries included),
// records each content and stores the counts under "intake_last_pass".
// While another open's pass holds the store file, returns the busy summary
// at once, reading nothing. Never fails: a folder that cannot be listed is
// the summary's error only (nothing written); a record read or write that
// fails ends the pass with kCouldNotRecord (a file whose record cannot be
// read is never taken for a new one), its counts stored if they can be. `now` serves the quiet-time test; every
// record carries one time stamp text read once from `clock`. A file that
// changed while it was read counts as waiting; a read that did not finish
// (or still has not, from an earlier pass) passes over that file as failed
// with its reason, and the pass goes on; once too many of the folder's
// reads hang, the pass ends with kReadDidNotFinish naming the file. Once `signed_in`
// answers false no upload starts and the pass stops with kSignInAgain, no
// setting written; the answer of an upload already sent is recorded all the
// same (the records are the device's). `copies` are skipped with
// kMarkdownCopy. While db::kIntakeRecordsLostKey is set, a file without a
// record is recorded as skipped with kMaybeAddedBefore and never uploaded;
// a pass that saw every file removes it (one still being written then is
// new, or new content).
IntakeSummary run_intake_pass(const StoreAccess& store, std::string_view folder, IntakeIo& io, TimePoint now,
                              std::string_view app_name,
                              const Clock& clock = SystemClock::instance(),
                              const StillSignedIn& signed_in = {},
                              const MarkdownCopies& copies = {});
inline IntakeSummary run_intake_pass(Store& store, std::string_view folder, IntakeIo& io, TimePoint now,
                                     std::string_view app_name,
                                     const Clock& clock = SystemClock::instance(),
                                     const StillSignedIn& signed_in = {},
                                     const MarkdownCopies& copies = {}) {
  return run_intake_pass(locked(store), folder, io, now, app_name, clock, signed_in, copies);
}

// The upload step of one file; `stored` is its record before it (null for a
// new content). Readies the bytes of `key` (NotSent when they are not there:
// the file changed, or its copy could not be made), writes "the upload did
// not finish" with the attempts as they were, uploads (a notebook route that
// is unavailable falls back to the share route once), records the outcome.
// A try counts only when the service answered: a 401, a 426 and no answer
// leave the attempts as they were. A 401 or 426 stops the pass. A sign-in
// that no longer holds before the upload stops the pass (kSignInAgain)
// without uploading; after the upload, the answer is recorded and then the
// pass stops.
UploadFlow upload_and_record(const StoreAccess& store, IntakeIo& io, IntakeSummary& summary,
                             const Candidate& candidate, std::string_view key, bool share,
                             const db::IntakeRecord* stored, std::string_view now_text,
                             const StillSignedIn& signed_in = {});

// The record of a failed upload; `attempts` includes this upload. Up to four:
// "failed" with the message; from five: skipped for good.
db::IntakeRecord retry_row(IntakeSummary& summary, std::string_view key,
                           const Candidate& candidate, bool share, std::string_view message,
                           std::int64_t attempts, std::string_view now_text);

// A download suffix (.download, .crdownload, .part, .tmp, ASCII case
// folded), a time after now, or fewer than 10 whole seconds since modified.
bool is_still_being_written(std::string_view name, TimePoint modified, TimePoint now);

IntakeClass classify(std::string_view name, std::uint64_t size);

// The content key of a file that is never read: SHA-256 of "unsupported",
// name, size and modification seconds (0 before the epoch), NUL-separated.
std::string unsupported_key(const Candidate& candidate);

std::string folder_error_message(const ListError& error, std::string_view app_name);

// Appends {name, reason} to "skipped".
void skip(IntakeSummary& summary, const Candidate& candidate, std::string_view reason);

// The record's file name is the entry's own bytes (compared as bytes).
db::IntakeRecord record(std::string_view key, const Candidate& candidate, std::string_view route,
                        std::string_view status, std::optional<std::string> reason,
                        std::optional<std::string> item_id, std::int64_t attempts,
                        std::string_view now_text);

// Upsert under the store lock, unless the sign-in no longer holds; Failed
// when the write failed or the lock is poisoned (the error is dropped).
RecordWrite put_record(const StoreAccess& store, const db::IntakeRecord& record, const StillSignedIn& signed_in = {});

}  // namespace corvenly::intake
