#include "intake/pass.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace corvenly::intake {
namespace {

constexpr std::uint64_t kNotebookLimitBytes = 10'485'760;
constexpr auto kQuietTime = std::chrono::seconds(10);

constexpr std::array<std::string_view, 4> kPartialSuffixes = {".download", ".crdownload", ".part",
                                                              ".tmp"};
constexpr std::array<std::string_view, 7> kNotebookExtensions = {
    "md", "txt", "text", "docx", "mdown", "ipynb", "markdown"};
constexpr std::array<std::string_view, 15> kShareExtensions = {
    "pdf", "png",  "jpg", "jpeg", "gif", "webp", "heic", "tiff",
    "m4a", "mp3", "wav", "aac",  "ogg", "flac", "epub"};

std::string_view route_of(bool share) { return share ? "share" : "notebook"; }

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Where the pass goes after the scan.
enum class ScanEnd { Finished, Stopped };


struct BlockedFile {
  Candidate candidate;
  std::string sha256;
  db::IntakeRecord record;
  bool share = false;
};

}  // namespace

bool is_still_being_written(std::string_view name, TimePoint modified, TimePoint now) {
  const std::string lower = text::to_lower_ascii(name);
  for (const auto suffix : kPartialSuffixes) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  if (modified > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified) < kQuietTime;
}

IntakeClass classify(std::string_view name, std::uint64_t size) {
  if (name.starts_with('.')) return IntakeClass::Hidden;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return IntakeClass::Unsupported;
  }
  const std::string ext = text::to_lower_ascii(name.substr(dot + 1));
  if (contains(kNotebookExtensions, ext)) {
    return size > kNotebookLimitBytes ? IntakeClass::Share : IntakeClass::Notebook;
  }
  if (contains(kShareExtensions, ext)) return IntakeClass::Share;
  return IntakeClass::Unsupported;
}

std::string unsupported_key(const Candidate& candidate) {
  const auto since_epoch = candidate.modified.time_since_epoch();
  const std::int64_t seconds =
      since_epoch.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string material = "unsupported";
  material.push_back('\0');
  material += candidate.name;
  material.push_back('\0');
  material += std::to_string(candidate.size);
  material.push_back('\0');
  material += std::to_string(seconds);
  return crypto::sha256_hex(material);
}

std::string folder_error_message(const ListError& error, std::string_view app_name) {
  switch (error.kind) {
    case ListError::Kind::PermissionDenied: {
      const std::string app(app_name);
      return "macOS has not allowed " + app +
             " to read this folder. In System Settings \u203A Privacy & Security \u203A Files "
             "and Folders, allow " +
             app + ", then check the folder again.";
    }
    case ListError::Kind::NotFound:
      return "The watched folder is not there anymore. Choose it again.";
    case ListError::Kind::Refused:
      return error.message;
    case ListError::Kind::Other:
      break;
  }
  return "Could not read the watched folder: " + error.message + ".";
}

void skip(IntakeSummary& summary, const Candidate& candidate, std::string_view reason) {
  summary.skipped.push_back({candidate.name, std::string(reason)});
}

db::IntakeRecord record(std::string_view key, const Candidate& candidate, std::string_view route,
                        std::string_view status, std::optional<std::string> reason,
                        std::optional<std::string> item_id, std::int64_t attempts,
                        std::string_view now_text) {
  return db::IntakeRecord{std::string(key),    candidate.entry_name(), std::string(route),
                          std::string(status), std::move(reason), std::move(item_id),
                          attempts,            std::string(now_text)};
}

StoreAccess locked(Store& store) {
  return [&store](const StoreWork& work) -> Result<void> {
    auto guard = store.lock();
    if (!guard) return fail(std::move(guard).error());
    return work(**guard);
  };
}

RecordWrite put_record(const StoreAccess& store, const db::IntakeRecord& rec, const StillSignedIn& signed_in) {
  bool signed_out = false;
  const auto put = store([&](db::LocalDatabase& db) -> Result<void> {
    signed_out = signed_in && !signed_in();
    return signed_out ? Result<void>{} : db.upsert_intake_record(rec);
  });
  if (!put) return RecordWrite::Failed;
  return signed_out ? RecordWrite::SignedOut : RecordWrite::Done;
}

