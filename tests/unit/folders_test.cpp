// The Markdown folder through the engine: writes, removals, folder choices,
// left-behind folders, and the folder commands with the picker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json_record.hpp"
#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/folder_picker.hpp"
#include "support/files.hpp"
#include "support/shell_commands_harness.hpp"
#include "support/temp_dir.hpp"
#include "vault/file_system.hpp"
#include "vault/files.hpp"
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

const std::string kPoisoned(kPoisonedLock);
constexpr const char* kChooseMarkdownFolder = "Choose a Markdown folder first.";
constexpr const char* kFolderGone = "Your Markdown folder is not there anymore. Choose it again.";
constexpr const char* kSystemFolder =
    "That folder is part of macOS. Choose a folder in your home folder.";
constexpr const char* kKeyFolder = "That folder holds sign-in keys. Choose another folder.";

template <class R>
std::string error_of(const R& result) {
  return result.has_value() ? std::string() : result.error();
}

using testing::read_file;
using testing::TempDir;
using testing::tree;
constexpr auto put_file = testing::write_file;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};
constexpr const char* kNow = "2023-11-14T22:13:20Z";

// The real file system, where removing chosen files fails (tests run as
// root here, so permissions cannot make a removal fail).
class StuckFiles final : public vault::FileSystem {
 public:
  std::set<fs::path> stuck;

  vault::Io<std::optional<std::string>> hash_file(const fs::path& p) override {
    return real().hash_file(p);
  }
  vault::Io<std::optional<vault::FileIdentity>> entry(const fs::path& p) override {
    return real().entry(p);
  }
  vault::Io<void> create_directories(const fs::path& p) override {
    return real().create_directories(p);
  }
  vault::Io<void> write_new_file(const fs::path& p, std::string_view bytes) override {
    return real().write_new_file(p, bytes);
  }
  vault::Io<void> rename(const fs::path& from, const fs::path& to) override {
    return real().rename(from, to);
  }
  vault::Io<void> sync_directory(const fs::path& p) override { return real().sync_directory(p); }
  vault::Io<void> remove_file(const fs::path& p) override {
    if (stuck.contains(p)) return std::unexpected(vault::io_error_from_errno(EBUSY));
    return real().remove_file(p);
  }
  vault::Io<void> remove_directory(const fs::path& p) override {
    return real().remove_directory(p);
  }

 private:
  static vault::RealFileSystem& real() { return vault::RealFileSystem::instance(); }
};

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

class FolderWork : public ::testing::Test {
 protected:
  FolderWork() {
    EngineEnvironment environment;
    environment.hardware = models::profile_for(16ull << 30, "x86_64");
    environment.clock = &clock_;
    environment.files = &files_;
    engine_ = std::move(DesktopEngine::new_in_memory(environment).value());
  }

  DesktopEngine& engine() { return *engine_; }
  fs::path at(std::string_view rel) const { return home_.path / rel; }

  // A folder choice that must succeed.
  void choose(const fs::path& root, bool enabled = true) {
    const auto stored = engine().set_vault_config(choice(root.string(), enabled), std::nullopt);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }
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

  void with_db(const std::function<void(LocalDatabase&)>& work) {
    auto guard = engine().store.lock();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    work(**guard);
  }
  void exec(const std::string& sql) {
    with_db([&](LocalDatabase& db) { ASSERT_TRUE(db.connection().exec(sql).has_value()); });
  }
  void set_setting(std::string_view key, std::string_view value) {
    with_db([&](LocalDatabase& db) { ASSERT_TRUE(db.set_setting(key, value).has_value()); });
  }
  std::optional<std::string> setting(std::string_view key) {
    std::optional<std::string> out;
    with_db([&](LocalDatabase& db) { out = db.get_setting(key).value(); });
    return out;
  }
  std::map<std::string, VaultFileRecord> tracked() {
    std::map<std::string, VaultFileRecord> out;
    with_db([&](LocalDatabase& db) { out = db.vault_files_for(db.vault_item_ids().value()).value(); });
    return out;
  }
  // Left-behind rows as "root|item id".
  std::set<std::string> left_behind() {
    std::set<std::string> out;
    with_db([&](LocalDatabase& db) {
      const auto rows = db.vault_files_left_behind().value();
      for (const auto& [root, record] : rows) {
        out.insert(root + "|" + record.item_id);
      }
    });
    return out;
  }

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

