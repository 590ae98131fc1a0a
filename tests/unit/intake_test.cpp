#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "intake/pass.hpp"
#include "intake/real_io.hpp"
#include "intake/summary.hpp"
#include "intake/upload_request.hpp"
#include "vault/records.hpp"
#include "shell_commands/dispatcher.hpp"
#include "support/auth_fakes.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/shell_commands_harness.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using intake::Candidate;
using intake::IntakeClass;
using intake::IntakeSkipped;
using intake::IntakeSaved;
using intake::IntakeSummary;
using intake::ListError;
using intake::TimePoint;
using intake::UploadOutcome;
using Kind = UploadOutcome::Kind;

const TimePoint kNow = TimePoint(std::chrono::seconds(1'700'000'000));

// ---------------------------------------------------------------------------
// Fixtures

using testing::FakeService;
using testing::read_file;
using testing::FixedClock;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

void set_mtime(const fs::path& p, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A scripted IntakeIo: entries, content keys, per-file queues of outcomes
// (Saved "id-<name>" once a queue is empty) and a log of every call.
class FakeIo final : public intake::IntakeIo {
 public:
  std::vector<Candidate> entries;
  std::optional<ListError> list_error;
  std::map<std::string, std::string> contents;  // name -> content, default "content of <name>"
  std::set<std::string> unreadable;
  std::map<std::string, intake::ReadProblem> read_problems;   // at the hash
  std::map<std::string, intake::ReadProblem> stage_problems;  // at the readying of an upload
  std::map<std::string, std::deque<UploadOutcome>> outcomes;
  std::vector<std::string> log;
  std::function<void(const std::string& op, const Candidate&)> hook;

  Candidate& add(const std::string& name, std::chrono::seconds age = std::chrono::seconds(60),
                 std::uint64_t size = 100) {
    entries.push_back({fs::path("/watched") / name, name, kNow - age, size});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
    return *std::find_if(entries.begin(), entries.end(),
                         [&](const Candidate& c) { return c.name == name; });
  }
  std::string key_of(const std::string& name) const {
    const auto it = contents.find(name);
    return crypto::sha256_hex(it == contents.end() ? "content of " + name : it->second);
  }
  const Candidate& entry(const std::string& name) const {
    return *std::find_if(entries.begin(), entries.end(),
                         [&](const Candidate& c) { return c.name == name; });
  }

  std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) override {
    log.push_back("list " + std::string(folder));
    if (list_error) return std::unexpected(*list_error);
    return entries;
  }
  std::expected<std::string, intake::ReadProblem> sha256(const Candidate& c) override {
    log.push_back("hash " + c.name);
    if (hook) hook("hash", c);
    if (unreadable.contains(c.name)) return std::unexpected(intake::ReadProblem{intake::ReadProblem::Kind::Unreadable, "Permission denied"});
    if (const auto it = read_problems.find(c.name); it != read_problems.end()) return std::unexpected(it->second);
    return key_of(c.name);
  }
  std::expected<void, intake::ReadProblem> stage(const Candidate& c, std::string_view key) override {
    log.push_back("stage " + c.name);
    if (hook) hook("stage", c);
    if (const auto it = stage_problems.find(c.name); it != stage_problems.end()) return std::unexpected(it->second);
    if (key != key_of(c.name)) return std::unexpected(intake::ReadProblem{intake::ReadProblem::Kind::Changed, {}});
    return {};
  }
  UploadOutcome upload(const Candidate& c, bool share) override {
    log.push_back((share ? "share " : "notebook ") + c.name);
    if (hook) hook("upload", c);
    auto& queue = outcomes[c.name];
    if (queue.empty()) return UploadOutcome::saved("id-" + c.name);
    UploadOutcome next = queue.front();
    queue.pop_front();
    return next;
  }

  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& line : log) {
      if (line.starts_with("share ") || line.starts_with("notebook ")) out.push_back(line);
    }
    return out;
  }
};

class IntakePass : public ::testing::Test {
 protected:
  std::unique_ptr<intake::Store> store =
      std::make_unique<intake::Store>(db::LocalDatabase::open_in_memory().value());
  FakeIo io;
  FixedClock clock;

  IntakeSummary pass() {
    io.log.clear();
    auto summary = intake::run_intake_pass(*store, "/watched", io, kNow, "Corvenly", clock);
    clock.ms += 60'000;
    return summary;
  }
  std::optional<db::IntakeRecord> record_of(const std::string& key) {
    auto guard = store->lock_ignoring_poison();
    return guard->get_intake_record(key).value();
  }
  std::optional<db::IntakeRecord> record_named(const std::string& name) {
    return record_of(io.key_of(name));
  }
  std::optional<std::string> last_pass() {
    auto guard = store->lock_ignoring_poison();
    return guard->get_setting(db::kIntakeLastPassKey).value();
  }
  void put(const db::IntakeRecord& r) {
    auto guard = store->lock_ignoring_poison();
    ASSERT_TRUE(guard->upsert_intake_record(r).has_value());
  }
};

using Skips = std::vector<IntakeSkipped>;

// ---------------------------------------------------------------------------
// Classification and the quiet-time rule

TEST(IntakeClassify, Table) {
  struct Case {
    std::string name;
    std::uint64_t size;
    IntakeClass expected;
  };
  const Case cases[] = {
      {"Report.PDF", 5, IntakeClass::Share},
      {"report.pdf", 50'000'000, IntakeClass::Share},
      {"notes.MD", 10'485'760, IntakeClass::Notebook},
      {"notes.md", 10'485'761, IntakeClass::Share},
      {"my.notes.txt", 1, IntakeClass::Notebook},
      {"lab.ipynb", 1, IntakeClass::Notebook},
      {"song.FLAC", 1, IntakeClass::Share},
      {"archive.tar.gz", 1, IntakeClass::Unsupported},
      {"README", 1, IntakeClass::Unsupported},
      {"notes.", 1, IntakeClass::Unsupported},
      {"movie.mp4", 1, IntakeClass::Unsupported},
      {".DS_Store", 1, IntakeClass::Hidden},
      {".notes.md", 1, IntakeClass::Hidden},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::classify(c.name, c.size), c.expected) << c.name << " " << c.size;
  }
}

