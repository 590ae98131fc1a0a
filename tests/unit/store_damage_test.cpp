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
  // The hashes the table's indexes still hold of records whose pages are lost.
  std::vector<std::string> indexes;
  if (auto list = connection->prepare("SELECT name FROM pragma_index_list('intake_files')")) {
    while (list->step().value_or(false)) indexes.push_back(list->column_text(0).value_or(""));
  }
  for (const auto& index : indexes) {
    auto scan = connection->prepare("SELECT sha256 FROM intake_files INDEXED BY " + db::quoted_identifier(index));
    while (scan && scan->step().value_or(false)) {
      if (auto sha = scan->column_text(0)) rows.intake.insert(*sha);
    }
  }
  return rows;
}

// Every record the person's store was made with still reads.
bool every_record_reads(const DeviceRows& rows) {
  for (int n = 0; n < kIntakeRecords; ++n) {
    if (!rows.intake.contains(intake_record(n).sha256)) return false;
  }
  return true;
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
  // The Markdown folder's records, and those of a folder left earlier.
  for (int n = 0; n < 3; ++n) {
    const db::VaultFileRecord copy{"q" + std::to_string(100 + n), "Notes/" + std::to_string(n) + ".md",
                                   std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt,
                                   "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(db.apply_ledger_change(db::LedgerChange::upsert(copy)));
    ASSERT_TRUE(db.leave_vault_root("/home/pat/Earlier", {copy}, {}));
  }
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

// Where the damage lies.
enum class Page {
  None,
  Schema,         // the list of tables, where it says what each is
  ItemRows,       // a page of the item rows (found by the start's check)
  ItemTexts,      // a page of the item texts (met by what reads them)
  FullText,       // the full-text index's pages
  FullTextFirst,  // the first of them, which every query reads first
  Settings,       // the settings' page (root and leaf)
  VaultFiles,     // the Markdown folder's records' page
  LeftBehind,     // the records of Markdown folders left
  IntakeMiddle,   // a page in the middle of the watched folder's records
  IntakeRoot,     // their table's root
  IntakeLeaf,     // a leaf of it
};
// What SQLite meets there.
enum class Hurt {
  Junk,          // overwritten
  Torn,          // its second half zeroed, as a write cut short leaves it
  Missing,       // the file cut short before it
  NotADatabase,  // the file's header overwritten
};
struct Damage {
  Page page = Page::None;
  Hurt hurt = Hurt::Junk;
  bool operator==(const Damage&) const = default;

  static const Damage None, ItemRows, ItemTexts, FullText, FullTextTorn, Settings, DeviceRows, TornPage;
};
constexpr Damage Damage::None{};
constexpr Damage Damage::ItemRows{Page::ItemRows, Hurt::Junk};
constexpr Damage Damage::ItemTexts{Page::ItemTexts, Hurt::Junk};
constexpr Damage Damage::FullText{Page::FullText, Hurt::Junk};
constexpr Damage Damage::FullTextTorn{Page::FullTextFirst, Hurt::Torn};
constexpr Damage Damage::Settings{Page::Settings, Hurt::Junk};
constexpr Damage Damage::DeviceRows{Page::IntakeMiddle, Hurt::Junk};
constexpr Damage Damage::TornPage{Page::ItemRows, Hurt::Torn};
// Where the support folder is reached from.
enum class World { Plain, LinkedHome, LinkedSupportFolder };
const char* name_of(World world) {
  switch (world) {
    case World::Plain: return "a plain home";
    case World::LinkedHome: return "the home a link";
    case World::LinkedSupportFolder: return "the support folder a link";
  }
  return "?";
}
// SwitchSaveMayHaveLanded: someone else signs in, and the keyring keeps the
// session but answers as a call stopped at its bound.
enum class Road { Start, List, Search, Sync, SignOut, Switch, SwitchSaveMayHaveLanded, Compaction, WatchedFolder };
bool switches(Road road) { return road == Road::Switch || road == Road::SwitchSaveMayHaveLanded; }
// Roads whose damage comes while the program runs, after the start's check.
bool damaged_while_running(Road road) { return road == Road::Compaction || road == Road::WatchedFolder; }
enum class Room { Plenty, Little, None, ReadOnly };
// What the person is told. AsRead: set aside, with the words for what of
// the device's rows still read; WasALink: the same for a link at the
// store's name; NotOpened: nothing opened at the store's name in this run.
enum class Said { Nothing, SetAside, SetAsideUnread, AsRead, WasALink, LinkTargetLeft, NoRoom, ReadOnly, InUse,
                  NotOpened };

// Every "{}" of `pattern` replaced.
std::string filled(std::string_view pattern, std::string_view with) {
  std::string text(pattern);
  for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + with.size())) {
    text.replace(at, 2, with);
  }
  return text;
}

