// A damaged store met on every road (a start, a list, a search, the sync, a
// sign-out's or switch's clear, the compaction, the watched folder's pass): set aside without losing a
// device row, said in true words, and gone with the person who signs out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "intake/intake_io.hpp"
#include "intake/pass.hpp"
#include "shell_commands/store_status.hpp"
#include "support/auth_fakes.hpp"
#include "support/damaged_store.hpp"
#include "support/fault_points.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::engine {
namespace {

namespace fs = std::filesystem;
using db::LocalLibraryItem;

template <class R>
std::string error_of(const R& result) {
  return result.has_value() ? std::string() : result.error();
}

// What the person's rows hold and no other file may once they signed out.
constexpr std::string_view kPersonWord = "uokka";  // "Quokka", "quokka"
constexpr int kIntakeRecords = 3000;
constexpr std::string_view kFolders =
    R"({"enabled":true,"vault_root_path":"/home/pat/Notes","watched_intake_path":"/home/pat/Inbox"})";

LocalLibraryItem person_item(int n) {
  LocalLibraryItem out;
  out.id = "q" + std::to_string(100 + n);
  out.user_id = "u";
  out.title = "Quokka note " + std::to_string(n);
  out.content = std::string(3000, 'w') + " quokka orchard " + std::to_string(n);
  out.saved_at = "2026-01-01T00:00:00Z";
  out.updated_at = out.saved_at;
  return out;
}

auth::DesktopAuthSession session_of(const std::string& user) {
  auth::DesktopAuthSession session;
  session.token = "tok-" + user;
  session.user_id = user;
  session.expires_at_ms = 1'800'000'000'000;
  return session;
}

db::IntakeRecord intake_record(int n) {
  const std::string hex = "0123456789abcdef";
  std::string sha(64, '0');
  for (int i = 0, v = n; i < 8; ++i, v >>= 4) sha[63 - i] = hex[v & 15];
  return db::IntakeRecord{sha, "scan-" + std::to_string(n) + ".pdf", "share", "saved", std::nullopt,
                          "item-" + std::to_string(n), 1, "2026-01-01T00:00:00Z"};
}



// The files of the folder whose bytes hold the person's words.
std::vector<std::string> person_words_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (testing::read_file(entry.path()).find(kPersonWord) != std::string::npos) {
      found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

// The device's rows that still read in a store file (and its log), each
// looked at on its own, read from a copy so the file stays as it is: the
// watched folder's records by hash, and the settings by key.
struct DeviceRows {
  std::set<std::string> intake;
  std::set<std::string> settings;
};

DeviceRows readable_rows(const fs::path& file, const std::function<void(const fs::path&)>& damage_copy = {}) {
  DeviceRows rows;
  testing::TempDir scratch;
  const fs::path copy = scratch.path / "copy.sqlite3";
  std::error_code ec;
  fs::copy_file(file, copy, ec);
  if (ec) return rows;
  fs::copy_file(file.string() + "-wal", copy.string() + "-wal", ec);
  if (damage_copy) damage_copy(copy);
  auto connection = db::Connection::open(copy.string());
  if (!connection) return rows;
  (void)connection->exec("PRAGMA writable_schema = ON");
  const auto read = [&](std::string_view table, std::string_view column, std::set<std::string>& into) {
    std::vector<std::int64_t> rowids;
    if (auto list = connection->prepare("SELECT rowid FROM " + std::string(table))) {
      while (list->step().value_or(false)) rowids.push_back(list->column_int64(0).value_or(0));
    }
    auto one = connection->prepare("SELECT " + std::string(column) + " FROM " + std::string(table) + " WHERE rowid = ?1");
    if (!one) return;
    for (const auto rowid : rowids) {
      one->reset();
      if (one->bind_int64(1, rowid) && one->step().value_or(false)) {
        if (auto value = one->column_text(0)) into.insert(*value);
      }
    }
  };
  read("intake_files", "sha256", rows.intake);
  read("desktop_settings", "key", rows.settings);
  return rows;
}

// The support folder and the person in it: signed in, 20 items, cached
// answers, folder choices and 3,000 records of the watched folder.
struct Person {
  fs::path folder;
  fs::path file() const { return folder / db::kDatabaseFileName; }
};

testing::FixedClock the_clock;
testing::RecordingUrlOpener the_opener;

EngineEnvironment environment_of(auth::Keychain& keychain, files::FileSeam& files) {
  EngineEnvironment env;
  env.hardware = models::profile_for(16ull << 30, "x86_64");
  env.keychain = &keychain;
  env.url_opener = &the_opener;
  env.clock = &the_clock;
  env.files = &files;
  env.mark_files = &files;
  return env;
}

void make_person(const fs::path& folder, auth::Keychain& keychain) {
  testing::FaultyFiles files;
  auto engine = DesktopEngine::new_file(folder / db::kDatabaseFileName, environment_of(keychain, files));
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE((*engine)->set_auth_session(session_of("u")));
  std::vector<LocalLibraryItem> items;
  for (int n = 0; n < 20; ++n) items.push_back(person_item(n));
  ASSERT_TRUE((*engine)->put_api_cache("u", "/api/v2/saved/items", R"({"title":"Quokka orchard"})", 1));
  auto held = (*engine)->store.lock();
  ASSERT_TRUE(held);
  db::LocalDatabase& db = **held;
  ASSERT_TRUE(db.upsert_library_items_batch(items));
  ASSERT_TRUE(db.set_setting(kVaultConfigKey, kFolders));
  ASSERT_TRUE(db.connection().exec("BEGIN"));
  for (int n = 0; n < kIntakeRecords; ++n) ASSERT_TRUE(db.upsert_intake_record(intake_record(n)));
  ASSERT_TRUE(db.connection().exec("COMMIT"));
}

// Leaves `bytes` free on the disk that holds `folder`.
void leave_free(const fs::path& folder, std::uint64_t bytes) {
  const fs::path filler = testing::fill_disk(folder);
  std::error_code ec;
  const auto size = fs::file_size(filler, ec);
  if (!ec) fs::resize_file(filler, size > bytes ? size - bytes : 0, ec);
}

// --------------------------------------------------------------- the table

enum class Damage {
  ItemRows,      // a page of the item rows (found by the start's check)
  ItemTexts,     // a page of the item texts (met by what reads them)
  FullText,      // the full-text index's pages
  FullTextTorn,  // half of one page of the full-text index zeroed
  Settings,      // the settings' page
  DeviceRows,    // a page of the watched folder's records
  TornPage,      // half of a page of the item rows zeroed
};
enum class Road { Start, List, Search, Sync, SignOut, Switch, Compaction, WatchedFolder };
// Roads whose damage comes while the program runs, after the start's check.
bool damaged_while_running(Road road) { return road == Road::Compaction || road == Road::WatchedFolder; }
enum class Room { Plenty, Little, None, ReadOnly };
// What the person is told.
enum class Said { Nothing, SetAside, SetAsideUnread, NoRoom, ReadOnly, InUse };

// The notice and writable flag the page gets for `said`, with the name of
// the copy set aside `opening` gives.
std::pair<std::string, bool> words_for(Said said, const StoreOpening& opening) {
  using namespace shell_commands;
  const auto with_name = [&](std::string_view notice) {
    std::string text(notice);
    const std::string name = opening.set_aside ? opening.set_aside->filename().string() : "?";
    text.replace(text.find("{}"), 2, name);
    return text;
  };
  switch (said) {
    case Said::Nothing:
      return {"", true};
    case Said::SetAside:
      return {with_name(kSetAsideNotice), true};
    case Said::SetAsideUnread:
      return {with_name(kSetAsideUnreadNotice), true};
    case Said::NoRoom:
      return {std::string(kDamagedNoRoomNotice), false};
    case Said::ReadOnly:
      return {std::string(kDamagedReadOnlyNotice), false};
    case Said::InUse:
      return {std::string(kDamagedInUseNotice), false};
  }
  return {};
}

using testing::FaultPoint;
using testing::Seam;
constexpr FaultPoint kRecordMade{Seam::Files, ".setting-aside.new (create_file)"};
constexpr FaultPoint kRecordPut{Seam::Files, ".setting-aside.new (rename)"};
constexpr FaultPoint kTakeOver{Seam::Store, "ATTACH"};
constexpr FaultPoint kRowCopy{Seam::Store, R"(INSERT OR IGNORE INTO main."intake_files")", 6};
constexpr FaultPoint kFileMoved{Seam::Files, "corvenly_local.sqlite3 (rename)"};
constexpr FaultPoint kLogMoved{Seam::Files, "corvenly_local.sqlite3-wal (rename)"};
constexpr FaultPoint kFreshPlaced{Seam::Files, "corvenly_local.sqlite3.fresh (rename)"};
constexpr FaultPoint kRecordRemoved{Seam::Files, "corvenly_local.sqlite3.setting-aside (remove)"};
// A sign-out's removal of the copy set aside (named with the clock's stamp).
constexpr FaultPoint kCopyRemoved{Seam::Files, "20Z (remove)"};

struct Case {
  const char* name;
  Damage damage;
  Road road;
  Room room = Room::Plenty;
  bool other_instance = false;  // another instance has the store open meanwhile
  bool reader = false;          // another program reads the store throughout (its log held back)
  std::optional<FaultPoint> kill;  // the start and the road killed there
  Said at_start = Said::Nothing;
  std::string road_error;
  Said after_road = Said::Nothing;
  Said next_start = Said::Nothing;  // what the next start says first, the fault gone
};

const std::string kMalformed = "database disk image is malformed";
const std::string kFullTextGone = "vtable constructor failed: fts_library_items";

const Case kCases[] = {
    // Found by the start's check: set aside then, the road meets a whole store.
    {.name = "item rows, at the start", .damage = Damage::ItemRows, .road = Road::Start,
     .at_start = Said::SetAside, .after_road = Said::SetAside},
    {.name = "settings, at the start, then a list", .damage = Damage::Settings, .road = Road::List,
     .at_start = Said::SetAside, .after_road = Said::SetAside},
    {.name = "device rows, at the start, then the sync", .damage = Damage::DeviceRows, .road = Road::Sync,
     .at_start = Said::SetAside, .after_road = Said::SetAside},
    {.name = "a torn page, at the start, then a search", .damage = Damage::TornPage, .road = Road::Search,
     .at_start = Said::SetAside, .after_road = Said::SetAside},
    // Met first by a road.
    {.name = "item texts, by a list", .damage = Damage::ItemTexts, .road = Road::List, .road_error = kMalformed,
     .after_road = Said::SetAside},
    {.name = "the full-text index, by a search", .damage = Damage::FullText, .road = Road::Search,
     .road_error = kFullTextGone, .after_road = Said::SetAside},
    {.name = "item texts, by the sync", .damage = Damage::ItemTexts, .road = Road::Sync,
     .road_error = kMalformed, .after_road = Said::SetAside},
    {.name = "a torn full-text page, by a search", .damage = Damage::FullTextTorn, .road = Road::Search,
     .road_error = kFullTextGone, .after_road = Said::SetAside},
    // Met first by a sign-out's or a switch's clear, or the compaction: the
    // step is done on the fresh store, and the copy goes with the person.
    {.name = "item texts, by a sign-out", .damage = Damage::ItemTexts, .road = Road::SignOut},
    {.name = "the full-text index, by a sign-out", .damage = Damage::FullText, .road = Road::SignOut},
    {.name = "a torn full-text page, by a switch", .damage = Damage::FullTextTorn, .road = Road::Switch},
    {.name = "item texts, by a switch", .damage = Damage::ItemTexts, .road = Road::Switch},
    {.name = "device rows damaged while it runs, by the compaction", .damage = Damage::DeviceRows,
     .road = Road::Compaction},
    // A record the pass cannot read: no file goes up in its place.
    {.name = "device rows damaged while it runs, by the watched folder's pass", .damage = Damage::DeviceRows,
     .road = Road::WatchedFolder, .road_error = std::string(intake::kCouldNotRecord),
     .after_road = Said::SetAside},
    {.name = "item rows set aside at the start, then a sign-out", .damage = Damage::ItemRows,
     .road = Road::SignOut, .at_start = Said::SetAside},
    // No room for the fresh store and the rows it takes over, or a store
    // that can only be read: the damaged store stays in use, and the next
    // start that can sets it aside.
    {.name = "item rows, little room", .damage = Damage::ItemRows, .road = Road::Start, .room = Room::Little,
     .at_start = Said::NoRoom, .after_road = Said::NoRoom, .next_start = Said::SetAside},
    {.name = "item rows, no room, then a list", .damage = Damage::ItemRows, .road = Road::List, .room = Room::None,
     .at_start = Said::NoRoom, .road_error = kMalformed, .after_road = Said::NoRoom, .next_start = Said::SetAside},
    {.name = "item texts, little room, by a sign-out", .damage = Damage::ItemTexts, .road = Road::SignOut,
     .room = Room::Little, .after_road = Said::NoRoom, .next_start = Said::SetAside},
    {.name = "item rows, read-only, then a list", .damage = Damage::ItemRows, .road = Road::List,
     .room = Room::ReadOnly, .at_start = Said::ReadOnly, .road_error = kMalformed, .after_road = Said::ReadOnly,
     .next_start = Said::SetAside},
    // Another instance has the store open.
    {.name = "item rows, in use, then a list", .damage = Damage::ItemRows, .road = Road::List,
     .other_instance = true, .at_start = Said::InUse, .road_error = kMalformed, .after_road = Said::InUse,
     .next_start = Said::SetAside},
    {.name = "the full-text index, in use, by a search", .damage = Damage::FullText, .road = Road::Search,
     .other_instance = true, .road_error = kFullTextGone, .after_road = Said::InUse},
    {.name = "item texts, in use, by a sign-out", .damage = Damage::ItemTexts, .road = Road::SignOut,
     .other_instance = true, .after_road = Said::InUse, .next_start = Said::SetAside},
    // Killed at each step of the set-aside: the next start finishes it.
    {.name = "killed as its record is made", .damage = Damage::ItemRows, .road = Road::Start, .kill = kRecordMade,
     .next_start = Said::SetAside},
    {.name = "killed as its record is put in place", .damage = Damage::ItemRows, .road = Road::Start,
     .kill = kRecordPut, .next_start = Said::SetAside},
    {.name = "killed as the rows are taken over", .damage = Damage::ItemRows, .road = Road::Start,
     .kill = kTakeOver, .next_start = Said::SetAside},
    {.name = "killed half-way through the rows", .damage = Damage::ItemRows, .road = Road::Start,
     .kill = kRowCopy, .next_start = Said::SetAside},
    {.name = "killed as the file moves", .damage = Damage::ItemRows, .road = Road::Start, .kill = kFileMoved,
     .next_start = Said::SetAside},
    {.name = "killed as the log moves, another program reading", .damage = Damage::ItemRows,
     .road = Road::Start, .reader = true, .kill = kLogMoved, .next_start = Said::SetAside},
    {.name = "killed as the fresh store takes its place", .damage = Damage::ItemRows, .road = Road::Start,
     .kill = kFreshPlaced, .next_start = Said::SetAside},
    {.name = "killed as its record goes", .damage = Damage::ItemRows, .road = Road::Start,
     .kill = kRecordRemoved, .next_start = Said::SetAside},
    {.name = "a sign-out's set-aside killed as the file moves", .damage = Damage::ItemTexts,
     .road = Road::SignOut, .kill = kFileMoved, .next_start = Said::SetAside},
    {.name = "a sign-out killed as it removes the copy set aside", .damage = Damage::ItemRows,
     .road = Road::SignOut, .kill = kCopyRemoved},
};

void damage(const fs::path& file, Damage kind) {
  switch (kind) {
    case Damage::ItemRows:
      testing::overwrite_pages(file, {testing::store_pages(file, "saved_items_core").back()});
      break;
    case Damage::ItemTexts:
      testing::overwrite_pages(file, {testing::store_pages(file, "saved_items_content").back()});
      break;
    case Damage::FullText:
      testing::overwrite_pages(file, testing::store_pages(file, "fts_library_items_data"));
      break;
    case Damage::FullTextTorn:
      // The first holds what every query reads first (the index's structure).
      testing::overwrite_pages(file, {testing::store_pages(file, "fts_library_items_data").front()}, /*torn=*/true);
      break;
    case Damage::Settings:
      testing::overwrite_pages(file, {testing::store_pages(file, "desktop_settings").back()});
      break;
    case Damage::DeviceRows: {
      const auto pages = testing::store_pages(file, "intake_files");
      testing::overwrite_pages(file, {pages[pages.size() / 2]});
      break;
    }
    case Damage::TornPage:
      testing::overwrite_pages(file, {testing::store_pages(file, "saved_items_core").back()}, /*torn=*/true);
      break;
  }
}

// An engine on the file as the program starts it, and what it tells.
struct StoreRun {
  std::unique_ptr<DesktopEngine> engine;
  std::mutex mutex;
  std::vector<StoreOpening> told;

  void start(const fs::path& file, const EngineEnvironment& env) {
    engine = DesktopEngine::open_in_background(
        file,
        [this](const StoreOpening& opening) {
          std::lock_guard lock(mutex);
          told.push_back(opening);
        },
        env);
    engine->wait_until_open();
  }
  StoreOpening first() {
    std::lock_guard lock(mutex);
    return told.empty() ? StoreOpening{} : told.front();
  }
  StoreOpening last() {
    std::lock_guard lock(mutex);
    return told.empty() ? StoreOpening{} : told.back();
  }
};

void expect_said(Said said, const StoreOpening& opening, std::string_view when) {
  const auto [notice, writable] = words_for(said, opening);
  EXPECT_EQ(shell_commands::store_notice(opening), notice) << when;
  EXPECT_EQ(shell_commands::store_writable(opening), writable) << when;
}

// The watched folder as the pass lists it: a file for each record (the
// records say each was added before), and every upload counted.
class RecordedFolder final : public intake::IntakeIo {
 public:
  explicit RecordedFolder(int& uploads) : uploads_(uploads) {}
  std::expected<std::vector<intake::Candidate>, intake::ListError> list(std::string_view folder) override {
    std::vector<intake::Candidate> files;
    for (int n = 0; n < kIntakeRecords; ++n) {
      const auto name = intake_record(n).file_name;
      files.push_back({fs::path(folder) / name, name, {}, 100});
    }
    return files;
  }
  std::expected<std::string, intake::ReadProblem> sha256(const intake::Candidate& file) override {
    return intake_record(std::stoi(file.name.substr(5))).sha256;
  }
  std::expected<void, intake::ReadProblem> stage(const intake::Candidate&, std::string_view) override { return {}; }
  intake::UploadOutcome upload(const intake::Candidate& file, bool) override {
    ++uploads_;
    return intake::UploadOutcome::saved("again-" + file.name);
  }

 private:
  int& uploads_;
};

std::string run_road(DesktopEngine& engine, Road road) {
  switch (road) {
    case Road::Start:
      return "";
    case Road::List:
      return error_of(engine.list_library_items("u", std::nullopt, 100));
    case Road::Search:
      return error_of(engine.search_library_items("u", "quokka", 50));
    case Road::Sync: {
      sync::ChangesFeedPage page;
      page.cursor = "c1";
      page.events = {{1, "item.created", "fresh", "t"}};
      LocalLibraryItem fresh = person_item(99);
      fresh.id = "fresh";
      return error_of(engine.apply_changes_and_hydrate("u", page, {fresh}, "t", engine.session_generation()));
    }
    case Road::SignOut:
    case Road::Compaction:
      return error_of(engine.clear_auth_session());
    case Road::Switch:
      return error_of(engine.set_auth_session(session_of("v")));
    case Road::WatchedFolder: {
      int uploads = 0;
      const auto summary = engine.intake_pass("tok", [&](const std::string&) {
        return std::make_unique<RecordedFolder>(uploads);
      });
      EXPECT_EQ(uploads, 0) << "a file added before went up again";
      return summary.error.value_or("");
    }
  }
  return "";
}

// One table over the store's states: damage in each of its tables found at
// the start or met by each road, with room, little or none, killed at each
// step of the set-aside, with another instance on the store. After each row
// and the next start (the fault gone): the person can sign out and another
// sign in, no device row that still read is lost, nothing of the signed-out
// person is in any file of the support folder, and the words were true.
// Rows that need a small disk, a read-only bind or a kill's fork need root
// (a mount namespace of the test's own) and are skipped without it.
TEST(StoreDamage, EveryDamageOnEveryRoadAtEveryStepAndTheNextStart) {
  const bool root = ::geteuid() == 0 && testing::enter_private_mount_namespace();
  if (!root) GTEST_SKIP() << "needs root for disks and binds of its own";
  testing::watch_store_statements();
  testing::TempDir dir;
  const fs::path made = dir.path / "made";
  const fs::path made_item = dir.path / "made-keychain-item";
  fs::create_directories(made);
  {
    testing::FileKeychain keychain(made_item);
    make_person(made, keychain);
  }
  ASSERT_FALSE(fs::exists(made / (std::string(db::kDatabaseFileName) + "-wal")));  // a clean exit

  const Person person{dir.path / "support"};
  const fs::path item = dir.path / "keychain-item";
  fs::create_directories(person.folder);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::mount_tmpfs(person.folder, 16u << 20));
    for (const auto& entry : fs::directory_iterator(made)) fs::copy(entry.path(), person.folder / entry.path().filename());
    fs::copy_file(made_item, item, fs::copy_options::overwrite_existing);
    testing::FileKeychain keychain(item);
    testing::FaultyFiles files;
    const EngineEnvironment env = environment_of(keychain, files);

    if (c.damage != Damage::DeviceRows || !damaged_while_running(c.road)) damage(person.file(), c.damage);
    // Another program reading: its read holds the log back, and a record
    // written meanwhile lives in the log alone.
    std::optional<db::Connection> reader;
    const db::IntakeRecord newest = intake_record(kIntakeRecords);
    if (c.reader) {
      reader.emplace(db::Connection::open(person.file().string()).value());
      ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM intake_files;"));
      auto writer = db::Connection::open(person.file().string()).value();
      ASSERT_TRUE(writer.exec("INSERT INTO intake_files (sha256, file_name, route, status, attempts, updated_at) "
                              "VALUES ('" + newest.sha256 + "', 'newest.pdf', 'share', 'saved', 1, 't')"));
    }
    // What the damage leaves readable (the compaction's comes later, on the
    // store in use).
    const DeviceRows before = damaged_while_running(c.road)
                                  ? readable_rows(person.file(), [&](const fs::path& copy) { damage(copy, c.damage); })
                                  : readable_rows(person.file());
    if (c.reader) {
      EXPECT_TRUE(before.intake.contains(newest.sha256));
    }
    std::optional<db::StoreLock> other;
    if (c.other_instance) {
      other.emplace(db::StoreLock::open(person.file().string() + ".lock").value());
      ASSERT_TRUE(other->share(nullptr).value_or(false));
    }
    if (c.room == Room::Little) leave_free(person.folder, 256u << 10);
    if (c.room == Room::None) leave_free(person.folder, 0);
    if (c.room == Room::ReadOnly) {
      ASSERT_TRUE(testing::bind_read_only(person.folder));
    }

    if (c.kill) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        testing::FaultPlan::instance().arm(*c.kill, testing::die_now);
        StoreRun run;
        run.start(person.file(), env);
        if (damaged_while_running(c.road)) damage(person.file(), c.damage);
        (void)run_road(*run.engine, c.road);
        ::_exit(3);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
    } else {
      StoreRun run;
      run.start(person.file(), env);
      expect_said(c.at_start, run.last(), "at the start");
      if (damaged_while_running(c.road)) {
        damage(person.file(), c.damage);
        run.engine->release_cache_memory();
      }
      EXPECT_EQ(run_road(*run.engine, c.road), c.road_error);
      expect_said(c.after_road, run.last(), "after the road");
    }