TEST(IntakeStillBeingWritten, Table) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    milliseconds age;  // negative: modified after now
    bool expected;
  };
  const Case cases[] = {
      {"movie.mp4.part", milliseconds(86'400'000), true},
      {"Setup.CRDOWNLOAD", milliseconds(86'400'000), true},
      {"file.Download", milliseconds(86'400'000), true},
      {"x.TMP", milliseconds(86'400'000), true},
      {".DS_Store", milliseconds(3'000), true},
      {"notes.md", milliseconds(5'000), true},
      {"notes.md", milliseconds(9'990), true},
      {"notes.md", milliseconds(10'000), false},
      {"notes.md", milliseconds(-1), true},
      {"notes.md", milliseconds(86'400'000), false},
      {"partial.md", milliseconds(86'400'000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::is_still_being_written(c.name, kNow - c.age, kNow), c.expected)
        << c.name << " " << c.age.count();
  }
}

TEST(IntakeUnsupportedKey, NameSizeAndSecondsSeparatedByZeroBytes) {
  using namespace std::string_literals;
  Candidate c{"/w/README", "README", TimePoint(std::chrono::milliseconds(1'700'000'000'999)), 42};
  EXPECT_EQ(intake::unsupported_key(c),
            crypto::sha256_hex("unsupported\0README\0"s "42\0"s "1700000000"));
  c.modified = TimePoint(std::chrono::seconds(-5));
  EXPECT_EQ(intake::unsupported_key(c), crypto::sha256_hex("unsupported\0README\0"s "42\0"s "0"));
}

TEST(IntakeFolderError, Messages) {
  struct Case {
    ListError error;
    std::string expected;
  };
  const Case cases[] = {
      {{ListError::Kind::PermissionDenied, {}},
       "macOS has not allowed Corvenly to read this folder. In System Settings \u203A Privacy & "
       "Security \u203A Files and Folders, allow Corvenly, then check the folder again."},
      {{ListError::Kind::NotFound, {}}, "The watched folder is not there anymore. Choose it again."},
      {{ListError::Kind::Other, "Not a directory"},
       "Could not read the watched folder: Not a directory."},
  };
  for (const auto& c : cases) EXPECT_EQ(intake::folder_error_message(c.error, "Corvenly"), c.expected);
}

TEST(IntakeSummaryJson, KeysInOrderCompact) {
  IntakeSummary s;
  s.saved = {{"a.md", "i1", "notebook"}};
  s.skipped = {{"b.zip", "not a file type Corvenly reads"}};
  s.blocked = {{"c.pdf", "your storage is full"}};
  s.waiting = 2;
  EXPECT_EQ(intake::write_summary(s),
            R"({"busy":false,"saved":[{"file_name":"a.md","item_id":"i1","route":"notebook"}],)"
            R"("skipped":[{"file_name":"b.zip","reason":"not a file type Corvenly reads"}],)"
            R"("failed":[],"blocked":[{"file_name":"c.pdf","reason":"your storage is full"}],)"
            R"("waiting":2,"error":null})");
  s = IntakeSummary{};
  s.busy = true;
  s.error = "x";
  EXPECT_EQ(intake::write_summary(s),
            R"({"busy":true,"saved":[],"skipped":[],"failed":[],"blocked":[],"waiting":0,"error":"x"})");
}

// ---------------------------------------------------------------------------
// The pass over a scripted IntakeIo and the real store

TEST_F(IntakePass, EmptyFolderStoresZeroCounts) {
  const auto summary = pass();
  EXPECT_EQ(summary, IntakeSummary{});
  EXPECT_EQ(last_pass(),
            R"({"last_checked_at":"2023-11-14T22:13:20Z","saved":0,"skipped":0,"failed":0,"blocked":0})");
}

TEST_F(IntakePass, FolderThatCannotBeListedWritesNothing) {
  io.list_error = ListError{ListError::Kind::NotFound, {}};
  io.add("a.md");
  IntakeSummary expected;
  expected.error = "The watched folder is not there anymore. Choose it again.";
  EXPECT_EQ(pass(), expected);
  EXPECT_EQ(io.log, std::vector<std::string>{"list /watched"});
  EXPECT_EQ(last_pass(), std::nullopt);
}

TEST_F(IntakePass, TenUploadsPerPassAndTheEleventhIsOnlyExamined) {
  for (int i = 1; i <= 12; ++i) io.add("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md");
  const auto first = pass();
  ASSERT_EQ(first.saved.size(), 10u);
  EXPECT_EQ(first.saved.front(), (IntakeSaved{"f01.md", "id-f01.md", "notebook"}));
  EXPECT_EQ(first.saved.back().file_name, "f10.md");
  EXPECT_EQ(io.uploads().size(), 10u);
  EXPECT_NE(std::find(io.log.begin(), io.log.end(), "hash f11.md"), io.log.end());
  EXPECT_EQ(std::find(io.log.begin(), io.log.end(), "hash f12.md"), io.log.end());
  EXPECT_EQ(record_named("f11.md"), std::nullopt);
  EXPECT_EQ(*record_named("f01.md"),
            (db::IntakeRecord{io.key_of("f01.md"), "f01.md", "notebook", "saved", std::nullopt,
                              "id-f01.md", 1, "2023-11-14T22:13:20Z"}));

  const auto second = pass();
  EXPECT_EQ(io.uploads(), (std::vector<std::string>{"notebook f11.md", "notebook f12.md"}));
  EXPECT_EQ(second.saved.size(), 2u);
  EXPECT_EQ(pass(), IntakeSummary{});
}

// After a damaged store lost some of its records, any file found may have
// been added before: one whole pass records them all without uploading
// any, a failed retry on record still goes, and from then on what comes
// is new. A pass that did not see every file leaves that for the next.
TEST_F(IntakePass, AfterRecordsWereLostFilesFoundAreTakenAsAddedOnce) {
  {
    auto guard = store->lock_ignoring_poison();
    ASSERT_TRUE(guard->set_setting(db::kIntakeRecordsLostKey, "true"));
  }
  const auto lost_flag = [&] {
    auto guard = store->lock_ignoring_poison();
    return guard->get_setting(db::kIntakeRecordsLostKey).value().has_value();
  };
  for (int i = 1; i <= 12; ++i) io.add("old" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".pdf");
  io.add("retry.md");
  put(db::IntakeRecord{io.key_of("retry.md"), "retry.md", "notebook", "failed", "the server did not accept it",
                       std::nullopt, 1, "t"});
  // The folder's reads hang at a later file: the pass ends before it.
  io.add("stuck.pdf");
  io.read_problems["stuck.pdf"] = intake::ReadProblem{intake::ReadProblem::Kind::Hung, {}};
  const auto first = pass();
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook retry.md"});
  ASSERT_EQ(first.skipped.size(), 12u);
  EXPECT_EQ(first.skipped.front(), (IntakeSkipped{"old01.pdf", std::string(intake::kMaybeAddedBefore)}));
  EXPECT_EQ(record_named("old12.pdf")->status, "skipped");
  EXPECT_EQ(record_named("stuck.pdf"), std::nullopt);
  EXPECT_TRUE(lost_flag());

  io.read_problems.clear();
  const auto second = pass();
  EXPECT_EQ(io.uploads(), std::vector<std::string>{});
  EXPECT_EQ(second.skipped, (Skips{{"stuck.pdf", std::string(intake::kMaybeAddedBefore)}}));
  EXPECT_FALSE(lost_flag());
  io.add("new.pdf");
  (void)pass();
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"share new.pdf"});
}

TEST_F(IntakePass, FilesStillBeingWrittenAreCountedAndLeftAlone) {
  io.add("movie.mp4.part", std::chrono::hours(48));
  io.add("fresh.md", std::chrono::seconds(5));
  io.add("future.md", std::chrono::seconds(-30));
  io.add(".DS_Store", std::chrono::seconds(2));
  io.add(".DS_Store.old");  // hidden and quiet: ignored
  io.add("quiet.md", std::chrono::seconds(10));
  const auto summary = pass();
  EXPECT_EQ(summary.waiting, 4u);
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook quiet.md"});
  EXPECT_EQ(record_named("fresh.md"), std::nullopt);
}

TEST_F(IntakePass, UnsupportedFileReportedOnceUntilItChanges) {
  Candidate& zip = io.add("archive.zip");
  const auto first = pass();
  EXPECT_EQ(first.skipped,
            (Skips{{"archive.zip", "not a file type Corvenly reads"}}));
  EXPECT_EQ(std::find(io.log.begin(), io.log.end(), "hash archive.zip"), io.log.end());
  EXPECT_EQ(record_of(intake::unsupported_key(zip))->route, "none");
  EXPECT_EQ(pass(), IntakeSummary{});
  zip.size = 101;
  EXPECT_EQ(pass().skipped.size(), 1u);
  EXPECT_TRUE(io.uploads().empty());
}

TEST_F(IntakePass, CopyOfSavedFileAndEditOfSavedName) {
  io.add("a.md");
  ASSERT_EQ(pass().saved.size(), 1u);
  // Same bytes under another name: the same content key, nothing happens.
  io.add("copy of a.md");
  io.contents["copy of a.md"] = "content of a.md";
  EXPECT_EQ(pass(), IntakeSummary{});
  // The saved name with new bytes: left on this computer.
  io.contents["a.md"] = "edited";
  const auto summary = pass();
  EXPECT_EQ(summary.skipped, (Skips{
                                 {"a.md", "it was added before, and later edits stay on this computer"}}));
  EXPECT_TRUE(io.uploads().empty());
  EXPECT_EQ(record_named("a.md")->status, "skipped");
  EXPECT_EQ(record_of(crypto::sha256_hex("content of a.md"))->item_id, "id-a.md");
  EXPECT_EQ(pass(), IntakeSummary{});
}

TEST_F(IntakePass, NotebookRouteFallsBackToShareWithinOneUpload) {
  for (int i = 0; i < 11; ++i) {
    const std::string name = "n" + std::to_string(i) + ".md";
    io.add(name);
    io.outcomes[name] = {UploadOutcome::route_unavailable()};
  }
  const auto summary = pass();
  ASSERT_EQ(summary.saved.size(), 10u);
  EXPECT_EQ(summary.saved[0], (IntakeSaved{"n0.md", "id-n0.md", "share"}));
  EXPECT_EQ(io.uploads().size(), 20u);
  EXPECT_EQ(io.uploads()[0], "notebook n0.md");
  EXPECT_EQ(io.uploads()[1], "share n0.md");
  EXPECT_EQ(record_named("n0.md")->route, "share");
}

TEST_F(IntakePass, EachOutcomeRecordedWithItsAttempts) {
  struct Case {
    std::vector<UploadOutcome> outcomes;  // in upload order
    std::int64_t stored_attempts;
    bool share_class;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> item_id;
    std::string route;
    std::int64_t attempts;
    IntakeSummary summary;
  };
  const std::string n = "doc.md";
  auto s = [&](auto field, std::string reason) {
    IntakeSummary out;
    (out.*field).push_back({n, reason});
    return out;
  };
  IntakeSummary saved;
  saved.saved.push_back({n, "it-1", "notebook"});
  IntakeSummary unauthorized;
  unauthorized.error = "Sign in again to add files from your watched folder.";
  const Case cases[] = {
      {{UploadOutcome::saved("it-1")}, 2, false, "saved", std::nullopt, "it-1", "notebook", 3, saved},
      {{UploadOutcome::rejected("too odd")}, 0, false, "skipped", "too odd", std::nullopt,
       "notebook", 1, s(&IntakeSummary::skipped, "too odd")},
      {{UploadOutcome::blocked("your storage is full")}, 2, false, "blocked",
       "your storage is full", std::nullopt, "notebook", 2,
       s(&IntakeSummary::blocked, "your storage is full")},
      {{UploadOutcome::failed("boom")}, 3, false, "failed", "boom", std::nullopt, "notebook", 4,
       s(&IntakeSummary::failed, "boom")},
      {{UploadOutcome::failed("boom")}, 4, false, "skipped", "could not be uploaded after 5 tries",
       std::nullopt, "notebook", 5, s(&IntakeSummary::skipped, "could not be uploaded after 5 tries")},
      {{UploadOutcome::route_unavailable(), UploadOutcome::route_unavailable()}, 0, false, "failed",
       "the server did not accept it", std::nullopt, "share", 1,
       s(&IntakeSummary::failed, "the server did not accept it")},
      {{UploadOutcome::route_unavailable(), UploadOutcome::failed("down")}, 0, false, "failed",
       "down", std::nullopt, "share", 1, s(&IntakeSummary::failed, "down")},
      // Answers that never came, and a refusal before the file was looked
      // at, are no try: the attempts stay as they were.
      {{UploadOutcome::unauthorized()}, 1, false, "failed", "earlier", std::nullopt, "notebook", 1,
       unauthorized},
      {{UploadOutcome::unanswered("curl: (6) Could not resolve host: a.example")}, 3, false, "failed",
       "curl: (6) Could not resolve host: a.example", std::nullopt, "notebook", 3,
       s(&IntakeSummary::failed, "curl: (6) Could not resolve host: a.example")},
      {{UploadOutcome::unanswered("curl: (28) Operation timed out")}, 0, false, "failed",
       "curl: (28) Operation timed out", std::nullopt, "notebook", 0,
       s(&IntakeSummary::failed, "curl: (28) Operation timed out")},
  };
  for (const auto& c : cases) {
    store = std::make_unique<intake::Store>(db::LocalDatabase::open_in_memory().value());
    io = FakeIo{};
    io.add(n);
    io.outcomes[n] = {c.outcomes.begin(), c.outcomes.end()};
    if (c.stored_attempts > 0) {
      put({io.key_of(n), n, "notebook", "failed", "earlier", std::nullopt, c.stored_attempts,
           "2023-01-01T00:00:00Z"});
    }
    const auto summary = pass();
    SCOPED_TRACE(c.status + " " + c.reason.value_or(""));
    EXPECT_EQ(summary, c.summary);
    const auto rec = record_named(n);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(*rec, (db::IntakeRecord{io.key_of(n), n, c.route, c.status, c.reason, c.item_id,
                                      c.attempts, rec->updated_at}));
    EXPECT_TRUE(last_pass().has_value());
  }
}

TEST_F(IntakePass, FiveFailuresOverFivePassesWithABlockedPassBetween) {
  io.add("doc.pdf");
  io.outcomes["doc.pdf"] = {UploadOutcome::failed("e1"), UploadOutcome::failed("e2"),
                            UploadOutcome::blocked("your storage is full"),
                            UploadOutcome::failed("e3"), UploadOutcome::failed("e4"),
                            UploadOutcome::failed("e5")};
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"failed", 1}, {"failed", 2}, {"blocked", 2}, {"failed", 3}, {"failed", 4}, {"skipped", 5}};
  int failed_listed = 0;
  for (const auto& [status, attempts] : expected) {
    const auto summary = pass();
    failed_listed += static_cast<int>(summary.failed.size());
    const auto rec = record_named("doc.pdf");
    EXPECT_EQ(rec->status, status);
    EXPECT_EQ(rec->attempts, attempts);
    EXPECT_EQ(rec->route, "share");
    if (status == "skipped") {
      EXPECT_EQ(summary.skipped, (Skips{
                                     {"doc.pdf", "could not be uploaded after 5 tries"}}));
      EXPECT_EQ(rec->reason, "could not be uploaded after 5 tries");
    }
  }
  EXPECT_EQ(failed_listed, 4);
  EXPECT_EQ(pass(), IntakeSummary{});
  EXPECT_TRUE(io.uploads().empty());
}

// Two instances on one store file (two opens here exclude each other as
// two processes do): while one pass's upload is under way, the other's
// "upload did not finish" record is that upload, not one to send again. The
// later pass is busy and reads nothing; once the first is over, nothing is
// left to send.
TEST(IntakeTwoOpens, AFileUnderWayInOnePassIsNotSentByAnother) {
  TempDir tmp;
  const fs::path file = tmp.path / "corvenly_local.sqlite3";
  intake::Store first(db::LocalDatabase::open_file(file).value());
  intake::Store second(db::LocalDatabase::open_file(file).value());
  FixedClock clock;
  FakeIo first_io;
  first_io.add("report.pdf");
  FakeIo second_io = first_io;
  std::promise<void> under_way;
  std::promise<void> answer;
  first_io.hook = [&](const std::string& op, const Candidate&) {
    if (op != "upload") return;
    under_way.set_value();
    answer.get_future().wait();
  };
  auto first_pass = std::async(std::launch::async, [&] {
    return intake::run_intake_pass(first, "/watched", first_io, kNow, "Corvenly", clock);
  });
  under_way.get_future().wait();
  {
    auto guard = second.lock_ignoring_poison();
    const auto begun = guard->get_intake_record(first_io.key_of("report.pdf")).value();
    ASSERT_TRUE(begun);
    EXPECT_EQ(begun->reason, "the upload did not finish");
  }
  const auto meanwhile = intake::run_intake_pass(second, "/watched", second_io, kNow, "Corvenly", clock);
  EXPECT_TRUE(meanwhile.busy);
  EXPECT_TRUE(second_io.log.empty());
  answer.set_value();
  EXPECT_EQ(first_pass.get().saved.size(), 1u);

  const auto after = intake::run_intake_pass(second, "/watched", second_io, kNow, "Corvenly", clock);
  EXPECT_FALSE(after.busy);
  EXPECT_TRUE(second_io.uploads().empty());
  EXPECT_EQ(second.lock_ignoring_poison()->get_intake_record(first_io.key_of("report.pdf")).value()->status,
            "saved");
}

TEST_F(IntakePass, UnauthorizedStopsThePassButStoresTheCounts) {
  io.add("a.md");
  io.add("b.md");
  io.add("c.md");
  io.outcomes["b.md"] = {UploadOutcome::unauthorized()};
  const auto summary = pass();
  EXPECT_EQ(summary.error, "Sign in again to add files from your watched folder.");
  EXPECT_EQ(summary.saved.size(), 1u);
  EXPECT_EQ(io.uploads(), (std::vector<std::string>{"notebook a.md", "notebook b.md"}));
  EXPECT_EQ(std::find(io.log.begin(), io.log.end(), "hash c.md"), io.log.end());
  const auto rec = record_named("b.md");
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->reason, "the upload did not finish");
  EXPECT_EQ(rec->attempts, 0);
  EXPECT_EQ(last_pass(),
            R"({"last_checked_at":"2023-11-14T22:13:20Z","saved":1,"skipped":0,"failed":0,"blocked":0})");
  // The next pass (signed in again) uploads both that are left.
  EXPECT_EQ(pass().saved.size(), 2u);
  EXPECT_EQ(record_named("b.md")->attempts, 1);
}

// A service that requires an update refuses every upload: no attempt is
// used up and no record moves, however many passes meet the refusal, and the
// files are added once the update is in.
TEST_F(IntakePass, AnUpgradeRequiredAnswerIsNoAttempt) {
  io.add("a.md");
  io.add("b.pdf");
  io.add("c.md");
  put({io.key_of("b.pdf"), "b.pdf", "share", "failed", "earlier", std::nullopt, 4,
       "2023-01-01T00:00:00Z"});
  put({io.key_of("c.md"), "c.md", "notebook", "blocked", "your storage is full", std::nullopt, 2,
       "2023-01-01T00:00:00Z"});
  const std::vector<UploadOutcome> refused(6, UploadOutcome::upgrade_required());
  io.outcomes["a.md"] = {refused.begin(), refused.end()};
  for (int i = 0; i < 6; ++i) {
    const auto summary = pass();
    EXPECT_EQ(summary.error, "Update Corvenly to add files from your watched folder.");
    EXPECT_TRUE(summary.failed.empty() && summary.skipped.empty() && summary.saved.empty());
    const auto a = record_named("a.md");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, "failed");
    EXPECT_EQ(a->attempts, 0);
    // The pass stopped at the first refusal.
    EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook a.md"});
  }

  // A stored file refused on its retry keeps its record as it was.
  io.outcomes["b.pdf"] = {UploadOutcome::upgrade_required()};
  io.outcomes["c.md"] = {UploadOutcome::upgrade_required()};
  io.outcomes["a.md"] = {};
  EXPECT_EQ(pass().error, "Update Corvenly to add files from your watched folder.");
  EXPECT_EQ(*record_named("b.pdf"), (db::IntakeRecord{io.key_of("b.pdf"), "b.pdf", "share", "failed",
                                                      "earlier", std::nullopt, 4,
                                                      "2023-01-01T00:00:00Z"}));
  const auto summary = pass();  // c.md, blocked, is retried after the scan
  EXPECT_EQ(summary.error, "Update Corvenly to add files from your watched folder.");
  EXPECT_EQ(*record_named("c.md"), (db::IntakeRecord{io.key_of("c.md"), "c.md", "notebook", "blocked",
                                                     "your storage is full", std::nullopt, 2,
                                                     "2023-01-01T00:00:00Z"}));

  // Updated: everything is added.
  const auto after = pass();
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(after.saved.size(), 1u);  // c.md; a.md and b.pdf were saved by the passes before
  for (const char* name : {"a.md", "b.pdf", "c.md"}) EXPECT_EQ(record_named(name)->status, "saved") << name;
}

TEST_F(IntakePass, BlockedFilesRetriedOldestFirstUntilOneIsBlockedAgain) {
  struct Stored {
    std::string name;
    std::string updated_at;
    std::optional<std::string> reason;
  };
  const Stored stored[] = {
      {"a.pdf", "2024-03-01T00:00:00Z", "your storage is full"},
      {"b.pdf", "2024-01-01T00:00:00Z", "your storage is full"},
      {"c.pdf", "2024-02-01T00:00:00Z", "it is larger than your plan allows"},
      {"d.pdf", "2024-02-01T00:00:00Z", std::nullopt},
      {"e.pdf", "2024-01-15T00:00:00Z", "your storage is full"},
  };
  for (const auto& s : stored) {
    io.add(s.name);
    put({io.key_of(s.name), s.name, "share", "blocked", s.reason, std::nullopt, 1, s.updated_at});
  }
  io.add("new.md");
  io.outcomes["c.pdf"] = {UploadOutcome::blocked("your storage is full")};
  const auto summary = pass();
  // The scan's upload first, then b (oldest), e, c (blocked again): the rest
  // are reported with their stored reasons, oldest first.
  EXPECT_EQ(io.uploads(), (std::vector<std::string>{"notebook new.md", "share b.pdf",
                                                    "share e.pdf", "share c.pdf"}));
  EXPECT_EQ(summary.blocked, (std::vector<IntakeSkipped>{
                                 {"c.pdf", "your storage is full"},
                                 {"d.pdf", "your plan does not allow more right now"},
                                 {"a.pdf", "your storage is full"}}));
  EXPECT_EQ(summary.saved.size(), 3u);
  EXPECT_EQ(record_named("c.pdf")->attempts, 1);
  EXPECT_EQ(record_named("a.pdf")->updated_at, "2024-03-01T00:00:00Z");  // reported, not written
}

TEST_F(IntakePass, BlockedFilesWaitWhenTheBudgetIsSpentOrThePassStops) {
  io.add("z.pdf");
  put({io.key_of("z.pdf"), "z.pdf", "share", "blocked", "your storage is full", std::nullopt, 0,
       "2024-01-01T00:00:00Z"});
  for (int i = 0; i < 10; ++i) io.add("n" + std::to_string(i) + ".md");
  auto summary = pass();
  EXPECT_EQ(io.uploads().size(), 10u);
  EXPECT_EQ(summary.blocked, (Skips{{"z.pdf", "your storage is full"}}));

  // A stop in the retry phase drops the files not yet retried silently.
  io.add("y.pdf");
  put({io.key_of("y.pdf"), "y.pdf", "share", "blocked", "your storage is full", std::nullopt, 0,
       "2023-01-01T00:00:00Z"});
  io.outcomes["y.pdf"] = {UploadOutcome::unauthorized()};
  summary = pass();
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"share y.pdf"});
  EXPECT_TRUE(summary.blocked.empty());
  EXPECT_EQ(summary.error, "Sign in again to add files from your watched folder.");
}