// The notice and writable flag the page gets for `said`, with the name of
// the copy set aside `opening` gives; `before`: what of the device's rows
// still read in the damaged file.
std::pair<std::string, bool> words_for(Said said, const StoreOpening& opening, const DeviceRows* before = nullptr) {
  using namespace shell_commands;
  const auto with_name = [&](std::string_view notice) {
    return filled(notice, opening.set_aside ? opening.set_aside->filename().string() : "?");
  };
  const bool nothing_read = before && before->intake.empty() && before->settings.empty();
  const std::string lost =
      before && !every_record_reads(*before) ? " " + std::string(kIntakeRecordsLostNotice) : std::string();
  switch (said) {
    case Said::Nothing:
      return {"", true};
    case Said::SetAside:
      return {with_name(kSetAsideNotice), true};
    case Said::SetAsideUnread:
      return {with_name(kSetAsideUnreadNotice), true};
    case Said::AsRead:
      return {with_name(nothing_read ? kSetAsideUnreadNotice : kSetAsideNotice) + lost, true};
    case Said::WasALink:
      return {filled(nothing_read ? kStoreWasALinkUnreadNotice : kStoreWasALinkNotice,
                     opening.link_target ? opening.link_target->string() : "?") +
                  lost,
              true};
    case Said::LinkTargetLeft:
      return {filled(kLinkTargetLeftNotice, opening.link_target ? opening.link_target->string() : "?"), true};
    case Said::NotOpened:
      return {filled(kNotOpenedNotice, opening.error), true};
    case Said::NoRoom:
      return {std::string(kDamagedNoRoomNotice), false};
    case Said::ReadOnly:
      return {std::string(kDamagedReadOnlyNotice), false};
    case Said::InUse:
      return {std::string(kDamagedInUseNotice), false};
  }
  return {};
}

// The keyring of the table: a file that outlives a kill, whose save can be
// made to land and still answer as a call stopped at its bound.
class LandingKeychain final : public auth::Keychain {
 public:
  explicit LandingKeychain(auth::Keychain& inner) : inner_(inner) {}
  bool stopped_after_save = false;
  auth::KeychainChange save(std::string_view secret) override {
    auto saved = inner_.save(secret);
    if (saved && stopped_after_save) {
      return std::unexpected(auth::KeychainError{std::string(kLateSave), true});
    }
    return saved;
  }
  Result<std::optional<std::string>> load() override { return inner_.load(); }
  auth::KeychainChange remove() override { return inner_.remove(); }
  static constexpr std::string_view kLateSave = "secret-tool did not finish within 15 seconds and was stopped";

 private:
  auth::Keychain& inner_;
};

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
// What a set-aside that gives up removes first.
constexpr FaultPoint kFreshRemoved{Seam::Files, "corvenly_local.sqlite3.fresh (remove)"};