namespace {

// Stops the pass after a record write that did not happen.
UploadFlow stop_after(RecordWrite write, IntakeSummary& summary) {
  summary.error = std::string(write == RecordWrite::SignedOut ? kSignInAgain : kCouldNotRecord);
  return UploadFlow::Stop;
}

// Asked under the store lock, as the writes ask it.
bool signed_in_now(const StoreAccess& store, const StillSignedIn& signed_in) {
  bool holds = false;
  return store([&](db::LocalDatabase&) -> Result<void> {
           holds = signed_in();
           return {};
         }) &&
         holds;
}

// Puts a file that was not read, or not readied, into the summary. False
// when the pass must end (the folder's reads hang: none would finish).
bool read_problem(const ReadProblem& problem, const Candidate& candidate, IntakeSummary& summary) {
  switch (problem.kind) {
    case ReadProblem::Kind::Changed:
      // Written to meanwhile: as a file still being written, it waits.
      ++summary.waiting;
      return true;
    case ReadProblem::Kind::Unreadable:
      summary.failed.push_back({candidate.name, std::string(kNotReadable)});
      return true;
    case ReadProblem::Kind::NoCopy:
    case ReadProblem::Kind::Stalled:
      // A read that hangs holds that file only: the others go on.
      summary.failed.push_back({candidate.name, problem.text});
      return true;
    case ReadProblem::Kind::Hung:
      summary.failed.push_back({candidate.name, problem.text});
      summary.error = std::string(kReadDidNotFinish) + candidate.name + std::string(kReadDidNotFinishEnd);
      return false;
  }
  return true;
}

}  // namespace

db::IntakeRecord retry_row(IntakeSummary& summary, std::string_view key,
                           const Candidate& candidate, bool share, std::string_view message,
                           std::int64_t attempts, std::string_view now_text) {
  if (attempts < kMaxAttempts) {
    summary.failed.push_back({candidate.name, std::string(message)});
    return record(key, candidate, route_of(share), "failed", std::string(message), std::nullopt,
                  attempts, now_text);
  }
  skip(summary, candidate, kTooManyTries);
  return record(key, candidate, route_of(share), "skipped", std::string(kTooManyTries),
                std::nullopt, attempts, now_text);
}