// A file not read, or not readied for its upload, gets no record and no
// upload counted: the next pass takes it up. A read that did not finish
// ends the pass, naming the file.
TEST_F(IntakePass, FilesNotReadOrNotReadiedAreLeftForTheNextPass) {
  using P = intake::ReadProblem;
  using PK = intake::ReadProblem::Kind;
  struct Case {
    std::string what;
    bool at_stage;
    P problem;
    IntakeSummary summary;  // of the pass over a.md and b.md; b.md saved unless the pass ends
  };
  IntakeSummary waiting;
  waiting.waiting = 1;
  waiting.saved = {{"b.md", "id-b.md", "notebook"}};
  IntakeSummary unreadable;
  unreadable.failed = {{"a.md", "could not be read"}};
  unreadable.saved = {{"b.md", "id-b.md", "notebook"}};
  IntakeSummary no_room;
  no_room.failed = {{"a.md", "No space left on device"}};
  no_room.saved = {{"b.md", "id-b.md", "notebook"}};
  // A read that hangs holds that file only; once the folder's reads hang,
  // the pass ends there.
  IntakeSummary stalled;
  stalled.failed = {{"a.md", "it did not answer for 30 seconds"}};
  stalled.saved = {{"b.md", "id-b.md", "notebook"}};
  IntakeSummary hung;
  hung.failed = {{"a.md", "it did not answer for 30 seconds"}};
  hung.error = "Stopped adding files from your watched folder because reading a.md did not finish.";
  const Case cases[] = {
      {"written to while hashed", false, P{PK::Changed, {}}, waiting},
      {"not the bytes hashed when copied", true, P{PK::Changed, {}}, waiting},
      {"a link or a pipe in its place", false, P{PK::Unreadable, "a link, not a file"}, unreadable},
      {"no room for its copy", true, P{PK::NoCopy, "No space left on device"}, no_room},
      {"a hash that did not finish", false, P{PK::Stalled, "it did not answer for 30 seconds"}, stalled},
      {"a copy that did not finish", true, P{PK::Stalled, "it did not answer for 30 seconds"}, stalled},
      {"a hash while the folder's reads hang", false, P{PK::Hung, "it did not answer for 30 seconds"}, hung},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store = std::make_unique<intake::Store>(db::LocalDatabase::open_in_memory().value());
    io = FakeIo{};
    io.add("a.md");
    io.add("b.md");
    (c.at_stage ? io.stage_problems : io.read_problems)["a.md"] = c.problem;
    EXPECT_EQ(pass(), c.summary);
    EXPECT_EQ(record_named("a.md"), std::nullopt);
    for (const auto& u : io.uploads()) EXPECT_EQ(u.find("a.md"), std::string::npos) << u;
    // The next pass, the file read as it is now.
    io.read_problems.clear();
    io.stage_problems.clear();
    const auto next = pass();
    EXPECT_EQ(next.saved.front().file_name, "a.md");
    EXPECT_EQ(record_named("a.md")->status, "saved");
  }
}

// The app's own Markdown copies are never uploaded, whatever name they have
// in the watched folder.
TEST_F(IntakePass, MarkdownCopiesAreNeverUploaded) {
  io.add("Plan--a1.md");
  io.add("copy of it.md");
  io.contents["copy of it.md"] = "content of Plan--a1.md";
  io.add("mine.md");
  const std::string copy_key = io.key_of("Plan--a1.md");
  const auto copies = [&](std::string_view key) { return key == copy_key; };
  const auto summary = intake::run_intake_pass(*store, "/watched", io, kNow, "Corvenly", clock, {}, copies);
  const std::string why = "it is Corvenly's Markdown copy of an item already in your Library";
  EXPECT_EQ(summary.skipped, (Skips{{"Plan--a1.md", why}}));
  EXPECT_EQ(summary.saved, (std::vector<IntakeSaved>{{"mine.md", "id-mine.md", "notebook"}}));
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook mine.md"});
  EXPECT_EQ(record_of(copy_key)->status, "skipped");
  EXPECT_EQ(record_of(copy_key)->reason, why);
}

TEST_F(IntakePass, PoisonedLockAtTheReadsEndsThePass) {
  io.add("a.md");
  io.add("b.md");
  io.add("c.md");
  io.hook = [&](const std::string& op, const Candidate& c) {
    if (op == "hash" && c.name == "b.md") store->lock_ignoring_poison().poison();
  };
  const auto summary = pass();
  IntakeSummary expected;
  expected.saved.push_back({"a.md", "id-a.md", "notebook"});
  expected.error = "Stopped adding files from your watched folder because this computer could not record them.";
  EXPECT_EQ(summary, expected);
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook a.md"});
  EXPECT_EQ(last_pass(), std::nullopt);
}

TEST_F(IntakePass, RecordThatCannotBeWrittenStopsThePass) {
  // Poisoned during the upload: the outcome stays in the summary.
  io.add("a.md");
  io.add("b.md");
  io.hook = [&](const std::string& op, const Candidate&) {
    if (op == "upload") store->lock_ignoring_poison().poison();
  };
  auto summary = pass();
  EXPECT_EQ(summary.error,
            "Stopped adding files from your watched folder because this computer could not record them.");
  EXPECT_EQ(summary.saved.size(), 1u);
  EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook a.md"});

  // A table that refuses writes: nothing is uploaded at all.
  store = std::make_unique<intake::Store>(db::LocalDatabase::open_in_memory().value());
  io.hook = nullptr;
  {
    auto guard = store->lock_ignoring_poison();
    ASSERT_TRUE(guard->connection().exec("DROP TABLE intake_files").has_value());
  }
  summary = pass();
  EXPECT_EQ(summary.error,
            "Stopped adding files from your watched folder because this computer could not record them.");
  EXPECT_TRUE(io.uploads().empty());
  EXPECT_EQ(last_pass(),
            R"({"last_checked_at":"2023-11-14T22:14:20Z","saved":0,"skipped":0,"failed":0,"blocked":0})");
}

// ---------------------------------------------------------------------------
// The upload request and the reading of answers