struct Case {
  const char* name;
  Damage damage;
  Road road;
  Room room = Room::Plenty;
  bool other_instance = false;  // another instance has the store open meanwhile
  bool reader = false;          // another program reads the store throughout (its log held back)
  // The store file moved to another disk, a link to it at its name.
  bool store_a_link = false;
  // Another program (a backup, a shell) holds the file alone as the
  // take-over begins, and lets go once the set-aside gave up.
  bool held_at_take_over = false;
  std::optional<FaultPoint> kill;  // the start and the road killed there
  // Then a start whose step here fails (EIO) as it finishes what the kill
  // left: nothing is opened at the store's name in that run.
  std::optional<FaultPoint> finish_fails;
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
    // Each kind of damage SQLite reports, at the schema and at each device
    // table's root and leaf (the small tables' one page is both): judged by
    // its code, set aside at the start, every record whose hash an index
    // still holds kept, and the words say what read.
    {.name = "the schema torn, at the start", .damage = {Page::Schema, Hurt::Torn}, .road = Road::Start,
     .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the schema overwritten, then a list", .damage = {Page::Schema, Hurt::Junk}, .road = Road::List,
     .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "no database, then someone else signs in", .damage = {Page::Schema, Hurt::NotADatabase},
     .road = Road::Switch, .at_start = Said::AsRead},
    {.name = "the settings torn, then the sync", .damage = {Page::Settings, Hurt::Torn}, .road = Road::Sync,
     .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the settings missing, at the start", .damage = {Page::Settings, Hurt::Missing}, .road = Road::Start,
     .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the Markdown records torn, at the start", .damage = {Page::VaultFiles, Hurt::Torn},
     .road = Road::Start, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the Markdown records overwritten, then a search", .damage = {Page::VaultFiles, Hurt::Junk},
     .road = Road::Search, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the Markdown records missing, then a sign-out", .damage = {Page::VaultFiles, Hurt::Missing},
     .road = Road::SignOut, .at_start = Said::AsRead},
    {.name = "the left folders' records torn, then a list", .damage = {Page::LeftBehind, Hurt::Torn},
     .road = Road::List, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the left folders' records overwritten, at the start", .damage = {Page::LeftBehind, Hurt::Junk},
     .road = Road::Start, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the left folders' records missing, then someone else signs in",
     .damage = {Page::LeftBehind, Hurt::Missing}, .road = Road::Switch, .at_start = Said::AsRead},
    {.name = "the watched folder's records' root torn, at the start", .damage = {Page::IntakeRoot, Hurt::Torn},
     .road = Road::Start, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "the watched folder's records' root overwritten, at the start",
     .damage = {Page::IntakeRoot, Hurt::Junk}, .road = Road::Start, .at_start = Said::AsRead,
     .after_road = Said::AsRead},
    {.name = "the watched folder's records' root missing, then the sync", .damage = {Page::IntakeRoot, Hurt::Missing},
     .road = Road::Sync, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "a leaf of the watched folder's records torn, at the start", .damage = {Page::IntakeLeaf, Hurt::Torn},
     .road = Road::Start, .at_start = Said::AsRead, .after_road = Said::AsRead},
    {.name = "a leaf of the watched folder's records overwritten, at the start",
     .damage = {Page::IntakeLeaf, Hurt::Junk}, .road = Road::Start, .at_start = Said::AsRead,
     .after_road = Said::AsRead},
    {.name = "a leaf of the watched folder's records missing, then a sign-out",
     .damage = {Page::IntakeLeaf, Hurt::Missing}, .road = Road::SignOut, .at_start = Said::AsRead},
    // Someone else signs in over a copy set aside whose settings did not
    // read (no copy of the session came over; the keyring holds the person
    // before): a switch, and the copy goes, also when the keyring's save
    // may have landed.
    {.name = "the settings overwritten, then someone else signs in", .damage = Damage::Settings,
     .road = Road::Switch, .at_start = Said::AsRead},
    {.name = "the settings overwritten, then someone else signs in and the keyring answers late",
     .damage = Damage::Settings, .road = Road::SwitchSaveMayHaveLanded, .at_start = Said::AsRead,
     .road_error = std::string(LandingKeychain::kLateSave)},
    // The store file a link to another disk: the device's rows come over
    // from there, nothing there is changed, and the words say where it is.
    {.name = "the store file a link to another disk", .road = Road::Start, .store_a_link = true, .at_start = Said::WasALink,
     .after_road = Said::WasALink},
    {.name = "the store file a link, then someone else signs in", .road = Road::Switch, .store_a_link = true,
     .at_start = Said::WasALink, .after_road = Said::LinkTargetLeft},
    // Another program holds the file alone for a moment as the rows are
    // taken over: nothing is set aside then, and the next start does it.
    {.name = "another program holds the file as the rows are taken over", .damage = Damage::ItemRows,
     .road = Road::Start, .held_at_take_over = true, .at_start = Said::InUse, .after_road = Said::InUse,
     .next_start = Said::SetAside},
    // A rename that fails as a start finishes a set-aside cut short.
    {.name = "killed as the log moves, another program reading, then the log cannot move",
     .damage = Damage::ItemRows, .road = Road::Start, .reader = true, .kill = kLogMoved, .finish_fails = kLogMoved,
     .next_start = Said::SetAside},
    {.name = "killed as the fresh store takes its place, then it cannot", .damage = Damage::ItemRows,
     .road = Road::Start, .kill = kFreshPlaced, .finish_fails = kFreshPlaced, .next_start = Said::SetAside},
};

