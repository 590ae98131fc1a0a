// The Markdown folder through the engine: writes, removals, folder choices,
// left-behind folders, passes killed part-way, and the folder commands with
// the picker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/folder_picker.hpp"
#include "support/dying_files.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/shell_commands_harness.hpp"
#include "support/temp_dir.hpp"
#include "common/file_seam.hpp"
#include "support/faulty_file_seam.hpp"
#include "vault/files.hpp"
#include "vault/naming.hpp"
#include "vault/records.hpp"

namespace corvenly::engine {
namespace {

namespace fs = std::filesystem;
using db::LedgerChange;
using db::LocalDatabase;
using db::VaultFileRecord;
using vault::VaultDocument;
using vault::VaultRemoveReport;
using vault::VaultWriteReport;

// A std::string copy of kPoisonedLock, so it compares directly with what error_of returns.
const std::string kPoisoned(kPoisonedLock);
constexpr const char* kChooseMarkdownFolder = "Choose a Markdown folder first.";
constexpr const char* kFolderGone = "Your Markdown folder is not there anymore. Choose it again.";
constexpr const char* kSystemFolder =
    "That folder is part of macOS. Choose a folder in your home folder.";
constexpr const char* kKeyFolder = "That folder holds sign-in keys. Choose another folder.";

// Turns a result into plain text, so one comparison checks both outcomes: a success gives "", and
// a table row with an expected error of "" means the call must succeed.
template <class R>
std::string error_of(const R& result) {
  return result.has_value() ? std::string() : result.error();
}

using testing::DyingFiles;
using testing::read_file;
using testing::TempDir;
using testing::tree;
constexpr auto put_file = testing::write_file;

// Time stands still, so a written_at value can be compared as exact text.
class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};
// The instant of FixedClock as the ledger writes it: 1'700'000'000'000 ms is 1'700'000'000 s, with
// no fraction left. Change the two together.
constexpr const char* kNow = "2023-11-14T22:13:20Z";

// The real file seam, where removing chosen files fails (tests run as
// root here, so permissions cannot make a removal fail).
class StuckFiles final : public testing::FaultyFileSeam {
 public:
  // Full paths go in, but only the file name is compared, so a file of the same name in another
  // folder is stuck too.
  std::set<fs::path> stuck;

  StuckFiles() {
    // The hook captures this and reads the set at each step, so a test can fill or clear `stuck`
    // between two engine calls. It also ties the hook to this object's address: a copied or moved
    // StuckFiles would still read the set of the old one.
    at = [this](const testing::SeamStep& s) {
      if (s.op != testing::SeamOp::Remove) return testing::Fault::None;
      for (const auto& p : stuck) {
        // By its name, or where it is moved to go.
        const std::string name = p.filename().string();
        // Both names have to fail: a removal may first rename the file, and matching the first
        // name alone would let the removal under the second name through.
        if (s.name == name || s.name == vault::gone_name_for(name)) return testing::Fault::Fail;
      }
      return testing::Fault::None;
    };
  }
};

// Annotations and fingerprint stay at their defaults here; crash_batch sets them itself. Without a
// space the tests expect the file under "Library/".
VaultDocument doc(std::string id, std::string title, std::string markdown,
                  std::optional<std::string> space = std::nullopt) {
  VaultDocument d;
  d.item_id = std::move(id);
  d.kind = "article";
  d.title = std::move(title);
  d.space_name = std::move(space);
  d.markdown = std::move(markdown);
  return d;
}

VaultConfig choice(std::optional<std::string> root, bool enabled = true,
                   std::optional<std::string> watched = std::nullopt) {
  return VaultConfig{enabled, std::move(root), std::move(watched)};
}

// Drives an in-memory engine directly, with a fixed clock and a file seam whose removals can be
// made to fail. Tests change files on disk behind the engine's back, then compare three things:
// the report, the folder tree, and the ledger rows read under the store lock.
class FolderWork : public ::testing::Test {
 protected:
  FolderWork() {
    EngineEnvironment environment;
    environment.hardware = models::profile_for(16ull << 30, "x86_64");
    environment.clock = &clock_;
    // The engine gets bare pointers to the clock and the file seam; both are members of the
    // fixture and outlive it.
    environment.files = &files_;
    engine_ = std::move(DesktopEngine::new_in_memory(environment).value());
  }

  DesktopEngine& engine() { return *engine_; }
  fs::path at(std::string_view rel) const { return home_.path / rel; }

  // A folder choice that must succeed.
  void choose(const fs::path& root, bool enabled = true) {
    // An ASSERT in a helper leaves only the helper. After a refused choice the test goes on with
    // the failure recorded, so what follows may fail as well.
    const auto stored = engine().set_vault_config(choice(root.string(), enabled), std::nullopt);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
  // A failed call is recorded as a test failure and gives an empty report, so the caller can
  // compare fields without checking for a value first.
  VaultWriteReport write(const std::vector<VaultDocument>& docs) {
    auto report = engine().vault_write(docs);
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(VaultWriteReport{});
  }
  VaultRemoveReport remove(const std::vector<std::string>& ids) {
    auto report = engine().vault_remove(ids);
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(VaultRemoveReport{});
  }

  // Runs `work` while the store lock is held, so `work` should use the database it is given and
  // not call engine methods that take the same lock. If the lock is poisoned, `work` does not run
  // and the failure is recorded.
  void with_db(const std::function<void(LocalDatabase&)>& work) {
    auto guard = engine().store.lock();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    work(**guard);
  }
  // Raw SQL on the engine's own connection, for conditions that no engine call can set up, such as
  // a trigger that refuses a row.
  void exec(const std::string& sql) {
    with_db([&](LocalDatabase& db) { ASSERT_TRUE(db.connection().exec(sql).has_value()); });
  }
  // Writes the value past the checks of set_vault_config, so a test can store a choice that the
  // engine would refuse or cannot decode.
  void set_setting(std::string_view key, std::string_view value) {
    with_db([&](LocalDatabase& db) { ASSERT_TRUE(db.set_setting(key, value).has_value()); });
  }
  std::optional<std::string> setting(std::string_view key) {
    std::optional<std::string> out;
    with_db([&](LocalDatabase& db) { out = db.get_setting(key).value(); });
    return out;
  }
  // Asks for every item id in the ledger and then for the records of those ids, so the map is the
  // whole set of tracked files and can be compared before and after a call.
  std::map<std::string, VaultFileRecord> tracked() {
    std::map<std::string, VaultFileRecord> out;
    with_db([&](LocalDatabase& db) { out = db.vault_files_for(db.vault_item_ids().value()).value(); });
    return out;
  }
  // Left-behind rows as "root|item id".
  std::set<std::string> left_behind() {
    // A row left by a sign-out gets a suffix. The expected sets below have none, so a row marked
    // with the wrong reason makes the comparison fail.
    std::set<std::string> out;
    with_db([&](LocalDatabase& db) {
      const auto rows = db.vault_files_left_behind().value();
      for (const auto& row : rows) {
        out.insert(row.root + "|" + row.record.item_id + (row.left_by == db::LeftBy::SignOut ? " (signed out)" : ""));
      }
    });
    return out;
  }

  // Members are destroyed from last to first: the engine goes before the file seam, the clock and
  // the folder that it uses. Keep engine_ last.
  TempDir home_;
  FixedClock clock_;
  StuckFiles files_;
  std::unique_ptr<DesktopEngine> engine_;
};

// --- Writes and removals ---------------------------------------------------

TEST_F(FolderWork, WriteRewriteEditAndRemove) {
  const fs::path root = at("Notes");
  choose(root);
  EXPECT_TRUE(fs::is_directory(root));

  // One document with a space and one without cover both places: "Work/Plan--a1.md" and
  // "Library/Ideas--b2.md".
  const std::vector<VaultDocument> docs = {doc("a1", "Plan", "# Plan\n", "Work"),
                                           doc("b2", "Ideas", "# Ideas\n")};
  // The report starts with the written and unchanged counts, then the paths left alone because
  // they were edited.
  EXPECT_EQ(write(docs), (VaultWriteReport{2, 0, {}, {}, {}}));
  EXPECT_EQ(read_file(root / "Work/Plan--a1.md"), "# Plan\n");
  const auto rows = tracked();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("a1").rel_path, "Work/Plan--a1.md");
  EXPECT_EQ(rows.at("a1").written_at, kNow);
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), (std::vector<std::string>{"a1", "b2"}));

  // The same batch again moves both items from the first count to the second, 2 and 0 becoming 0
  // and 2: nothing is rewritten when the copy is already right.
  EXPECT_EQ(write(docs), (VaultWriteReport{0, 2, {}, {}, {}}));

  // The person edits one copy: a new version of the item never replaces it.
  put_file(root / "Work/Plan--a1.md", "my own words");
  // Only b2 counts as written. The text on disk for a1 is no longer what the ledger recorded, so
  // its path is reported and the file keeps the person's words.
  EXPECT_EQ(write({doc("a1", "Plan", "# Plan v2\n", "Work"), doc("b2", "Ideas", "# Ideas v2\n")}),
            (VaultWriteReport{1, 0, {"Work/Plan--a1.md"}, {}, {}}));
  EXPECT_EQ(read_file(root / "Work/Plan--a1.md"), "my own words");
  EXPECT_EQ(read_file(root / "Library/Ideas--b2.md"), "# Ideas v2\n");
  // The edited item also leaves the ledger. From here on its file belongs to the person, and later
  // removals no longer find it.
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), std::vector<std::string>{"b2"});

  // Only b2 is removed. a1 is not reported as edited a second time, because it is no longer
  // tracked.
  EXPECT_EQ(remove({"a1", "b2"}), (VaultRemoveReport{1, {}, {}}));
  // tree() lists folders with a trailing slash. "Library/" went together with its last file, while
  // "Work/" stays because the edited copy is still in it.
  EXPECT_EQ(tree(root), (std::set<std::string>{"Work/", "Work/Plan--a1.md"}));
  EXPECT_TRUE(tracked().empty());
}