TEST(IntakeUploadRequest, CurlArguments) {
  using V = std::vector<std::string>;
  struct Case {
    bool share;
    std::string name;
    std::string origin;
    V expected;
  };
  const std::string link = "/s/upload-7.md";
  const std::string resp = "/s/upload-7.response";
  // Ten minutes and the time the bytes take at 32 KiB/s; no bound of
  // curl's own on silence, which would cut a slow answer too.
  auto notebook = [&](std::string proto, std::string file, std::string url) {
    return V{"-sS", "--proto", proto, "--tlsv1.2", "--max-time", "600",
             "-K", "-", "-F", "file=@\"" + link + "\";filename=\"" + file + "\"", "-o", resp, "-w",
             "%{http_code} %{size_upload}", url};
  };
  auto share = [&](std::string proto, std::string file, std::string title, std::string url) {
    return V{"-sS", "--proto", proto, "--tlsv1.2", "--max-time", "600",
             "-K", "-", "-F", "file=@\"" + link + "\";filename=\"" + file + "\"", "--form-string",
             "title=" + title, "-o", resp, "-w", "%{http_code} %{size_upload}", url};
  };
  const Case cases[] = {
      {false, "notes.md", "https://api.corvenly.example",
       notebook("=https", "notes.md", "https://api.corvenly.example/api/v2/notebooks/import")},
      {true, "my.notes.txt", "https://api.corvenly.example//",
       share("=https", "my.notes.txt", "my.notes", "https://api.corvenly.example/api/v2/saved/items/file")},
      {false, "a.md", "http://localhost:8000",
       notebook("=http,https", "a.md", "http://localhost:8000/api/v2/notebooks/import")},
      {true, "Report.PDF", "http://127.0.0.1/",
       share("=http,https", "Report.PDF", "Report", "http://127.0.0.1/api/v2/saved/items/file")},
      // Only the loopback host itself may be plain HTTP.
      {false, "a.md", "http://localhost.evil.example",
       notebook("=https", "a.md", "http://localhost.evil.example/api/v2/notebooks/import")},
      {false, "a.md", "http://local", notebook("=https", "a.md", "http://local/api/v2/notebooks/import")},
      {true, "we\"ird;na\\me\x01.pdf", "https://a.example",
       share("=https", "we_ird_na_me_.pdf", "we\"ird;na\\me\x01", "https://a.example/api/v2/saved/items/file")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::curl_upload_args(c.share, link, c.name, intake::upload_title(c.name), resp,
                                       c.origin),
              c.expected)
        << c.name << " " << c.origin;
  }
  // Inside the quotes only the quote and the backslash are escaped.
  EXPECT_EQ(intake::curl_upload_args(false, "/t;a,b\"c\\d/upload-1.p;d", "a.md", "a", resp,
                                     "https://a.example")[9],
            "file=@\"/t;a,b\\\"c\\\\d/upload-1.p;d\";filename=\"a.md\"");
  // A large file gets the time it needs on a slow line: 2 GiB at 256 kbit/s
  // takes about 18 hours.
  EXPECT_EQ(intake::curl_upload_args(true, link, "big.pdf", "big", resp, "https://a.example", 2ull << 30)[5], "66136");
  struct Trace {
    std::string out;
    std::uint16_t code;
    std::uint64_t sent;
  };
  const Trace traces[] = {{"201 1048576", 201, 1048576}, {"000 0", 0, 0}, {"000 524288", 0, 524288},
                          {"100 65536", 100, 65536}, {"201", 201, 0}, {"", 0, 0}, {"abc 12", 0, 12},
                          {"201 12x", 201, 0}};
  for (const auto& t : traces) {
    const auto trace = intake::parse_upload_trace(t.out);
    EXPECT_EQ(trace.code, t.code) << t.out;
    EXPECT_EQ(trace.sent, t.sent) << t.out;
  }
}

TEST(IntakeUploadRequest, NamesTitlesAndLinkExtensions) {
  struct Case {
    std::string name, safe, title, ext;
  };
  const Case cases[] = {
      {"Report.PDF", "Report.PDF", "Report", "PDF"},
      {"my.notes.txt", "my.notes.txt", "my.notes", "txt"},
      {"README", "README", "README", "bin"},
      {".bashrc", ".bashrc", ".bashrc", "bin"},
      {"q\"uo;te\\s.md", "q_uo_te_s.md", "q\"uo;te\\s", "md"},
      {"tab\tnl\n.md", "tab_nl_.md", "tab\tnl\n", "md"},
      {"del\x7f c1\u0085 \u00a0ok \u00e9.md", "del_ c1_ \u00a0ok \u00e9.md", "del\x7f c1\u0085 \u00a0ok \u00e9", "md"},
      {"\u65e5\u672c.pdf", "\u65e5\u672c.pdf", "\u65e5\u672c", "pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::safe_upload_name(c.name), c.safe) << c.name;
    EXPECT_EQ(intake::upload_title(c.name), c.title) << c.name;
    EXPECT_EQ(intake::copy_extension(c.name), c.ext) << c.name;
  }
}

TEST(IntakeUploadRequest, CurlConfigEscapesAndUnsafeTokensAreRefused) {
  struct Config {
    std::string token, expected;
  };
  const Config configs[] = {
      {"abc.def-ghi", "header = \"Authorization: Bearer abc.def-ghi\"\n"},
      {"a\"b", "header = \"Authorization: Bearer a\\\"b\"\n"},
      {"a\\b", "header = \"Authorization: Bearer a\\\\b\"\n"},
      {"\\\"", "header = \"Authorization: Bearer \\\\\\\"\"\n"},
  };
  for (const auto& c : configs) EXPECT_EQ(intake::curl_config(c.token), c.expected) << c.token;

  struct Token {
    std::string token;
    bool safe;
  };
  using namespace std::string_literals;
  const Token tokens[] = {
      {"eyJhbGciOi.J9-_~+/=", true}, {"a\\b", true},      {"abc\nwrite-out = INJECTED", false},
      {"abc\r", false},              {"a\0b"s, false},    {"a b", false},
      {"a\tb", false},               {"a\"b", false},     {"a'b", false},
      {"a\x7f", false},
  };
  for (const auto& t : tokens) EXPECT_EQ(intake::token_is_safe(t.token), t.safe) << t.token;
}

TEST(IntakeUploadRequest, InterpretUpload) {
  struct Case {
    std::uint16_t code;
    std::string body;
    bool share;
    UploadOutcome expected;
  };
  const Case cases[] = {
      {200, R"({"item_id":"i1"})", false, UploadOutcome::saved("i1")},
      {201, R"({"id":"s1","item_id":"x"})", true, UploadOutcome::saved("s1")},
      {202, R"({"item_id":""})", false, UploadOutcome::saved("")},
      {201, R"({"id":5})", true, UploadOutcome::failed("the server did not return the new item")},
      {200, R"({"id":"x"})", false, UploadOutcome::failed("the server did not return the new item")},
      {200, "<html>", false, UploadOutcome::failed("the server did not return the new item")},
      {200, "[]", true, UploadOutcome::failed("the server did not return the new item")},
      {401, "", false, UploadOutcome::unauthorized()},
      {401, "", true, UploadOutcome::unauthorized()},
      {426, R"({"error":"desktop_upgrade_required"})", false, UploadOutcome::upgrade_required()},
      {426, "", true, UploadOutcome::upgrade_required()},
      {402, R"({"detail":"storage_quota_exceeded"})", true, UploadOutcome::blocked("your storage is full")},
      {402, R"({"detail":{"reason":"file_too_large"}})", false,
       UploadOutcome::blocked("it is larger than your plan allows")},
      {402, R"({"detail":{"message":"Upgrade to add more"}})", true,
       UploadOutcome::blocked("Upgrade to add more")},
      {402, "", false, UploadOutcome::blocked("your plan does not allow more right now")},
      {403, R"({"detail":"nope"})", false, UploadOutcome::route_unavailable()},
      {404, "", false, UploadOutcome::route_unavailable()},
      {403, R"({"detail":"nope"})", true, UploadOutcome::rejected("nope")},
      {404, "", true, UploadOutcome::rejected("not a file type Corvenly reads")},
      {413, R"({"detail":"too big for us"})", false, UploadOutcome::rejected("too big for us")},
      {413, "", true, UploadOutcome::rejected("it is too large to add")},
      {413, R"({"detail":"file_too_large"})", true,
       UploadOutcome::blocked("it is larger than your plan allows")},
      {415, R"({"detail":{"message":""}})", false, UploadOutcome::rejected("")},
      {422, R"({"detail":{"reason":"x"}})", true, UploadOutcome::rejected("not a file type Corvenly reads")},
      {500, R"({"item_id":"i1"})", false, UploadOutcome::failed("the server answered 500")},
      {204, "", false, UploadOutcome::failed("the server answered 204")},
      {0, "", true, UploadOutcome::failed("the server answered 0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::interpret_upload(c.code, c.body, c.share), c.expected)
        << c.code << " " << c.body << " share=" << c.share;
  }
}

TEST(IntakeUploadRequest, PlanLimitReasonAndDetail) {
  struct Case {
    std::string body;
    std::optional<std::string> plan, detail;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"(["detail"])", std::nullopt, std::nullopt},
      {R"({"other":1})", std::nullopt, std::nullopt},
      {R"({"detail":null})", std::nullopt, std::nullopt},
      {R"({"detail":"file_too_large"})", "it is larger than your plan allows", "file_too_large"},
      {R"({"detail":{"reason":"storage_quota_exceeded","message":"Full"}})", "your storage is full", "Full"},
      {R"({"detail":{"reason":"FILE_TOO_LARGE"}})", std::nullopt, std::nullopt},
      {R"({"detail":{"reason":7,"message":7}})", std::nullopt, std::nullopt},
      {R"({"detail":""})", std::nullopt, ""},
      {R"({"detail":"file_too_large"} trailing)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intake::plan_limit_reason(c.body), c.plan) << c.body;
    EXPECT_EQ(intake::detail_of(c.body), c.detail) << c.body;
  }
}

// ---------------------------------------------------------------------------
// RealIo: the file system and curl

TEST(IntakeRealIo, ListsRegularFilesOnlySortedByName) {
  TempDir tmp;
  write_file(tmp.path / "b.md", "bb");
  write_file(tmp.path / "a.pdf", "a");
  write_file(tmp.path / "bad\xff.md", "x");
  fs::create_directory(tmp.path / "sub");
  fs::create_symlink(tmp.path / "a.pdf", tmp.path / "link.pdf");
  ASSERT_EQ(::mkfifo((tmp.path / "pipe.md").c_str(), 0600), 0);
  const TimePoint when = TimePoint(std::chrono::milliseconds(1'600'000'000'250));
  set_mtime(tmp.path / "b.md", when);

  intake::RealIo io("https://a.example", "t", tmp.path / "work");
  const auto listed = io.list(tmp.path.string());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "a.pdf");
  const Candidate& b = (*listed)[1];
  EXPECT_EQ(b.path, tmp.path / "b.md");
  EXPECT_EQ(b.name, "b.md");
  EXPECT_EQ(b.modified, when);
  EXPECT_EQ(b.size, 2u);
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path / "b.md").c_str(), &st), 0);
  EXPECT_EQ(b.identity, (files::Identity{st.st_dev, st.st_ino}));
  EXPECT_EQ((*listed)[2].name, "bad\uFFFD.md");
  EXPECT_EQ((*listed)[2].raw_name, "bad\xff.md");  // what is opened and recorded

  EXPECT_EQ(io.list((tmp.path / "missing").string()).error(), (ListError{ListError::Kind::NotFound, {}}));
  EXPECT_EQ(io.list((tmp.path / "b.md").string()).error(),
            (ListError{ListError::Kind::Other, "Not a directory"}));
}

// The candidate of `name` as the listing of `folder` gives it.
Candidate listed_as(intake::RealIo& io, const fs::path& folder, const std::string& name) {
  const auto listed = io.list(folder.string());
  if (!listed) throw std::runtime_error("not listed");
  for (const auto& c : *listed) {
    if (c.raw_name == name) return c;
  }
  throw std::runtime_error("not listed: " + name);
}

TEST(IntakeRealIo, HashesInChunks) {
  TempDir tmp;
  std::string content;
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>(i * 7));
  write_file(tmp.path / "in/big.pdf", content);
  intake::RealIo io("https://a.example", "t", tmp.path / "work");
  const Candidate big = listed_as(io, tmp.path / "in", "big.pdf");
  EXPECT_EQ(io.sha256(big), crypto::sha256_hex(content));
  fs::remove(tmp.path / "in/big.pdf");
  EXPECT_EQ(io.sha256(big).error(),
            (intake::ReadProblem{intake::ReadProblem::Kind::Unreadable, "No such file or directory"}));
}