  const std::vector<VaultDocument> docs = {doc("a1", "Plan", "# Plan\n", "Work"),
                                           doc("b2", "Ideas", "# Ideas\n")};
  EXPECT_EQ(write(docs), (VaultWriteReport{2, 0, {}, {}, {}}));
  EXPECT_EQ(read_file(root / "Work/Plan--a1.md"), "# Plan\n");
  const auto rows = tracked();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("a1").rel_path, "Work/Plan--a1.md");
  EXPECT_EQ(rows.at("a1").written_at, kNow);
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), (std::vector<std::string>{"a1", "b2"}));

  EXPECT_EQ(write(docs), (VaultWriteReport{0, 2, {}, {}, {}}));

  // The person edits one copy: a new version of the item never replaces it.
  put_file(root / "Work/Plan--a1.md", "my own words");
  EXPECT_EQ(write({doc("a1", "Plan", "# Plan v2\n", "Work"), doc("b2", "Ideas", "# Ideas v2\n")}),
            (VaultWriteReport{1, 0, {"Work/Plan--a1.md"}, {}, {}}));
  EXPECT_EQ(read_file(root / "Work/Plan--a1.md"), "my own words");
  EXPECT_EQ(read_file(root / "Library/Ideas--b2.md"), "# Ideas v2\n");
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), std::vector<std::string>{"b2"});

  EXPECT_EQ(remove({"a1", "b2"}), (VaultRemoveReport{1, {}, {}}));
  EXPECT_EQ(tree(root), (std::set<std::string>{"Work/", "Work/Plan--a1.md"}));
  EXPECT_TRUE(tracked().empty());
}

TEST_F(FolderWork, FolderLookup) {
  const fs::path root = at("Notes");
  fs::create_directories(root);
  fs::create_directories(at("keys/.ssh/notes"));
  struct Case {
    std::optional<std::string> stored;  // "vault_config" as stored
    std::string write_error;            // "" for a usable folder
  };
  const std::string spaced = R"({"enabled":true,"vault_root_path":" )" + root.string() +
                             R"( ","watched_intake_path":null})";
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
    EXPECT_EQ(error_of(engine().vault_write({})), c.write_error);
    if (!c.write_error.empty()) {
      EXPECT_EQ(error_of(engine().vault_write({doc("a1", "Plan", "x")})), c.write_error);
      EXPECT_EQ(error_of(engine().vault_remove({"a1"})), c.write_error);
    }
    // An empty removal never looks for the folder.
    EXPECT_EQ(remove({}), VaultRemoveReport{});
  }
  EXPECT_EQ(tree(root), std::set<std::string>{});
}

TEST_F(FolderWork, LedgerChangesAreRecordedWholeOrNotAtAll) {
  const fs::path root = at("Notes");
  choose(root);
  write({doc("a", "A", "a1"), doc("b", "B", "b1")});
  const auto before = tracked();
  exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON vault_files WHEN NEW.item_id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'ledger refused c'); END;");

  // a and b change before c fails: neither change may stay recorded.
  EXPECT_EQ(error_of(engine().vault_write({doc("a", "A", "a2"), doc("b", "B", "b2"),
                                           doc("c", "C", "c1"), doc("d", "D", "d1")})),
            "ledger refused c");
  EXPECT_EQ(tracked(), before);

  // The same through apply_ledger directly, a forget among the changes.
  EXPECT_EQ(error_of(engine().apply_ledger(
                {LedgerChange::forget("a"), LedgerChange::upsert({"c", "c.md", "h", {}, {}, {}, kNow}),
                 LedgerChange::forget("b")})),
            "ledger refused c");
  EXPECT_EQ(tracked(), before);
  EXPECT_TRUE(engine().apply_ledger({}).has_value());
}

TEST_F(FolderWork, PoisonedLocks) {
  choose(at("Notes"));
  engine().vault_lock.lock_ignoring_poison().poison();
  EXPECT_EQ(error_of(engine().vault_write({})), kPoisoned);
  EXPECT_EQ(error_of(engine().vault_remove({})), kPoisoned);
  EXPECT_EQ(error_of(engine().set_vault_config(choice(at("Other").string()), std::nullopt)),
            kPoisoned);
  // Listing takes the store lock only.
  EXPECT_TRUE(engine().vault_tracked_item_ids().has_value());
  engine().store.lock_ignoring_poison().poison();
  EXPECT_EQ(error_of(engine().vault_tracked_item_ids()), kPoisoned);
  EXPECT_EQ(error_of(engine().apply_ledger({})), kPoisoned);
}

// --- Folder choices ----------------------------------------------------------