TEST_F(FolderWork, FolderLookup) {
  const fs::path root = at("Notes");
  fs::create_directories(root);
  // This folder exists, so its refusal can only come from where it lies, not from a missing
  // folder.
  fs::create_directories(at("keys/.ssh/notes"));
  struct Case {
    std::optional<std::string> stored;  // "vault_config" as stored
    std::string write_error;            // "" for a usable folder
  };
  // The path of an existing folder with a space on each side. It is expected to be reported as
  // gone: a stored path is used as it stands, although a path of nothing but white space counts as
  // no choice.
  const std::string spaced = R"({"enabled":true,"vault_root_path":" )" + root.string() +
                             R"( ","watched_intake_path":null})";
  // The order matters for the first row: it needs the setting to be absent, and nothing in the
  // loop deletes a stored value. The row without `enabled` fails while it is decoded, before its
  // path is judged.
  const Case cases[] = {
      {std::nullopt, kChooseMarkdownFolder},
      {R"({"enabled":true,"vault_root_path":null})", kChooseMarkdownFolder},
      {R"({"enabled":true,"vault_root_path":" \t "})", kChooseMarkdownFolder},
      {spaced, kFolderGone},
      {R"({"enabled":true,"vault_root_path":")" + at("missing").string() + R"("})", kFolderGone},
      {R"({"enabled":true,"vault_root_path":"/etc"})", kSystemFolder},
      {R"({"enabled":true,"vault_root_path":")" + at("keys/.ssh/notes").string() + R"("})",
       kKeyFolder},
      {R"({"vault_root_path":"/x"})", "missing field `enabled`"},
      // A stored folder is used even while the switch is off.
      {R"({"enabled":false,"vault_root_path":")" + root.string() + R"("})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    if (c.stored) set_setting(kVaultConfigKey, *c.stored);
    // Even a write of no documents has to find the folder first, so an empty batch reports a bad
    // choice just as a full one does.
    EXPECT_EQ(error_of(engine().vault_write({})), c.write_error);
    if (!c.write_error.empty()) {
      EXPECT_EQ(error_of(engine().vault_write({doc("a1", "Plan", "x")})), c.write_error);
      EXPECT_EQ(error_of(engine().vault_remove({"a1"})), c.write_error);
    }
    // An empty removal never looks for the folder.
    EXPECT_EQ(remove({}), VaultRemoveReport{});
  }
  // Looking up the folder, with or without an error, leaves nothing behind in it.
  EXPECT_EQ(tree(root), std::set<std::string>{});
}

TEST_F(FolderWork, LedgerChangesAreRecordedWholeOrNotAtAll) {
  const fs::path root = at("Notes");
  choose(root);
  // Both items need ledger rows beforehand, so that the failing batch changes existing rows before
  // it reaches the refused insert.
  write({doc("a", "A", "a1"), doc("b", "B", "b1")});
  const auto before = tracked();
  // The trigger aborts the insert for item c alone. Changes to a and b pass it, which places the
  // failure in the middle of the list.
  exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON vault_files WHEN NEW.item_id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'ledger refused c'); END;");

  // a and b change before c fails: neither change may stay recorded.
  EXPECT_EQ(error_of(engine().vault_write({doc("a", "A", "a2"), doc("b", "B", "b2"),
                                           doc("c", "C", "c1"), doc("d", "D", "d1")})),
            "ledger refused c");
  // Whole records are compared, so a new hash kept for a or b would show even though the set of
  // ids is the same.
  EXPECT_EQ(tracked(), before);

  // The same through apply_ledger directly, a forget among the changes.
  EXPECT_EQ(error_of(engine().apply_ledger(
                {LedgerChange::forget("a"), LedgerChange::upsert({"c", "c.md", "h", {}, {}, {}, kNow}),
                 LedgerChange::forget("b")})),
            "ledger refused c");
  EXPECT_EQ(tracked(), before);
  // An empty list of changes is a success, not an error.
  EXPECT_TRUE(engine().apply_ledger({}).has_value());
}

TEST_F(FolderWork, PoisonedLocks) {
  choose(at("Notes"));
  // The lock is taken only to mark it. The temporary guard ends with the statement, so the next
  // call meets a lock that is free but poisoned.
  engine().vault_lock.lock_ignoring_poison().poison();
  // Empty lists are enough here: both calls take the vault lock before they look at their input,
  // even the empty removal that needs no folder.
  EXPECT_EQ(error_of(engine().vault_write({})), kPoisoned);
  EXPECT_EQ(error_of(engine().vault_remove({})), kPoisoned);
  EXPECT_EQ(error_of(engine().set_vault_config(choice(at("Other").string()), std::nullopt)),
            kPoisoned);
  // Listing takes the store lock only.
  EXPECT_TRUE(engine().vault_tracked_item_ids().has_value());
  // With the store poisoned as well, listing fails too, and so does an empty apply_ledger, which
  // succeeds on a healthy store: the lock is taken before the list is found to be empty.
  engine().store.lock_ignoring_poison().poison();
  EXPECT_EQ(error_of(engine().vault_tracked_item_ids()), kPoisoned);
  EXPECT_EQ(error_of(engine().apply_ledger({})), kPoisoned);
}

// --- Folder choices ----------------------------------------------------------