// A stand-in for curl: records its arguments, standard input, the scratch
// folder and its open descriptors next to itself, then answers from files.
struct FakeCurl {
  fs::path dir;
  fs::path script;
  explicit FakeCurl(const fs::path& d) : dir(d), script(d / "fake-curl") {
    fs::create_directories(dir);
    write_script(script,
                 "d=$(dirname \"$0\")\n"
                 "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                 "cat > \"$d/stdin\"\n"
                 "out=''; prev=''\n"
                 "for a in \"$@\"; do if [ \"$prev\" = -o ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
                 "ls -A \"$(dirname \"$out\")\" > \"$d/scratch\"\n"
                 "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$d/fds\" 2>/dev/null\n"
                 "if [ -f \"$d/body\" ]; then cat \"$d/body\" > \"$out\"; fi\n"
                 "if [ -f \"$d/stderr\" ]; then cat \"$d/stderr\" >&2; fi\n"
                 "if [ -f \"$d/code\" ]; then cat \"$d/code\"; fi\n"
                 "if [ -f \"$d/exit\" ]; then exit \"$(cat \"$d/exit\")\"; fi\n"
                 "exit 0\n");
  }
  https::Curl curl() const { return https::Curl(process::SystemRunner::instance(), script.string()); }
  bool ran() const { return fs::exists(dir / "argv"); }
};

TEST(IntakeRealIo, UploadHandsTheTokenOnStandardInputAndCleansUp) {
  TempDir tmp;
  FakeCurl fake(tmp.path / "curl");
  write_file(fake.dir / "code", "201\n");
  write_file(fake.dir / "body", R"({"id":"srv-1"})");
  fs::create_directory(tmp.path / "watched");
  write_file(tmp.path / "watched" / "Report.PDF", "%PDF-1.4");
  // An open store file must not reach the child.
  const fs::path db_path = tmp.path / "store.sqlite3";
  auto db = db::LocalDatabase::open_file(db_path);
  ASSERT_TRUE(db.has_value());

  const fs::path work = tmp.path / "work";
  intake::RealIo io("https://api.corvenly.example", "secret-token.1", work, fake.curl());
  const Candidate c = listed_as(io, tmp.path / "watched", "Report.PDF");
  ASSERT_TRUE(io.sha256(c));
  ASSERT_TRUE(io.stage(c, crypto::sha256_hex("%PDF-1.4")));
  EXPECT_EQ(io.upload(c, true), UploadOutcome::saved("srv-1"));

  const std::string argv = read_file(fake.dir / "argv");
  EXPECT_EQ(argv.find("secret-token"), std::string::npos);
  EXPECT_NE(argv.find("\n--form-string\ntitle=Report\n"), std::string::npos);
  EXPECT_NE(argv.find("\nhttps://api.corvenly.example/api/v2/saved/items/file\n"), std::string::npos);
  EXPECT_NE(argv.find("\n-F\nfile=@\"" + work.string() + "/upload-"), std::string::npos);
  EXPECT_NE(argv.find(".PDF\";filename=\"Report.PDF\"\n"), std::string::npos);
  EXPECT_EQ(read_file(fake.dir / "stdin"), "header = \"Authorization: Bearer secret-token.1\"\n");
  // Both scratch files existed while curl ran, and are gone afterwards.
  const std::string scratch = read_file(fake.dir / "scratch");
  EXPECT_NE(scratch.find(".PDF\n"), std::string::npos);
  EXPECT_NE(scratch.find(".response\n"), std::string::npos);
  EXPECT_TRUE(entries_of(work).empty());
  EXPECT_EQ((fs::status(work).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(read_file(fake.dir / "fds").find(db_path.string()), std::string::npos);
  EXPECT_NE(read_file(fake.dir / "fds").find("pipe:"), std::string::npos);

  // The notebook route: no title part, the notebook URL. Readied again,
  // since each upload takes its copy along.
  write_file(fake.dir / "body", R"({"item_id":"nb-1"})");
  ASSERT_TRUE(io.stage(c, crypto::sha256_hex("%PDF-1.4")));
  EXPECT_EQ(io.upload(c, false), UploadOutcome::saved("nb-1"));
  EXPECT_EQ(read_file(fake.dir / "argv").find("--form-string"), std::string::npos);
  EXPECT_TRUE(entries_of(work).empty());
}

TEST(IntakeRealIo, UploadFailuresAreOutcomes) {
  struct Case {
    std::string what;
    std::string token;
    std::function<void(const fs::path& work, FakeCurl&)> prepare;
    std::function<std::string(const fs::path& work)> expected_text;  // the problem's or outcome's text
    bool readied;  // else the copy could not be made (NoCopy)
    Kind kind;
    bool curl_runs;
  };
  const auto not_private = [](const fs::path& work) {
    return "The scratch folder " + work.string() + " is not a private folder of this user.";
  };
  const Case cases[] = {
      {"token with a line feed", "abc\nwrite-out = INJECTED", nullptr, nullptr, true, Kind::Unauthorized,
       false},
      {"token with a space", "abc def", nullptr, nullptr, true, Kind::Unauthorized, false},
      {"work folder is a file", "t",
       [](const fs::path& work, FakeCurl&) { write_file(work, "x"); },
       [](const fs::path&) { return std::string("Not a directory"); }, false, Kind::Failed, false},
      {"work folder is a link", "t",
       [](const fs::path& work, FakeCurl&) {
         fs::create_directory(work.string() + "-real");
         fs::permissions(work.string() + "-real", fs::perms::owner_all);
         fs::create_directory_symlink(work.string() + "-real", work);
       },
       not_private, false, Kind::Failed, false},
      {"work folder of another user", "t",
       [](const fs::path& work, FakeCurl&) {
         fs::create_directory(work);
         fs::permissions(work, fs::perms::owner_all);
         ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
       },
       not_private, false, Kind::Failed, false},
      {"work folder open to others", "t",
       [](const fs::path& work, FakeCurl&) {
         fs::create_directory(work);
         fs::permissions(work, fs::perms::all);
       },
       not_private, false, Kind::Failed, false},
      // No answer came: no try is counted for these.
      {"curl cannot reach the server", "t",
       [](const fs::path&, FakeCurl& fake) {
         write_file(fake.dir / "exit", "6");
         write_file(fake.dir / "code", "000");
         write_file(fake.dir / "stderr", "  curl: (6) Could not resolve host: a.example\n");
       },
       [](const fs::path&) { return std::string("curl: (6) Could not resolve host: a.example"); }, true,
       Kind::Unanswered, true},
      {"curl ends silently", "t",
       [](const fs::path&, FakeCurl& fake) { write_file(fake.dir / "exit", "7"); },
       [](const fs::path&) { return std::string("the server did not answer"); }, true, Kind::Unanswered,
       true},
      {"curl cannot start", "t",
       [](const fs::path&, FakeCurl& fake) { fs::remove(fake.script); },
       [](const fs::path&) { return std::string("No such file or directory"); }, true, Kind::Unanswered,
       false},
      // An answer that came, cut short or unreadable, is one.
      {"the answer cut short", "t",
       [](const fs::path&, FakeCurl& fake) {
         write_file(fake.dir / "exit", "18");
         write_file(fake.dir / "code", "200");
         write_file(fake.dir / "stderr", "curl: (18) transfer closed");
       },
       [](const fs::path&) { return std::string("curl: (18) transfer closed"); }, true, Kind::Failed, true},
      {"status code unreadable", "t",
       [](const fs::path&, FakeCurl& fake) { write_file(fake.dir / "code", "abc"); },
       [](const fs::path&) { return std::string("the server answered 0"); }, true, Kind::Failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    FakeCurl fake(tmp.path / "curl");
    const fs::path work = tmp.path / "work";
    if (c.prepare) c.prepare(work, fake);
    write_file(tmp.path / "in/a.md", "# a");
    intake::RealIo io("https://a.example", c.token, work, fake.curl());
    const Candidate a = listed_as(io, tmp.path / "in", "a.md");
    ASSERT_TRUE(io.sha256(a));
    const auto staged = io.stage(a, crypto::sha256_hex("# a"));
    EXPECT_EQ(staged.has_value(), c.readied);
    if (!staged) {
      EXPECT_EQ(staged.error(), (intake::ReadProblem{intake::ReadProblem::Kind::NoCopy, c.expected_text(work)}));
    } else {
      const auto outcome = io.upload(a, false);
      EXPECT_EQ(outcome.kind, c.kind);
      if (c.expected_text) {
        EXPECT_EQ(outcome.text, c.expected_text(work));
      }
    }
    EXPECT_EQ(fake.ran(), c.curl_runs);
    // The token is never written; no answer stays, only the copy of a file
    // still to send, for the next pass to send as it is.
    if (fs::is_directory(work) && !fs::is_symlink(work) && c.what != "work folder of another user" &&
        c.what != "work folder open to others") {
      const bool tried_again = staged && (c.kind == Kind::Failed || c.kind == Kind::Unanswered);
      EXPECT_EQ(entries_of(work), tried_again ? std::vector<std::string>{"upload-" + crypto::sha256_hex("# a") + ".md"}
                                              : std::vector<std::string>{});
    }
  }
}

// ---------------------------------------------------------------------------
// End to end: real curl against a fake Library service on 127.0.0.1

std::vector<json::Json> read_requests(const fs::path& log) {
  std::vector<json::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
  return out;
}

TEST(IntakeEndToEnd, RealCurlUploadsAFolderToTheService) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  TempDir tmp;
  const std::string token = "e2e-token.Ab_9";
  const fs::path watched = tmp.path / "watched";
  fs::create_directory(watched);
  const std::map<std::string, std::string> files = {
      {"notes.md", "# Notes\n\nsome text\n"},
      {"paper.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n"},
      {"photo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"archive.xyz", "zzz"},
      {"notebook-off.txt", "plain text"},
      {"quota.pdf", "%PDF-1.7 big"},
      {"we\"ird;na\\me.md", "odd name"},
      {".hidden.md", "hidden"},
      {"download.pdf.crdownload", "half"},
  };
  // One clock for the whole pass: "growing.md" is modified at `now` itself,
  // however long the writing below takes.
  const TimePoint now = std::chrono::system_clock::now();
  for (const auto& [name, content] : files) {
    write_file(watched / name, content);
    set_mtime(watched / name, now - std::chrono::minutes(5));
  }
  write_file(watched / "growing.md", "still being typed");
  set_mtime(watched / "growing.md", now);

  const fs::path shim = tmp.path / "curl-shim";
  write_script(shim, "printf '%s\\n' \"$@\" >> \"" + (tmp.path / "curl-argv").string() +
                         "\"\nexec /usr/bin/curl \"$@\"\n");

  FakeService service({.token = token, .log = tmp.path / "requests.jsonl"});
  ASSERT_TRUE(service.started());
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  const fs::path scratch = tmp.path / "scratch";
  intake::RealIo io(service.origin(), token, scratch,
                    https::Curl(process::SystemRunner::instance(), shim.string()));

  const auto summary = intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
  IntakeSummary expected;
  expected.saved = {{"notebook-off.txt", "sh-2", "share"},
                    {"notes.md", "nb-3", "notebook"},
                    {"paper.pdf", "sh-4", "share"},
                    {"photo.png", "sh-5", "share"},
                    {"we\"ird;na\\me.md", "nb-6", "notebook"}};
  expected.skipped = {{"archive.xyz", "not a file type Corvenly reads"}};
  expected.blocked = {{"quota.pdf", "your storage is full"}};
  expected.waiting = 2;
  EXPECT_EQ(summary, expected) << intake::write_summary(summary);

  // What the service received.
  const auto requests = read_requests(tmp.path / "requests.jsonl");
  ASSERT_EQ(requests.size(), 7u);
  struct Seen {
    std::string path, filename, title, content;
  };
  const Seen seen[] = {
      {"/api/v2/notebooks/import", "notebook-off.txt", "", "notebook-off.txt"},
      {"/api/v2/saved/items/file", "notebook-off.txt", "notebook-off", "notebook-off.txt"},
      {"/api/v2/notebooks/import", "notes.md", "", "notes.md"},
      {"/api/v2/saved/items/file", "paper.pdf", "paper", "paper.pdf"},
      {"/api/v2/saved/items/file", "photo.png", "photo", "photo.png"},
      {"/api/v2/saved/items/file", "quota.pdf", "quota", "quota.pdf"},
      {"/api/v2/notebooks/import", "we_ird_na_me.md", "", "we\"ird;na\\me.md"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], seen[i].path);
    EXPECT_EQ(r["authorization"], "Bearer " + token);
    const auto& parts = r["parts"];
    ASSERT_EQ(parts.size(), seen[i].title.empty() ? 1u : 2u);
    EXPECT_EQ(parts[0]["name"], "file");
    EXPECT_EQ(parts[0]["filename"], seen[i].filename);
    EXPECT_EQ(parts[0]["sha256"], crypto::sha256_hex(files.at(seen[i].content)));
    if (!seen[i].title.empty()) {
      EXPECT_EQ(parts[1]["name"], "title");
      EXPECT_EQ(parts[1]["text"], seen[i].title);
    }
  }
  EXPECT_EQ(read_file(tmp.path / "curl-argv").find(token), std::string::npos);
  EXPECT_TRUE(entries_of(scratch).empty());

  // The records.
  {
    auto db = store.lock_ignoring_poison();
    const auto notes = db->get_intake_record(crypto::sha256_hex(files.at("notes.md"))).value();
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(notes->status, "saved");
    EXPECT_EQ(notes->item_id, "nb-3");
    EXPECT_EQ(notes->route, "notebook");
    EXPECT_EQ(notes->attempts, 1);
    const auto quota = db->get_intake_record(crypto::sha256_hex(files.at("quota.pdf"))).value();
    EXPECT_EQ(quota->status, "blocked");
    EXPECT_EQ(quota->reason, "your storage is full");
    EXPECT_EQ(quota->attempts, 0);
    EXPECT_EQ(db->get_intake_record(crypto::sha256_hex(files.at("notebook-off.txt"))).value()->route,
              "share");
    const auto status = db->intake_status();
    EXPECT_EQ(status.saved, 5u);
    EXPECT_EQ(status.skipped, 1u);
    EXPECT_EQ(status.blocked, 1u);
  }

  // A second pass uploads nothing new; only the blocked file is tried again.
  const auto again = intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
  IntakeSummary expected_again;
  expected_again.blocked = {{"quota.pdf", "your storage is full"}};
  expected_again.waiting = 2;
  EXPECT_EQ(again, expected_again);
  EXPECT_EQ(read_requests(tmp.path / "requests.jsonl").size(), 8u);
  EXPECT_TRUE(entries_of(scratch).empty());
}

// A scratch folder whose path holds the characters of curl's form syntax
// (and a file whose extension does) still uploads the file's own bytes under
// the same field and file name.
TEST(IntakeEndToEnd, ScratchPathCharactersDoNotReachTheFormSyntax) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  TempDir tmp;
  const std::string token = "e2e-token";
  FakeService service({.token = token, .log = tmp.path / "requests.jsonl"});
  ASSERT_TRUE(service.started());
  struct Case {
    std::string scratch;  // below the temp folder
    std::string name;
  };
  const Case cases[] = {
      {"tmp;type=text", "notes.md"},
      {"a,b", "notes.md"},
      {"say \"hi\"", "notes.md"},
      {"back\\slash\\", "notes.md"},
      {"all;of,them\" \\ ", "odd.p;d,f\"x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scratch + " " + c.name);
    const fs::path folder = tmp.path / ("in-" + std::to_string(n++));
    const std::string content = "bytes of " + c.name + " in " + c.scratch;
    write_file(folder / c.name, content);
    const fs::path scratch = tmp.path / c.scratch / "corvenly-intake";
    intake::RealIo io(service.origin(), token, scratch);
    const Candidate file = listed_as(io, folder, c.name);
    ASSERT_EQ(io.sha256(file), crypto::sha256_hex(content));
    ASSERT_TRUE(io.stage(file, crypto::sha256_hex(content)));
    const auto outcome = io.upload(file, false);
    EXPECT_EQ(outcome.kind, Kind::Saved) << outcome.text;
    const auto requests = read_requests(tmp.path / "requests.jsonl");
    ASSERT_FALSE(requests.empty());
    const auto& parts = requests.back()["parts"];
    ASSERT_EQ(parts.size(), 1u) << requests.back().dump();
    EXPECT_EQ(parts[0]["name"], "file");
    EXPECT_EQ(parts[0]["filename"], intake::safe_upload_name(c.name));
    EXPECT_EQ(parts[0]["sha256"], crypto::sha256_hex(content));
    EXPECT_TRUE(entries_of(scratch).empty());
  }
  EXPECT_EQ(read_requests(tmp.path / "requests.jsonl").size(), std::size(cases));
}

// A try counts only when the service answered: passes offline, or with an
// expired session, give nothing up.
TEST(IntakeRealIo, PassesThatNeverReachedTheServiceUseUpNoTries) {
  TempDir tmp;
  FakeCurl fake(tmp.path / "curl");
  write_file(tmp.path / "in/doc.md", "# doc");
  set_mtime(tmp.path / "in/doc.md", kNow - std::chrono::minutes(5));
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  struct Pass {
    std::string exit, code, body, stderr_text;
    std::string status;
    std::int64_t attempts;
  };
  const Pass offline{"6", "000", "", "curl: (6) Could not resolve host: api.corvenly.com", "failed", 0};
  const Pass signed_out{"0", "401", "", "", "failed", 0};
  std::vector<Pass> passes(6, offline);
  passes.insert(passes.end(), 3, signed_out);
  for (std::int64_t n = 1; n <= 4; ++n) passes.push_back({"0", "500", "", "", "failed", n});
  passes.push_back({"0", "201", R"({"item_id":"nb-1"})", "", "saved", 5});
  int i = 0;
  for (const auto& p : passes) {
    SCOPED_TRACE("pass " + std::to_string(++i));
    write_file(fake.dir / "exit", p.exit);
    write_file(fake.dir / "code", p.code);
    write_file(fake.dir / "body", p.body);
    write_file(fake.dir / "stderr", p.stderr_text);
    intake::RealIo io("https://api.corvenly.example", "tok", tmp.path / "work", fake.curl());
    (void)intake::run_intake_pass(store, (tmp.path / "in").string(), io, kNow, "Corvenly");
    const auto record = store.lock_ignoring_poison()->get_intake_record(crypto::sha256_hex("# doc")).value();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, p.status);
    EXPECT_EQ(record->attempts, p.attempts);
  }
}

// Names are the entry's bytes: two names that read alike once their
// invalid bytes are replaced are two files.
TEST(IntakeRealIo, NamesThatAreNotUtf8AreComparedAsTheirBytes) {
  TempDir tmp;
  FakeCurl fake(tmp.path / "curl");
  write_file(fake.dir / "code", "201");
  write_file(fake.dir / "body", R"({"item_id":"nb"})");
  const fs::path in = tmp.path / "in";
  write_file(in / "\xe9t\xe9.md", "summer");
  write_file(in / "\xe0t\xe0.md", "something else");
  for (const char* name : {"\xe9t\xe9.md", "\xe0t\xe0.md"}) set_mtime(in / name, kNow - std::chrono::minutes(5));
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  intake::RealIo io("https://api.corvenly.example", "tok", tmp.path / "work", fake.curl());
  const auto summary = intake::run_intake_pass(store, in.string(), io, kNow, "Corvenly");
  EXPECT_EQ(summary.saved.size(), 2u) << intake::write_summary(summary);
  EXPECT_TRUE(summary.skipped.empty());
  EXPECT_EQ(store.lock_ignoring_poison()->get_intake_record(crypto::sha256_hex("summer")).value()->file_name,
            "\xe9t\xe9.md");
  // The same name with new bytes is still the name added before.
  write_file(in / "\xe9t\xe9.md", "autumn");
  set_mtime(in / "\xe9t\xe9.md", kNow - std::chrono::minutes(1));
  const auto again = intake::run_intake_pass(store, in.string(), io, kNow, "Corvenly");
  EXPECT_EQ(again.skipped, (Skips{{"\uFFFDt\uFFFD.md", "it was added before, and later edits stay on this computer"}}));
}

// The watched folder is checked where it leads at every pass: a link chosen
// while it led to a good folder, pointed later at one the choice refuses,
// is refused before anything in it is read.
TEST(IntakeRealIo, AWatchedLinkPointedLaterAtARefusedFolderIsNotRead) {
  TempDir tmp;
  FakeCurl fake(tmp.path / "curl");
  write_file(fake.dir / "code", "201");
  write_file(tmp.path / "Inbox/note.md", "fine");
  write_file(tmp.path / "home/.ssh/id_ed25519.txt", "private key");
  for (const char* f : {"Inbox/note.md", "home/.ssh/id_ed25519.txt"}) set_mtime(tmp.path / f, kNow - std::chrono::minutes(5));
  const fs::path link = tmp.path / "watched";
  fs::create_directory_symlink(tmp.path / "Inbox", link);
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  {
    intake::RealIo io("https://api.corvenly.example", "tok", tmp.path / "work", fake.curl());
    ASSERT_EQ(io.list(link.string())->size(), 1u);
  }
  fs::remove(link);
  fs::create_directory_symlink(tmp.path / "home/.ssh", link);
  intake::RealIo io("https://api.corvenly.example", "tok", tmp.path / "work", fake.curl());
  const auto summary = intake::run_intake_pass(store, link.string(), io, kNow, "Corvenly");
  IntakeSummary refused;
  refused.error = "That folder holds sign-in keys. Choose another folder.";
  EXPECT_EQ(summary, refused);
  EXPECT_FALSE(fake.ran());
}

// ---------------------------------------------------------------------------
// The whole pass under faults: each step of a pass, in a child process,
// meets a kill, a full disk, the entry swapped by a second thread, an
// account switch or the quitting program; then the next pass runs.

// A stand-in for curl that is the service: it takes any token as an account
// and logs "<token> <sha256 of the bytes sent>" for each upload, then
// answers 201. Flag files beside it make it kill the pass right after the
// service took the upload, or end as the program's quit ends it, before
// anything is sent.
struct ServiceCurl {
  fs::path dir;
  fs::path script;
  explicit ServiceCurl(const fs::path& d) : dir(d), script(d / "service-curl") {
    fs::create_directories(dir);
    write_script(script,
                 "d=$(dirname \"$0\")\n"
                 "out=''; form=''; prev=''\n"
                 "for a in \"$@\"; do\n"
                 "  [ \"$prev\" = -o ] && out=\"$a\"\n"
                 "  [ \"$prev\" = -F ] && form=\"$a\"\n"
                 "  prev=\"$a\"\n"
                 "done\n"
                 "path=${form#file=@\\\"}; path=${path%%\\\";filename=*}\n"
                 "token=$(sed -n 's/^header = \"Authorization: Bearer \\(.*\\)\"$/\\1/p')\n"
                 "if [ -f \"$d/quit-before-send\" ]; then rm \"$d/quit-before-send\"; kill -TERM $$; fi\n"
                 "sum=$(sha256sum \"$path\" | cut -d' ' -f1)\n"
                 "n=$(cat \"$d/sent\" 2>/dev/null | wc -l)\n"
                 "echo \"$token $sum\" >> \"$d/sent\"\n"
                 "if [ -f \"$d/kill-after-send\" ]; then rm \"$d/kill-after-send\"; kill -KILL $PPID; fi\n"
                 "printf '{\"item_id\":\"n-%s\",\"id\":\"s-%s\"}' \"$n\" \"$n\" > \"$out\"\n"
                 "printf 201\n");
  }
  https::Curl curl() const { return https::Curl(process::SystemRunner::instance(), script.string()); }
  // token -> the hashes it sent, in order
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(read_file(dir / "sent"));
    for (std::string token, sum; in >> token >> sum;) out.emplace_back(token, sum);
    return out;
  }
};