TEST_F(FolderWork, ChoicesAreCheckedCreatedAndStoredAsGiven) {
  put_file(at("plain-file"), "x");
  fs::create_directories(at(".ssh"));
  struct Case {
    VaultConfig config;
    std::string error;
    bool created;  // the Markdown folder exists afterwards
  };
  const std::string fresh = at("new/deeper/Notes").string();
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
      {choice(at("plain-file/Notes").string()), "Could not create that folder: Not a directory.",
       false},
      // A watched folder that does not exist yet is fine; it is not created.
      {choice(std::nullopt, true, at("inbox").string()), "", false},
      {choice("   ", true, at("inbox").string()), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.to_json_text());
    const auto before = setting(kVaultConfigKey);
    const auto stored = engine().set_vault_config(c.config, "someone");
    EXPECT_EQ(error_of(stored), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(stored.value(), c.config);
      EXPECT_EQ(setting(kVaultConfigKey), c.config.to_json_text());
    } else {
      EXPECT_EQ(setting(kVaultConfigKey), before);
    }
    if (c.config.vault_root_path) {
      EXPECT_EQ(fs::is_directory(*c.config.vault_root_path), c.created);
    }
  }
  EXPECT_FALSE(fs::exists(at("inbox")));
}

TEST_F(FolderWork, MovingTheFolderTakesUnchangedFilesAlongAndLeavesEditedOnes) {
  const fs::path a = at("A"), b = at("B");
  choose(a);
  write({doc("a1", "Plan", "plan", "Work"), doc("b2", "Ideas", "ideas"),
         doc("c3", "Draft", "draft", "Work")});
  put_file(a / "Work/Draft--c3.md", "edited by the person");
  fs::create_directories(b);

  choose(b);
  EXPECT_EQ(tree(a), (std::set<std::string>{"Work/", "Work/Draft--c3.md"}));
  EXPECT_EQ(read_file(a / "Work/Draft--c3.md"), "edited by the person");
  EXPECT_TRUE(tracked().empty());
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(setting(kVaultConfigKey), choice(b.string()).to_json_text());
  EXPECT_EQ(write({doc("a1", "Plan", "plan", "Work")}).written, 1u);
  EXPECT_TRUE(fs::exists(b / "Work/Plan--a1.md"));
}

TEST_F(FolderWork, SameFolderOrSwitchedOffLeavesNothing) {
  const fs::path a = at("A");
  choose(a);
  write({doc("a1", "Plan", "plan")});
  const auto files = tree(a);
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
  EXPECT_TRUE(tracked().empty());
  EXPECT_EQ(left_behind(), (std::set<std::string>{a.string() + "|a1", a.string() + "|b2"}));

  // Still gone: a write retries, finds nothing there, keeps the rows.
  EXPECT_EQ(write({doc("n9", "New", "new")}).written, 1u);
  EXPECT_EQ(left_behind().size(), 2u);

  fs::rename(away, a);
  put_file(a / "Library/Ideas--b2.md", "edited while away");
  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(tree(a), (std::set<std::string>{"Library/", "Library/Ideas--b2.md"}));
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), std::vector<std::string>{"n9"});
}

TEST_F(FolderWork, ChoosingALeftFolderAgainTracksItsFilesAgain) {
  const fs::path a = at("A"), away = at("A.away");
  choose(a);
  write({doc("a1", "Plan", "plan")});
  fs::rename(a, away);
  choose(at("B"));
  fs::rename(away, a);

  choose(fs::path(a.string() + "//"));
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(engine().vault_tracked_item_ids().value(), std::vector<std::string>{"a1"});
  EXPECT_EQ(write({doc("a1", "Plan", "plan")}).unchanged, 1u);
}

TEST_F(FolderWork, FilesThatCannotBeRemovedWaitUnderTheirFolder) {
  const fs::path a = at("A"), c = at("C");
  choose(a);
  write({doc("a1", "Plan", "plan"), doc("b2", "Ideas", "ideas")});
  files_.stuck = {a / "Library/Plan--a1.md"};
  choose(c);
  EXPECT_EQ(left_behind(), std::set<std::string>{a.string() + "|a1"});
  EXPECT_EQ(tree(a), (std::set<std::string>{"Library/", "Library/Plan--a1.md"}));

  write({doc("c3", "Other", "other")});
  fs::rename(c, at("C.away"));
  choose(at("D"));
  EXPECT_EQ(left_behind(), (std::set<std::string>{a.string() + "|a1", c.string() + "|c3"}));
  fs::rename(at("C.away"), c);
  // C is cleaned although A, before it, still fails.
  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_EQ(tree(c), std::set<std::string>{});
  EXPECT_EQ(left_behind(), std::set<std::string>{a.string() + "|a1"});

  files_.stuck.clear();
  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_TRUE(left_behind().empty());
  EXPECT_EQ(tree(a), std::set<std::string>{});
}

