/*
 * Checks the writing and removing of documents as Markdown files against real temporary
 * directories, looking at the returned report, the ledger changes and the bytes on disk. Documents
 * built by doc() go to write_documents or remove_documents with a ledger map. Those calls hand
 * back changes without applying them, so a test must apply them before a later pass can know what
 * an earlier one wrote. Faults go in through a file seam that sees the steps of a pass and can
 * make one fail or stop all changes from a given number on. The crash test at the end joins these
 * parts: it kills one batch at successive change numbers, restarts it and compares folder and
 * ledger.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "db/local_database.hpp"
#include "vault/config.hpp"
#include "common/file_seam.hpp"
#include "vault/files.hpp"
#include "vault/markdown_folder.hpp"
#include "vault/naming.hpp"
#include "vault/records.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvenly::vault {
namespace {

namespace fs = std::filesystem;
using db::LedgerChange;
using db::VaultFileRecord;

// ---------------------------------------------------------------------------
// Fixtures

using testing::read_file;
using testing::TempDir;
using testing::tree;
// A name of its own keeps this helper apart from the write_file under test, which takes a
// FolderTree and an expected hash. Tests count on it to create parent folders: several put a file
// in Library before anything else has made that folder.
constexpr auto put_file = testing::write_file;

using testing::Fault;
using testing::FaultyFileSeam;
using testing::SeamOp;
using testing::SeamStep;

// The seam without faults. The fixture falls back to it when a test passes no seam of its own.
files::FileSeam& real_seam() { return files::SystemFileSeam::instance(); }

// Turns a failed open into an exception, which GoogleTest reports as a failure of the running test
// with the error text. Callers can therefore use the result inside an expression without checking
// it.
Folder open_root(const fs::path& p) {
  auto folder = real_seam().open_folder(p);
  if (!folder) throw std::runtime_error(folder.error().text);
  return std::move(*folder);
}

// The seam of the tests that fail steps: the real one without flushes (the
// tests simulate killed passes, not power loss). From the `crash_at`-th
// change on, every change fails as if the pass had died there (the change
// at `crash_at` itself, a write, leaves half its bytes); an op on a name
// fails with an I/O error.
struct Faults {
  // Empty means no crash. With 3, changes numbered below 3 go through and those numbered 3 and up
  // fail.
  std::optional<std::size_t> crash_at;
  // Holds one name per op, compared with the bare entry name and not a path, so an entry of that
  // name in any folder fails. It stays in force for the whole pass, not just for the first match.
  std::map<SeamOp, std::string> fail_on;  // op -> entry name (a rename's, the name it moves)
  FaultyFileSeam seam;

  // The handler captures this and reads crash_at and fail_on at each step, so a test may set them
  // after construction. For the same reason a Faults object must stay where it was built: the
  // handler in a copy would go on reading the fields of the first object.
  Faults() {
    seam.skip_flushes = true;
    seam.at = [this](const SeamStep& s) {
      // Steps without a change number skip this test. After the crash point they still succeed
      // unless fail_on names them.
      if (crash_at && s.change && *s.change >= *crash_at) {
        // With crash_at = 5, a write numbered 5 gets NoRoom, which leaves the half-written file. A
        // rename numbered 5, or a write numbered 6, gets Fail.
        return *s.change == *crash_at && s.op == SeamOp::Write ? Fault::NoRoom : Fault::Fail;
      }
      if (const auto it = fail_on.find(s.op); it != fail_on.end() && it->second == s.name) return Fault::Fail;
      return Fault::None;
    };
  }
};

// The fingerprint comes from the id alone, so "v1" and "v2" of one document carry the same one.
// Tests that expect a rewrite after a content change therefore also show that the change is
// noticed without the fingerprint.
VaultDocument doc(std::string id, std::string title, std::optional<std::string> space,
                  std::string markdown, std::optional<json::Json> annotations = std::nullopt) {
  VaultDocument d;
  d.item_id = std::move(id);
  d.kind = "article";
  d.title = std::move(title);
  d.space_name = std::move(space);
  d.markdown = std::move(markdown);
  d.annotations = std::move(annotations);
  d.fingerprint = "fp-" + d.item_id;
  return d;
}

// Applies changes in order, so for an id that comes twice the later change wins. An upsert
// replaces the whole record, and forgetting an unknown id does nothing. A third kind of change
// would make std::get throw here instead of passing unnoticed.
void apply_changes(LedgerMap& ledger, const std::vector<LedgerChange>& changes) {
  for (const auto& c : changes) {
    if (const auto* u = std::get_if<LedgerChange::Upsert>(&c.change)) {
      ledger[u->record.item_id] = u->record;
    } else {
      ledger.erase(std::get<LedgerChange::Forget>(c.change).item_id);
    }
  }
}

// A fixed time lets tests compare whole records, time stamp included.
constexpr std::string_view kNow = "2026-01-02T03:04:05Z";

// A Markdown folder with an in-memory ledger that imitates the engine: every
// call's changes are applied to it.
class MarkdownFolder : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path; }
  fs::path at(std::string_view rel) const { return root() / rel; }

  // Runs one pass as the engine would: open the root afresh, write against the ledger as it stood
  // before the call, then apply the changes. A test that makes a pass fail hands in its own seam;
  // null means the real one.
  VaultWriteReport write(const std::vector<VaultDocument>& docs, FileSeam* seam = nullptr) {
    const Folder folder = open_root(root());
    auto [report, changes] = write_documents(seam ? *seam : real_seam(), folder, docs, ledger_, kNow);
    last_changes_ = changes;
    apply_changes(ledger_, changes);
    return report;
  }
  // The counterpart of write(). A forgotten id leaves ledger_ at once, so removing it again is a
  // removal of an unknown id, while a record kept after a failure is there for the next try.
  VaultRemoveReport remove(const std::vector<std::string>& ids, FileSeam* seam = nullptr) {
    const Folder folder = open_root(root());
    auto [report, changes] = remove_documents(seam ? *seam : real_seam(), folder, ids, ledger_);
    last_changes_ = changes;
    apply_changes(ledger_, changes);
    return report;
  }

  TempDir dir_;
  // Some tests also put records in by hand, to stand for a copy written by an earlier pass.
  LedgerMap ledger_;
  // Replaced by each write() or remove(), so an empty list says that the latest call changed
  // nothing on record.
  std::vector<LedgerChange> last_changes_;
};

// ---------------------------------------------------------------------------
// Naming

TEST(Naming, SafeComponent) {
  struct Case {
    std::string text;
    // Counted in characters. The byte cap is a separate argument with a test of its own.
    std::size_t limit;
    std::string expected;
  };
  const std::string a120(120, 'a');
  // The cut at 100 keeps the 99 letters and the space, and the space then goes, so 99 characters
  // are left.
  const std::string space_at_100 = std::string(99, 'b') + " " + std::string(20, 'c');
  // In the first row the colon and the slash become hyphens, the two tabs become one space and the
  // outer spaces go. The fallback is not cut to the limit: "..." with limit 1 still gives all of
  // "Untitled". Some literals are split in two because a hex escape takes in every hex digit that
  // follows, so "\x07b" would be one escape and not a control character before a b.
  const Case cases[] = {
      {"  Notes: 2024/Q1\t\tplan  ", 100, "Notes- 2024-Q1 plan"},
      {"...", 100, "Untitled"},
      {"...", 1, "Untitled"},
      {"", 100, "Untitled"},
      {"\x01\x02\x1f\x7f\xc2\x9f", 100, "Untitled"},
      {"\xc2\x85\xe2\x80\x80\xe3\x80\x80", 100, "Untitled"},  // White_Space only
      {".hidden", 100, "hidden"},
      {". . .x", 100, "x"},
      {"Report.", 100, "Report."},
      {"a\x07"
       "b\tc",
       100, "ab c"},
      {"Caf\xc3\xa9\xc2\xa0"
       "au lait",
       100, "Caf\xc3\xa9 au lait"},  // NBSP is a space
      {"a\xe2\x80\x8b"
       "b",
       100,
       "a\xe2\x80\x8b"
       "b"},                // U+200B is not White_Space
      {"...abc", 2, "ab"},  // the cut follows the leading cut
      {a120, 100, std::string(100, 'a')},
      {space_at_100, 100, std::string(99, 'b')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(safe_component(c.text, c.limit), c.expected) << c.text;
}

// The character limit of 100 is out of reach here, so the byte cap decides. Three characters of 3
// bytes under a cap of 7 leave two, 6 bytes, since the third would need 9. "ab" and a 4-byte
// character make 6 bytes, so under a cap of 5 the whole character goes.
TEST(Naming, SafeComponentByteCapNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"\xe6\xbc\xa2\xe6\xbc\xa2\xe6\xbc\xa2", 7, "\xe6\xbc\xa2\xe6\xbc\xa2"},
      {"ab\xf0\x9f\x98\x80", 5, "ab"},
      {"ab \xf0\x9f\x98\x80", 5, "ab"},  // trailing space of the cut is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(safe_component(c.text, 100, c.max_bytes), c.expected);
}

// The short id is what tells apart two documents with the same title. "item_3F2A9C1D77" loses its
// prefix, turns to lower case and keeps 8 of its 10 characters. "item" with nothing after it stays
// whole, and an id without ASCII letters or digits gives an empty string.
TEST(Naming, ShortId) {
  struct Case {
    const char* id;
    const char* expected;
  };
  const Case cases[] = {
      {"item_3F2A9C1D77", "3f2a9c1d"}, {"ITEM-12", "12"}, {"item", "item"},
      {"b7k2m9x4q1z8", "b7k2m9x4"},    {"---", ""},       {"", ""},
      {"it\xc3\xa9m9", "itm9"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_id(c.id), c.expected) << c.id;
}

// Both paths share folder and stem, so a copy and its sidecar stay side by side. No space, or one
// of blanks alone, means Library. An id whose short form is empty still gets the two hyphens, as
// in "Untitled--.md".
TEST(Naming, DocumentRelPaths) {
  struct Case {
    const char* id;
    const char* title;
    std::optional<std::string> space;
    const char* markdown;
    const char* sidecar;
  };
  const Case cases[] = {
      {"item_3F2A9C1D77", "Plan", std::nullopt, "Library/Plan--3f2a9c1d.md",
       "Library/Plan--3f2a9c1d.annotations.json"},
      {"x1", "Plan", "   ", "Library/Plan--x1.md", "Library/Plan--x1.annotations.json"},
      {"x1", "Plan", "Reading: Work", "Reading- Work/Plan--x1.md",
       "Reading- Work/Plan--x1.annotations.json"},
      {"x1", "  A/B  ", "  Work  ", "Work/A-B--x1.md", "Work/A-B--x1.annotations.json"},
      {"!!", "", std::nullopt, "Library/Untitled--.md", "Library/Untitled--.annotations.json"},
  };
  for (const auto& c : cases) {
    const auto paths = document_rel_paths(c.id, c.title, c.space);
    EXPECT_EQ(paths.markdown, c.markdown);
    EXPECT_EQ(paths.sidecar, c.sidecar);
  }
}

// Case is ignored beyond ASCII, while any other difference counts, even one trailing space. The
// sigma row needs real case folding: lowering the capital letter by letter gives U+03C3, but the
// other name ends in U+03C2, so the two would look different.
TEST(Naming, SameFileName) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Library/Plan--ab12cd34.md", "library/plan--AB12CD34.md", true},
      {"Library/Plan--ab12cd34.md", "Library/Plan--ab12cd35.md", false},
      {"Library/Plan--ab12cd34.md", "Library/Plan--ab12cd34.md ", false},
      {"\xc3\x89t\xc3\xa9.md", "\xc3\xa9T\xc3\x89.md", true},  // É, é
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3--x.md", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82--x.md",
       true},  // final sigma
  };
  for (const auto& c : cases) EXPECT_EQ(same_file_name(c.a, c.b), c.same) << c.a << " | " << c.b;
}

// ---------------------------------------------------------------------------
// Hashing and atomic writes

TEST(Files, Sha256HexAndFileSha256) {
  TempDir dir;
  // A fixed, well-known value. Elsewhere the tests compare sha256_hex with itself, which would not
  // show a wrong hash or another spelling of the digits.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  put_file(dir.path / "f", "abc");
  fs::create_directory(dir.path / "sub");
  const Folder root = open_root(dir.path);
  FolderTree folders(real_seam(), root);
  EXPECT_EQ(file_sha256(folders, "f").value(), sha256_hex("abc"));
  // A missing file, or a missing folder on the way to it, is a value of nullopt and not an error.
  // Callers can so tell "nothing there" from "there, but unreadable".
  EXPECT_EQ(file_sha256(folders, "missing").value(), std::nullopt);
  EXPECT_EQ(file_sha256(folders, "nowhere/missing").value(), std::nullopt);
  const auto folder = file_sha256(folders, "sub");
  // Must be an ASSERT: reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, "Is a directory");
  // A pipe in a file's place may not stall a write; a link is no file of ours.
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  // No process has the pipe open for writing, so a plain blocking open for reading would wait here
  // forever.
  const auto pipe = file_sha256(folders, "pipe");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().text, "Not a regular file");
  // Following this link would mean hashing an endless stream. Like the link to a readable file
  // below, it counts as nothing there.
  fs::create_symlink("/dev/zero", dir.path / "zero");
  fs::create_symlink(dir.path / "f", dir.path / "link");
  EXPECT_EQ(file_sha256(folders, "zero").value(), std::nullopt);
  EXPECT_EQ(file_sha256(folders, "link").value(), std::nullopt);
}

// The fourth argument of write_file says what may be replaced: nullopt for nothing at all, a hash
// for a file that holds exactly those bytes. A mismatch comes back as Taken or Edited, a normal
// value, and leaves the file as it was.
TEST(Files, WriteFileCreatesFoldersReplacesOnlyWhatItMayAndLeavesNoTemp) {
  TempDir dir;
  const Folder root = open_root(dir.path);
  FolderTree folders(real_seam(), root);
  std::vector<std::string> kept;
  EXPECT_EQ(write_file(folders, "a/b/note.md", "first", std::nullopt, kept).value(), Written::Done);
  // Where nothing was to be, nothing is replaced; where bytes were to be,
  // only those.
  EXPECT_EQ(write_file(folders, "a/b/note.md", "second", std::nullopt, kept).value(), Written::Taken);
  EXPECT_EQ(write_file(folders, "a/b/note.md", "second", sha256_hex("other"), kept).value(), Written::Edited);
  EXPECT_EQ(read_file(dir.path / "a/b/note.md"), "first");
  EXPECT_EQ(write_file(folders, "a/b/note.md", "second", sha256_hex("first"), kept).value(), Written::Done);
  EXPECT_EQ(read_file(dir.path / "a/b/note.md"), "second");
  // Gone meanwhile: written where nothing is.
  fs::remove(dir.path / "a/b/note.md");
  EXPECT_EQ(write_file(folders, "a/b/note.md", "third", sha256_hex("second"), kept).value(), Written::Done);
  EXPECT_EQ(read_file(dir.path / "a/b/note.md"), "third");
  folders.flush();
  // tree() also lists names with a leading dot, so this exact set rules out a leftover temp file.
  EXPECT_EQ(tree(dir.path), (std::set<std::string>{"a/", "a/b/", "a/b/note.md"}));
  EXPECT_EQ(fs::status(dir.path / "a/b/note.md").permissions() & fs::perms::others_write, fs::perms::none);

  const auto no_name = write_file(folders, "", "x", std::nullopt, kept);
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error(), (IoError{EINVAL, "no parent folder"}));
  EXPECT_TRUE(kept.empty());
}

TEST(Files, WriteFileNeverWritesThroughALinkAtTheTempName) {
  TempDir dir;
  const fs::path victim = dir.path / "victim.txt";
  put_file(victim, "keep me");
  // Opening the temp name for writing in the ordinary way would follow this link and cut
  // victim.txt to nothing.
  fs::create_symlink(victim, dir.path / ".note.md.corvenly-tmp");
  const Folder root = open_root(dir.path);
  FolderTree folders(real_seam(), root);
  std::vector<std::string> kept;
  ASSERT_EQ(write_file(folders, "note.md", "new", std::nullopt, kept).value(), Written::Done);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(dir.path / "note.md"), "new");
  // symlink_status looks at the entry itself, so a link left at this name would be seen whatever
  // it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / ".note.md.corvenly-tmp")));
}

TEST(Files, NewFilesTakeTheOrdinaryModeUnderTheFileCreationMask) {
  TempDir dir;
  const Folder root = open_root(dir.path);
  FolderTree folders(real_seam(), root);
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}, mode_t{077}}) {
    // Each mask gets its own folder, so the folder too is created under that mask. The number
    // prints in decimal: 022 gives "mask18".
    const std::string folder = "mask" + std::to_string(mask);
    // The mask belongs to the whole process. It is put back before the first ASSERT, because an
    // ASSERT that fails leaves the test at once and later tests would create their files under the
    // wrong mask.
    const mode_t previous = ::umask(mask);
    std::vector<std::string> kept;
    const auto written = write_file(folders, folder + "/note.md", "x", std::nullopt, kept);
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / folder / "note.md").c_str(), &st), 0);
    // Under 022 a file gets 0644 and its folder 0755; under 077 they get 0600 and 0700.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << mask;
    ASSERT_EQ(::stat((dir.path / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << "umask " << mask;
  }
}

TEST(Files, WriteFileFailureKeepsTheTargetAndRemovesTheTemp) {
  TempDir dir;
  put_file(dir.path / "note.md", "old");
  Faults faults;
  // The rename that puts the new bytes in place moves the entry with this name, so the fault
  // strikes when the new content is ready and note.md still holds the old.
  faults.fail_on[SeamOp::Rename] = ".note.md.corvenly-tmp";
  const Folder root = open_root(dir.path);
  FolderTree folders(faults.seam, root);
  std::vector<std::string> kept;
  const auto r = write_file(folders, "note.md", "new", sha256_hex("old"), kept);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Input/output error");
  EXPECT_EQ(read_file(dir.path / "note.md"), "old");
  EXPECT_EQ(tree(dir.path), std::set<std::string>{"note.md"});
}

// An edit saved while its copy is rewritten (between the look at the copy
// and its replacement, the temp's write and flush in between) is kept and
// reported, however the editor saves and whichever file it is; on a volume
// without the exchange, the look just before the rename keeps it too.
TEST(Files, AnEditSavedDuringTheRewriteIsNeverOverwritten) {
  struct Case {
    std::string what;
    std::string edited;       // the file the person saves, relative to the root
    bool by_rename;           // the editor saves to a new file and renames it over
    bool no_exchange;         // the volume refuses the exchange
    std::string new_title;    // the item's title in the rewrite
    json::Json annotations;   // in the rewrite
    // The braces below give written, unchanged, left_edited, left_existing and errors, in that
    // order.
    VaultWriteReport report;
  };
  const json::Json notes1 = {{"n", 1}};
  const json::Json notes2 = {{"n", 2}};
  // The sidecar rows need notes2: with the annotations unchanged no sidecar would be rewritten and
  // the editor would never be started. They report 1 written because the copy itself goes through.
  // The rows that edit the copy report 0, since the rewrite gives way to the edit.
  const Case cases[] = {
      {"the copy, saved in place", "Library/Plan--a1.md", false, false, "Plan", notes1,
       {0, 0, {"Library/Plan--a1.md"}, {}, {}}},
      {"the copy, saved by rename", "Library/Plan--a1.md", true, false, "Plan", notes1,
       {0, 0, {"Library/Plan--a1.md"}, {}, {}}},
      {"the copy, without the exchange", "Library/Plan--a1.md", false, true, "Plan", notes1,
       {0, 0, {"Library/Plan--a1.md"}, {}, {}}},
      {"the copy, when only its letter case changes", "Library/Plan--a1.md", true, false, "PLAN",
       notes1, {0, 0, {"Library/Plan--a1.md"}, {}, {}}},
      {"the sidecar, saved in place", "Library/Plan--a1.annotations.json", false, false, "Plan",
       notes2, {1, 0, {"Library/Plan--a1.annotations.json"}, {}, {}}},
      {"the sidecar, saved by rename", "Library/Plan--a1.annotations.json", true, false, "Plan",
       notes2, {1, 0, {"Library/Plan--a1.annotations.json"}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LedgerMap ledger;
    {
      const Folder root = open_root(dir.path);
      apply_changes(ledger, write_documents(real_seam(), root, {doc("a1", "Plan", std::nullopt, "v1", notes1)},
                                            {}, kNow).second);
    }
    const std::string edit = "the person's words, saved just now";
    const std::string name = fs::path(c.edited).filename().string();
    FaultyFileSeam seam;
    bool saved = false;
    // The person saves while the temp file of that same name is written.
    seam.at = [&](const SeamStep& s) {
      // Refuse stands for a volume that lacks the exchange. Fail would be an I/O error, which is
      // another path through the code.
      if (s.op == SeamOp::Rename && s.mode == files::RenameMode::Exchange && c.no_exchange) return Fault::Refuse;
      // The handler runs at every step; the flag makes the person save once. The temp name carries
      // the recorded spelling even in the row where the title changes to "PLAN".
      if (!saved && s.op == SeamOp::CreateFile && s.name == "." + name + ".corvenly-new") {
        saved = true;
        // Joining at once means the save is complete before the write takes its next step, so the
        // outcome does not hang on timing.
        std::thread editor([&] {
          // Saving by rename puts another file at the name, while saving in place keeps the file
          // and changes its bytes. A check by file identity alone would miss the second, and a
          // look through a handle opened earlier would miss the first.
          if (c.by_rename) {
            put_file(dir.path / "Library/.editor-save", edit);
            fs::rename(dir.path / "Library/.editor-save", dir.path / c.edited);
          } else {
            std::ofstream(dir.path / c.edited, std::ios::binary | std::ios::trunc) << edit;
          }
        });
        editor.join();
      }
      return Fault::None;
    };
    const Folder root = open_root(dir.path);
    auto [report, changes] = write_documents(
        seam, root, {doc("a1", c.new_title, std::nullopt, "v2", c.annotations)}, ledger, kNow);
    // If the temp file's name changed, the handler would not fire and no edit would be made.
    // Stopping here points at that cause rather than at the checks below.
    ASSERT_TRUE(saved);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(read_file(dir.path / c.edited), edit);
    for (const auto& rel : tree(dir.path)) EXPECT_FALSE(is_temp_name(fs::path(rel).filename().string())) << rel;
    apply_changes(ledger, changes);
    // An edited copy is given up altogether: its record goes, and the file is the person's from
    // then on. An edited sidecar costs just the sidecar fields, while the copy moves on to "v2".
    if (c.edited.ends_with(".md")) {
      EXPECT_FALSE(ledger.contains("a1"));
    } else {
      EXPECT_EQ(ledger.at("a1").sidecar_rel_path, std::nullopt);
      EXPECT_EQ(read_file(dir.path / "Library/Plan--a1.md"), "v2");
    }
  }
}

// Below the root nothing follows a link: a link in place of a space's
// folder, even one to a folder the choice refuses, is reported and neither
// written through, removed through nor swept.
TEST(Files, ALinkBelowTheRootCarriesNoWriteOutOfIt) {
  TempDir dir;
  const fs::path keys = dir.path / "home/.ssh";
  put_file(keys / "id_ed25519", "private key");
  // Has the form of a leftover temp file, so a sweep that went through the link would delete it.
  put_file(keys / ".id.corvenly-tmp", "not ours");
  // Holds exactly the bytes the ledger records for a1. Were the link followed, both a replacement
  // and a removal would be allowed, so the link alone is what stops them.
  put_file(keys / "Plan--a1.md", "v1");
  const fs::path root_path = dir.path / "Notes";
  fs::create_directories(root_path);
  fs::create_directory_symlink(keys, root_path / "Library");
  fs::create_directory_symlink(keys, root_path / "Work");
  const Folder root = open_root(root_path);
  LedgerMap ledger;
  // The fields are item id, path, hash, sidecar path, sidecar hash, fingerprint and time.
  ledger["a1"] = VaultFileRecord{"a1", "Library/Plan--a1.md", sha256_hex("v1"), {}, {}, {}, "t"};

  auto [report, changes] = write_documents(
      real_seam(), root, {doc("a1", "Plan", std::nullopt, "v2"), doc("b2", "New", "Work", "n")}, ledger, kNow);
  // A failed write is reported under the document's title, a failed removal under the path on
  // record.
  EXPECT_EQ(report, (VaultWriteReport{0, 0, {}, {}, {"Plan: Library is a link, not a folder",
                                                     "New: Work is a link, not a folder"}}));
  EXPECT_TRUE(changes.empty());
  auto [removed, forgets] = remove_documents(real_seam(), root, {"a1"}, ledger);
  EXPECT_EQ(removed, (VaultRemoveReport{0, {}, {"Library/Plan--a1.md: Library is a link, not a folder"}}));
  EXPECT_TRUE(forgets.empty());
  EXPECT_EQ(tree(keys), (std::set<std::string>{"id_ed25519", ".id.corvenly-tmp", "Plan--a1.md"}));
  EXPECT_EQ(read_file(keys / "Plan--a1.md"), "v1");
}

// ---------------------------------------------------------------------------
// Records

TEST(Records, AnnotationSidecarBytes) {
  struct Case {
    const char* annotations;
    const char* text;
  };
  // The ledger keeps a hash of this text, so a change in layout would change the hash of unchanged
  // annotations. Keys are sorted, empty lists and objects stay on one line, non-ASCII text stays
  // as UTF-8 and no newline ends the file. The last number is above the signed 64-bit maximum of
  // 9223372036854775807 and must not come out as a float.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}"},
      {R"({"e":{},"l":[],"s":"q\"\\\u0001/\u00e9"})",
       "{\n  \"e\": {},\n  \"l\": [],\n  \"s\": \"q\\\"\\\\\\u0001/\xc3\xa9\"\n}"},
      {R"("only")", "\"only\""},
      {"[1.5,-2,10000000000000000000]", "[\n  1.5,\n  -2,\n  10000000000000000000\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(annotation_sidecar_text(json::parse(c.annotations).value()), c.text) << c.annotations;
  }
}

TEST(Records, VaultDocumentFromJson) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  };
  // A document can come as an object or as a list of all 8 fields in order. Unknown keys are
  // ignored, and optional fields may be null or left out.
  const Case cases[] = {
      {R"({"item_id":"i","kind":"k","title":"t","markdown":"m","extra":1})", nullptr},
      {R"({"item_id":"i","kind":"k","title":"t","space_id":null,"space_name":null,"markdown":"m","annotations":null,"fingerprint":null})",
       nullptr},
      {R"(["i","k","t",null,"S","m",{"a":1},"f"])", nullptr},
      {R"({"item_id":"i","kind":"k","title":"t"})", "missing field `markdown`"},
      {R"({"item_id":"i","kind":"k","title":5,"markdown":"m"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"item_id":"i","kind":"k","title":"t","markdown":"m","space_name":3})",
       "invalid type: integer `3`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct VaultDocument"},
      {R"(["i","k","t"])", "invalid length 3, expected struct VaultDocument with 8 elements"},
  };
  for (const auto& c : cases) {
    const auto d = VaultDocument::from_json(json::parse(c.json).value());
    if (c.error == nullptr) {
      // The streamed text is evaluated when the check fails and not otherwise, so d.error() is not
      // read from a result that holds a document.
      EXPECT_TRUE(d.has_value()) << c.json << ": " << d.error();
    } else {
      ASSERT_FALSE(d.has_value()) << c.json;
      EXPECT_EQ(d.error(), c.error);
    }
  }
  // These look-ups go by position: cases[2] is the list form, cases[1] the one with nulls. A row
  // put in above them would shift both.
  const auto full = VaultDocument::from_json(json::parse(cases[2].json).value()).value();
  EXPECT_EQ(full.space_name, "S");
  EXPECT_EQ(full.annotations, json::parse(R"({"a":1})").value());
  EXPECT_EQ(full.fingerprint, "f");
  const auto nulls = VaultDocument::from_json(json::parse(cases[1].json).value()).value();
  // A null reads as no annotations, not as a JSON null. The difference matters because annotations
  // that are present call for a sidecar.
  EXPECT_EQ(nulls.annotations, std::nullopt);
}

TEST(Records, ReportsAsJson) {
  VaultWriteReport w;
  w.written = 1;
  w.left_edited = {"Library/a--1.md"};
  w.errors = {"T: Is a directory"};
  EXPECT_EQ(
      json::dump(w.to_json()),
      R"({"written":1,"unchanged":0,"left_edited":["Library/a--1.md"],"left_existing":[],"errors":["T: Is a directory"]})");
  EXPECT_EQ(json::dump(VaultRemoveReport{}.to_json()),
            R"({"removed":0,"left_edited":[],"errors":[]})");
}

TEST(Records, VaultConfigJson) {
  struct Case {
    const char* text;
    const char* error;    // nullptr: reads
    const char* written;  // written back
  };
  // Unlike a document, a config may come as a short list: [true,"/v"] leaves the last field null.
  // A known key given twice is an error, but whatever stands under an unknown key is skipped,
  // repeated keys included. Paths come back as given, with the blanks around " /w " intact.
  const Case cases[] = {
      {R"({"enabled":true})", nullptr,
       R"({"enabled":true,"vault_root_path":null,"watched_intake_path":null})"},
      {R"({"watched_intake_path":" /w ","x":[],"enabled":false,"vault_root_path":null})", nullptr,
       R"({"enabled":false,"vault_root_path":null,"watched_intake_path":" /w "})"},
      {R"([true,"/v"])", nullptr,
       R"({"enabled":true,"vault_root_path":"/v","watched_intake_path":null})"},
      {R"({"vault_root_path":"/v"})", "missing field `enabled`", nullptr},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean", nullptr},
      {R"({"enabled":true,"vault_root_path":1})", "invalid type: integer `1`, expected a string",
       nullptr},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`", nullptr},
      {R"({"enabled":true,"x":1,"x":{"enabled":1,"enabled":2}})", nullptr,
       R"({"enabled":true,"vault_root_path":null,"watched_intake_path":null})"},
      {R"(7)", "invalid type: integer `7`, expected struct VaultConfig", nullptr},
  };
  for (const auto& c : cases) {
    const auto config = VaultConfig::parse(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error();
      EXPECT_EQ(config->to_json_text(), c.written);
    } else {
      ASSERT_FALSE(config.has_value()) << c.text;
      EXPECT_EQ(config.error(), c.error);
    }
  }
  // Anything after the closing brace makes the whole text invalid.
  EXPECT_FALSE(VaultConfig::parse(R"({"enabled":true} x)").has_value());
}

// ---------------------------------------------------------------------------
// Folder safety

TEST(FolderSafety, Table) {
  TempDir dir;
  const fs::path t = dir.path;
  fs::create_directories(t / "Documents");
  fs::create_directories(t / "home" / ".ssh");
  fs::create_symlink("/etc", t / "etc-link");
  fs::create_symlink(t / "home" / ".ssh", t / "keys");
  fs::create_symlink(t / "Documents", t / "docs");

  const std::string system = "That folder is part of macOS. Choose a folder in your home folder.";
  const std::string keys = "That folder holds sign-in keys. Choose another folder.";
  struct Case {
    std::string path;
    std::string expected;  // the resolved path, or the refusal
    bool refused;
  };
  // Links are resolved before the folder is judged, and parts that do not exist yet are added to
  // the resolved part. So "etc-link/new" is refused although "new" is not there. Names are
  // compared as whole components: "/etc" is refused and "/etcetera" is not. The accepted paths are
  // built from dir.path, so the table needs a temporary directory whose own path contains no
  // links.
  const Case cases[] = {
      {"", "Choose a folder first.", true},
      {(t / "Documents/../Notes").string(), "Use the full path to the folder, without \"..\".",
       true},
      {"../x", "Use the full path to the folder, without \"..\".", true},
      {"Notes", "Use the full path to the folder.", true},
      {"   ", "Use the full path to the folder.", true},
      {"/etc", system, true},
      {"/private/etc/ssh", system, true},
      {"/usr/local/notes", system, true},
      {"/var/db/x", system, true},
      {"/proc/self", system, true},
      {"/sys", system, true},
      {"/dev/shm/notes", system, true},
      {"/boot", system, true},
      {"/run/user", system, true},
      {(t / "etc-link").string(), system, true},
      {(t / "etc-link" / "new").string(), system, true},
      {"/Users/reader/.ssh/notes", keys, true},
      {"/Users/reader/Library/Keychains", keys, true},
      {"/home/reader/.gnupg/x", keys, true},
      {"/home/reader/.local/share/keyrings", keys, true},
      {(t / "keys" / "new" / "deeper").string(), keys, true},  // a link into a key folder
      {"/etcetera", "/etcetera", false},
      {"/Users/reader/keychains-backup", "/Users/reader/keychains-backup", false},
      {"/home/reader/share/keyrings", "/home/reader/share/keyrings", false},
      {"/", "/", false},
      {(t / "Documents").string() + "/", (t / "Documents").string(), false},
      {(t / "docs").string(), (t / "Documents").string(), false},
      {(t / "docs" / "Notes").string(), (t / "Documents" / "Notes").string(), false},
      {(t / "missing" / "deeper").string(), (t / "missing" / "deeper").string(), false},
  };
  for (const auto& c : cases) {
    const auto r = validate_safe_user_directory(c.path);
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.path << " -> " << r->string();
      EXPECT_EQ(r.error(), c.expected) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      EXPECT_EQ(r->string(), c.expected) << c.path;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing and removing

TEST_F(MarkdownFolder, FirstWriteThenUnchangedRewrite) {
  const std::vector<VaultDocument> docs = {
      doc("item_A1", "Plan: Q1", std::nullopt, "# Plan\n",
          json::parse(R"({"b":1,"a":[true,null]})").value()),
      doc("b2", "Notes", "Reading: Work", "notes"),
  };
  const auto first = write(docs);
  // Counts documents, not files: the first one writes a copy and a sidecar, so three files come
  // from 2 written.
  EXPECT_EQ(first, (VaultWriteReport{2, 0, {}, {}, {}}));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Library/", "Library/Plan- Q1--a1.md",
                                                 "Library/Plan- Q1--a1.annotations.json",
                                                 "Reading- Work/", "Reading- Work/Notes--b2.md"}));
  EXPECT_EQ(read_file(at("Library/Plan- Q1--a1.md")), "# Plan\n");
  const std::string sidecar = "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}";
  EXPECT_EQ(read_file(at("Library/Plan- Q1--a1.annotations.json")), sidecar);
  ASSERT_EQ(last_changes_.size(), 2u);
  // Changes come in the order of the documents, which is what the fixed indexes rely on.
  EXPECT_EQ(last_changes_[0], LedgerChange::upsert(VaultFileRecord{
                                  "item_A1", "Library/Plan- Q1--a1.md", sha256_hex("# Plan\n"),
                                  "Library/Plan- Q1--a1.annotations.json", sha256_hex(sidecar),
                                  "fp-item_A1", std::string(kNow)}));
  EXPECT_EQ(last_changes_[1], LedgerChange::upsert(VaultFileRecord{
                                  "b2", "Reading- Work/Notes--b2.md", sha256_hex("notes"),
                                  std::nullopt, std::nullopt, "fp-b2", std::string(kNow)}));

  // An unchanged document yields no ledger change either, so its record keeps the time of the
  // write that made it.
  EXPECT_EQ(write(docs), (VaultWriteReport{0, 2, {}, {}, {}}));
  EXPECT_TRUE(last_changes_.empty());
  EXPECT_EQ(write({}), VaultWriteReport{});
  EXPECT_TRUE(last_changes_.empty());
}

TEST_F(MarkdownFolder, ContentChangeRewritesInPlace) {
  write({doc("a1", "Plan", std::nullopt, "v1")});
  // The file still hashes to the recorded "v1", which is what permits the replacement. The record
  // then takes the hash of "v2", so the next pass again knows the copy as its own.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v2")}), (VaultWriteReport{1, 0, {}, {}, {}}));
  EXPECT_EQ(read_file(at("Library/Plan--a1.md")), "v2");
  EXPECT_EQ(ledger_.at("a1").sha256, sha256_hex("v2"));
  // New annotations alone also count as a change.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v2", json::Json{{"n", 1}})}).written, 1u);
  EXPECT_TRUE(fs::exists(at("Library/Plan--a1.annotations.json")));
}

TEST_F(MarkdownFolder, RenameAndMoveToAnotherSpace) {
  const json::Json notes = {{"n", 1}};
  write({doc("a1", "Plan", "Work", "body", notes), doc("b2", "Keep", std::nullopt, "k")});

  // Body and annotations are the same as before, so the new path alone causes this write. Copy and
  // sidecar move together and count as one.
  EXPECT_EQ(write({doc("a1", "Better plan", "Work", "body", notes)}),
            (VaultWriteReport{1, 0, {}, {}, {}}));
  EXPECT_EQ(ledger_.at("a1").rel_path, "Work/Better plan--a1.md");
  EXPECT_EQ(ledger_.at("a1").sidecar_rel_path, "Work/Better plan--a1.annotations.json");
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Library/", "Library/Keep--b2.md", "Work/",
                                                 "Work/Better plan--a1.md",
                                                 "Work/Better plan--a1.annotations.json"}));

  // Moving the last item out of a space removes its folder, never the root.
  EXPECT_EQ(write({doc("a1", "Better plan", "Home", "body", notes)}).written, 1u);
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Library/", "Library/Keep--b2.md", "Home/",
                                                 "Home/Better plan--a1.md",
                                                 "Home/Better plan--a1.annotations.json"}));
  remove({"a1", "b2"});
  EXPECT_TRUE(tree(root()).empty());
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(MarkdownFolder, LetterCaseChange) {
  const json::Json notes = {{"n", 1}};
  write({doc("a1", "plan", "reading", "v1", notes)});
  // Only the case of the title and the space changed: the copy and its
  // sidecar take the new names in place; the old-case folder goes.
  EXPECT_EQ(write({doc("a1", "PLAN", "Reading", "v2", notes)}),
            (VaultWriteReport{1, 0, {}, {}, {}}));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Reading/", "Reading/PLAN--a1.md",
                                                 "Reading/PLAN--a1.annotations.json"}));
  EXPECT_EQ(read_file(at("Reading/PLAN--a1.md")), "v2");

  // A different file at the new-case name is someone else's.
  put_file(at("Reading/Plan--a1.md"), "theirs");
  // With the new name taken, nothing is written at all. The old copy keeps "v2" and its record, so
  // a later pass can try the move again.
  EXPECT_EQ(write({doc("a1", "Plan", "Reading", "v3", notes)}),
            (VaultWriteReport{0, 0, {}, {"Reading/Plan--a1.md"}, {}}));
  EXPECT_EQ(read_file(at("Reading/Plan--a1.md")), "theirs");
  EXPECT_EQ(read_file(at("Reading/PLAN--a1.md")), "v2");
  EXPECT_TRUE(last_changes_.empty());
}

TEST_F(MarkdownFolder, CaseRenameLeavesTheCopyWhenTheWriteFails) {
  write({doc("a1", "plan", std::nullopt, "v1")});
  Faults faults;
  // The temp file of a case-only rename has the old spelling, so the fault must name "plan" and
  // not "PLAN".
  faults.fail_on[SeamOp::Rename] = ".plan--a1.md.corvenly-tmp";
  EXPECT_EQ(write({doc("a1", "PLAN", std::nullopt, "v2")}, &faults.seam),
            (VaultWriteReport{0, 0, {}, {}, {"PLAN: Input/output error"}}));
  EXPECT_TRUE(last_changes_.empty());
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Library/", "Library/plan--a1.md"}));
  EXPECT_EQ(read_file(at("Library/plan--a1.md")), "v1");
}

TEST_F(MarkdownFolder, PersonEditsTheCopy) {
  write({doc("a1", "Plan", std::nullopt, "ours", json::Json{{"n", 1}})});
  put_file(at("Library/Plan--a1.md"), "mine now");

  // The file no longer matches its recorded hash, so it is reported as edited and the record is
  // dropped. From the next pass on the ledger does not know the file, which is why the same path
  // then appears under left_existing.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "ours v2")}),
            (VaultWriteReport{0, 0, {"Library/Plan--a1.md"}, {}, {}}));
  EXPECT_EQ(last_changes_, std::vector<LedgerChange>{LedgerChange::forget("a1")});
  // Two rounds show that this state is stable: no more reports of an edit and no ledger changes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "ours v3")}),
              (VaultWriteReport{0, 0, {}, {"Library/Plan--a1.md"}, {}}));
    EXPECT_TRUE(last_changes_.empty());
  }
  EXPECT_EQ(read_file(at("Library/Plan--a1.md")), "mine now");
}

TEST_F(MarkdownFolder, PersonEditsThenTheItemMoves) {
  write({doc("a1", "Plan", std::nullopt, "ours"), doc("b2", "Other", std::nullopt, "ours")});
  put_file(at("Library/Plan--a1.md"), "mine");
  put_file(at("Library/Other--b2.md"), "mine too");
  put_file(at("Library/Taken--b2.md"), "theirs");

  // a1 moves to a free name, so a new copy is written and the edited one stays behind. b2 finds
  // its new name taken as well, so it appears in both lists, and with no copy of its own left it
  // is forgotten.
  EXPECT_EQ(
      write({doc("a1", "Renamed", std::nullopt, "ours"), doc("b2", "Taken", std::nullopt, "ours")}),
      (VaultWriteReport{
          1, 0, {"Library/Plan--a1.md", "Library/Other--b2.md"}, {"Library/Taken--b2.md"}, {}}));
  ASSERT_EQ(last_changes_.size(), 2u);
  EXPECT_EQ(std::get<LedgerChange::Upsert>(last_changes_[0].change).record.rel_path,
            "Library/Renamed--a1.md");
  EXPECT_EQ(last_changes_[1], LedgerChange::forget("b2"));
  EXPECT_EQ(read_file(at("Library/Plan--a1.md")), "mine");
  EXPECT_EQ(read_file(at("Library/Other--b2.md")), "mine too");
  EXPECT_EQ(read_file(at("Library/Taken--b2.md")), "theirs");
  EXPECT_EQ(read_file(at("Library/Renamed--a1.md")), "ours");
}

TEST_F(MarkdownFolder, PersonDeletesTheCopy) {
  write({doc("a1", "Plan", std::nullopt, "v1")});
  fs::remove(at("Library/Plan--a1.md"));
  // The content is the same as recorded, but a copy that is gone counts as written again, not as
  // unchanged.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v1")}), (VaultWriteReport{1, 0, {}, {}, {}}));
  EXPECT_EQ(read_file(at("Library/Plan--a1.md")), "v1");

  // Deleted, and a file of someone else's now at the path: the record stays.
  fs::remove(at("Library/Plan--a1.md"));
  fs::create_symlink(at("nowhere"), at("Library/Plan--a1.md"));
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v2")}),
            (VaultWriteReport{0, 0, {}, {"Library/Plan--a1.md"}, {}}));
  EXPECT_TRUE(last_changes_.empty());
  EXPECT_TRUE(ledger_.contains("a1"));
  EXPECT_TRUE(fs::is_symlink(at("Library/Plan--a1.md")));
}

TEST_F(MarkdownFolder, ForeignFilesAtTheTargetAreNeverReplaced) {
  put_file(at("Library/Plan--a1.md"), "theirs");
  // The link points at nothing. A check that followed it would find the name free, and a write
  // through it would create "nowhere".
  fs::create_symlink(at("nowhere"), at("Library/Dangling--b2.md"));
  put_file(at("Library/Notes--c3.annotations.json"), "their notes");

  EXPECT_EQ(
      write({doc("a1", "Plan", std::nullopt, "ours"), doc("b2", "Dangling", std::nullopt, "ours"),
             doc("c3", "Notes", std::nullopt, "ours", json::Json{{"n", 1}})}),
      (VaultWriteReport{
          1,
          0,
          {},
          {"Library/Plan--a1.md", "Library/Dangling--b2.md", "Library/Notes--c3.annotations.json"},
          {}}));
  EXPECT_EQ(read_file(at("Library/Plan--a1.md")), "theirs");
  EXPECT_TRUE(fs::is_symlink(at("Library/Dangling--b2.md")));
  EXPECT_FALSE(fs::exists(at("nowhere")));
  EXPECT_EQ(read_file(at("Library/Notes--c3.annotations.json")), "their notes");
  const auto& c3 = ledger_.at("c3");
  // The copy of c3 is written and recorded without a sidecar. Recording the foreign file's path
  // would let a later pass treat it as one of ours.
  EXPECT_EQ(c3.sidecar_rel_path, std::nullopt);
  EXPECT_EQ(c3.sidecar_sha256, std::nullopt);
}

// What a pass killed part-way leaves: its temp files go when a later pass
// reaches their folder, but for one that holds bytes that were never ours
// (an edit a swap left there), which is kept in sight and reported; a file
// at a target is taken as ours only when it is a regular file holding
// exactly the bytes to be written.
TEST_F(MarkdownFolder, WhatAKilledPassLeftIsTakenUpOrCleared) {
  // Files ending in .corvenly-new go whatever they hold; the three here are half a text, nothing
  // and a bracket. A .corvenly-tmp may hold bytes swapped out of a target, so there the content
  // decides.
  put_file(at("Library/.Plan--a1.md.corvenly-new"), "half of it");
  put_file(at("Library/.Gone--zz.md.corvenly-new"), "");
  put_file(at("Work/.Old--b2.annotations.json.corvenly-new"), "[");
  // Swapped out by writes killed before they looked: bytes of record, the
  // bytes of the file beside, and a person's edit.
  put_file(at("Work/.Old--b2.md.corvenly-tmp"), "gone");
  put_file(at("Library/.Fresh--d4.md.corvenly-tmp"), "ours");
  // Matches neither a recorded hash nor the file beside it, so it is moved to a visible name with
  // "(conflict)" in it rather than deleted.
  put_file(at("Library/.Mine--g7.md.corvenly-tmp"), "the person's edit");
  put_file(at("Library/.hidden notes"), "the person's");
  put_file(at("elsewhere"), "ours");
  // A link is not swept even under a temp name, and it is still there in the tree below.
  fs::create_symlink(at("elsewhere"), at("Library/.Link--c3.md.corvenly-tmp"));
  put_file(at("Library/Fresh--d4.md"), "ours");
  fs::create_symlink(at("elsewhere"), at("Library/Linked--e5.md"));
  put_file(at("Library/Near--f6.md"), "ours, nearly");
  ledger_["b2"] = VaultFileRecord{"b2", "Work/Old--b2.md", sha256_hex("gone"), {}, {}, {}, "t"};

  // The 3 written are a1, b2 and d4; d4 counts although its file already held the right bytes. e5
  // is refused because it is a link, even to the right bytes, and f6 because its bytes differ.
  // Work is swept too, as the folder b2 is recorded in.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "ours"), doc("b2", "New", std::nullopt, "ours"),
                   doc("d4", "Fresh", std::nullopt, "ours"), doc("e5", "Linked", std::nullopt, "ours"),
                   doc("f6", "Near", std::nullopt, "ours")}),
            (VaultWriteReport{3, 0, {"Library/Mine--g7 (conflict).md"},
                              {"Library/Linked--e5.md", "Library/Near--f6.md"}, {}}));
  EXPECT_EQ(tree(root()),
            (std::set<std::string>{"Library/", "Library/.hidden notes", "Library/.Link--c3.md.corvenly-tmp",
                                   "Library/Plan--a1.md", "Library/New--b2.md", "Library/Fresh--d4.md",
                                   "Library/Linked--e5.md", "Library/Near--f6.md", "Library/Mine--g7 (conflict).md",
                                   "elsewhere", "Work/"}));
  EXPECT_EQ(read_file(at("Library/Mine--g7 (conflict).md")), "the person's edit");
  EXPECT_EQ(ledger_.at("d4").sha256, sha256_hex("ours"));
  EXPECT_FALSE(ledger_.contains("e5"));
  EXPECT_FALSE(ledger_.contains("f6"));

  // A removal clears its folder too, so the folder can go.
  put_file(at("Work/.New--b2.md.corvenly-new"), "half");
  ledger_["b2"] = VaultFileRecord{"b2", "Work/New--b2.md", sha256_hex("x"), {}, {}, {}, "t"};
  // The recorded copy does not exist, so nothing counts as removed. Work goes all the same once
  // the half-written file is swept out of it.
  EXPECT_EQ(remove({"b2"}), VaultRemoveReport{});
  EXPECT_FALSE(fs::exists(at("Work")));
}

TEST_F(MarkdownFolder, Sidecars) {
  const json::Json notes = {{"n", 1}};
  write(
      {doc("a1", "Plan", std::nullopt, "v1", notes), doc("b2", "Edit", std::nullopt, "v1", notes)});
  put_file(at("Library/Edit--b2.annotations.json"), "my notes");

  // Annotations become null: an unchanged sidecar is deleted, an edited one stays.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v1"), doc("b2", "Edit", std::nullopt, "v1")}),
            (VaultWriteReport{2, 0, {}, {}, {}}));
  EXPECT_EQ(tree(root()),
            (std::set<std::string>{"Library/", "Library/Plan--a1.md", "Library/Edit--b2.md",
                                   "Library/Edit--b2.annotations.json"}));
  for (const char* id : {"a1", "b2"}) {
    EXPECT_EQ(ledger_.at(id).sidecar_rel_path, std::nullopt);
    EXPECT_EQ(ledger_.at(id).sidecar_sha256, std::nullopt);
  }
  EXPECT_EQ(read_file(at("Library/Edit--b2.annotations.json")), "my notes");
}

TEST_F(MarkdownFolder, EditedSidecarIsLeftWhenAnnotationsChange) {
  write({doc("a1", "Plan", std::nullopt, "v1", json::Json{{"n", 1}})});
  put_file(at("Library/Plan--a1.annotations.json"), "mine");
  // Here new annotations were to replace the edited sidecar, so the path is reported. The record
  // lets go of the sidecar and the file becomes the person's.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v1", json::Json{{"n", 2}})}),
            (VaultWriteReport{1, 0, {"Library/Plan--a1.annotations.json"}, {}, {}}));
  EXPECT_EQ(read_file(at("Library/Plan--a1.annotations.json")), "mine");
  EXPECT_EQ(ledger_.at("a1").sidecar_rel_path, std::nullopt);
}

TEST_F(MarkdownFolder, FailuresStayWithTheirItem) {
  write({doc("a1", "Plan", std::nullopt, "v1"),
         doc("s3", "Side", std::nullopt, "v1", json::Json{{"n", 1}})});
  const VaultFileRecord s3_before = ledger_.at("s3");
  // The tracked copy became a folder: unreadable.
  fs::remove(at("Library/Plan--a1.md"));
  // The folder has something in it, so it cannot be cleared away as an empty one either.
  fs::create_directories(at("Library/Plan--a1.md/x"));

  Faults faults;
  faults.fail_on[SeamOp::CreateFile] = ".New--b2.md.corvenly-new";
  faults.fail_on[SeamOp::Rename] = ".Side--s3.annotations.json.corvenly-tmp";
  // a1 fails when its old copy is read and b2 when its temp file is created. s3 gets its copy but
  // not its sidecar, and c4 comes through whole, which makes 2 written. Document errors start with
  // the title, sidecar errors with the path.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v2"), doc("b2", "New", std::nullopt, "v1"),
                   doc("s3", "Side", std::nullopt, "v2", json::Json{{"n", 2}}),
                   doc("c4", "Fine", std::nullopt, "v1")},
                  &faults.seam),
            (VaultWriteReport{2,
                              0,
                              {},
                              {},
                              {"Plan: Is a directory", "New: Input/output error",
                               "Library/Side--s3.annotations.json: Input/output error"}}));
  ASSERT_EQ(last_changes_.size(), 2u);
  // The copy was written, its sidecar was not: the record keeps the old sidecar.
  const auto& s3 = std::get<LedgerChange::Upsert>(last_changes_[0].change).record;
  // The old sidecar is still on disk with its old bytes. Keeping its path and hash lets the next
  // pass recognise it and replace it.
  EXPECT_EQ(s3.sha256, sha256_hex("v2"));
  EXPECT_EQ(s3.sidecar_rel_path, s3_before.sidecar_rel_path);
  EXPECT_EQ(s3.sidecar_sha256, s3_before.sidecar_sha256);
  EXPECT_EQ(std::get<LedgerChange::Upsert>(last_changes_[1].change).record.item_id, "c4");
  EXPECT_FALSE(fs::exists(at("Library/New--b2.md")));
  EXPECT_FALSE(fs::exists(at("Library/.New--b2.md.corvenly-tmp")));
}

TEST_F(MarkdownFolder, SameIdTwiceIsHandledAgainstOneSnapshot) {
  // The second finds the first's file unknown to the snapshot: the same
  // bytes are its own, other bytes are not replaced.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v1"), doc("a1", "Plan", std::nullopt, "v1")}),
            (VaultWriteReport{2, 0, {}, {}, {}}));
  // The snapshot now holds a1, so both find their copy as recorded.
  EXPECT_EQ(write({doc("a1", "Plan", std::nullopt, "v1"), doc("a1", "Plan", std::nullopt, "v1")}),
            (VaultWriteReport{0, 2, {}, {}, {}}));
  EXPECT_EQ(write({doc("b2", "Idea", std::nullopt, "v1"), doc("b2", "Idea", std::nullopt, "v2")}),
            (VaultWriteReport{1, 0, {}, {"Library/Idea--b2.md"}, {}}));
  EXPECT_EQ(read_file(at("Library/Idea--b2.md")), "v1");
  EXPECT_EQ(ledger_.at("b2").sha256, sha256_hex("v1"));
}

TEST_F(MarkdownFolder, LongNonLatinTitlesStillWrite) {
  std::string cjk, emoji;
  for (int i = 0; i < 100; ++i) cjk += "\xe6\xbc\xa2";
  for (int i = 0; i < 100; ++i) emoji += "\xf0\x9f\x98\x80";
  const json::Json notes = {{"n", 1}};
  // The second document has a long space name as well: 60 letters and 100 characters of 4 bytes
  // make 460 bytes, so the folder name has to be cut too.
  EXPECT_EQ(write({doc("item_0123456789", cjk, std::nullopt, "a", notes),
                   doc("item_abcdefghij", emoji, std::string(60, 'x') + emoji, "b", notes)}),
            (VaultWriteReport{2, 0, {}, {}, {}}));
  for (const auto& rel : tree(root())) {
    for (const auto& part : fs::path(rel)) {
      // A file name may take 255 bytes, and the temp name adds 14 to the name it stands for. That
      // leaves 241 for each part of a path.
      EXPECT_LE(part.native().size() + std::string_view(".corvenly-tmp.").size(), 255u) << rel;
      EXPECT_TRUE(text::is_valid_utf8(part.native())) << rel;
    }
  }
  // The cut allows for the longer sidecar ending. 71 characters take 213 bytes and
  // "--01234567.annotations.json" takes 27, together 240. A 72nd character would make 243, over
  // the 241 that the temp name leaves.
  EXPECT_EQ(ledger_.at("item_0123456789").rel_path,
            "Library/" + cjk.substr(0, 71 * 3) + "--01234567.md");
}

TEST_F(MarkdownFolder, RemoveDocuments) {
  const json::Json notes = {{"n", 1}};
  write({doc("a1", "Plan", "Work", "v1", notes), doc("b2", "Edited", "Home", "v1", notes),
         doc("c3", "Gone", std::nullopt, "v1"), doc("d4", "Keep", std::nullopt, "v1")});
  put_file(at("Home/Edited--b2.md"), "mine");
  fs::remove(at("Library/Gone--c3.md"));

  // Only a1 counts as removed. b2 was edited and stays on disk, c3 was already gone, yet both are
  // forgotten since there is nothing left to look after. The unknown "zz" leaves no trace in the
  // report or the changes.
  EXPECT_EQ(remove({"a1", "b2", "c3", "zz"}), (VaultRemoveReport{1, {"Home/Edited--b2.md"}, {}}));
  EXPECT_EQ(last_changes_,
            (std::vector<LedgerChange>{LedgerChange::forget("a1"), LedgerChange::forget("b2"),
                                       LedgerChange::forget("c3")}));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Home/", "Home/Edited--b2.md", "Library/",
                                                 "Library/Keep--d4.md"}));
  EXPECT_EQ(read_file(at("Home/Edited--b2.md")), "mine");

  EXPECT_EQ(remove({}), VaultRemoveReport{});
  EXPECT_TRUE(last_changes_.empty());
  // The file of d4 exists, but the ledger given here is empty. Removal goes by recorded paths and
  // hashes, so an id without a record deletes nothing.
  const auto [report, changes] = remove_documents(real_seam(), open_root(root()), {"d4"}, LedgerMap{});
  EXPECT_EQ(report, VaultRemoveReport{});
  EXPECT_TRUE(changes.empty());
}

TEST_F(MarkdownFolder, RemovalWhoseSidecarCannotBeDeletedKeepsTheRecord) {
  write({doc("a1", "Plan", "Work", "v1", json::Json{{"n", 1}})});
  Faults faults;
  // A file is deleted under another name than its own, so the fault has to name that one. After
  // the failure the tree shows the sidecar under its own name again.
  faults.fail_on[SeamOp::Remove] = gone_name_for("Plan--a1.annotations.json");
  // The copy is gone and counted, but the record has to stay: it is what leads the next removal to
  // the sidecar.
  EXPECT_EQ(remove({"a1"}, &faults.seam),
            (VaultRemoveReport{1, {}, {"Work/Plan--a1.annotations.json: Input/output error"}}));
  EXPECT_TRUE(last_changes_.empty());
  EXPECT_TRUE(ledger_.contains("a1"));
  EXPECT_EQ(tree(root()), (std::set<std::string>{"Work/", "Work/Plan--a1.annotations.json"}));

  // The next removal finds the copy missing and retries the sidecar.
  EXPECT_EQ(remove({"a1"}), VaultRemoveReport{});
  EXPECT_EQ(last_changes_, std::vector<LedgerChange>{LedgerChange::forget("a1")});
  EXPECT_TRUE(tree(root()).empty());
}

// The engine's road: rows read from the store, changes applied to it.
TEST(MarkdownFolderWithStore, LedgerRoundTrip) {
  TempDir dir;
  auto store = db::LocalDatabase::open_in_memory().value();
  const std::vector<VaultDocument> docs = {doc("a1", "Plan", "Work", "v1", json::Json{{"n", 1}}),
                                           doc("b2", "Notes", std::nullopt, "v1")};
  // One full turn: read the rows for the ids of the batch, write, store the changes. The second
  // call can report 2 unchanged only if paths and hashes come back from the store as they went in.
  const auto round = [&](const std::vector<VaultDocument>& batch) {
    std::vector<std::string> ids;
    for (const auto& d : batch) ids.push_back(d.item_id);
    const LedgerMap ledger = store.vault_files_for(ids).value();
    auto [report, changes] = write_documents(real_seam(), open_root(dir.path), batch, ledger, kNow);
    // An EXPECT, because ASSERT macros need a function that returns void and this lambda returns
    // the report.
    EXPECT_TRUE(store.apply_ledger_changes(changes).has_value());
    return report;
  };
  EXPECT_EQ(round(docs).written, 2u);
  EXPECT_EQ(round(docs), (VaultWriteReport{0, 2, {}, {}, {}}));
  EXPECT_EQ(store.vault_files_for({"a1"}).value().at("a1").sidecar_rel_path,
            "Work/Plan--a1.annotations.json");

  const LedgerMap ledger = store.vault_files_for({"a1", "b2"}).value();
  auto [report, changes] = remove_documents(real_seam(), open_root(dir.path), {"a1", "b2"}, ledger);
  EXPECT_EQ(report.removed, 2u);
  ASSERT_TRUE(store.apply_ledger_changes(changes).has_value());
  EXPECT_TRUE(store.vault_item_ids().value().empty());
  EXPECT_TRUE(tree(dir.path).empty());
}

// The file goes when its bytes match the given hash. Other bytes give Edited and leave it alone,
// and a folder at the name gives Failed with the reason.
TEST(RemoveIfUnchanged, Outcomes) {
  TempDir dir;
  const Folder root = open_root(dir.path);
  FolderTree folders(real_seam(), root);
  const fs::path f = dir.path / "f.md";
  using Kind = RemoveOutcome::Kind;
  EXPECT_EQ(remove_if_unchanged(folders, "f.md", sha256_hex("x")), (RemoveOutcome{Kind::Missing, {}}));
  put_file(f, "x");
  EXPECT_EQ(remove_if_unchanged(folders, "f.md", sha256_hex("y")), (RemoveOutcome{Kind::Edited, {}}));
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(remove_if_unchanged(folders, "f.md", sha256_hex("x")), (RemoveOutcome{Kind::Removed, {}}));
  EXPECT_FALSE(fs::exists(f));
  fs::create_directories(f);
  EXPECT_EQ(remove_if_unchanged(folders, "f.md", sha256_hex("x")),
            (RemoveOutcome{Kind::Failed, "Is a directory"}));
  // A link where the file was is not ours to delete.
  fs::create_symlink(dir.path / "f.md", dir.path / "l.md");
  // f.md is a folder by now, so following the link would give Failed. Missing shows that the link
  // itself was judged.
  EXPECT_EQ(remove_if_unchanged(folders, "l.md", sha256_hex("x")), (RemoveOutcome{Kind::Missing, {}}));
  EXPECT_TRUE(fs::is_symlink(dir.path / "l.md"));
}

TEST(PruneEmptyDirs, StopsAtTheRootAndAtTheFirstFolderInUse) {
  TempDir dir;
  const fs::path r = dir.path;
  fs::create_directories(r / "a" / "b" / "c");
  put_file(r / "a" / "keep.md", "k");
  const Folder root = open_root(r);
  FolderTree folders(real_seam(), root);
  // The last part names a file that need not exist; pruning starts at its folder. c and then b are
  // empty and go, while a still holds keep.md and ends the climb.
  prune_empty_dirs(folders, "a/b/c/file.md");
  EXPECT_EQ(tree(r), (std::set<std::string>{"a/", "a/keep.md"}));
  fs::remove(r / "a" / "keep.md");
  prune_empty_dirs(folders, "a/file.md");
  EXPECT_TRUE(tree(r).empty());
  // A path without a folder leaves nothing to prune. The root is empty at this point, so a climb
  // one step too far would delete it.
  prune_empty_dirs(folders, "file.md");
  prune_empty_dirs(folders, "../x/file.md");
  EXPECT_TRUE(fs::is_directory(r));
}

// ---------------------------------------------------------------------------
// Crash safety: a batch that dies at any step leaves every file with its old
// or its new content, never a partial one, and never touches the person's
// files; a restart then completes the batch.

struct CrashScenario {
  std::vector<VaultDocument> before;         // written first, recorded
  std::vector<VaultDocument> batch;          // the write that dies
  std::map<std::string, std::string> edits;  // the person's files after `before`
};

// Twelve documents take each of the six kinds of change twice, in two spaces, and one new document
// joins them. The checks look at bytes, so each document must have bytes of its own.
CrashScenario crash_scenario() {
  CrashScenario s;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "id" + std::to_string(i);
    // Size and letter both depend on i, so no two documents share a text: document 0 has 20000
    // a's, document 1 has 20001 b's. The batch adds " changed", which sets old from new.
    const std::string big(20000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    const std::optional<json::Json> notes =
        i % 3 == 0 ? std::optional<json::Json>(json::Json{{"i", i}}) : std::nullopt;
    s.before.push_back(doc(id, "Title " + std::to_string(i), i % 2 ? "Work" : "home", big, notes));
    std::string title = "Title " + std::to_string(i);
    std::optional<std::string> space = i % 2 ? "Work" : "home";
    std::optional<json::Json> new_notes = notes;
    switch (i % 6) {
      case 0:
        break;  // content changes in place
      case 1:
        title = "Renamed " + std::to_string(i);
        break;  // moves within its space
      case 2:
        space = "Elsewhere";
        break;  // moves to another space
      case 3:
        title = "TITLE " + std::to_string(i);
        break;  // only the case changes
      case 4:
        new_notes = json::Json{{"new", i}};
        break;  // gains annotations
      case 5:
        new_notes = std::nullopt;
        break;
    }
    s.batch.push_back(doc(id, title, space, big + " changed", new_notes));
  }
  s.batch.push_back(doc("fresh", "Fresh", std::nullopt, std::string(20000, 'f')));
  // The old copy of id7, which the batch renames to "Renamed 7". The edited text must stay at the
  // old name.
  s.edits["Work/Title 7--id7.md"] = "the person's own words";
  s.edits["home/Title 6--id6.annotations.json"] = "the person's notes";
  // Begins like the path of the new document but has a longer ending, so it has to be left out of
  // account.
  s.edits["Library/Fresh--fresh.md.txt"] = "unrelated";
  // The very path that id1 is to move to, so that move is blocked in each run.
  s.edits["Work/Renamed 1--id1.md"] = "someone else's file at a new name";
  return s;
}

// Maps each path below the root to its bytes. Names with a leading dot are left out, because a
// temp file may rightly hold half a text just after a crash.
std::map<std::string, std::string> visible_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && !name.starts_with(".")) {
      out[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
    }
  }
  return out;
}

TEST(CrashSafety, DyingAtAnyStepLosesNothing) {
  const CrashScenario s = crash_scenario();
  // Every complete text that may be on disk: old and new copies, their sidecars and the person's
  // files. A partly written file matches none of them.
  std::set<std::string> allowed_contents;
  for (const auto* list : {&s.before, &s.batch}) {
    for (const auto& d : *list) {
      allowed_contents.insert(d.markdown);
      if (d.annotations) allowed_contents.insert(annotation_sidecar_text(*d.annotations));
    }
  }
  for (const auto& [rel, content] : s.edits) allowed_contents.insert(content);

  // Count the changes of a batch that does not die.
  std::size_t total_steps = 0;
  {
    TempDir dir;
    // Faults with nothing set lets every step pass but still skips the flushes, which keeps the
    // many runs below short.
    Faults quiet;
    LedgerMap ledger;
    apply_changes(ledger, write_documents(quiet.seam, open_root(dir.path), s.before, {}, kNow).second);
    Faults counting;
    write_documents(counting.seam, open_root(dir.path), s.batch, ledger, kNow);
    total_steps = counting.seam.changes();
  }
  // Makes sure the loop has real work. A batch that did next to nothing would let the test pass
  // after a handful of crash points.
  ASSERT_GT(total_steps, 50u);

  // Each run starts over in a fresh directory with its own ledger, so one crash point cannot hide
  // or cause a failure at another.
  for (std::size_t crash = 0; crash <= total_steps; ++crash) {
    SCOPED_TRACE("crash at step " + std::to_string(crash));
    TempDir dir;
    Faults quiet;
    LedgerMap ledger;
    apply_changes(ledger, write_documents(quiet.seam, open_root(dir.path), s.before, {}, kNow).second);
    for (const auto& [rel, content] : s.edits) put_file(dir.path / rel, content);
    // A copy from before the crash. The restart changes ledger, but check_disk, which runs again
    // afterwards, must still compare with the old records.
    const LedgerMap recorded = ledger;

    Faults dying;
    dying.crash_at = crash;
    (void)write_documents(dying.seam, open_root(dir.path), s.batch, ledger, kNow);  // dies: nothing recorded

    auto check_disk = [&](const char* when) {
      const auto files = visible_files(dir.path);
      for (const auto& [rel, content] : files) {
        EXPECT_TRUE(allowed_contents.contains(content))
            << when << ": " << rel << " has " << content.size() << " unexpected bytes";
      }
      for (const auto& [rel, content] : s.edits) {
        // An ASSERT in this lambda ends the lambda, not the test, so the restart still runs after
        // a failure.
        ASSERT_TRUE(files.contains(rel)) << when << ": lost " << rel;
        EXPECT_EQ(files.at(rel), content) << when << ": " << rel;
      }
      // Every recorded path holds what the record says, the new content, or nothing.
      for (const auto& [id, rec] : recorded) {
        // A recorded path may be empty because its document has moved. Paths the person edited
        // were compared just above.
        if (!files.contains(rec.rel_path) || s.edits.contains(rec.rel_path)) continue;
        const std::string h = sha256_hex(files.at(rec.rel_path));
        // The hash must be the recorded one or that of the new text for the same id. Another
        // document's text at this path would be a failure, although allowed_contents accepts it.
        bool known = h == rec.sha256;
        for (const auto& d : s.batch)
          known = known || (d.item_id == id && h == sha256_hex(d.markdown));
        EXPECT_TRUE(known) << when << ": " << rec.rel_path;
      }
    };
    check_disk("after the crash");

    // The restart: the same batch against the ledger as it was recorded. It
    // takes what the dead pass wrote as its own, reports no edit the person
    // did not make, and leaves the folder and the ledger in agreement.
    Faults restart;
    // The ledger is still the one from before the crash, because the changes of the dead pass were
    // thrown away.
    auto [report, changes] = write_documents(restart.seam, open_root(dir.path), s.batch, ledger, kNow);
    apply_changes(ledger, changes);
    check_disk("after the restart");
    EXPECT_TRUE(report.errors.empty());
    for (const auto& rel : report.left_edited) EXPECT_TRUE(s.edits.contains(rel)) << rel;
    std::map<std::string, std::string> on_record;  // path -> hash
    for (const auto& [id, rec] : ledger) {
      on_record[rec.rel_path] = rec.sha256;
      // A sidecar path and its hash belong together. A record with the path alone makes value()
      // throw, which fails the test.
      if (rec.sidecar_rel_path) on_record[*rec.sidecar_rel_path] = rec.sidecar_sha256.value();
    }
    const auto files = visible_files(dir.path);
    // Together with the map above this shows that no file is left without an owner: each visible
    // file is the person's or on record with its present hash.
    for (const auto& [rel, content] : files) {
      if (s.edits.contains(rel)) continue;
      EXPECT_TRUE(on_record.contains(rel) && on_record.at(rel) == sha256_hex(content))
          << rel << " is not on_record as it is";
    }
    // Looks at every entry, since visible_files leaves out dotted names and so would not show a
    // leftover temp file.
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      EXPECT_FALSE(is_temp_name(e.path().filename().string())) << e.path();
    }
    for (const auto& d : s.batch) {
      const std::string rel = document_rel_paths(d.item_id, d.title, d.space_name).markdown;
      // In this scenario that is id1 alone, whose new name the person's file holds. All other
      // documents must be at their new path with their new text.
      if (s.edits.contains(rel)) continue;
      ASSERT_TRUE(files.contains(rel)) << rel;
      EXPECT_EQ(files.at(rel), d.markdown) << rel;
    }
  }
}

}  // namespace
}  // namespace corvenly::vault