TEST_F(FolderWork, ChoicesAreCheckedCreatedAndStoredAsGiven) {
  // A regular file in the middle of a path makes creating the folder below it fail with "Not a
  // directory", which also works when the tests run as root.
  put_file(at("plain-file"), "x");
  fs::create_directories(at(".ssh"));
  struct Case {
    VaultConfig config;
    std::string error;
    bool created;  // the Markdown folder exists afterwards
  };
  // Two parent folders are missing as well, so this choice only works if the whole chain is
  // created.
  const std::string fresh = at("new/deeper/Notes").string();
  // `created` is compared with whether the folder exists afterwards, not with who made it: the
  // "/usr" row is refused and still says true. The name "spaced " keeps its trailing space, both
  // on disk and in the setting.
  const Case cases[] = {
      {choice(fresh), "", true},
      {choice(at("spaced ").string()), "", true},
      // Only checked while the switch is off.
      {choice(at("later").string(), false), "", false},
      {choice("/etc/notes"), kSystemFolder, false},
      {choice("/usr/local/corvenly-notes"), kSystemFolder, false},
      {choice(at(".ssh/notes").string()), kKeyFolder, false},
      // The Linux folders the safety check adds hold here too.
      {choice("/proc/corvenly-notes"), kSystemFolder, false},
      {choice(at(".local/share/keyrings/notes").string()), kKeyFolder, false},
      {choice("notes"), "Use the full path to the folder.", false},
      {choice(at("a/../b").string()), "Use the full path to the folder, without \"..\".", false},
      {choice(at("ok").string(), true, at(".ssh").string()), kKeyFolder, false},
      // Both refused: the Markdown folder's sentence comes first.
      {choice("/usr", true, at(".ssh").string()), kSystemFolder, true},
      {choice(at("plain-file/Notes").string()), "Could not create that folder: Not a directory.",
       false},
      // A watched folder that does not exist yet is fine; it is not created.
      {choice(std::nullopt, true, at("inbox").string()), "", false},
      {choice("   ", true, at("inbox").string()), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.to_json_text());
    // Taken anew for each row, because earlier rows that succeeded have already changed the
    // setting. A refused choice must leave exactly the value that was there before it.
    const auto before = setting(kVaultConfigKey);
    const auto stored = engine().set_vault_config(c.config, "someone");
    EXPECT_EQ(error_of(stored), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(stored.value(), c.config);
      EXPECT_EQ(setting(kVaultConfigKey), c.config.to_json_text());
    } else {
      EXPECT_EQ(setting(kVaultConfigKey), before);
    }
    // Rows without a Markdown folder have no path to look at. A blank path is looked up as a
    // relative name and must not have been created either.
    if (c.config.vault_root_path) {
      EXPECT_EQ(fs::is_directory(*c.config.vault_root_path), c.created);
    }
  }
  // Two rows named this folder as the watched one and both were accepted, so it would be here if
  // accepting a choice created it.
  EXPECT_FALSE(fs::exists(at("inbox")));
}