void damage(const fs::path& file, Damage kind) {
  std::vector<std::uint64_t> pages;
  switch (kind.page) {
    case Page::None:
      return;
    case Page::Schema:
      // Its leaves, which hold what each table is (the first page, with the
      // file's header, leads to them).
      pages = testing::leaf_pages(file, "sqlite_schema");
      break;
    case Page::ItemRows:
      pages = {testing::store_pages(file, "saved_items_core").back()};
      break;
    case Page::ItemTexts:
      pages = {testing::store_pages(file, "saved_items_content").back()};
      break;
    case Page::FullText:
      pages = testing::store_pages(file, "fts_library_items_data");
      break;
    case Page::FullTextFirst:
      pages = {testing::store_pages(file, "fts_library_items_data").front()};
      break;
    case Page::Settings:
      pages = {testing::store_pages(file, "desktop_settings").back()};
      break;
    case Page::VaultFiles:
      pages = {testing::root_page(file, "vault_files")};
      break;
    case Page::LeftBehind:
      pages = {testing::root_page(file, "vault_files_left_behind")};
      break;
    case Page::IntakeMiddle: {
      const auto all = testing::store_pages(file, "intake_files");
      pages = {all[all.size() / 2]};
      break;
    }
    case Page::IntakeRoot:
      pages = {testing::root_page(file, "intake_files")};
      break;
    case Page::IntakeLeaf: {
      const auto leaves = testing::leaf_pages(file, "intake_files");
      pages = {leaves[leaves.size() / 2]};
      break;
    }
  }
  ASSERT_FALSE(pages.empty());
  ASSERT_NE(pages.front(), 0u);
  switch (kind.hurt) {
    case Hurt::Junk:
      testing::overwrite_pages(file, pages);
      break;
    case Hurt::Torn:
      testing::overwrite_pages(file, pages, /*torn=*/true);
      break;
    case Hurt::Missing:
      testing::cut_before(file, pages.front());
      break;
    case Hurt::NotADatabase:
      testing::overwrite_header(file);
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

void expect_said(Said said, const StoreOpening& opening, std::string_view when, const DeviceRows* before = nullptr) {
  const auto [notice, writable] = words_for(said, opening, before);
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

std::string run_road(DesktopEngine& engine, Road road, LandingKeychain& keychain) {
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
    case Road::SwitchSaveMayHaveLanded: {
      keychain.stopped_after_save = true;
      const auto signed_in = engine.set_auth_session(session_of("v"));
      keychain.stopped_after_save = false;
      return error_of(signed_in);
    }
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

// One table over the store's states: damage of each kind SQLite reports in
// each of its tables (the schema, each device table's root and leaf) found
// at the start or met by each road, with room, little or none, killed at
// each step of the set-aside and failing at each step of the start that
// finishes it, with another instance on the store or another program
// holding it, the store file itself a link; each row with the support
// folder reached plainly, through a linked home or as a link itself. After
// each row and the next start (the fault gone): the store on disk is
// opened, the person can sign out and another sign in, no device row that
// still read is lost and no watched file goes up again, nothing of the
// signed-out or the previous person is in any file of the support folder,
// and the words were true. Rows that need a small disk, a read-only bind
// or a kill's fork need root (a mount namespace of the test's own) and are
// skipped without it.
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
  // Where a moved store file lives: another disk.
  const fs::path other_disk = dir.path / "other disk";
  fs::create_directories(person.folder);
  fs::create_directories(other_disk);
  // The same folder through a linked home, and as a link itself.
  fs::create_directory_symlink(dir.path, dir.path / "home");
  fs::create_directory_symlink(person.folder, dir.path / "linked support");
  const auto store_in = [&](World world) {
    switch (world) {
      case World::Plain: return person.file();
      case World::LinkedHome: return dir.path / "home" / "support" / db::kDatabaseFileName;
      case World::LinkedSupportFolder: return dir.path / "linked support" / db::kDatabaseFileName;
    }
    return person.file();
  };
  std::size_t index = 0;
  for (const auto& c : kCases) {
    const World world = static_cast<World>(index++ % 3);
    SCOPED_TRACE(std::string(c.name) + ", " + name_of(world));
    const fs::path at = store_in(world);
    ASSERT_TRUE(testing::mount_tmpfs(person.folder, 16u << 20));
    for (const auto& entry : fs::directory_iterator(made)) fs::copy(entry.path(), person.folder / entry.path().filename());
    fs::copy_file(made_item, item, fs::copy_options::overwrite_existing);
    testing::FileKeychain file_keychain(item);
    LandingKeychain keychain(file_keychain);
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
    // The store file on another disk, a link to it at its name: what is
    // there is the person's and stays as it is.
    const fs::path moved = other_disk / "corvenly_local.sqlite3";
    if (c.store_a_link) {
      fs::copy_file(person.file(), moved, fs::copy_options::overwrite_existing);
      fs::remove(person.file());
      fs::create_symlink(moved, person.file());
    }
    const std::string moved_before = c.store_a_link ? testing::read_file(moved) : std::string();
    // What the damage leaves readable (the compaction's comes later, on the
    // store in use).
    const DeviceRows before =
        damaged_while_running(c.road) ? readable_rows(person.file(), [&](const fs::path& copy) { damage(copy, c.damage); })
        : c.store_a_link              ? readable_rows(moved)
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
    // Another program holds the file alone from the take-over's first look
    // at it until the set-aside has given up (its fresh store removed).
    std::optional<db::Connection> holder;
    std::optional<testing::ArmedFault> held;
    if (c.held_at_take_over) {
      held.emplace(kTakeOver, [&] {
        holder.emplace(db::Connection::open(person.file().string()).value());
        EXPECT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; SELECT count(*) FROM sqlite_master;"));
      });
      files.at = [&, plain = files.at](const testing::SeamStep& step) {
        if (holder && step.op == testing::SeamOp::Remove && step.name.ends_with(".fresh")) holder.reset();
        return plain(step);
      };
    }

    if (c.kill) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        testing::FaultPlan::instance().arm(*c.kill, testing::die_now);
        StoreRun run;
        run.start(at, env);
        if (damaged_while_running(c.road)) damage(person.file(), c.damage);
        (void)run_road(*run.engine, c.road, keychain);
        ::_exit(3);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
    } else {
      StoreRun run;
      run.start(at, env);
      expect_said(c.at_start, run.last(), "at the start", &before);
      if (damaged_while_running(c.road)) {
        damage(person.file(), c.damage);
        run.engine->release_cache_memory();
      }
      EXPECT_EQ(run_road(*run.engine, c.road, keychain), c.road_error);
      expect_said(c.after_road, run.last(), "after the road", &before);
      // Someone else signed in: nothing of the person before stays, the
      // copy set aside with their Library neither.
      if (switches(c.road) && (c.after_road == Said::Nothing || c.after_road == Said::LinkTargetLeft)) {
        run.engine.reset();
        EXPECT_EQ(person_words_in(person.folder), std::vector<std::string>{}) << "after the switch";
      }
    }
    held.reset();
    holder.reset();

    // A start that cannot finish what the kill left: nothing at the store's
    // name is opened in this run, and it says so; the record and the fresh
    // store wait for the next start.
    if (c.finish_fails) {
      testing::ArmedFault failing(*c.finish_fails, testing::Fault::Fail);
      StoreRun run;
      run.start(at, env);
      EXPECT_TRUE(failing.fired());
      EXPECT_EQ(run.first().kind, StoreOpening::Kind::InMemory);
      expect_said(Said::NotOpened, run.first(), "as the start finishes the set-aside");
      EXPECT_TRUE(fs::exists(person.file().string() + std::string(db::kSettingAsideSuffix)));
    }

    // The fault gone: the next start.
    other.reset();
    if (c.room == Room::ReadOnly) testing::unmount(person.folder);
    std::error_code ignored;
    fs::remove(person.folder / "filler", ignored);
    {
      StoreRun run;
      run.start(at, env);
      EXPECT_EQ(run.first().kind, StoreOpening::Kind::File) << run.first().error;
      expect_said(c.next_start, run.first(), "at the next start", &before);
      DesktopEngine& engine = *run.engine;
      EXPECT_FALSE(fs::exists(person.file().string() + std::string(db::kSettingAsideSuffix)));
      EXPECT_FALSE(fs::exists(person.file().string() + std::string(db::kFreshSuffix)));
      if (c.reader) {
        // The newest write, in the log alone, came over, and stays in the
        // copy set aside with its log.
        auto held_store = engine.store.lock();
        ASSERT_TRUE(held_store);
        EXPECT_TRUE((*held_store)->get_intake_record(newest.sha256).value_or(std::nullopt).has_value());
        const auto aside = run.first().set_aside;
        ASSERT_TRUE(aside);
        EXPECT_TRUE(readable_rows(*aside).intake.contains(newest.sha256));
      }
      // The person signs out (unless the road did), and someone else in.
      const auto session = engine.get_auth_session();
      ASSERT_TRUE(session) << session.error();
      if (*session && (*session)->user_id != "w") {
        EXPECT_EQ(error_of(engine.clear_auth_session()), "");
      }
      EXPECT_EQ(error_of(engine.set_auth_session(session_of("w"))), "");
    }
    StoreRun run;
    run.start(at, env);
    EXPECT_EQ(run.first().kind, StoreOpening::Kind::File) << run.first().error;
    const auto session = run.engine->get_auth_session();
    EXPECT_EQ(session && *session ? (*session)->user_id : "(nobody)", "w");
    EXPECT_FALSE(run.engine->sign_out_unfinished());
    // No device row that still read is lost.
    {
      auto held_store = run.engine->store.lock();
      ASSERT_TRUE(held_store);
      for (const auto& sha : before.intake) {
        const auto record = (*held_store)->get_intake_record(sha);
        ASSERT_TRUE(record) << record.error();
        EXPECT_TRUE(record->has_value()) << "lost: " << sha;
        if (!record->has_value()) break;
      }
      if (before.settings.contains(kVaultConfigKey)) {
        EXPECT_EQ((*held_store)->get_setting(kVaultConfigKey).value_or(std::nullopt),
                  std::optional<std::string>(kFolders));
      } else {
        // Chosen again, as the words asked.
        ASSERT_TRUE((*held_store)->set_setting(kVaultConfigKey, kFolders));
      }
    }
    // No file of the watched folder goes up again, whatever of its records
    // was lost.
    int uploads = 0;
    const auto summary = run.engine->intake_pass(
        "tok", [&](const std::string&) { return std::make_unique<RecordedFolder>(uploads); });
    EXPECT_EQ(summary.error.value_or(""), "");
    EXPECT_EQ(uploads, 0) << "files added before went up again";
    run.engine.reset();
    reader.reset();
    EXPECT_EQ(person_words_in(person.folder), std::vector<std::string>{});
    if (c.store_a_link) {
      // Where the link led is left as it was, and the words said so.
      EXPECT_EQ(testing::read_file(moved), moved_before);
      fs::remove(moved);
    }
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