TEST(IntakePassFaults, EachStepMeetsAKillAFullDiskASwapASwitchAndAQuit) {
  enum class Step { List, Open, Hash, Copy, Begun, Sent, Answer, Record };
  enum class What { Kill, NoRoom, Link, Fifo, Rewritten, Hang, Switch, Quit };
  struct Case {
    const char* name;
    Step step;
    What what;
    int sends_of_a = 1;              // how often a.md's final bytes reach the service
    const char* account_of_a = "tok-A";
    const char* account_of_rest = "tok-A";
  };
  const Case cases[] = {
      {"killed while listing", Step::List, What::Kill},
      {"killed at the open", Step::Open, What::Kill},
      {"killed while hashing", Step::Hash, What::Kill},
      {"killed while copying", Step::Copy, What::Kill},
      {"killed before the record \"did not finish\"", Step::Begun, What::Kill},
      // The service took it, its answer never came back: sent again, as the
      // README says; no try was counted for it.
      {"killed after the upload was sent", Step::Sent, What::Kill, 2},
      {"killed at the answer", Step::Answer, What::Kill, 2},
      {"killed after the record", Step::Record, What::Kill},
      {"no room for the copy", Step::Copy, What::NoRoom},
      {"a link in its place at the open", Step::Open, What::Link},
      {"a pipe in its place at the open", Step::Open, What::Fifo},
      {"a link in its place after the hash", Step::Copy, What::Link},
      {"rewritten in place while hashed", Step::Hash, What::Rewritten},
      {"cut and rewritten after the hash", Step::Copy, What::Rewritten},
      {"a read that never returns", Step::Hash, What::Hang},
      {"an account switch before the upload", Step::Begun, What::Switch, 1, "tok-B", "tok-B"},
      {"an account switch at the answer", Step::Answer, What::Switch, 1, "tok-A", "tok-B"},
      {"the program quitting during the upload", Step::Sent, What::Quit},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path watched = tmp.path / "watched";
    const fs::path work = tmp.path / "work";
    const fs::path store_file = tmp.path / "store.sqlite3";
    ServiceCurl service(tmp.path / "service");
    const std::string secret = "-----BEGIN PRIVATE KEY----- from outside the folder";
    write_file(tmp.path / "outside/secret.txt", secret);
    const std::map<std::string, std::string> files = {
        {"a.md", std::string(64 << 10, 'a')}, {"b.pdf", "%PDF-1.4 b"}, {"c.txt", "c text"}};
    for (const auto& [name, content] : files) {
      write_file(watched / name, content);
      set_mtime(watched / name, now - std::chrono::minutes(5));
    }
    fs::create_directory(work);
    fs::permissions(work, fs::perms::owner_all);
    if (c.step == Step::Sent) write_file(service.dir / (c.what == What::Kill ? "kill-after-send" : "quit-before-send"), "");

    // One pass in a child process; its summary beside the store. 77: the
    // row needs root for its small filesystem.
    const auto run_pass = [&](const Case* fault, const std::string& token, TimePoint when) -> int {
      const fs::path summary_file = tmp.path / "summary.json";
      fs::remove(summary_file);
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (fault && fault->what == What::NoRoom &&
            (!testing::enter_private_mount_namespace() || !testing::mount_tmpfs(work, 16 << 10))) {
          ::_exit(77);
        }
        auto db = db::LocalDatabase::open_file(store_file);
        if (!db) ::_exit(3);
        intake::Store store(std::move(*db));
        testing::FaultyFileSeam seam;
        // Read on the folder's worker threads: one given up goes on beside
        // the next.
        std::atomic<bool> switched{false};
        std::atomic<bool> copying{false};  // a.md's copy is being made
        std::atomic<bool> done{false};     // the fault came
        const auto second_thread = [&](std::function<void()> change) {
          std::thread([&] { change(); }).join();
        };
        seam.at = [&](const testing::SeamStep& s) {
          using testing::SeamOp;
          if (!fault || done) return testing::Fault::None;
          const bool copy_made = s.op == SeamOp::CreateFile && s.name.starts_with("upload-") &&
                                 !s.name.ends_with(".response");
          if (copy_made) copying = true;
          const auto fire = [&](testing::Fault f) {
            done = true;
            return f;
          };
          switch (fault->step) {
            case Step::List:
              if (s.op == SeamOp::List) return fire(testing::Fault::Kill);
              break;
            case Step::Open:
              if (s.op == SeamOp::OpenFile && s.name == "a.md") {
                if (fault->what == What::Kill) return fire(testing::Fault::Kill);
                second_thread([&] {
                  fs::remove(watched / "a.md");
                  if (fault->what == What::Link) {
                    fs::create_symlink(tmp.path / "outside/secret.txt", watched / "a.md");
                  } else {
                    (void)::mkfifo((watched / "a.md").c_str(), 0600);
                  }
                });
                return fire(testing::Fault::None);
              }
              break;
            case Step::Hash:
              if (s.op == SeamOp::Read && !copying) {
                if (fault->what == What::Kill) return fire(testing::Fault::Kill);
                if (fault->what == What::Hang) {
                  done = true;  // this read only
                  std::promise<void> never;
                  never.get_future().wait();
                }
                second_thread([&] { std::ofstream(watched / "a.md", std::ios::trunc) << "a, rewritten"; });
                return fire(testing::Fault::None);
              }
              break;
            case Step::Copy:
              if (copy_made && fault->what != What::Kill) {
                second_thread([&] {
                  if (fault->what == What::Link) {
                    fs::remove(watched / "a.md");
                    fs::create_symlink(tmp.path / "outside/secret.txt", watched / "a.md");
                  } else if (fault->what == What::Rewritten) {
                    std::ofstream(watched / "a.md", std::ios::trunc) << "a, cut short";
                  }
                });
                if (fault->what != What::NoRoom) return fire(testing::Fault::None);
              }
              if (s.op == SeamOp::Write && copying && fault->what == What::Kill) return fire(testing::Fault::Kill);
              break;
            case Step::Answer:
              if (s.op == SeamOp::OpenFile && s.name.ends_with(".response")) {
                if (fault->what == What::Kill) return fire(testing::Fault::Kill);
                switched = true;
                return fire(testing::Fault::None);
              }
              break;
            default:
              break;
          }
          return testing::Fault::None;
        };
        int asked = 0;
        const intake::StillSignedIn signed_in = [&] {
          const int n = asked++;
          if (fault && fault->step == Step::Begun && n == 0) {
            if (fault->what == What::Kill) ::raise(SIGKILL);
            switched = true;
          }
          if (fault && fault->step == Step::Record && n == 1) ::raise(SIGKILL);
          return !switched;
        };
        // The short bound only where a read never returns: elsewhere a
        // loaded machine's pause is no stall.
        const auto stall = fault && fault->what == What::Hang ? std::chrono::milliseconds(300) : intake::kReadStall;
        intake::RealIo io("http://127.0.0.1:9", token, work, service.curl(), seam, stall);
        const auto summary = intake::run_intake_pass(store, watched.string(), io, when, "Corvenly",
                                                     SystemClock::instance(), signed_in);
        write_file(summary_file, intake::write_summary(summary));
        ::_exit(0);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    };

    const int first = run_pass(&c, "tok-A", now);
    if (first == 77) continue;  // a small filesystem needs root, as CI has
    EXPECT_EQ(first, c.what == What::Kill ? -1 : 0);
    if (c.what == What::Hang) {
      // That file is passed over; the others are taken in meanwhile.
      const auto hung = json::Json::parse(read_file(tmp.path / "summary.json"));
      EXPECT_EQ(hung["failed"], json::Json::parse(
                                    R"([{"file_name":"a.md","reason":"it did not answer for 300 milliseconds"}])"));
      EXPECT_EQ(hung["saved"].size(), 2u);
      EXPECT_TRUE(hung["error"].is_null());
    }
    // The next pass, a minute on, under whoever is signed in then.
    const bool switched = c.what == What::Switch;
    ASSERT_EQ(run_pass(nullptr, switched ? "tok-B" : "tok-A", now + std::chrono::minutes(1)), 0);
    const auto next = json::Json::parse(read_file(tmp.path / "summary.json"));
    EXPECT_EQ(next["busy"], false);
    EXPECT_TRUE(next["error"].is_null()) << next.dump();

    // No byte from outside the folder was sent.
    const auto sent = service.sent();
    for (const auto& [token, sum] : sent) EXPECT_NE(sum, crypto::sha256_hex(secret));
    // Each regular file of the folder reached one account, once (twice after
    // a kill between the send and its record), and its record says saved,
    // with one try: only answers count.
    auto db = db::LocalDatabase::open_file(store_file).value();
    for (const auto& e : fs::directory_iterator(watched)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string name = e.path().filename().string();
      const std::string sum = crypto::sha256_hex(read_file(e.path()));
      SCOPED_TRACE(name);
      std::set<std::string> accounts;
      int sends = 0;
      for (const auto& [token, s] : sent) {
        if (s == sum) {
          ++sends;
          accounts.insert(token);
        }
      }
      EXPECT_EQ(sends, name == "a.md" ? c.sends_of_a : 1);
      EXPECT_EQ(accounts, (std::set<std::string>{name == "a.md" ? c.account_of_a : c.account_of_rest}));
      const auto record = db.get_intake_record(sum).value();
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->status, "saved");
      EXPECT_EQ(record->attempts, 1);
    }
    // Bytes of a.md that were no version of it never went out.
    if (c.what == What::Rewritten) {
      for (const auto& [token, s] : sent) EXPECT_NE(s, crypto::sha256_hex(files.at("a.md")));
    }
  }
}