// A watched folder inside the Markdown folder (or around it, or the same)
// would upload the app's own copies, and the sync bring them back as new
// items, in a loop: refused, also when a link leads there.
TEST_F(FolderWork, TheTwoFoldersAreNeverInsideEachOther) {
  const std::string apart_error =
      "The Markdown folder and the watched folder must not be the same folder or inside each "
      "other, or Corvenly would upload its own copies. Choose another folder.";
  // The folders exist before the links, so both links lead to real places and can be followed when
  // the two choices are compared.
  fs::create_directories(at("Notes/Library"));
  fs::create_directories(at("Inbox"));
  fs::create_directory_symlink(at("Notes/Library"), at("inbox-link"));
  fs::create_directory_symlink(at("Notes"), at("notes-link"));
  struct Case {
    VaultConfig config;
    std::string error;
  };
  // "Notes2" begins with the same letters as "Notes" but is a folder beside it, so comparing the
  // paths as plain text prefixes would wrongly refuse it. "Notes/Library/new" does not exist and
  // is refused all the same, through the folder above it.
  const Case cases[] = {
      {choice(at("Notes").string(), true, at("Notes/Library").string()), apart_error},
      {choice(at("Notes").string(), true, at("Notes/Library/new").string()), apart_error},
      {choice(at("Notes/Library").string(), true, at("Notes").string()), apart_error},
      {choice(at("Notes").string(), true, at("Notes/").string()), apart_error},
      {choice(at("Notes").string(), true, at("inbox-link").string()), apart_error},
      {choice(at("notes-link").string(), true, at("Notes/Library").string()), apart_error},
      // Switched off, the copies already there would still be uploaded.
      {choice(at("Notes").string(), false, at("Notes/Library").string()), apart_error},
      {choice(at("Notes").string(), true, at("Inbox").string()), ""},
      {choice(at("Notes").string(), true, at("Notes2").string()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.to_json_text());
    const auto before = setting(kVaultConfigKey);
    EXPECT_EQ(error_of(engine().set_vault_config(c.config, std::nullopt)), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(setting(kVaultConfigKey), before);
    }
  }
}

// The same folder by two paths (a bind mount of it, or of a folder around
// it) is the same folder: compared by what it is, not by its name. In a
// child with a mount namespace of its own (77: no root to mount).
TEST_F(FolderWork, TheSameFolderByTwoPathsIsRefused) {
  const std::string apart_error =
      "The Markdown folder and the watched folder must not be the same folder or inside each "
      "other, or Corvenly would upload its own copies. Choose another folder.";
  // A bind mount needs both its source and its target to exist, so all of them are made before the
  // fork.
  for (const char* rel : {"Notes/Library", "Notes/Shelf", "Notes/Part", "Other", "Inbox", "Mirror", "Apart",
                          "Outside", "Drop/part"}) {
    fs::create_directories(at(rel));
  }
  // The mounts live only in the child's namespace and go away with it. The child has its own copy
  // of the engine and leaves through _exit, so the fixture is torn down once, by the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The private namespace has to come first, or the mounts would land in the one shared with the
    // rest of the system. The conditions stop at the first failure, and any failure means that
    // this machine cannot run the test.
    if (!testing::enter_private_mount_namespace() ||
        ::mount(at("Notes/Library").c_str(), at("Inbox").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(at("Notes").c_str(), at("Mirror").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(at("Other").c_str(), at("Apart").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(at("Outside").c_str(), at("Notes/Shelf").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(at("Drop/part").c_str(), at("Notes/Part").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    // Inbox shows Notes/Library, Mirror shows Notes, and Apart shows Other. Notes/Shelf shows
    // Outside, and Notes/Part shows Drop/part. The Apart row checks that a mount as such is no
    // reason to refuse; the last row needs the check to find a mere part of the watched folder
    // below Notes.
    const struct {
      VaultConfig config;
      std::string error;
    } cases[] = {
        // The Markdown folder's Library, bound at the watched path.
        {choice(at("Notes").string(), true, at("Inbox").string()), apart_error},
        {choice(at("Inbox").string(), true, at("Notes").string()), apart_error},
        // The Markdown folder by another path, around the watched one.
        {choice(at("Mirror").string(), true, at("Notes/Library").string()), apart_error},
        {choice(at("Notes").string(), true, at("Mirror").string()), apart_error},
        // A folder bound elsewhere that is not either.
        {choice(at("Notes").string(), true, at("Apart").string()), ""},
        // The watched folder, or a part of it, bound below the Markdown
        // folder: a space of that name would write into it.
        {choice(at("Notes").string(), true, at("Outside").string()), apart_error},
        {choice(at("Outside").string(), true, at("Notes").string()), apart_error},
        {choice(at("Notes").string(), true, at("Drop").string()), apart_error},
    };
    // A failed expectation in the child would not reach the parent's test result, so wrong answers
    // are counted and become the exit status. There are eight rows, so the count can neither reach
    // 77 nor overflow the status.
    int wrong = 0;
    for (const auto& c : cases) {
      const std::string got = error_of(engine().set_vault_config(c.config, std::nullopt));
      if (got != c.error) {
        // Printed here because the parent only learns how many answers were wrong, not which.
        std::fprintf(stderr, "%s: got \"%s\"\n", c.config.to_json_text().c_str(), got.c_str());
        ++wrong;
      }
    }
    ::_exit(wrong);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that crashed has no exit status and must fail the test, not be taken for a skip.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "bind mounts need root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "choices answered wrongly (above)";
}

TEST_F(FolderWork, MovingTheFolderTakesUnchangedFilesAlongAndLeavesEditedOnes) {
  const fs::path a = at("A"), b = at("B");
  choose(a);
  write({doc("a1", "Plan", "plan", "Work"), doc("b2", "Ideas", "ideas"),
         doc("c3", "Draft", "draft", "Work")});
  // Edited after the write, so the text no longer matches the recorded hash when the folder is
  // changed.
  put_file(a / "Work/Draft--c3.md", "edited by the person");
  fs::create_directories(b);

  choose(b);
  // Plan and Ideas are deleted from the old folder and the emptied "Library/" goes with them.
  // "Work/" remains only because the edited Draft is in it.
  EXPECT_EQ(tree(a), (std::set<std::string>{"Work/", "Work/Draft--c3.md"}));
  EXPECT_EQ(read_file(a / "Work/Draft--c3.md"), "edited by the person");
  // The files are not carried over to the new folder: the ledger is empty, and the next write
  // makes the copies there.
  EXPECT_TRUE(tracked().empty());
  // The edited file is not remembered as left behind either; a later clean-up has no row that
  // leads to it.
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(setting(kVaultConfigKey), choice(b.string()).to_json_text());
  // The text is the same as before the move and still counts as written, since the new folder
  // holds no copy yet.
  EXPECT_EQ(write({doc("a1", "Plan", "plan", "Work")}).written, 1u);
  EXPECT_TRUE(fs::exists(b / "Work/Plan--a1.md"));
}

TEST_F(FolderWork, SameFolderOrSwitchedOffLeavesNothing) {
  const fs::path a = at("A");
  choose(a);
  write({doc("a1", "Plan", "plan")});
  const auto files = tree(a);
  // Each choice follows the one before it, so the last three also show that switching off, or
  // having no folder, does not make A an old folder to clean. The first two are other spellings of
  // A itself.
  for (const auto& again :
       {choice(a.string() + "/"), choice(at(".//A/.").string()), choice(at("B").string(), false),
        choice(std::nullopt), choice("  ")}) {
    SCOPED_TRACE(again.to_json_text());
    ASSERT_TRUE(engine().set_vault_config(again, std::nullopt).has_value());
    EXPECT_EQ(tree(a), files);
    EXPECT_EQ(tracked().size(), 1u);
  }
}

TEST_F(FolderWork, AFolderThatIsGoneForAWhileIsCleanedWhenItIsBack) {
  const fs::path a = at("A"), away = at("A.away");
  choose(a);
  write({doc("a1", "Plan", "plan", "Work"), doc("b2", "Ideas", "ideas")});
  fs::rename(a, away);  // as an unmounted volume

  choose(at("B"));
  // The old folder cannot be reached, so its files can be neither checked nor deleted. Their rows
  // move from the tracked set to the left-behind set, under the root they were written to.
  EXPECT_TRUE(tracked().empty());
  EXPECT_EQ(left_behind(), (std::set<std::string>{a.string() + "|a1", a.string() + "|b2"}));

  // Still gone: a write retries, finds nothing there, keeps the rows.
  EXPECT_EQ(write({doc("n9", "New", "new")}).written, 1u);
  // A missing folder is no proof that the files are gone, so the rows wait for a later pass.
  EXPECT_EQ(left_behind().size(), 2u);

  fs::rename(away, a);
  put_file(a / "Library/Ideas--b2.md", "edited while away");
  // An empty removal still cleans up old folders. What it cleans there is not counted, so the
  // report stays empty.
  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_TRUE(left_behind().empty());
  // Plan was unchanged and is deleted with its folder. The file edited while it was away stays,
  // and its row is dropped all the same, so no later pass comes back to it.
  EXPECT_EQ(tree(a), (std::set<std::string>{"Library/", "Library/Ideas--b2.md"}));
  // The item written to B after the change keeps its row; the clean-up deals only with rows of the
  // old folder.
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), std::vector<std::string>{"n9"});
}

TEST_F(FolderWork, ChoosingALeftFolderAgainTracksItsFilesAgain) {
  const fs::path a = at("A"), away = at("A.away");
  choose(a);
  write({doc("a1", "Plan", "plan")});
  fs::rename(a, away);
  choose(at("B"));
  fs::rename(away, a);

  // The two extra slashes make the text differ from the stored root, so the rows are found only if
  // the paths are compared as folders.
  choose(fs::path(a.string() + "//"));
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), std::vector<std::string>{"a1"});
  // Unchanged, not written: the rows came back with their hashes, so the file is recognised as the
  // engine's own copy.
  EXPECT_EQ(write({doc("a1", "Plan", "plan")}).unchanged, 1u);
}

TEST_F(FolderWork, FilesThatCannotBeRemovedWaitUnderTheirFolder) {
  const fs::path a = at("A"), c = at("C");
  choose(a);
  write({doc("a1", "Plan", "plan"), doc("b2", "Ideas", "ideas")});
  // Set after the write and before the new choice, so the copy exists and only its removal fails.
  // Ideas is removed as usual.
  files_.stuck = {a / "Library/Plan--a1.md"};
  choose(c);
  EXPECT_EQ(left_behind(), std::set<std::string>{a.string() + "|a1"});
  EXPECT_EQ(tree(a), (std::set<std::string>{"Library/", "Library/Plan--a1.md"}));

  write({doc("c3", "Other", "other")});
  fs::rename(c, at("C.away"));
  choose(at("D"));
  // Two old folders now wait, each for its own reason: a removal that fails in A, and a folder C
  // that is not there.
  EXPECT_EQ(left_behind(), (std::set<std::string>{a.string() + "|a1", c.string() + "|c3"}));
  fs::rename(at("C.away"), c);
  // C is cleaned although A, before it, still fails.
  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_EQ(tree(c), std::set<std::string>{});
  EXPECT_EQ(left_behind(), std::set<std::string>{a.string() + "|a1"});

  // Nothing but the fault was in the way, so the next pass removes the file and its row.
  files_.stuck.clear();
  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(tree(a), std::set<std::string>{});
}

TEST_F(FolderWork, AnOldFolderThatIsNowRefusedIsNeitherTouchedNorRemembered) {
  const fs::path unsafe = at("keys/.ssh/notes");
  put_file(unsafe / "Library/Plan--a1.md", "plan");
  // Stored directly, because set_vault_config would refuse this folder.
  set_setting(kVaultConfigKey, choice(unsafe.string()).to_json_text());
  // The recorded hash is that of the file on disk, so by the ledger this is an unchanged copy that
  // a clean-up would delete. Only the refused location keeps it in place.
  ASSERT_TRUE(engine()
                  .apply_ledger({LedgerChange::upsert(
                      {"a1", "Library/Plan--a1.md", vault::sha256_hex("plan"), {}, {}, {}, kNow})})
                  .has_value());

  choose(at("B"));
  // The rows are dropped, not kept for later: no pass should go back into a folder that is
  // refused.
  EXPECT_TRUE(tracked().empty());
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(read_file(unsafe / "Library/Plan--a1.md"), "plan");
}

TEST_F(FolderWork, AFolderChosenInsideTheOldOneSurvivesTheCleanUp) {
  const fs::path a = at("A");
  choose(a);
  write({doc("a1", "Plan", "plan")});
  // The new folder is the old one's "Library", emptied by the move.
  choose(a / "Library");
  // The clean-up of A deletes Plan--a1.md and leaves "Library" empty. An emptied folder is
  // normally removed too, but this one is now the chosen folder.
  EXPECT_TRUE(fs::is_directory(a / "Library"));
  // The old copy and its row are gone, so the item is written anew. Having no space, it goes into
  // a "Library" inside the chosen "Library".
  EXPECT_EQ(write({doc("a1", "Plan", "plan")}), (VaultWriteReport{1, 0, {}, {}, {}}));
  EXPECT_TRUE(fs::exists(a / "Library/Library/Plan--a1.md"));
}

// The comparison works on path components: repeated slashes and a "." after the start are dropped,
// so "a/./b/." equals "a/b". A leading "." of a relative path counts, ".." is not resolved, and
// letter case matters.
TEST(SameVaultFolder, ComponentsCompared) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},        {"/a/b", "/a//./b", true},   {"/a/b", "/a/c/../b", false},
      {"/a/b", "/A/b", false},        {"/a/b", "a/b", false},      {"./a", "a", false},
      {"./a", "./a/", true},          {"/./a", "/a", true},        {"/", "//", true},
      {"a/./b/.", "a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_vault_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// --- Crashes -----------------------------------------------------------------
// A write whose process is killed part-way, again and again, and then a pass
// that runs to its end: the folder and its ledger must agree again, without
// touching a file the person edited.


// Version `v` of a batch of 200 items: most change content, some keep it;
// some are renamed every version, some change only the letter case of their
// title, some move between two spaces; annotations change, come and go; and
// 20 items are new in each version.
std::vector<VaultDocument> crash_batch(int v) {
  // The batch depends on the version alone, so the child that writes it and the parent that checks
  // it each build the same one without passing it along.
  std::vector<VaultDocument> docs;
  const std::string ver = std::to_string(v);
  for (int i = 0; i < 180; ++i) {
    const std::string n = std::to_string(i);
    std::string title = "Note " + n;
    if (i % 5 == 1) title += " v" + ver;            // renamed every version
    // Item 7 is "Note 7" in even versions and "NOTE 7" in odd ones. The two paths differ, yet name
    // the same file where letter case is ignored.
    if (i % 5 == 2 && v % 2 == 1) title = "NOTE " + n;  // only the case changes
    std::optional<std::string> space;
    // This test comes first, so item 13, which also has 13 % 3 == 1, moves between Home and Work
    // and does not go to the reading space.
    if (i % 5 == 3) {
      space = v % 2 == 0 ? "Home" : "Work";  // moves between two spaces
    } else if (i % 3 == 1) {
      space = "Reading: Later";
    }
    // The title is part of the text, so the fixed line alone does not keep an item unchanged: item
    // 0 stays the same, while item 21 also has 21 % 5 == 1 and changes with its title. The padding
    // gives each item its own size, from 600 characters up to 1853.
    const std::string markdown = "# " + title + "\n\n" +
                                 (i % 7 == 0 ? std::string("the same text") : "version " + ver) +
                                 "\n" + std::string(600 + static_cast<std::size_t>(i) * 7, 'x');
    VaultDocument d = doc("item-" + n, title, markdown, space);
    // The version is part of the value, so the sidecar changes even for an item whose Markdown
    // stays the same.
    if (i % 4 == 0) d.annotations = json::Json{{"v", v}, {"i", i}};
    // Only even versions have these, so the sidecar has to appear and disappear. No number is both
    // 0 modulo 4 and 1 modulo 8, so this never replaces the value set above.
    if (i % 8 == 1 && v % 2 == 0) d.annotations = json::Json::array({"note", i});
    d.fingerprint = "fp-" + ver;
    docs.push_back(std::move(d));
  }
  // The version is part of the id, so the next batch no longer names these items. Their files stay
  // in the folder and must still be covered by their ledger rows.
  for (int k = 0; k < 20; ++k) {
    const std::string n = ver + "-" + std::to_string(k);
    docs.push_back(doc("fresh" + n, "Fresh " + n, "# Fresh " + n + "\n", "Inbox"));
  }
  return docs;
}

// What is wrong after a finished pass, as counts. A state equal to FolderState{} means that the
// batch, the ledger, the folder and the person's files agree.
struct FolderState {
  std::size_t false_edited = 0;  // left_edited paths the person never edited
  std::size_t lost_edits = 0;    // the person's files changed or gone
  std::size_t temp_files = 0;    // our hidden temp files left behind
  std::size_t stale_copies = 0;  // untracked files of ours at an earlier name
  std::size_t untracked = 0;     // untracked files of ours at a current name
  std::size_t unrecorded = 0;    // items of the batch whose copy is not recorded as written
  std::size_t errors = 0;
  std::string detail;
  // The detail text is compared as well. That is harmless, since it only grows together with one
  // of the counts.
  bool operator==(const FolderState&) const = default;
};

// GoogleTest finds this by its name and argument type when a comparison fails. It leaves out
// `detail`, which the tests stream themselves.
void PrintTo(const FolderState& s, std::ostream* out) {
  *out << "{false edited " << s.false_edited << ", lost edits " << s.lost_edits << ", temp files "
       << s.temp_files << ", stale copies " << s.stale_copies << ", untracked " << s.untracked
       << ", unrecorded " << s.unrecorded << ", errors " << s.errors << "}";
}

// Uses a store on disk, not in memory: each pass runs in a process of its own, and what a killed
// one had committed must be there for the next. The parent opens the store only to set up and to
// check.
class FolderCrash : public ::testing::Test {
 protected:
  fs::path root() const { return home_.path / "Notes"; }
  fs::path store() const { return home_.path / "store.sqlite3"; }

  // The engine keeps a pointer to `files`, so the caller's seam has to outlive the engine returned
  // here. Callers declare the seam first.
  std::unique_ptr<DesktopEngine> open_engine(files::FileSeam& files) {
    EngineEnvironment environment;
    environment.hardware = models::profile_for(16ull << 30, "x86_64");
    environment.clock = &clock_;
    environment.files = &files;
    auto made = DesktopEngine::new_file(store(), environment);
    // Thrown, not asserted, because this also runs in the child, where it turns into an exit code.
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  // One pass in a child process that dies at its `die_at`-th change, if it
  // gets that far. True when it was killed; otherwise its report.
  std::variant<bool, VaultWriteReport> child_pass(int version, std::optional<std::size_t> die_at) {
    const fs::path report_file = home_.path / "report.json";
    // A report from an earlier pass must not be read as the result of this one.
    fs::remove(report_file);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        DyingFiles files;
        files.die_at = die_at;
        auto engine = open_engine(files);
        const auto report = engine->vault_write(crash_batch(version));
        if (report) {
          // Written directly and not through the dying seam, so this file is not one of the
          // changes that die_at counts.
          put_file(report_file, json::dump(report->to_json()));
        } else {
          code = 2;
        }
      } catch (...) {
        // An exception must not climb out of the child, or the child would carry on with its copy
        // of the test run. Code 3 stands for an exception, and code 2 for a write that returned an
        // error.
        code = 3;
      }
      ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only SIGKILL is the planned death. Any other signal or a nonzero exit is a real failure: it
    // is recorded, and false tells the caller to stop.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the pass ended with status " << status;
      return false;
    }
    const json::Json j = json::Json::parse(read_file(report_file));
    VaultWriteReport report;
    report.written = j["written"].get<std::uint64_t>();
    report.unchanged = j["unchanged"].get<std::uint64_t>();
    report.left_edited = j["left_edited"].get<std::vector<std::string>>();
    report.left_existing = j["left_existing"].get<std::vector<std::string>>();
    report.errors = j["errors"].get<std::vector<std::string>>();
    return report;
  }

  // What a finished pass of `version` left: its report, the folder and the
  // ledger against the batch and the person's files.
  FolderState state_after(int version, const VaultWriteReport& report) {
    FolderState s;
    s.errors = report.errors.size();
    // Reporting an edited path is right only where the person holds that name. Otherwise a killed
    // pass left a file that the engine no longer recognised as its own.
    for (const auto& path : report.left_edited) {
      if (!persons(path)) {
        ++s.false_edited;
        s.detail += "edited? " + path + "\n";
      }
    }
    DyingFiles quiet;
    auto engine = open_engine(quiet);
    std::map<std::string, VaultFileRecord> ledger;
    {
      auto db = engine->store.lock();
      ledger = (**db).vault_files_for((**db).vault_item_ids().value()).value();
    }
    std::map<std::string, std::string> recorded;  // path -> hash
    // Covers the whole ledger, including items of earlier versions that this batch does not name,
    // so their files are not taken for stale ones below. A sidecar counts only if both its path
    // and its hash are recorded.
    for (const auto& [id, rec] : ledger) {
      recorded[rec.rel_path] = rec.sha256;
      if (rec.sidecar_rel_path && rec.sidecar_sha256) {
        recorded[*rec.sidecar_rel_path] = *rec.sidecar_sha256;
      }
    }
    std::set<std::string> current;
    for (const auto& d : crash_batch(version)) {
      const auto paths = vault::document_rel_paths(d.item_id, d.title, d.space_name);
      // Both names are entered even for an item without annotations, so a sidecar left at a
      // current name counts as untracked, not as stale.
      current.insert(paths.markdown);
      current.insert(paths.sidecar);
      if (persons(paths.markdown)) continue;  // never written: left alone
      const auto it = ledger.find(d.item_id);
      // Three things have to agree with the batch: the recorded path, the recorded hash and the
      // bytes on disk. A pass killed between the file change and its ledger row can break any one
      // of them.
      const bool md_ok = it != ledger.end() && it->second.rel_path == paths.markdown &&
                         it->second.sha256 == vault::sha256_hex(d.markdown) &&
                         read_file(root() / paths.markdown) == d.markdown;
      bool side_ok = true;
      // md_ok also guards the iterator, which may be the end of the map without it. A sidecar
      // edited by the person is left out, while the Markdown beside it is still checked.
      if (md_ok && d.annotations && !persons(paths.sidecar)) {
        const std::string bytes = vault::annotation_sidecar_text(*d.annotations);
        side_ok = it->second.sidecar_rel_path == paths.sidecar &&
                  it->second.sidecar_sha256 == vault::sha256_hex(bytes) &&
                  read_file(root() / paths.sidecar) == bytes;
      }
      if (!md_ok || !side_ok) {
        ++s.unrecorded;
        s.detail += "not recorded: " + d.item_id + " " + paths.markdown + "\n";
      }
    }
    for (const auto& [path, content] : person_) {
      if (!fs::is_regular_file(root() / path) || read_file(root() / path) != content) {
        ++s.lost_edits;
        s.detail += "lost edit: " + path + "\n";
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), root()).generic_string();
      const std::string name = e.path().filename().string();
      // Temp files are recognised first and counted only once, whatever else is true of their
      // path.
      if (name.starts_with(".") && name.ends_with(".corvenly-tmp")) {
        ++s.temp_files;
        s.detail += "temp: " + rel + "\n";
        continue;
      }
      // An exact match here, unlike persons(): a file of ours whose name differs from the person's
      // only in letter case is still examined.
      if (person_.contains(rel)) continue;
      const auto it = recorded.find(rel);
      // A recorded path is not enough. A file whose content differs from its recorded hash falls
      // through and is counted below.
      if (it != recorded.end() && it->second == vault::sha256_hex(read_file(e.path()))) continue;
      if (current.contains(rel)) {
        ++s.untracked;
        s.detail += "untracked: " + rel + "\n";
      } else {
        ++s.stale_copies;
        s.detail += "stale: " + rel + "\n";
      }
    }
    return s;
  }

  // A name the person's file holds, ignoring letter case: the item is left
  // alone there.
  bool persons(const std::string& rel) const {
    for (const auto& [path, content] : person_) {
      if (vault::same_file_name(path, rel)) return true;
    }
    return false;
  }

  TempDir home_;
  FixedClock clock_;
  // Filled once, before the first kill, and held by the parent only, so no pass can change what
  // the files are compared with.
  std::map<std::string, std::string> person_;  // the person's files: path -> content
};

// Writes and edits version 0, then runs passes that die at chosen points. A killed version is
// tried again on top of whatever the kills left, and the version moves on only after a pass gets
// through and the folder, the ledger and the person's files are found to agree.
TEST_F(FolderCrash, KilledPassesConvergeAtTheNextFinishedPass) {
  {
    DyingFiles quiet;
    auto engine = open_engine(quiet);
    ASSERT_TRUE(engine->set_vault_config(choice(root().string()), std::nullopt).has_value());
    const auto first = engine->vault_write(crash_batch(0));
    ASSERT_TRUE(first.has_value()) << first.error();
    // All 180 lasting items and the 20 new ones, so every later difference comes from the edits or
    // the kills.
    ASSERT_EQ(first->written, 200u);
  }
  // The person edits 50 copies and a few annotation sidecars.
  for (const auto& d : crash_batch(0)) {
    const auto paths = vault::document_rel_paths(d.item_id, d.title, d.space_name);
    const bool item = d.item_id.starts_with("item-");
    // The number starts after "item-", 5 characters, or after "fresh0-", 7 characters.
    const int i = item ? std::stoi(d.item_id.substr(5)) : std::stoi(d.item_id.substr(7));
    // 45 of the 180 items have i % 4 == 3, and 5 fresh ones make 50. The sidecars are those of
    // items 0, 16 and so on to 176, which is 12. As multiples of 4 these items have annotations,
    // and none of them is among the edited copies.
    const bool copy = item ? i % 4 == 3 : i < 5;
    if (copy || (item && i % 16 == 0)) {
      const std::string& rel = copy ? paths.markdown : paths.sidecar;
      person_[rel] = read_file(root() / rel) + "\nthe person's own line\n";
      put_file(root() / rel, person_[rel]);
    }
  }
  ASSERT_EQ(person_.size(), 50u + 12u);

  // Kill points from a fixed seed; a pass that gets through is checked and
  // the next version of the batch follows it.
  std::mt19937 random(15);
  int version = 1;
  int kills = 0;
  int finished = 0;
  while (kills < 50) {
    // The remainder of the raw generator output gives 0 to 299. The standard fixes the output of
    // mt19937 for a seed, so the kill points are the same with every library; a distribution class
    // would not promise that.
    const std::size_t die_at = random() % 300;
    const auto outcome = child_pass(version, die_at);
    if (std::holds_alternative<bool>(outcome)) {
      // False means that the child failed in some other way, which is already recorded. Going on
      // could repeat that without end, since the number of kills would not grow.
      if (!std::get<bool>(outcome)) return;
      ++kills;
      continue;
    }
    SCOPED_TRACE("version " + std::to_string(version) + " after " + std::to_string(kills) +
                 " kills");
    const FolderState s = state_after(version, std::get<VaultWriteReport>(outcome));
    EXPECT_EQ(s, FolderState{}) << s.detail;
    ++finished;
    ++version;
  }
  // Guards the test itself: if kill points hit nearly every pass, few finished states would have
  // been checked on the way.
  ASSERT_GE(finished, 3);

  // The last killed version, finished by a pass that is not killed; then
  // once more, which finds nothing to change.
  const auto last = child_pass(version, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<VaultWriteReport>(last));
  const FolderState s = state_after(version, std::get<VaultWriteReport>(last));
  EXPECT_EQ(s, FolderState{}) << s.detail;
  const auto again = child_pass(version, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<VaultWriteReport>(again));
  // Empty even though the person did edit files: an edited copy leaves the ledger when it is first
  // reported, so it is not reported again.
  EXPECT_TRUE(std::get<VaultWriteReport>(again).left_edited.empty());
  EXPECT_EQ(state_after(version, std::get<VaultWriteReport>(again)), FolderState{});
}


}  // namespace
}  // namespace corvenly::engine