UploadFlow upload_and_record(const StoreAccess& store, IntakeIo& io, IntakeSummary& summary,
                             const Candidate& candidate, std::string_view key, bool share,
                             const db::IntakeRecord* stored, std::string_view now_text,
                             const StillSignedIn& signed_in) {
  if (auto staged = io.stage(candidate, key); !staged) {
    return read_problem(staged.error(), candidate, summary) ? UploadFlow::NotSent : UploadFlow::Stop;
  }
  const std::int64_t attempts = stored != nullptr ? stored->attempts : 0;
  const std::int64_t tried = attempts + 1;
  // Until an answer says otherwise, the attempts stay as they were: a kill
  // or a refusal before the service looked at the file is no try.
  const db::IntakeRecord begun_row = record(key, candidate, route_of(share), "failed",
                                            std::string(kUploadDidNotFinish), std::nullopt,
                                            attempts, now_text);
  const auto as_before = [&] { return stored != nullptr ? *stored : begun_row; };
  // Also the last look at the sign-in before the file goes to its account.
  if (const auto begun = put_record(store, begun_row, signed_in); begun != RecordWrite::Done) {
    return stop_after(begun, summary);
  }

  UploadOutcome outcome = io.upload(candidate, share);
  if (!share && outcome.kind == UploadOutcome::Kind::RouteUnavailable) {
    // The second upload is a send of its own: it goes only while the
    // sign-in the pass began under holds. Signed out meanwhile, the file
    // waits as it was, no try used (the service never looked at it).
    if (signed_in && !signed_in_now(store, signed_in)) {
      summary.error = std::string(kSignInAgain);
      if (const auto recorded = put_record(store, as_before()); recorded != RecordWrite::Done) {
        return stop_after(recorded, summary);
      }
      return UploadFlow::Stop;
    }
    share = true;
    outcome = io.upload(candidate, share);
  }
  const std::string_view route = route_of(share);

  db::IntakeRecord row;
  UploadFlow flow = UploadFlow::Continue;
  switch (outcome.kind) {
    case UploadOutcome::Kind::Saved:
      summary.saved.push_back({candidate.name, outcome.text, std::string(route)});
      row = record(key, candidate, route, "saved", std::nullopt, outcome.text, tried, now_text);
      break;
    case UploadOutcome::Kind::Rejected:
      skip(summary, candidate, outcome.text);
      row = record(key, candidate, route, "skipped", outcome.text, std::nullopt, tried, now_text);
      break;
    case UploadOutcome::Kind::Blocked:
      // A plan-limit refusal does not use up an attempt.
      summary.blocked.push_back({candidate.name, outcome.text});
      row = record(key, candidate, route, "blocked", outcome.text, std::nullopt, attempts,
                   now_text);
      flow = UploadFlow::Blocked;
      break;
    case UploadOutcome::Kind::Failed:
      row = retry_row(summary, key, candidate, share, outcome.text, tried, now_text);
      break;
    case UploadOutcome::Kind::RouteUnavailable:
      row = retry_row(summary, key, candidate, share, kServerDidNotAccept, tried, now_text);
      break;
    case UploadOutcome::Kind::MaybeTaken:
      // It may be in the Library already: given up rather than sent again.
      skip(summary, candidate, outcome.text);
      row = record(key, candidate, route, "skipped", outcome.text, std::nullopt, tried, now_text);
      break;
    case UploadOutcome::Kind::Unanswered:
      // Nothing reached the service, or nothing came back: no try.
      summary.failed.push_back({candidate.name, outcome.text});
      row = record(key, candidate, route, "failed", outcome.text, std::nullopt, attempts, now_text);
      break;
    case UploadOutcome::Kind::Unauthorized:
      // Refused before the file was looked at: no try; the next pass, signed
      // in again, sends it.
      summary.error = std::string(kSignInAgain);
      row = as_before();
      flow = UploadFlow::Stop;
      break;
    case UploadOutcome::Kind::UpgradeRequired:
      // Every later upload would be refused the same way; the file waits,
      // its attempts unchanged, for a pass after the update.
      summary.error = std::string(kUpdateFirst);
      row = as_before();
      flow = UploadFlow::Stop;
      break;
  }
  // The answer is recorded whoever is signed in now: the file went to the
  // account it was sent under, and the records are this computer's.
  if (const auto recorded = put_record(store, row); recorded != RecordWrite::Done) {
    return stop_after(recorded, summary);
  }
  if (flow != UploadFlow::Stop && signed_in && !signed_in_now(store, signed_in)) {
    return stop_after(RecordWrite::SignedOut, summary);
  }
  return flow;
}