    // The fault gone: the next start.
    other.reset();
    if (c.room == Room::ReadOnly) testing::unmount(person.folder);
    std::error_code ignored;
    fs::remove(person.folder / "filler", ignored);
    {
      StoreRun run;
      run.start(person.file(), env);
      expect_said(c.next_start, run.first(), "at the next start");
      DesktopEngine& engine = *run.engine;
      EXPECT_FALSE(fs::exists(person.file().string() + std::string(db::kSettingAsideSuffix)));
      EXPECT_FALSE(fs::exists(person.file().string() + std::string(db::kFreshSuffix)));
      if (c.reader) {
        // The newest write, in the log alone, came over, and stays in the
        // copy set aside with its log.
        auto held = engine.store.lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE((*held)->get_intake_record(newest.sha256).value_or(std::nullopt).has_value());
        const auto aside = run.first().set_aside;
        ASSERT_TRUE(aside);
        EXPECT_TRUE(readable_rows(*aside).intake.contains(newest.sha256));
      }
      // The person signs out (unless the road did), and someone else in.
      const auto session = engine.get_auth_session();
      ASSERT_TRUE(session) << session.error();
      if (*session && (*session)->user_id == "u") {
        EXPECT_EQ(error_of(engine.clear_auth_session()), "");
      }
      EXPECT_EQ(error_of(engine.set_auth_session(session_of("w"))), "");
    }
    StoreRun run;
    run.start(person.file(), env);
    const auto session = run.engine->get_auth_session();
    EXPECT_EQ(session && *session ? (*session)->user_id : "(nobody)", "w");
    EXPECT_FALSE(run.engine->sign_out_unfinished());
    // No device row that still read is lost.
    {
      auto held = run.engine->store.lock();
      ASSERT_TRUE(held);
      for (const auto& sha : before.intake) {
        const auto record = (*held)->get_intake_record(sha);
        ASSERT_TRUE(record) << record.error();
        EXPECT_TRUE(record->has_value()) << "lost: " << sha;
        if (!record->has_value()) break;
      }
      if (before.settings.contains(kVaultConfigKey)) {
        EXPECT_EQ((*held)->get_setting(kVaultConfigKey).value_or(std::nullopt), std::optional<std::string>(kFolders));
      }
    }
    run.engine.reset();
    reader.reset();
    EXPECT_EQ(person_words_in(person.folder), std::vector<std::string>{});
    testing::unmount(person.folder);
  }
}