// --- The folder commands -------------------------------------------------------

namespace corvenly::shell_commands {
namespace {

namespace fs = std::filesystem;
using engine::DesktopEngine;
using testing::FakeShellServices;
using testing::ReplyLog;

constexpr const char* kSystemFolder =
    "That folder is part of macOS. Choose a folder in your home folder.";

// The commands over an in-memory engine and a fake shell whose main thread
// is the test's own (pump()). Every started call must be answered exactly
// once by the time the test ends.
class FolderCommands : public ::testing::Test {
 protected:
  FolderCommands() {
    std::string pattern = (fs::temp_directory_path() / "folder-commands-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of the string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    // Resolves links in the temp path itself, so that the exact paths expected in replies do not
    // depend on how the machine lays out its temp folder.
    home_ = fs::canonical(pattern);
  }
  ~FolderCommands() override {
    // A failed removal is ignored, as a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  void TearDown() override {
    // The dispatcher goes first and the loop is closed before the replies are counted, so an
    // answer given during the shutdown is still counted.
    dispatcher_.reset();
    shell_->close_loop();
    const auto counts = replies_.counts();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(counts[i], 1u) << "call " << i << " was answered " << counts[i] << " times";
    }
    // The flag outlives a single test. If it stayed set, later picker calls would get "null" and
    // open no chooser.
    EXPECT_FALSE(FOLDER_PICKER_OPEN.load()) << "the picker slot was left claimed";
  }