// ---------------------------------------------------------------------------
// The engine's pass: one at a time, the folder and the token

// Hands every call to a FakeIo the test keeps.
class ForwardingIo final : public intake::IntakeIo {
 public:
  explicit ForwardingIo(intake::IntakeIo& to) : to_(to) {}
  std::expected<std::vector<Candidate>, ListError> list(std::string_view folder) override {
    return to_.list(folder);
  }
  std::expected<std::string, intake::ReadProblem> sha256(const Candidate& c) override { return to_.sha256(c); }
  std::expected<void, intake::ReadProblem> stage(const Candidate& c, std::string_view key) override {
    return to_.stage(c, key);
  }
  UploadOutcome upload(const Candidate& c, bool share) override { return to_.upload(c, share); }

 private:
  intake::IntakeIo& to_;
};

class IntakeEnginePass : public ::testing::Test {
 public:
  FixedClock clock;
  std::unique_ptr<engine::DesktopEngine> make_engine() {
    engine::EngineEnvironment environment;
    environment.clock = &clock;
    return engine::DesktopEngine::new_in_memory(environment).value();
  }
  std::unique_ptr<engine::DesktopEngine> engine = make_engine();
  FakeIo io;
  std::vector<std::string> tokens;  // one per client built

  engine::DesktopEngine::IntakeIoFactory factory() {
    return [this](const std::string& token) {
      tokens.push_back(token);
      return std::make_unique<ForwardingIo>(io);
    };
  }
  void set(const std::string& key, const std::string& value) {
    auto db = engine->store.lock_ignoring_poison();
    ASSERT_TRUE(db->set_setting(key, value).has_value());
  }
  void watch(std::optional<std::string> folder, bool enabled = true) {
    set(engine::kVaultConfigKey, engine::VaultConfig{enabled, std::nullopt, folder}.to_json_text());
  }
  void sign_in(const std::string& token) {
    ASSERT_TRUE(engine->set_auth_session(auth::DesktopAuthSession{token, "u1"}).has_value());
  }
};