IntakeSummary run_intake_pass(const StoreAccess& store, std::string_view folder, IntakeIo& io, TimePoint now,
                              std::string_view app_name, const Clock& clock,
                              const StillSignedIn& signed_in, const MarkdownCopies& copies) {
  IntakeSummary summary;
  const std::string now_text = iso8601_utc(clock.now_seconds());
  // Held to the pass's end: another process's pass on this store (a second
  // instance) would take a file's "did not finish" record for one that is
  // under way here, and send it again.
  std::optional<db::IntakeHold> hold;
  if (!store([&](db::LocalDatabase& db) -> Result<void> {
        hold = db.hold_intake_pass();
        return {};
      })) {
    return summary;
  }
  if (!hold) {
    summary.busy = true;
    return summary;
  }

  // Records a damaged store lost: any file found may have been added
  // before, so none goes up until one whole pass has recorded them all.
  bool records_lost = false;
  if (!store([&](db::LocalDatabase& db) -> Result<void> {
        records_lost = CORVENLY_TRY(db.get_setting(db::kIntakeRecordsLostKey)).has_value();
        return {};
      })) {
    summary.error = std::string(kCouldNotRecord);
    return summary;
  }

  auto listed = io.list(folder);
  if (!listed) {
    summary.error = folder_error_message(listed.error(), app_name);
    return summary;
  }

  std::size_t uploads = 0;
  std::vector<BlockedFile> blocked;
  ScanEnd end = ScanEnd::Finished;
  bool every_file_seen = true;

  for (const Candidate& candidate : *listed) {
    if (is_still_being_written(candidate.name, candidate.modified, now)) {
      ++summary.waiting;
      continue;
    }
    const IntakeClass cls = classify(candidate.name, candidate.size);
    if (cls == IntakeClass::Hidden) continue;
    const bool share = cls == IntakeClass::Share;

    std::string key;
    if (cls == IntakeClass::Unsupported) {
      key = unsupported_key(candidate);
    } else {
      auto digest = io.sha256(candidate);
      if (!digest) {
        if (read_problem(digest.error(), candidate, summary)) continue;
        end = ScanEnd::Stopped;
        break;
      }
      key = std::move(*digest);
    }

    std::optional<db::IntakeRecord> stored;
    bool name_saved_before = false;
    // A record that cannot be read is not a new file's: sent as one, a
    // saved file would go into the account again at every pass.
    const auto read = store([&](db::LocalDatabase& db) -> Result<void> {
      auto got = db.get_intake_record(key);
      if (!got) return fail(std::move(got).error());
      auto named = db.saved_intake_name_exists(candidate.entry_name(), key);
      if (!named) return fail(std::move(named).error());
      stored = std::move(*got);
      name_saved_before = *named;
      return {};
    });
    if (!read) {
      summary.error = std::string(kCouldNotRecord);
      end = ScanEnd::Stopped;
      break;
    }

    if (stored && (stored->status == "saved" || stored->status == "skipped")) continue;
    const bool markdown_copy = cls != IntakeClass::Unsupported && copies && copies(key);
    const bool maybe_added = records_lost && !stored;
    if (markdown_copy || name_saved_before || cls == IntakeClass::Unsupported || maybe_added) {
      const std::string_view reason = markdown_copy       ? kMarkdownCopy
                                      : name_saved_before ? kAddedBefore
                                      : maybe_added       ? kMaybeAddedBefore
                                                          : kNotAFileType;
      skip(summary, candidate, reason);
      if (const auto put = put_record(
              store, record(key, candidate, "none", "skipped", std::string(reason), std::nullopt, 0, now_text),
              signed_in);
          put != RecordWrite::Done) {
        (void)stop_after(put, summary);
        end = ScanEnd::Stopped;
        break;
      }
      continue;
    }
    if (stored && stored->status == "blocked") {
      blocked.push_back({candidate, key, *stored, share});
      continue;
    }

    if (uploads >= kUploadsPerPass) {
      every_file_seen = false;
      break;
    }
    const UploadFlow flow = upload_and_record(store, io, summary, candidate, key, share,
                                              stored ? &*stored : nullptr, now_text, signed_in);
    if (flow != UploadFlow::NotSent) ++uploads;
    if (flow == UploadFlow::Stop) {
      end = ScanEnd::Stopped;
      break;
    }
  }

  if (end == ScanEnd::Finished) {
    std::stable_sort(blocked.begin(), blocked.end(),
                     [](const BlockedFile& a, const BlockedFile& b) {
                       if (a.record.updated_at != b.record.updated_at) {
                         return a.record.updated_at < b.record.updated_at;
                       }
                       return a.candidate.name < b.candidate.name;
                     });
    std::size_t next = 0;
    bool stopped = false;
    if (uploads < kUploadsPerPass) {
      while (next < blocked.size()) {
        const BlockedFile& file = blocked[next++];
        const UploadFlow flow = upload_and_record(store, io, summary, file.candidate, file.sha256,
                                                  file.share, &file.record, now_text, signed_in);
        if (flow == UploadFlow::NotSent) continue;
        ++uploads;
        if (flow == UploadFlow::Stop) {
          stopped = true;
          break;
        }
        if (uploads >= kUploadsPerPass || flow == UploadFlow::Blocked) break;
      }
    }
    if (!stopped) {
      for (; next < blocked.size(); ++next) {
        const auto& file = blocked[next];
        summary.blocked.push_back(
            {file.candidate.name, file.record.reason.value_or(std::string(kPlanDoesNotAllow))});
      }
    }
  }

  (void)store([&](db::LocalDatabase& db) -> Result<void> {
    // After a sign-out's clear the counts would be the next person's.
    if (signed_in && !signed_in()) return {};
    // Every file there now has its record: what comes later is new.
    if (records_lost && end == ScanEnd::Finished && every_file_seen) {
      (void)db.remove_setting(db::kIntakeRecordsLostKey);
    }
    return db.set_intake_status(status_of(summary, now_text));
  });
  return summary;
}

}  // namespace corvenly::intake