  // Built at the first call, so a test can change picker_wait_ or shell_ before that. Later
  // changes have no effect until dispatcher_ is reset.
  CommandDispatcher& dispatcher() {
    if (!dispatcher_) {
      CommandEnvironment environment;
      environment.engine = engine_;
      environment.shell = shell_;
      environment.clock = &clock_;
      environment.folder_picker_wait = picker_wait_;
      dispatcher_ = std::make_unique<CommandDispatcher>(environment);
    }
    return *dispatcher_;
  }
  std::size_t start(std::string name, std::string args) {
    std::size_t index = 0;
    CommandRequest request{std::move(name), CommandRequest::Body::Json, std::move(args)};
    // callback() fills in `index`, the number under which the reply of this call is kept and
    // counted.
    EXPECT_TRUE(dispatcher().dispatch_desktop_command(std::move(request), replies_.callback(index)));
    return index;
  }
  CommandReply answer(std::size_t index) {
    auto reply = replies_.wait(index);
    EXPECT_TRUE(reply.has_value()) << "call " << index << " did not answer";
    // Without a reply the caller gets an error reply, so its comparisons fail normally and there
    // is no access to an empty value.
    return reply.value_or(CommandReply::error("no reply"));
  }
  CommandReply call(std::string name, std::string args) {
    return answer(start(std::move(name), std::move(args)));
  }
  // Runs main-thread work until the chooser of a picker call is open.
  ShellServices::FolderChosen open_chooser() {
    // The command posts its work to the main thread, and this test is that thread: without pumping
    // no chooser would open. At 1 ms a turn this gives up after about 10 seconds or a little more.
    for (int i = 0; i < 10'000; ++i) {
      shell_->pump_main();
      auto open = shell_->take_open_choosers();
      if (!open.empty()) {
        EXPECT_EQ(open.size(), 1u);
        return std::move(open.front());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no chooser was opened";
    return nullptr;
  }
  static std::string quoted(const fs::path& p) { return json::dump(json::Json(p.string())); }

  fs::path home_;
  std::chrono::milliseconds picker_wait_ = std::chrono::seconds(60);
  // The clock and the random source stand before the engine because its initializer uses both, and
  // members are set up in this order.
  testing::TestClock clock_{1'767'225'600'000};
  testing::CountingRandom random_;
  std::shared_ptr<DesktopEngine> engine_ = testing::make_engine(clock_, random_);
  std::shared_ptr<FakeShellServices> shell_ = std::make_shared<FakeShellServices>();
  ReplyLog replies_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(FolderCommands, ArgumentsAreDecodedBeforeAnyWork) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // A missing key, a null and a value of the wrong type each have their own sentence. An array in
  // place of the arguments object reads as a missing key.
  const Case cases[] = {
      {"desktop_set_vault_config", "{}",
       "invalid args `config` for command `desktop_set_vault_config`: command "
       "desktop_set_vault_config missing required key config"},
      {"desktop_set_vault_config", R"({"config":null})",
       "invalid args `config` for command `desktop_set_vault_config`: invalid type: null, expected "
       "struct VaultConfig"},
      {"desktop_set_vault_config", R"({"config":{"vault_root_path":"/tmp"}})",
       "invalid args `config` for command `desktop_set_vault_config`: missing field `enabled`"},
      {"desktop_set_vault_config", R"({"config":{"enabled":false},"userId":42})",
       "invalid args `userId` for command `desktop_set_vault_config`: invalid type: integer `42`, "
       "expected a string"},
      {"desktop_vault_write", "[]",
       "invalid args `documents` for command `desktop_vault_write`: command desktop_vault_write "
       "missing required key documents"},
      {"desktop_vault_write", R"({"documents":{}})",
       "invalid args `documents` for command `desktop_vault_write`: invalid type: map, expected a "
       "sequence"},
      {"desktop_vault_remove", R"({"itemIds":null})",
       "invalid args `itemIds` for command `desktop_vault_remove`: invalid type: null, expected a "
       "sequence"},
      {"desktop_pick_folder", R"({"title":7})",
       "invalid args `title` for command `desktop_pick_folder`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.text, c.error);
  }
  // No window or chooser was asked for, so the bad picker title was refused before the shell was
  // used.
  EXPECT_TRUE(shell_->log().empty());
  auto guard = engine_->store.lock();
  // The row with a good config and a bad userId must not have stored the config: all arguments are
  // decoded before the command runs.
  EXPECT_EQ(guard.value()->get_setting(engine::kVaultConfigKey).value(), std::nullopt);
}

TEST_F(FolderCommands, MarkdownFolderRoundTrip) {
  const fs::path root = home_ / "Notes";
  // Nothing chosen: an empty removal still answers; a write does not.
  EXPECT_EQ(call("desktop_vault_remove", R"({"itemIds":[]})").text,
            R"({"removed":0,"left_edited":[],"errors":[]})");
  EXPECT_EQ(call("desktop_vault_write", R"({"documents":[]})").text,
            "Choose a Markdown folder first.");

  const std::string config = R"({"enabled":true,"vault_root_path":)" + quoted(root) +
                             R"(,"watched_intake_path":null})";
  EXPECT_EQ(call("desktop_set_vault_config", R"({"userId":null,"config":)" + config + "}").text,
            config);
  // Refused because of the folder, not because watched_intake_path is missing. The earlier choice
  // stays in force, and the writes below go to it.
  EXPECT_EQ(call("desktop_set_vault_config", R"({"config":{"enabled":true,"vault_root_path":"/etc"}})")
                .text,
            kSystemFolder);

  // A document that does not read fails alone, said in the report: one
  // without its text, one whose annotations nest deeper than any reader
  // takes (counted from them, not from the call), one with a lone
  // surrogate in its title (read as U+FFFD) is written.
  std::string deep = "1";
  // 129 levels are one too many and 128 are still accepted. The call wraps the annotations in
  // three more levels, so a limit counted from the start of the call would refuse the 128 as well.
  for (int i = 0; i < 129; ++i) deep = "[" + deep + "]";
  std::string nested = "1";
  for (int i = 0; i < 128; ++i) nested = "[" + nested + "]";
  const auto written = call(
      "desktop_vault_write",
      R"({"documents":[{"item_id":"a1","kind":"note","title":"Plan","space_name":"Work","markdown":"# Plan\n"},)"
      R"({"item_id":"a2","kind":"note","title":"T"},)"
      R"({"item_id":"a3","kind":"note","title":"Deep","markdown":"x","annotations":)" + deep + R"(},)"
      R"({"item_id":"a4","kind":"note","title":"Cut \ud83d","markdown":"y","annotations":)" + nested + "}]}");
  // Each error begins with the title of its document. The two bad documents do not stop the
  // others, including the one that comes after them.
  EXPECT_EQ(written.text, R"({"written":2,"unchanged":0,"left_edited":[],"left_existing":[],)"
                          R"("errors":["T: missing field `markdown`","Deep: recursion limit exceeded"]})");
  EXPECT_TRUE(fs::exists(root / "Library/Cut \uFFFD--a4.md"));
  EXPECT_TRUE(fs::exists(root / "Work/Plan--a1.md"));
  EXPECT_EQ(call("desktop_vault_tracked_item_ids", "{}").text, R"(["a1","a4"])");
  // The unknown id "zz" is passed over: it is neither counted nor an error.
  EXPECT_EQ(call("desktop_vault_remove", R"({"itemIds":["a1","a4","zz"]})").text,
            R"({"removed":2,"left_edited":[],"errors":[]})");
  EXPECT_EQ(call("desktop_vault_tracked_item_ids", "{}").text, "[]");
}

TEST_F(FolderCommands, PickerTitlesAndAnswers) {
  fs::create_directories(home_ / "real");
  fs::create_symlink(home_ / "real", home_ / "link");
  struct Case {
    const char* args;
    std::string message;                 // the chooser's message
    std::optional<std::string> chosen;   // what the chooser answers
    bool ok;
    std::string reply;                   // the JSON value, or the error text
  };
  const std::string home = home_.string();
  // A blank title falls back to the default, while any other title is shown with its spaces. A
  // chosen path loses the white space around it and its trailing slashes: "///" ends up as no
  // folder, yet a lone "/" is kept. The folder need not exist, as "/new" shows.
  const Case cases[] = {
      {"{}", "Select a folder", std::nullopt, true, "null"},
      {R"({"title":null})", "Select a folder", "", true, "null"},
      {R"({"title":"   "})", "Select a folder", " \t ", true, "null"},
      {R"({"title":" Notes "})", " Notes ", "/", true, "\"/\""},
      // The path as chosen, trailing slashes off, links not resolved.
      {R"({"title":"Pick"})", "Pick", home + "/link//", true, quoted(home_ / "link")},
      {"{}", "Select a folder", " " + home + "/new ", true, quoted(home_ / "new")},
      {"{}", "Select a folder", "///", false, "Choose a folder first."},
      {"{}", "Select a folder", "/etc/", false, kSystemFolder},
      {"{}", "Select a folder", home + "/.ssh", false,
       "That folder holds sign-in keys. Choose another folder."},
      {"{}", "Select a folder", "notes", false, "Use the full path to the folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.chosen.value_or("(nothing)"));
    const std::size_t index = start("desktop_pick_folder", c.args);
    auto chooser = open_chooser();
    ASSERT_TRUE(chooser);
    // The window is brought forward before the chooser opens, and the log keeps the order of the
    // steps.
    EXPECT_EQ(shell_->log(), (std::vector<std::string>{"activate", "unminimize", "show", "focus",
                                                       "choose:" + c.message}));
    chooser(c.chosen);
    const auto reply = answer(index);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.text, c.reply);
    EXPECT_FALSE(FOLDER_PICKER_OPEN.load());
    // The old dispatcher still holds the old shell, so it has to go too; the next start() builds
    // one around the new shell.
    shell_ = std::make_shared<FakeShellServices>();  // a fresh log for the next case
    dispatcher_.reset();
  }
}

TEST_F(FolderCommands, OnePickerAtATime) {
  const std::size_t first = start("desktop_pick_folder", "{}");
  auto chooser = open_chooser();
  ASSERT_TRUE(chooser);
  // A second request only brings the window forward, without unminimizing.
  EXPECT_EQ(call("desktop_pick_folder", R"({"title":"again"})").text, "null");
  EXPECT_EQ(shell_->log(), (std::vector<std::string>{"activate", "unminimize", "show", "focus",
                                                     "choose:Select a folder", "show", "focus"}));
  // Even with no window to bring forward, the second request is answered, and the first picker
  // keeps its claim on the slot.
  shell_->set_main_window(false);
  EXPECT_EQ(call("desktop_pick_folder", "{}").text, "null");
  EXPECT_TRUE(FOLDER_PICKER_OPEN.load());

  chooser(home_.string());
  EXPECT_EQ(answer(first).text, quoted(home_));
  // Free again: the next request opens a chooser.
  const std::size_t next = start("desktop_pick_folder", "{}");
  auto again = open_chooser();
  ASSERT_TRUE(again);
  again = nullptr;  // closed without an answer: nothing, at once
  EXPECT_EQ(answer(next).text, "null");
}

TEST_F(FolderCommands, PickerThatTimesOutIgnoresALateAnswer) {
  // Has to come before the first start(), because the dispatcher takes the wait time when it is
  // built.
  picker_wait_ = std::chrono::milliseconds(50);
  const std::size_t index = start("desktop_pick_folder", "{}");
  auto chooser = open_chooser();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(answer(index).text, "null");
  EXPECT_FALSE(FOLDER_PICKER_OPEN.load());
  // This answers the first request, whose reply has been sent and whose slot is free again. It
  // must neither send a second reply nor count as the answer to the request started next.
  chooser(home_.string());  // the person answers after the command gave up
  const std::size_t next = start("desktop_pick_folder", "{}");
  auto second = open_chooser();
  ASSERT_TRUE(second);
  second(std::nullopt);
  EXPECT_EQ(answer(next).text, "null");
  // Two calls with one reply each, so the late answer produced none.
  EXPECT_EQ(replies_.counts(), (std::vector<std::size_t>{1, 1}));
}

TEST_F(FolderCommands, PickerWhoseMainThreadRefuses) {
  shell_->refuse_main_thread("the main loop has ended");
  // The shell's own reason is passed on at the end of the error text.
  EXPECT_EQ(call("desktop_pick_folder", "{}").text,
            "Failed to present native macOS folder picker: the main loop has ended");
  // The slot is given back when the chooser could not be opened as well, or no later picker could
  // open.
  EXPECT_FALSE(FOLDER_PICKER_OPEN.load());
}

TEST(FolderPanel, OffTheMainThreadItSendsNothing) {
  FakeShellServices shell;  // nobody pumps: this thread is not its main thread
  auto [sender, receiver] = PickerAnswer::open();
  // The sender is moved into the call, so nothing in this test keeps the sending side open. The 60
  // seconds below are a limit, not an expected delay.
  run_folder_panel(shell, std::move(sender), "Select a folder");
  EXPECT_EQ(receiver.wait_for(std::chrono::seconds(60)), std::nullopt);
  EXPECT_TRUE(shell.log().empty());
}

}  // namespace
}  // namespace corvenly::shell_commands