TEST_F(IntakeEnginePass, WhatThePassStartsWith) {
  IntakeSummary sign_in_again;
  sign_in_again.error = "Sign in again to add files from your watched folder.";
  struct Case {
    std::string what;
    std::function<void(IntakeEnginePass&)> prepare;
    std::optional<std::string> token;
    std::vector<std::string> expected_tokens;  // empty: no pass ran
    std::string listed;                        // the folder the pass listed
    IntakeSummary expected;
  };
  const Case cases[] = {
      {"no choices stored", [](IntakeEnginePass&) {}, "tok", {}, "", {}},
      {"no watched folder", [](IntakeEnginePass& t) { t.watch(std::nullopt); }, "tok", {}, "", {}},
      {"a blank watched folder", [](IntakeEnginePass& t) { t.watch(" \t "); }, "tok", {}, "", {}},
      {"unreadable choices", [](IntakeEnginePass& t) { t.set(engine::kVaultConfigKey, "{"); },
       "tok", {}, "", {}},
      {"nobody signed in", [](IntakeEnginePass& t) { t.watch("/w"); }, std::nullopt, {}, "",
       sign_in_again},
      {"a blank token and nobody signed in", [](IntakeEnginePass& t) { t.watch("/w"); }, "   ", {},
       "", sign_in_again},
      {"the page's token, trimmed", [](IntakeEnginePass& t) { t.watch("/w"); }, " page-tok \n",
       {"page-tok"}, "list /w", {}},
      {"a blank token uses the session's",
       [](IntakeEnginePass& t) {
         t.watch("/w");
         t.sign_in("stored-tok");
       },
       "  ", {"stored-tok"}, "list /w", {}},
      {"the folder as stored, while the folders are off",
       [](IntakeEnginePass& t) {
         t.watch(" /w ", false);
         t.sign_in("stored-tok");
       },
       std::nullopt, {"stored-tok"}, "list  /w ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine = make_engine();
    tokens.clear();
    io.log.clear();
    c.prepare(*this);
    EXPECT_EQ(engine->intake_pass(c.token, factory()), c.expected);
    EXPECT_EQ(tokens, c.expected_tokens);
    EXPECT_EQ(io.log, c.listed.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{c.listed});
    EXPECT_FALSE(engine->intake_running.load());
  }
}

TEST_F(IntakeEnginePass, RunsThePassOnTheEngineStore) {
  watch("/watched");
  io.add("a.md");
  const auto summary = engine->intake_pass("tok", factory());
  EXPECT_EQ(summary.saved, (std::vector<IntakeSaved>{{"a.md", "id-a.md", "notebook"}}));
  const auto status = engine->get_status("local-user").value();
  EXPECT_EQ(status.intake, (db::IntakeStatus{"2023-11-14T22:13:20Z", 1, 0, 0, 0}));
}

TEST_F(IntakeEnginePass, OnePassAtATime) {
  watch("/watched");
  io.add("a.md");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  io.hook = [&](const std::string& op, const Candidate&) {
    if (op == "upload") {
      entered.set_value();
      released.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return engine->intake_pass("tok", factory()); });
  entered.get_future().wait();
  IntakeSummary busy;
  busy.busy = true;
  EXPECT_EQ(engine->intake_pass("tok", factory()), busy);
  EXPECT_EQ(intake::write_summary(busy),
            R"({"busy":true,"saved":[],"skipped":[],"failed":[],"blocked":[],"waiting":0,"error":null})");
  EXPECT_TRUE(engine->intake_running.load());
  release.set_value();
  EXPECT_EQ(first.get().saved.size(), 1u);
  EXPECT_FALSE(engine->intake_running.load());
  EXPECT_EQ(tokens.size(), 1u);
}

// A sign-out, or someone signing in over the person, while a pass uploads:
// the answer of the upload already sent is recorded (the file is in the
// first account; the records are this computer's, so nobody's pass sends it
// again), no upload starts after it, and the counts are not stored.
TEST_F(IntakeEnginePass, AnUploadUnderWayWhenTheSessionChangesIsRecordedAndNoneStartsAfter) {
  struct Case {
    const char* what;
    std::function<void(IntakeEnginePass&)> change;
  };
  const Case cases[] = {
      {"a sign-out", [](IntakeEnginePass& t) { ASSERT_TRUE(t.engine->clear_auth_session()); }},
      {"an account switch",
       [](IntakeEnginePass& t) {
         ASSERT_TRUE(t.engine->set_auth_session(auth::DesktopAuthSession{"next-tok", "u2"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine = make_engine();
    io = FakeIo{};
    watch("/watched");
    sign_in("stored-tok");
    io.add("a.md");
    io.add("b.md");
    io.add("c.md");
    io.hook = [&](const std::string& op, const Candidate& cand) {
      if (op == "upload" && cand.name == "a.md") c.change(*this);
    };
    const auto summary = engine->intake_pass(std::nullopt, factory());
    EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook a.md"});
    EXPECT_EQ(summary.saved, (std::vector<IntakeSaved>{{"a.md", "id-a.md", "notebook"}}));
    EXPECT_EQ(summary.error, std::string(intake::kSignInAgain));
    {
      auto db = engine->store.lock_ignoring_poison();
      const auto a = db->get_intake_record(io.key_of("a.md")).value();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, "saved");
      EXPECT_EQ(a->item_id, "id-a.md");
      EXPECT_EQ(db->get_intake_record(io.key_of("b.md")).value(), std::nullopt);
      EXPECT_EQ(db->get_setting("intake_last_pass").value(), std::nullopt);
    }
    // Whoever is signed in next: a.md is not sent again.
    io.hook = nullptr;
    io.log.clear();
    sign_in("later-tok");
    const auto next = engine->intake_pass(std::nullopt, factory());
    EXPECT_EQ(io.uploads(), (std::vector<std::string>{"notebook b.md", "notebook c.md"}));
  }
}

// The Markdown folder's copies that reach the watched folder (copied there
// by hand, or by a sync client) are the app's own: never uploaded again.
TEST_F(IntakeEnginePass, TheMarkdownFoldersOwnCopiesAreNeverUploaded) {
  TempDir tmp;
  FakeCurl fake(tmp.path / "curl");
  write_file(fake.dir / "code", "201");
  const fs::path markdown = tmp.path / "Notes";
  const fs::path watched = tmp.path / "Inbox";
  fs::create_directories(watched);
  ASSERT_TRUE(engine->set_vault_config(engine::VaultConfig{true, markdown.string(), watched.string()}, std::nullopt));
  vault::VaultDocument d;
  d.item_id = "a1";
  d.kind = "article";
  d.title = "Plan";
  d.markdown = "# Plan\n\nthe item's text\n";
  ASSERT_EQ(engine->vault_write({d}).value().written, 1u);
  fs::copy_file(markdown / "Library/Plan--a1.md", watched / "Plan--a1.md");
  set_mtime(watched / "Plan--a1.md", kNow - std::chrono::minutes(5));  // the engine's clock
  sign_in("tok");
  const auto summary = engine->intake_pass(std::nullopt, [&](const std::string& token) {
    return std::make_unique<intake::RealIo>("https://api.corvenly.example", token, tmp.path / "work", fake.curl());
  });
  EXPECT_EQ(summary.skipped,
            (Skips{{"Plan--a1.md", "it is Corvenly's Markdown copy of an item already in your Library"}}))
      << intake::write_summary(summary);
  EXPECT_FALSE(fake.ran());
}

// A pass the page sent before a sign-out that starts after it does nothing.
TEST_F(IntakeEnginePass, APassSentBeforeASignOutDoesNotStartAfterIt) {
  watch("/watched");
  sign_in("stored-tok");
  io.add("a.md");
  const auto sent = engine->session_generation();
  ASSERT_TRUE(engine->clear_auth_session());
  sign_in("next-tok");
  EXPECT_EQ(engine->intake_pass("page-tok", factory(), sent).error, std::string(intake::kSignInAgain));
  EXPECT_TRUE(io.uploads().empty());
}

// The notebook route refused, the share route's upload is a send of its
// own: after a sign-out while the first one waited (or a switch), it does
// not go, and the file waits as it was, no try used.
TEST_F(IntakeEnginePass, TheShareRouteFallbackIsNotSentAfterASignInChange) {
  struct Case {
    const char* change;
    std::function<void(IntakeEnginePass&)> make;
  };
  const Case cases[] = {
      {"a sign-out", [](IntakeEnginePass& t) { ASSERT_TRUE(t.engine->clear_auth_session()); }},
      {"a switch", [](IntakeEnginePass& t) {
         ASSERT_TRUE(t.engine->set_auth_session(auth::DesktopAuthSession{"next-tok", "u2"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    engine = make_engine();
    io = FakeIo{};
    watch("/watched");
    sign_in("tok");
    io.add("n.md");
    io.outcomes["n.md"] = {UploadOutcome::route_unavailable()};
    bool changed = false;
    io.hook = [&](const std::string& op, const Candidate&) {
      if (op != "upload" || changed) return;
      changed = true;
      c.make(*this);
    };
    const auto summary = engine->intake_pass("tok", factory(), engine->session_generation());
    EXPECT_EQ(summary.error, std::string(intake::kSignInAgain));
    EXPECT_EQ(io.uploads(), std::vector<std::string>{"notebook n.md"});
    const auto record = engine->store.lock_ignoring_poison()->get_intake_record(io.key_of("n.md")).value();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->attempts, 0);
    EXPECT_NE(record->status, "saved");
  }
}

// Until a sign-out is finished, or someone signs in over it, no pass runs,
// whatever token the page still sends: its uploads would go into the
// signed-out account, and its records into the cleared store would make
// the next person's pass skip those files for good.
TEST_F(IntakeEnginePass, NoPassRunsDuringAnUnfinishedSignOut) {
  struct Case {
    const char* name;
    bool rows_not_cleared;  // else only the web view's data is still to clear
  };
  for (const Case c : {Case{"the web view's data still to clear", false}, Case{"the rows not yet cleared", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::MemoryKeychain keychain;
    engine::EngineEnvironment environment;
    environment.clock = &clock;
    environment.keychain = &keychain;
    environment.web_view = true;
    engine = engine::DesktopEngine::new_file(dir.path / "corvenly_local.sqlite3", environment).value();
    io = FakeIo{};
    tokens.clear();
    watch("/watched");
    sign_in("first-tok");
    io.add("a.md");
    if (c.rows_not_cleared) {
      ASSERT_TRUE(engine->store.lock_ignoring_poison()->connection().exec(
          "CREATE TRIGGER stuck BEFORE DELETE ON local_api_cache BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END"));
      ASSERT_TRUE(engine->store.lock_ignoring_poison()->put_api_cache("first", "k", "{}", 1));
    }
    ASSERT_TRUE(engine->clear_auth_session());

    EXPECT_EQ(engine->intake_pass("first-tok", factory(), engine->session_generation()).error,
              std::string(intake::kSignInAgain));
    EXPECT_TRUE(io.uploads().empty());
    EXPECT_EQ(engine->store.lock_ignoring_poison()->get_intake_record(io.key_of("a.md")).value(), std::nullopt);

    if (c.rows_not_cleared) {
      ASSERT_TRUE(engine->store.lock_ignoring_poison()->connection().exec("DROP TRIGGER stuck"));
    }
    ASSERT_TRUE(engine->set_auth_session(auth::DesktopAuthSession{"next-tok", "u2"}));
    EXPECT_EQ(engine->intake_pass("next-tok", factory(), engine->session_generation()).saved.size(), 1u);
    EXPECT_EQ(tokens, std::vector<std::string>{"next-tok"});
  }
}

TEST_F(IntakeEnginePass, FlagClearedOnAPoisonedStoreAndOnUnwinding) {
  watch("/watched");
  engine->store.lock_ignoring_poison().poison();
  EXPECT_EQ(engine->intake_pass("tok", factory()), IntakeSummary{});
  EXPECT_TRUE(tokens.empty());
  EXPECT_FALSE(engine->intake_running.load());

  engine = make_engine();
  watch("/watched");
  io.add("a.md");
  io.hook = [](const std::string&, const Candidate&) { throw std::runtime_error("boom"); };
  EXPECT_THROW(engine->intake_pass("tok", factory()), std::runtime_error);
  EXPECT_FALSE(engine->intake_running.load());
}

TEST_F(IntakeEnginePass, TheRealClientOverAnEmptyFolder) {
  TempDir tmp;
  watch(tmp.path.string());
  sign_in("stored-tok");
  EXPECT_EQ(engine->intake_pass(std::nullopt), IntakeSummary{});
  EXPECT_EQ(engine->get_status("local-user").value().intake.last_checked_at, "2023-11-14T22:13:20Z");
}

TEST(IntakeCommand, AnswersTheSummaryFromTheBlockingPool) {
  namespace sc = shell_commands;
  sc::testing::TestClock clock(1'700'000'000'000);
  sc::testing::CountingRandom random;
  auto engine = sc::testing::make_engine(clock, random);
  {
    auto db = engine->store.lock_ignoring_poison();
    ASSERT_TRUE(db->set_setting(engine::kVaultConfigKey,
                                engine::VaultConfig{false, std::nullopt, "/w"}.to_json_text())
                    .has_value());
  }
  sc::CommandEnvironment environment;
  environment.engine = engine;
  environment.shell = std::make_shared<sc::testing::FakeShellServices>();
  environment.clock = &clock;
  sc::CommandDispatcher dispatcher(environment);
  struct Case {
    std::string args;
    sc::CommandReply expected;
  };
  const Case cases[] = {
      {R"({"token":"   "})",
       sc::CommandReply::value(R"({"busy":false,"saved":[],"skipped":[],"failed":[],"blocked":[],)"
                               R"("waiting":0,"error":"Sign in again to add files from your watched folder."})")},
      {R"({"token":null})",
       sc::CommandReply::value(R"({"busy":false,"saved":[],"skipped":[],"failed":[],"blocked":[],)"
                               R"("waiting":0,"error":"Sign in again to add files from your watched folder."})")},
      {R"({"token":7})",
       sc::CommandReply::error("invalid args `token` for command `desktop_intake_pass`: invalid "
                               "type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) {
    sc::testing::ReplyLog replies;
    std::size_t index = 0;
    ASSERT_TRUE(dispatcher.dispatch_desktop_command({"desktop_intake_pass", sc::CommandRequest::Body::Json, c.args},
                                                    replies.callback(index)));
    const auto reply = replies.wait(index);
    ASSERT_TRUE(reply.has_value()) << c.args;
    EXPECT_EQ(reply->ok, c.expected.ok) << c.args;
    EXPECT_EQ(reply->text, c.expected.text) << c.args;
  }
}

}  // namespace
}  // namespace corvenly