// What is at the store's name but is no file (a folder, a link, a pipe) is
// set aside, and a fresh store made in its place: never a run in memory at
// every start, never a store made or changed where a link points, outside
// the support folder. A link is what a person who moved the big file to
// another disk has: the device's rows are read from where it leads, and
// the words say that what is there stays.
TEST(StoreDamage, WhatIsAtTheStoresNameButNoFileIsSetAsideAndNeverFollowed) {
  enum class Thing { Folder, DanglingLink, LinkToAStore, Pipe };
  struct Case {
    const char* name;
    Thing thing;
  };
  const Case cases[] = {
      {"a folder", Thing::Folder},
      {"a link to nothing", Thing::DanglingLink},
      {"a link to a store elsewhere", Thing::LinkToAStore},
      {"a pipe", Thing::Pipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path folder = dir.path / "support";
    const fs::path elsewhere = dir.path / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    const fs::path file = folder / db::kDatabaseFileName;
    const fs::path target = elsewhere / "store.sqlite3";
    const bool link = c.thing == Thing::DanglingLink || c.thing == Thing::LinkToAStore;
    switch (c.thing) {
      case Thing::Folder:
        fs::create_directory(file);
        testing::write_file(file / "kept.txt", "mine");
        break;
      case Thing::DanglingLink:
        fs::create_symlink(target, file);
        break;
      case Thing::LinkToAStore: {
        auto moved = db::LocalDatabase::open_file(target);
        ASSERT_TRUE(moved);
        ASSERT_TRUE(moved->set_setting(kVaultConfigKey, kFolders));
        ASSERT_TRUE(moved->upsert_intake_record(intake_record(7)));
        fs::create_symlink(target, file);
        break;
      }
      case Thing::Pipe:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
    }
    const auto elsewhere_before = testing::tree(elsewhere);
    const std::string target_before = testing::read_file(target);
    testing::MemoryKeychain keychain;
    testing::FaultyFiles files;
    const EngineEnvironment env = environment_of(keychain, files);
    {
      StoreRun run;
      run.start(file, env);
      const StoreOpening opening = run.first();
      EXPECT_EQ(opening.kind, StoreOpening::Kind::File) << opening.error;
      ASSERT_TRUE(opening.set_aside);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      // What was there is kept aside as it was.
      const fs::path aside = *opening.set_aside;
      EXPECT_EQ(aside.parent_path(), folder);
      switch (c.thing) {
        case Thing::Folder:
          EXPECT_EQ(testing::read_file(aside / "kept.txt"), "mine");
          break;
        case Thing::DanglingLink:
        case Thing::LinkToAStore:
          EXPECT_EQ(fs::read_symlink(aside), target);
          EXPECT_EQ(opening.link_target, std::optional<fs::path>(target));
          break;
        case Thing::Pipe:
          EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
          break;
      }
      if (c.thing == Thing::LinkToAStore) {
        // Taken over from where the link leads, and not called damaged.
        EXPECT_EQ(shell_commands::store_notice(opening),
                  "The offline copy of your Library on this computer was a link to \"" + target.string() +
                      "\", which Corvenly does not follow. It started a new copy in its own folder, which fills in "
                      "again as your Library syncs, and took your folder choices and settings over from the copy "
                      "there where they could be read. Corvenly leaves \"" +
                      target.string() +
                      "\" as it is, also when you sign out: remove it yourself once you no longer need it.");
        auto held = run.engine->store.lock();
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)->get_setting(kVaultConfigKey).value_or(std::nullopt), std::optional<std::string>(kFolders));
        EXPECT_TRUE((*held)->get_intake_record(intake_record(7).sha256).value_or(std::nullopt).has_value());
      } else if (link) {
        EXPECT_EQ(shell_commands::store_notice(opening),
                  "The offline copy of your Library on this computer was a link to \"" + target.string() +
                      "\", which Corvenly does not follow. It started a new copy in its own folder, which fills in "
                      "again as your Library syncs. Your folder choices and settings could not be read there: "
                      "choose your folders again in Settings. Corvenly leaves \"" +
                      target.string() + "\" as it is, also when you sign out: remove it yourself once you no "
                      "longer need it. " + std::string(shell_commands::kIntakeRecordsLostNotice));
      } else {
        EXPECT_EQ(shell_commands::store_notice(opening),
                  words_for(Said::SetAsideUnread, opening).first + " " +
                      std::string(shell_commands::kIntakeRecordsLostNotice));
      }
      // Nobody was known before: what was set aside goes with this sign-in
      // (a link only, never where it leads; a folder stays as it is).
      EXPECT_EQ(error_of(run.engine->set_auth_session(session_of("u"))), "");
      if (link) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
        EXPECT_EQ(shell_commands::store_notice(run.last()),
                  "The copy of your Library in \"" + target.string() +
                      "\" is left as it is: Corvenly does not follow the link that led there. Remove it yourself "
                      "once you no longer need it.");
      }
    }
    // Nothing was made or changed where a link pointed.
    EXPECT_EQ(testing::tree(elsewhere), elsewhere_before);
    EXPECT_EQ(testing::read_file(target), target_before);
    StoreRun run;
    run.start(file, env);
    expect_said(Said::Nothing, run.first(), "at the next start");
    EXPECT_EQ(run.engine->get_auth_session().value().value_or(auth::DesktopAuthSession{}).user_id, "u");
  }
}

}  // namespace
}  // namespace corvenly::engine