TEST_F(FolderWork, AnOldFolderThatIsNowRefusedIsNeitherTouchedNorRemembered) {
  const fs::path unsafe = at("keys/.ssh/notes");
  put_file(unsafe / "Library/Plan--a1.md", "plan");
  set_setting(kVaultConfigKey, choice(unsafe.string()).to_json_text());
  ASSERT_TRUE(engine()
                  .apply_ledger({LedgerChange::upsert(
                      {"a1", "Library/Plan--a1.md", vault::sha256_hex("plan"), {}, {}, {}, kNow})})
                  .has_value());

  choose(at("B"));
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
  EXPECT_TRUE(fs::is_directory(a / "Library"));
  EXPECT_EQ(write({doc("a1", "Plan", "plan")}), (VaultWriteReport{1, 0, {}, {}, {}}));
  EXPECT_TRUE(fs::exists(a / "Library/Library/Plan--a1.md"));
}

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
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = fs::canonical(pattern);
  }
  ~FolderCommands() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  void TearDown() override {
    dispatcher_.reset();
    shell_->close_loop();
    const auto counts = replies_.counts();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(counts[i], 1u) << "call " << i << " was answered " << counts[i] << " times";
    }
    EXPECT_FALSE(FOLDER_PICKER_OPEN.load()) << "the picker slot was left claimed";
  }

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
    EXPECT_TRUE(dispatcher().dispatch_desktop_command(std::move(request), replies_.callback(index)));
    return index;
  }
  CommandReply answer(std::size_t index) {
    auto reply = replies_.wait(index);
    EXPECT_TRUE(reply.has_value()) << "call " << index << " did not answer";
    return reply.value_or(CommandReply::error("no reply"));
  }
  CommandReply call(std::string name, std::string args) {
    return answer(start(std::move(name), std::move(args)));
  }
  // Runs main-thread work until the chooser of a picker call is open.
  ShellServices::FolderChosen open_chooser() {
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
      {"desktop_vault_write", R"({"documents":[{"item_id":"a","kind":"note","title":"T"}]})",
       "invalid args `documents` for command `desktop_vault_write`: missing field `markdown`"},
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
  EXPECT_TRUE(shell_->log().empty());
  auto guard = engine_->store.lock();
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
  EXPECT_EQ(call("desktop_set_vault_config", R"({"config":{"enabled":true,"vault_root_path":"/etc"}})")
                .text,
            kSystemFolder);

  const auto written = call(
      "desktop_vault_write",
      R"({"documents":[{"item_id":"a1","kind":"note","title":"Plan","space_name":"Work","markdown":"# Plan\n"}]})");
  EXPECT_EQ(written.text, R"({"written":1,"unchanged":0,"left_edited":[],"left_existing":[],"errors":[]})");
  EXPECT_TRUE(fs::exists(root / "Work/Plan--a1.md"));
  EXPECT_EQ(call("desktop_vault_tracked_item_ids", "{}").text, R"(["a1"])");
  EXPECT_EQ(call("desktop_vault_remove", R"({"itemIds":["a1","zz"]})").text,
            R"({"removed":1,"left_edited":[],"errors":[]})");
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
    EXPECT_EQ(shell_->log(), (std::vector<std::string>{"activate", "unminimize", "show", "focus",
                                                       "choose:" + c.message}));
    chooser(c.chosen);
    const auto reply = answer(index);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.text, c.reply);
    EXPECT_FALSE(FOLDER_PICKER_OPEN.load());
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
  picker_wait_ = std::chrono::milliseconds(50);
  const std::size_t index = start("desktop_pick_folder", "{}");
  auto chooser = open_chooser();
  ASSERT_TRUE(chooser);
  EXPECT_EQ(answer(index).text, "null");
  EXPECT_FALSE(FOLDER_PICKER_OPEN.load());
  chooser(home_.string());  // the person answers after the command gave up
  const std::size_t next = start("desktop_pick_folder", "{}");
  auto second = open_chooser();
  ASSERT_TRUE(second);
  second(std::nullopt);
  EXPECT_EQ(answer(next).text, "null");
  EXPECT_EQ(replies_.counts(), (std::vector<std::size_t>{1, 1}));
}

TEST_F(FolderCommands, PickerWhoseMainThreadRefuses) {
  shell_->refuse_main_thread("the main loop has ended");
  EXPECT_EQ(call("desktop_pick_folder", "{}").text,
            "Failed to present native macOS folder picker: the main loop has ended");
  EXPECT_FALSE(FOLDER_PICKER_OPEN.load());
}

TEST(FolderPanel, OffTheMainThreadItSendsNothing) {
  FakeShellServices shell;  // nobody pumps: this thread is not its main thread
  auto [sender, receiver] = PickerAnswer::open();
  run_folder_panel(shell, std::move(sender), "Select a folder");
  EXPECT_EQ(receiver.wait_for(std::chrono::seconds(60)), std::nullopt);
  EXPECT_TRUE(shell.log().empty());
}

}  // namespace
}  // namespace corvenly::shell_commands
