#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/files.hpp"
#include "support/no_exchange_mount.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_file_server.hpp"
#include "support/update_fixtures.hpp"
#include "updater/bundle_check.hpp"
#include "updater/install_lock.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/release_check.hpp"
#include "updater/removal.hpp"
#include "updater/room.hpp"
#include "updater/staging.hpp"
#include "updater/swap.hpp"
#include "updater/tree_check.hpp"
#include "updater/update_error.hpp"
#include "updater/version.hpp"
#include "update_service/service.hpp"

namespace corvenly::updater {

// Stands in the namespace of UpdateError and outside the unnamed one, because GoogleTest finds it
// by argument-dependent lookup. Inside the unnamed namespace it would not be found, and a failed
// comparison would print no readable error.
void PrintTo(const UpdateError& error, std::ostream* os) {
  *os << "UpdateError(" << static_cast<int>(error.kind()) << ", \"" << error.text() << "\")";
}

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- fixtures

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Reports a tool that cannot start, or that ends with an error, as a test failure at this place.
// The failure is not fatal: the caller goes on with an empty Output, so the first message in the
// log is the one that tells the cause.
process::Output run_tool(const std::string& program, std::vector<std::string> args) {
  auto out = process::SystemRunner::instance().run({program, std::move(args), std::nullopt, std::nullopt});
  EXPECT_TRUE(out) << program << ": " << out.error();
  EXPECT_TRUE(out && out->success()) << program << ": " << (out ? out->stderr_text : "");
  return out ? *out : process::Output{};
}

const BundleIdentity& kIdentity = testing::test_bundle_identity();

// The build the staging tests offer, and their bundles say they are.
constexpr const char* kOfferedVersion = "1.2.3";
// One above 136, the build that most tests take as the running one, so the offer is newer even
// where the versions are equal or cannot be read.
constexpr std::uint64_t kOfferedBuild = 137;

// The marker is the text that tells bundles apart later: marker_of reads it back from
// Contents/Resources/marker after a swap. With the defaults the bundle says it is exactly what
// offered() offers, so it passes the check against the offer.
fs::path make_bundle(const fs::path& parent, std::string_view marker,
                     const BundleIdentity& identity = kIdentity, std::string name = "Corvenly.app",
                     std::string_view version = kOfferedVersion, std::uint64_t build = kOfferedBuild) {
  // The name and the identity change places here: the support function takes the name first.
  return testing::make_test_bundle(parent, marker, std::move(name), identity, version, build);
}

// Packs `names` as seen from inside `from`, so the entries in the archive begin with the bundle's
// own name and carry no temporary path. The names have to follow -C, which tells tar where to look
// for them.
void tar_gz(const fs::path& from, const fs::path& archive, std::vector<std::string> names) {
  std::vector<std::string> args = {"-czf", archive.string(), "-C", from.string()};
  args.insert(args.end(), names.begin(), names.end());
  run_tool("/usr/bin/tar", args);
}

// A key pair as the tests use it: the secret key stays a file for minisign to sign with, the
// public key is the whole text of its file, comment line included, as the updater is given it.
struct MinisignKey {
  fs::path secret;
  std::string public_text;
};

// A password-less key made by minisign itself.
MinisignKey make_key(const fs::path& dir, const std::string& name) {
  const fs::path pub = dir / (name + ".pub");
  const fs::path sec = dir / (name + ".key");
  // -W makes the key without a password, so neither this run nor a later signing stops at a
  // prompt.
  run_tool("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  return {sec, read_file(pub)};
}

// The signature document minisign writes: legacy (-l) or its default
// pre-hashed form.
std::string sign(const MinisignKey& key, const fs::path& file, const std::string& comment,
                 bool legacy = true) {
  // Signing writes beside the signed file; the document is read into a string and its file removed
  // again, so the same file can be signed several times and its folder is left as it was.
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", key.secret.string(), "-m", file.string(), "-x", sig.string(),
                                   "-t", comment};
  // Position 1 is right behind -S, which gives "-S -l -s ...". Without -l minisign writes the
  // pre-hashed form, which the updater refuses.
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_tool("/usr/bin/minisign", args);
  std::string text = read_file(sig);
  fs::remove(sig);
  return text;
}

// What most tests share, made once: two keys, a bundle marked "new", its archive and three
// signatures over that archive. The order in the constructor matters, since the archive needs the
// bundle and the signatures need both the archive and the keys.
struct Fixtures {
  TempDir dir;
  MinisignKey key;
  MinisignKey other_key;
  fs::path archive;          // a signed archive of a valid bundle
  std::string signature;     // legacy, by `key`
  std::string prehashed;     // minisign's default form, by `key`
  std::string by_other_key;  // legacy, by `other_key`
  Fixtures() {
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(fs::exists("/usr/bin/minisign")) << "the minisign package is needed for the fixtures";
    key = make_key(dir.path, "release");
    other_key = make_key(dir.path, "other");
    const fs::path src = dir.path / "src";
    make_bundle(src, "new");
    archive = dir.path / "Corvenly.app.tar.gz";
    tar_gz(src, archive, {"Corvenly.app"});
    // The \t is a real tab inside the trusted comment. ParsedFieldsMatchTheDocument relies on it
    // to show that the inner white space of the comment is kept.
    signature = sign(key, archive, "timestamp:1700000000\tfile:Corvenly.app.tar.gz");
    prehashed = sign(key, archive, "timestamp:1700000000\tfile:Corvenly.app.tar.gz", false);
    by_other_key = sign(other_key, archive, "timestamp:1700000000");
  }
};

// Built at the first call and kept to the end of the process, since making keys and archives for
// each test would cost many tool runs. A child forked after that call has its own copy of the
// object and uses the same files on disk.
const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// The system's tools with two replacements: the public key of the fixtures and the identity of the
// test bundles. The rest stays real, so a test that changes nothing more runs the real tar and cp.
Tools test_tools() {
  Tools tools = Tools::system();
  tools.public_key = fixtures().key.public_text;
  tools.identity = kIdentity;
  return tools;
}

// A curl stand-in: records its arguments (NUL separated), copies "served" to
// the "-o" path, prints "stdout" and "stderr", exits with "exit".
struct FakeCurl {
  // The next two members are initialized from this one, and `curl` from `script`, so their order
  // in the struct has to stay as it is.
  TempDir dir;
  fs::path script = dir.path / "curl";
  https::Curl curl{process::SystemRunner::instance(), script.string()};

  FakeCurl() {
    // The script reads its answer files each time it runs, so a test may set them after
    // construction. A missing file has a meaning of its own: without "served" nothing is written
    // to the -o path, and without "exit" the code is 0.
    write_script(script, "d='" + dir.path.string() + "'\n"
                 "printf '%s\\0' \"$@\" > \"$d/args\"\n"
                 "out=\n"
                 "while [ $# -gt 0 ]; do if [ \"$1\" = \"-o\" ]; then out=\"$2\"; fi; shift; done\n"
                 "if [ -n \"$out\" ] && [ -e \"$d/served\" ]; then cat \"$d/served\" > \"$out\"; fi\n"
                 "if [ -e \"$d/stdout\" ]; then cat \"$d/stdout\"; fi\n"
                 "if [ -e \"$d/stderr\" ]; then cat \"$d/stderr\" >&2; fi\n"
                 "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n");
  }
  // copy_file without options refuses a target that exists, so one FakeCurl takes one served file;
  // serve_text is the way to write other bytes.
  void serve(const fs::path& file) const { fs::copy_file(file, dir.path / "served"); }
  void serve_text(std::string_view body) const { write_file(dir.path / "served", body); }
  // Sets the three answer files together, so an answer given without `err` and `code` also puts
  // back what an earlier call had set.
  void answer(std::string_view out, std::string_view err = "", int code = 0) const {
    write_file(dir.path / "stdout", out);
    write_file(dir.path / "stderr", err);
    write_file(dir.path / "exit", std::to_string(code));
  }
  // The script writes "args" before anything else, so the file is there as soon as curl was
  // started, even if that run went on to fail.
  bool ran() const { return fs::exists(dir.path / "args"); }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    const std::string all = read_file(dir.path / "args");
    // Each argument ends with a NUL, the last one too. For "a\0bc\0" the loop takes "a" at 0,
    // moves to 2, takes "bc", moves to 5 and stops at the size. An empty argument is kept as an
    // empty string.
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\0', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  Tools tools() const {
    Tools t = test_tools();
    t.curl = curl;
    return t;
  }
};

// Runs `work` in a child process; its exit status, or 128 + the signal that
// ended it. An exception that leaves `work` aborts the child, as one that
// leaves a thread of the program ends the program.
int in_child(const std::function<int()>& work) {
  // The child does its work on copies of the test's objects and leaves through _exit, which runs
  // no destructors. It therefore does not remove the temporary folders that the parent goes on
  // using. A GoogleTest failure recorded in the child is lost with it, so `work` has to report by
  // its return value.
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      ::_exit(work());
    } catch (...) {
      // Ends the child with SIGABRT, which the parent sees as 128 + 6 = 134.
      std::abort();
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Signal numbers are moved above 128 to keep them apart from the small codes the callers return:
  // SIGKILL gives 137 and SIGALRM gives 142.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------- versions

TEST(UpdaterVersion, SemverTuples) {
  struct Case {
    const char* text;
    std::optional<VersionTuple> tuple;
  };
  // Outer spaces, leading v or V letters and anything from the first "-" or "+" are dropped before
  // the numbers are read. What is left must be exactly three runs of digits, each within 64 bits:
  // 18446744073709551615 passes, one more does not. Signs, inner spaces and empty parts are
  // refused.
  const Case cases[] = {
      {"1.2.3", VersionTuple{1, 2, 3}},
      {"  v1.2.3-beta.1  ", VersionTuple{1, 2, 3}},
      {"vV1.2.3", VersionTuple{1, 2, 3}},
      {"1.0.1+build.7", VersionTuple{1, 0, 1}},
      {"18446744073709551615.0.0", VersionTuple{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"", std::nullopt},
      {"bad", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver_tuple(c.text), c.tuple) << c.text;
}

// One version, however it is written where it is read (the offer, the
// signed comment, Info.plist, a stage's name): build metadata names no other
// version, a pre-release tag does.
TEST(UpdaterVersion, SameVersionReadsVersionsAsVersions) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1.1.0+150", "1.1.0", true},
      {"v1.1.0+build.7", " 1.1.0+150 ", true},
      {"1.1.0-rc.1+150", "1.1.0-rc.1", true},
      {"1.1.0-rc.1", "1.1.0", false},
      {"1.1.0-rc.1", "1.1.0-rc.2", false},
      {"1.1.0", "1.1.1", false},
      {"01.1.0", "1.1.0", true},  // the numbers, not their digits
      {"nightly", "vnightly", true},
      {"nightly+1", "nightly", false},  // a text that is no version is compared as text
  };
  // Asked in both orders, because the callers do not agree on which side the offer stands, and the
  // answer must not depend on it.
  for (const auto& c : cases) {
    EXPECT_EQ(same_version(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_version(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(UpdaterStaging, StageFolderNames) {
  struct Case {
    const char* version;
    std::uint64_t build;
    const char* name;  // nullptr: refused
  };
  // Leading small v letters are dropped and one is put back, while a capital V counts as part of
  // the version. Build metadata after "+" goes, then each character that may not stand in a folder
  // name. What is left must hold something usable and no "..", so "../../x" is refused instead of
  // being cut to a harmless name.
  const Case cases[] = {
      {"v1.2.3", 137, "v1.2.3-137"},
      {"vvv1.2.3", 137, "v1.2.3-137"},
      {"V1.2.3", 137, "vV1.2.3-137"},
      {"1.2.3 beta", 137, "v1.2.3beta-137"},
      {"1.2.3", 0, "v1.2.3-0"},
      {"1.2.3-rc_1", 9, "v1.2.3-rc_1-9"},
      {"1.1.0+150", 150, "v1.1.0-150"},  // not "1.1.0150", which reads back as 1.1.150
      {"1.1.0-rc.1+exp.sha", 150, "v1.1.0-rc.1-150"},
      {"1.2.3/./é", 1, "v1.2.3.-1"},
      {"1.2.3/../é", 1, nullptr},  // what is kept holds ".."
      {"!!!", 137, nullptr},
      {"../../x", 137, nullptr},
      {"", 137, nullptr},
  };
  // The version comes from the server and becomes part of a path, so a refusal has to yield no
  // path at all. All the refused texts share one error sentence.
  for (const auto& c : cases) {
    const auto dir = stage_dir_for("/stage", c.version, c.build);
    if (c.name == nullptr) {
      ASSERT_FALSE(dir) << c.version;
      EXPECT_EQ(dir.error(), "Invalid update version identifier");
    } else {
      ASSERT_TRUE(dir) << c.version;
      EXPECT_EQ(*dir, fs::path("/stage") / c.name);
    }
  }
}

TEST(UpdaterError, SentencesAndDiagnostics) {
  struct Case {
    UpdateError error;
    const char* sentence;
    const char* diagnostic;
  };
  // message() is the sentence a person reads, diagnostic() the text for the log. A plain error
  // takes its sentence from its kind; because() replaces the sentence by that of the cause and
  // leaves the diagnostic alone. Unreachable and Install with NoRoom therefore read the same but
  // keep "curl: (23)" and "cp".
  const Case cases[] = {
      {UpdateError::unreachable("dns"), "Couldn't reach the update server. Check your connection and try again.", "dns"},
      {UpdateError::verification("sig"), "The download didn't pass its signature check, so nothing changed.", "sig"},
      {UpdateError::move_to_applications(), "Move Corvenly to your Applications folder to install updates.",
       "MoveToApplications"},
      {UpdateError::not_writable(), "Corvenly doesn't have permission to replace itself in this folder.",
       "NotWritable"},
      {UpdateError::install("disk"), "Couldn't install the update. Nothing changed.", "disk"},
      // A cause names what stands in the way, whatever the variant.
      {UpdateError::unreachable("curl: (23)").because(UpdateCause::NoRoom),
       "There's not enough disk space for the update, so nothing changed. Free some space and try again.",
       "curl: (23)"},
      {UpdateError::install("cp").because(UpdateCause::NoRoom),
       "There's not enough disk space for the update, so nothing changed. Free some space and try again.", "cp"},
      {UpdateError::not_writable("no exchange").because(UpdateCause::NoExchange),
       "Corvenly can't update itself in this folder: its file system can't swap the app for the update in one "
       "step. Download the newest build and replace it yourself.",
       "no exchange"},
      {UpdateError::verification("EM_AARCH64").because(UpdateCause::Processor),
       "No update is made for this computer's processor, so nothing changed.", "EM_AARCH64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.sentence);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
  // Fixes the number behind the last kind, so a kind put in before it or a change of their order
  // is noticed.
  EXPECT_EQ(static_cast<int>(UpdateErrorKind::Install), 4);
}

// ---------------------------------------------------------------- minisign

using Bytes = std::vector<std::uint8_t>;

// Takes the decoded value without looking at the error, so it is for text that is known to be
// padded standard Base64, such as the lines minisign wrote itself.
Bytes b64d(std::string_view text) {
  return *crypto::base64_decode(text, crypto::Base64Alphabet::Standard, crypto::Base64Padding::With);
}
// The inverse of b64d: standard alphabet with padding, the form a document's signature lines have.
std::string b64e(const Bytes& bytes) {
  return crypto::base64_encode(bytes, crypto::Base64Alphabet::Standard, crypto::Base64Padding::With);
}

// The four lines of a document.
std::vector<std::string> lines_of(const std::string& doc) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : doc) {
    if (c == '\n') {
      // Blank lines are dropped, so an index counts the lines that hold text. For a signature
      // document these are 0 the untrusted comment, 1 the signature, 2 the trusted comment and 3
      // the global signature.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  // Keeps a last line that has no newline after it.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Puts a newline after each line, the last one included. A document from minisign comes out of
// lines_of and doc_of unchanged.
std::string doc_of(const std::vector<std::string>& lines) {
  std::string doc;
  for (const auto& l : lines) doc += l + "\n";
  return doc;
}

// Makes a damaged document from a good one by replacing one line, which leaves the other three
// valid. `index` must name a line that exists, as it is not checked.
std::string with_line(const std::string& doc, std::size_t index, const std::string& line) {
  auto lines = lines_of(doc);
  lines[index] = line;
  return doc_of(lines);
}

// Leaves a document of three lines, which the verifier has to refuse by its shape before it
// decodes anything.
std::string without_line(const std::string& doc, std::size_t index) {
  auto lines = lines_of(doc);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
  return doc_of(lines);
}

// Adds the group order L to the 32-byte scalar at `offset`: the same
// signature in a non-canonical form, which the strict verifier refuses.
Bytes add_group_order(Bytes bytes, std::size_t offset) {
  // The order is stored least significant byte first, as the scalar in a signature is, so the
  // addition can run upwards from index 0.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0x20 + 0xed =
    // 0x10d stores 0x0d and carries 1. A valid scalar is below L, and twice L still fits into 32
    // bytes, so nothing is lost past the last byte.
    const unsigned sum = bytes[offset + i] + kL[i] + carry;
    bytes[offset + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return bytes;
}

// The key file has a comment line and then the Base64 line; this takes the second, so the text
// must be the whole file.
std::string key_line(const std::string& key_text) { return lines_of(key_text)[1]; }

// The 42 bytes of the key: a tag of 2, a key id of 8 and the curve point of 32.
Bytes key_payload(const std::string& key_text) { return b64d(key_line(key_text)); }

TEST(UpdaterMinisign, SignatureAndKeyTable) {
  const auto& f = fixtures();
  const std::string& doc = f.signature;
  const std::string& key = f.key.public_text;
  const auto lines = lines_of(doc);
  // 74 bytes: a tag of 2, the key id of 8 and the 64 of the signature. The scalar starts at 2 + 8
  // + 32 = 42, the offset that the non-canonical row uses.
  const Bytes payload = b64d(lines[1]);
  // A bare signature of 64 bytes without tag or id, so its scalar starts at 32.
  const Bytes global = b64d(lines[3]);
  const fs::path changed = f.dir.path / "changed.tar.gz";
  {
    std::string bytes = read_file(f.archive);
    // Flips one bit in the middle. The size stays the same, so only the signature over the content
    // can tell the change.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(changed, bytes);
  }
  Bytes short_key = key_payload(key);
  short_key.pop_back();
  Bytes prehashed_key = key_payload(key);
  // The second byte of the tag, changed from 'd' to 'D', which is how the pre-hashed form is
  // marked. Length and key id stay right, so the refusal has to come from the tag.
  prehashed_key[1] = 'D';
  Bytes zero_point_key = key_payload(key);
  // Overwrites the curve point, which starts after the tag (2) and the key id (8). Both of those
  // stay valid, so the row gets past the length, the tag and the key id and ends at the check of
  // the point.
  std::fill(zero_point_key.begin() + 10, zero_point_key.end(), 0);
  Bytes flipped_global = global;
  flipped_global[0] ^= 0x01;

  const std::string verifier = "signature does not verify (strict Ed25519)";
  const std::string missing_sig = "Release manifest platform entry is missing a cryptographic minisign signature";
  const std::string shape = "Invalid minisign signature document in release manifest";
  // The same broken global signature is reported in two ways: with this text by the envelope
  // check, which looks at the document alone, and with the next one by the archive check.
  const std::string comment_fails = "Minisign trusted-comment Ed25519 signature verification failed: " + verifier;
  const std::string global_fails = "Minisign global Ed25519 signature verification failed: " + verifier;
  const std::string archive_fails = "Downloaded update archive failed Ed25519 signature verification: " + verifier;

  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    fs::path archive;
    std::string envelope_error;  // empty: passes
    std::string archive_error;
  };
  // The rows show the order of the checks. Shape, Base64 and lengths come first, then the key id,
  // then the signatures. With the archive's signature altered, the envelope check fails at the
  // global signature, which covers it, while the archive check fails at the archive itself, which
  // it looks at first. A changed or missing archive passes the envelope check, as that one is run
  // before any download.
  const Case cases[] = {
      {"legacy document", doc, key, f.archive, "", ""},
      {"document as one line of Base64",
       crypto::base64_encode(Bytes(doc.begin(), doc.end()), crypto::Base64Alphabet::Standard,
                             crypto::Base64Padding::With),
       key, f.archive, "", ""},
      {"document as URL-safe Base64 without padding",
       crypto::base64_encode(Bytes(doc.begin(), doc.end()), crypto::Base64Alphabet::UrlSafe,
                             crypto::Base64Padding::Without),
       key, f.archive, "", ""},
      {"blank lines, spaces and carriage returns",
       "\n  " + lines[0] + " \r\n\r\n" + lines[1] + "\r\n \n\t" + lines[2] + "\r\n" + lines[3] + "  \n\nextra\n",
       key, f.archive, "", ""},
      {"key as its bare Base64 line", doc, key_line(key), f.archive, "", ""},
      {"blank", "  \n ", key, f.archive, missing_sig, missing_sig},
      {"fifteen bytes", "untrusted comme", key, f.archive, missing_sig, missing_sig},
      {"three lines", without_line(doc, 3), key, f.archive, shape, shape},
      {"no untrusted comment", with_line(doc, 0, "comment: x"), key, f.archive, shape, shape},
      {"Base64 that is not a document", "c29tZSBsb25nIGVub3VnaCB0ZXh0", key, f.archive, shape, shape},
      {"signature line not Base64", with_line(doc, 1, "RWQ!!!"), key, f.archive,
       "Minisign signature line is not valid base64", "Minisign signature line is not valid base64"},
      {"signature line truncated", with_line(doc, 1, b64e(Bytes(payload.begin(), payload.end() - 1))), key,
       f.archive, "Minisign signature payload must be 74-byte Ed25519 signature",
       "Minisign signature payload must be 74-byte Ed25519 signature"},
      {"pre-hashed (minisign's default)", f.prehashed, key, f.archive,
       "Minisign signature payload must be 74-byte Ed25519 signature",
       "Minisign signature payload must be 74-byte Ed25519 signature"},
      {"trusted comment line empty", with_line(doc, 2, "trusted comment:"), key, f.archive,
       "Minisign signature is missing 'trusted comment: ' line",
       "Minisign signature is missing 'trusted comment: ' line"},
      {"global line not Base64", with_line(doc, 3, "%%%"), key, f.archive,
       "Minisign global signature line is not valid base64", "Minisign global signature line is not valid base64"},
      {"global line truncated", with_line(doc, 3, b64e(Bytes(global.begin(), global.end() - 1))), key, f.archive,
       "Minisign global signature must be 64 bytes", "Minisign global signature must be 64 bytes"},
      {"signed by another key", f.by_other_key, key, f.archive,
       "Minisign signature key ID does not match embedded updater public key",
       "Minisign signature key ID does not match embedded updater public key"},
      {"trusted comment changed after signing", with_line(doc, 2, lines[2] + "x"), key, f.archive, comment_fails,
       global_fails},
      {"global signature altered", with_line(doc, 3, b64e(flipped_global)), key, f.archive, comment_fails,
       global_fails},
      {"global signature not canonical", with_line(doc, 3, b64e(add_group_order(global, 32))), key, f.archive,
       comment_fails, global_fails},
      {"archive signature not canonical", with_line(doc, 1, b64e(add_group_order(payload, 42))), key, f.archive,
       comment_fails, archive_fails},
      {"archive changed by one byte", doc, key, changed, "", archive_fails},
      {"archive missing", doc, key, f.dir.path / "absent.tar.gz", "",
       "Failed to read downloaded update archive for Ed25519 verification: No such file or directory"},
      {"no key", doc, "", f.archive, "Embedded updater public key is missing key payload",
       "Embedded updater public key is missing key payload"},
      {"key of comments only", doc, "untrusted comment: minisign public key\n\n", f.archive,
       "Embedded updater public key is missing key payload", "Embedded updater public key is missing key payload"},
      {"key not Base64", doc, "untrusted comment: k\nRWQ*\n", f.archive,
       "Embedded updater public key is not valid base64", "Embedded updater public key is not valid base64"},
      {"key too short", doc, b64e(short_key), f.archive,
       "Embedded updater public key is not a 42-byte minisign Ed25519 key",
       "Embedded updater public key is not a 42-byte minisign Ed25519 key"},
      {"key with another tag", doc, b64e(prehashed_key), f.archive,
       "Embedded updater public key is not a 42-byte minisign Ed25519 key",
       "Embedded updater public key is not a 42-byte minisign Ed25519 key"},
      {"key not a curve point of prime order", doc, b64e(zero_point_key), f.archive,
       "Invalid Ed25519 updater public key: not a point of prime order on the curve",
       "Invalid Ed25519 updater public key: not a point of prime order on the curve"},
  };
  for (const auto& c : cases) {
    // Each document goes through both checks with the same key, so a document fault that one of
    // them misses shows up in its column.
    const auto envelope = verify_minisign_signature_envelope(c.signature, c.key);
    EXPECT_EQ(envelope ? "" : envelope.error(), c.envelope_error) << c.name;
    const auto archive = verify_update_archive_signature(c.archive, c.signature, c.key);
    EXPECT_EQ(archive ? "" : archive.error(), c.archive_error) << c.name;
  }
}

// The address space the process uses now, from /proc/self/status.
[[maybe_unused]] std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmSize:   12345 kB". Seven characters are skipped, stoull passes over
    // the blanks and stops before the unit, and the factor turns KiB into bytes.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  // Without such a line the answer is 0, and a limit made from it would be the headroom alone.
  return 0;
}

// An archive too large for the address space: the check says so, the
// program goes on. A file larger than an update may be is refused by its
// size before anything of it is read; one within the size that cannot be
// mapped fails as an error too. No signature is needed to get this far.
TEST(UpdaterMinisign, ALargeArchiveIsAnErrorNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit leaves";
#else
  TempDir dir;
  struct Case {
    const char* name;
    std::uint64_t file_bytes;
    std::uint64_t max_bytes;
    std::uint64_t headroom;  // address space left above what the child uses
    std::string error;
  };
  const std::string prefix = "Failed to read downloaded update archive for Ed25519 verification: ";
  // In the first row 3 << 30 = 3221225472 bytes are over the size limit, so the size is refused
  // before any mapping is tried. In the second, 300 MiB are within the 1 GiB passed in, but 64 MiB
  // of headroom cannot hold the mapping, so the system's own "out of memory" text is expected.
  const Case cases[] = {
      {"3 GiB in 2 GiB", 3ull << 30, kMaxUpdateArchiveBytes, 2ull << 30,
       prefix + "it is 3221225472 bytes, more than the 536870912 an update may be"},
      {"within the size, beyond the address space", 300ull << 20, 1ull << 30, 64ull << 20,
       prefix + "cannot map it: " + std::make_error_code(std::errc::not_enough_memory).message()},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir.path / "Corvenly.app.tar.gz";
    { std::ofstream(archive).close(); }
    fs::resize_file(archive, c.file_bytes);  // sparse: no room taken
    const int result = in_child([&] {
      // Measured in the child and just before the limit is set, so that the headroom is counted
      // from what this process already uses and not from a figure taken in the parent.
      const rlimit limit{address_space_bytes() + c.headroom, address_space_bytes() + c.headroom};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) return 5;
      const auto checked =
          verify_update_archive_signature(archive, fixtures().signature, fixtures().key.public_text, c.max_bytes);
      if (checked) return 0;
      // 3 is the wanted result because no accident gives it: a check that passes gives 0, an
      // unexpected error 4 and a limit that could not be set 5.
      return checked.error() == c.error ? 3 : 4;
    });
    EXPECT_EQ(result, 3) << c.name << " (4: another error; 134: aborted)";
  }
#endif
}

TEST(UpdaterMinisign, ParsedFieldsMatchTheDocument) {
  const auto& f = fixtures();
  const auto sig = parse_minisign_signature(f.signature);
  ASSERT_TRUE(sig) << sig.error();
  const auto key = decode_minisign_public_key(f.key.public_text);
  ASSERT_TRUE(key) << key.error();
  // Both sides carry the id, and the verifier compares them to say "another key" instead of a
  // plain signature failure.
  EXPECT_EQ(sig->key_id, key->key_id);
  // The trusted comment keeps its inner tab; the key id is minisign's, as
  // its comment line names it (upper-case hex, bytes in reverse order).
  EXPECT_EQ(sig->trusted_comment, "timestamp:1700000000\tfile:Corvenly.app.tar.gz");
  std::string id_hex;
  // Walks from the last byte to the first and writes two digits for each, high half first, so a
  // byte 0x3F gives "3F". Zeros at the front are dropped afterwards, but one digit is kept if the
  // id were nothing but zeros.
  for (auto it = key->key_id.rbegin(); it != key->key_id.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex += kHex[*it >> 4];
    id_hex += kHex[*it & 15];
  }
  // minisign writes the id without leading zeros.
  id_hex.erase(0, std::min(id_hex.find_first_not_of('0'), id_hex.size() - 1));
  // Looks for the id with the line break behind it, so an id that merely begins with the same
  // digits does not match.
  EXPECT_NE(f.key.public_text.find("public key " + id_hex + "\n"), std::string::npos) << f.key.public_text;
}

// ---------------------------------------------------------------- manifest

// "SIG" becomes the fixture's signature as a JSON string.
std::string fill(std::string body) {
  // The document has line breaks, which a JSON string cannot hold as they are; dumping it as JSON
  // adds the quotes and escapes them.
  const std::string sig = json::dump(json::Json(fixtures().signature));
  // Goes on searching behind the text just put in, so the letters SIG inside the signature's own
  // Base64 are left alone. The bodies must not use these letters for anything else.
  for (auto at = body.find("SIG"); at != std::string::npos; at = body.find("SIG", at + sig.size())) {
    body.replace(at, 3, sig);
  }
  return body;
}

// `head` is the inside of an object without its braces. A head of "version":"1.0.1" becomes
// {"version":"1.0.1","platforms":{...}} with the one entry under `key`. The signature is the valid
// one of the fixtures, so a row fails only for the reason it sets up.
std::string one_platform(const std::string& head, const std::string& key = "darwin-x86_64",
                         const std::string& url = "https://dl.example/x86.tar.gz") {
  return fill("{" + head + R"(,"platforms":{")" + key + R"(":{"signature":SIG,"url":")" + url + R"("}}})");
}

TEST(UpdaterManifest, EvaluationTable) {
  const std::string kNow = "2024-05-01T10:00:00Z";
  const std::string invalid = "Invalid release manifest JSON: ";
  const std::string none_for_x86 = "No platform artifact found in release manifest for 'darwin-x86_64'";
  const std::string https_only = "Release manifest artifact URL must use HTTPS";
  // Lists the universal archive first, so a choice by position in the manifest and not by fitness
  // would show up as a wrong URL.
  const std::string all_darwin = fill(
      R"({"version":"1.0.1","platforms":{"darwin-universal":{"signature":SIG,"url":"https://dl.example/uni.tar.gz"},)"
      R"("darwin-x86_64":{"signature":SIG,"url":"https://dl.example/x86.tar.gz"},)"
      R"("darwin-aarch64":{"signature":SIG,"url":"https://dl.example/arm.tar.gz"}}})");
  // Has no arm64 entry, which lets an arm64 host show its second choice, the universal one, ahead
  // of x86-64.
  const std::string universal_and_x86 = fill(
      R"({"version":"1.0.1","platforms":{"darwin-universal":{"signature":SIG,"url":"https://dl.example/uni.tar.gz"},)"
      R"("darwin-x86_64":{"signature":SIG,"url":"https://dl.example/x86.tar.gz"}}})");

  struct Case {
    const char* name;
    std::string body;
    std::string platform = "darwin-x86_64";
    std::string running = "1.0.0";
    // An empty state marks a row that must fail, and then `kind` and `error` count. Otherwise the
    // state's name counts, with `url` for an available update.
    std::string state;         // expected state, or empty when an error is expected
    std::string url = {};      // expected download_url for "available"
    bool mandatory = false;
    UpdateErrorKind kind = UpdateErrorKind::Unreachable;
    std::string error = {};    // exact text, or its prefix when `prefix`
    // For the one text whose end is a column number, which depends on the length of the signature
    // in the body.
    bool prefix = false;
  };
  const std::string x86 = "https://dl.example/x86.tar.gz";
  // Versions decide first and builds only break a tie or stand in when a version does not read:
  // 0.9.9 with build 999 is still older than 1.0.0 (136). A minimum above the running version
  // makes the offer available and mandatory even if it is older. When nothing is newer, the
  // platforms are not looked at, so a missing or badly signed entry does no harm there.
  const Case cases[] = {
      // Versions and builds, running 1.0.0 (136).
      {"white space only", " \n\t ", "darwin-x86_64", "1.0.0", "idle"},
      {"same build", one_platform(R"("version":"1.0.0","build":136)"), "darwin-x86_64", "1.0.0", "up_to_date"},
      {"next build", one_platform(R"("version":"1.0.0","build":137)"), "darwin-x86_64", "1.0.0", "available", x86},
      {"same version, no build", one_platform(R"("version":"1.0.0")"), "darwin-x86_64", "1.0.0", "up_to_date"},
      {"newer version, no build", one_platform(R"("version":"1.0.1")"), "darwin-x86_64", "1.0.0", "available", x86},
      {"older version, higher build", one_platform(R"("version":"0.9.9","build":999)"), "darwin-x86_64", "1.0.0",
       "up_to_date"},
      {"prefix and suffix", one_platform(R"("version":"v1.0.1-rc.2")"), "darwin-x86_64", "1.0.0", "available", x86},
      {"running version unreadable: builds", one_platform(R"("version":"1.0.0","build":137)"), "darwin-x86_64",
       "dev", "available", x86},
      {"running version unreadable: older build", one_platform(R"("version":"9.0.0","build":100)"),
       "darwin-x86_64", "dev", "up_to_date"},
      {"two-part version", one_platform(R"("version":"1.0")"), "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, "Release manifest version '1.0' is not valid semver"},
      // Mandatory.
      {"below the minimum, older offer",
       one_platform(R"("version":"1.0.0","build":100,"min_supported_version":"1.1.0")"), "darwin-x86_64", "1.0.0",
       "available", x86, true},
      {"unreadable minimum", one_platform(R"("version":"1.0.0","build":136,"min_supported_version":"soon")"),
       "darwin-x86_64", "1.0.0", "up_to_date"},
      {"nothing newer: artifacts not looked at", R"({"version":"1.0.0","platforms":{}})", "darwin-x86_64", "1.0.0",
       "up_to_date"},
      // Platform choice: never an archive the host cannot run.
      {"x86-64 host takes universal", one_platform(R"("version":"1.0.1")", "darwin-universal",
                                                   "https://dl.example/uni.tar.gz"),
       "darwin-x86_64", "1.0.0", "available", "https://dl.example/uni.tar.gz"},
      {"x86-64 host never takes arm64", one_platform(R"("version":"1.0.1")", "darwin-aarch64"), "darwin-x86_64",
       "1.0.0", "", "", false, UpdateErrorKind::Unreachable, none_for_x86},
      {"x86-64 host prefers its own", all_darwin, "darwin-x86_64", "1.0.0", "available", x86},
      {"arm64 host prefers its own", all_darwin, "darwin-aarch64", "1.0.0", "available",
       "https://dl.example/arm.tar.gz"},
      {"arm64 host then universal", universal_and_x86, "darwin-aarch64", "1.0.0", "available",
       "https://dl.example/uni.tar.gz"},
      {"arm64 host then x86-64", one_platform(R"("version":"1.0.1")"), "darwin-aarch64", "1.0.0", "available", x86},
      {"linux host takes only its own", all_darwin, "linux-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, "No platform artifact found in release manifest for 'linux-x86_64'"},
      {"linux host", one_platform(R"("version":"1.0.1")", "linux-x86_64", "https://dl.example/linux.tar.gz"),
       "linux-x86_64", "1.0.0", "available", "https://dl.example/linux.tar.gz"},
      // A processor no update is made for is offered none, not another's.
      {"unknown processor", fill(R"({"version":"1.0.1","platforms":{"":{"signature":SIG,"url":"https://x"},)"
                                 R"("linux-aarch64":{"signature":SIG,"url":"https://y"}}})"),
       "", "1.0.0", "", "", false, UpdateErrorKind::Unreachable, "No update is made for this computer's processor"},
      {"no platforms", R"({"version":"1.0.1"})", "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, none_for_x86},
      {"the taken entry is final", fill(R"({"version":"1.0.1","platforms":{)"
                                        R"("darwin-x86_64":{"signature":SIG,"url":"http://dl.example/x86.tar.gz"},)"
                                        R"("darwin-universal":{"signature":SIG,"url":"https://dl.example/u.tgz"}}})"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable, https_only},
      // URLs.
      {"plain HTTP", one_platform(R"("version":"1.0.1")", "darwin-x86_64", "http://dl.example/x.tgz"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable, https_only},
      {"HTTPS in capitals", one_platform(R"("version":"1.0.1")", "darwin-x86_64", "HTTPS://dl.example/x.tgz"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable, https_only},
      {"spaces around the URL", one_platform(R"("version":"1.0.1")", "darwin-x86_64", "  https://dl.example/x.tgz "),
       "darwin-x86_64", "1.0.0", "available", "https://dl.example/x.tgz"},
      {"bare scheme", one_platform(R"("version":"1.0.1")", "darwin-x86_64", "https://"), "darwin-x86_64", "1.0.0",
       "available", "https://"},
      // Bodies.
      {"empty object", "{}", "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable,
       invalid + "missing field `version`"},
      {"version twice", one_platform(R"("version":"1.0.1","version":"1.0.2")"), "darwin-x86_64", "1.0.0", "", "",
       false, UpdateErrorKind::Unreachable, invalid + "duplicate field `version`"},
      {"url twice in an artifact",
       fill(R"({"version":"1.0.1","platforms":{"darwin-x86_64":{"signature":SIG,"url":"https://a","url":"https://b"}}})"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable, invalid + "duplicate field `url`"},
      {"platform key twice: the later wins",
       fill(R"({"version":"1.0.1","platforms":{"darwin-x86_64":{"signature":SIG,"url":"http://first"},)"
            R"("darwin-x86_64":{"signature":SIG,"url":"https://second"}}})"),
       "darwin-x86_64", "1.0.0", "available", "https://second"},
      {"unlisted keys, even twice", one_platform(R"("version":"1.0.1","x":1,"x":{"y":2,"y":3})"), "darwin-x86_64",
       "1.0.0", "available", x86},
      {"rollout 255", one_platform(R"("version":"1.0.1","rollout_pct":255)"), "darwin-x86_64", "1.0.0", "available",
       x86},
      {"rollout 300", one_platform(R"("version":"1.0.1","rollout_pct":300)"), "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, invalid + "invalid value: integer `300`, expected u8"},
      {"rollout negative", one_platform(R"("version":"1.0.1","rollout_pct":-1)"), "darwin-x86_64", "1.0.0", "", "",
       false, UpdateErrorKind::Unreachable, invalid + "invalid value: integer `-1`, expected u8"},
      {"platforms null", R"({"version":"1.0.1","platforms":null})", "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, invalid + "invalid type: null, expected a map"},
      {"nulls for optional fields",
       one_platform(R"("version":"1.0.1","build":null,"notes":null,"pub_date":null,"min_supported_version":null,)"
                    R"("rollout_pct":null)"),
       "darwin-x86_64", "1.0.0", "available", x86},
      {"build as text", one_platform(R"("version":"1.0.1","build":"137")"), "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, invalid + "invalid type: string \"137\", expected u64"},
      {"build as a float", one_platform(R"("version":"1.0.1","build":137.0)"), "darwin-x86_64", "1.0.0", "", "",
       false, UpdateErrorKind::Unreachable, invalid + "invalid type: floating point `137.0`, expected u64"},
      {"trailing text", one_platform(R"("version":"1.0.1")") + " x", "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, invalid + "[json.exception.parse_error.101] parse error at line 1, column",
       true},
      {"positional artifact", fill(R"({"version":"1.0.1","platforms":{"darwin-x86_64":[SIG,"https://pos"]}})"),
       "darwin-x86_64", "1.0.0", "available", "https://pos"},
      {"positional artifact of three", fill(R"({"version":"1.0.1","platforms":{"darwin-x86_64":[SIG,"https://p",1]}})"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable,
       invalid + "invalid length 3, expected struct ReleasePlatformArtifact with 2 elements"},
      {"positional manifest",
       fill(R"(["1.0.1",137,null,null,null,null,{"darwin-x86_64":{"signature":SIG,"url":"https://arr"}}])"),
       "darwin-x86_64", "1.0.0", "available", "https://arr"},
      {"positional manifest, url twice in an artifact",
       fill(R"(["1.0.1",137,null,null,null,null,{"darwin-x86_64":{"signature":SIG,"url":"https://a","url":"https://b"}}])"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable, invalid + "duplicate field `url`"},
      {"positional manifest, a map where a text belongs",
       fill(R"(["1.0.1",137,null,null,{"x":1,"x":2},null,{"darwin-x86_64":{"signature":SIG,"url":"http://a"},)"
            R"("darwin-x86_64":{"signature":SIG,"url":"https://later"}}])"),
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Unreachable,
       invalid + "invalid type: map, expected a string"},
      {"positional manifest, platform key twice: the later wins",
       fill(R"(["1.0.1",137,null,null,null,null,{"darwin-x86_64":{"signature":SIG,"url":"http://a"},)"
            R"("darwin-x86_64":{"signature":SIG,"url":"https://later"}}])"),
       "darwin-x86_64", "1.0.0", "available", "https://later"},
      {"positional manifest of six", R"(["1.0.1",137,null,null,null,null])", "darwin-x86_64", "1.0.0", "", "", false,
       UpdateErrorKind::Unreachable, invalid + "invalid length 6, expected struct ReleaseManifest with 7 elements"},
      {"artifact without either key", R"({"version":"1.0.1","platforms":{"darwin-x86_64":{}}})", "darwin-x86_64",
       "1.0.0", "", "", false, UpdateErrorKind::Unreachable, invalid + "missing field `signature`"},
      // Signatures.
      {"signed by another key",
       R"({"version":"1.0.1","platforms":{"darwin-x86_64":{"url":"https://x","signature":)" +
           json::dump(json::Json(fixtures().by_other_key)) + "}}}",
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Verification,
       "Minisign signature key ID does not match embedded updater public key"},
      {"pre-hashed signature",
       R"({"version":"1.0.1","platforms":{"darwin-x86_64":{"url":"https://x","signature":)" +
           json::dump(json::Json(fixtures().prehashed)) + "}}}",
       "darwin-x86_64", "1.0.0", "", "", false, UpdateErrorKind::Verification,
       "Minisign signature payload must be 74-byte Ed25519 signature"},
  };
  for (const auto& c : cases) {
    // The running build is 136 in each row; `c.running` changes the version alone. The time is
    // handed in, which makes last_checked_at a fixed text.
    const auto result = evaluate_release_manifest(c.running, 136, c.platform, c.body, true, kNow,
                                                  fixtures().key.public_text);
    // Failing rows end at the `continue`, so the checks on a status further down never touch a
    // result that holds an error.
    if (c.state.empty()) {
      ASSERT_FALSE(result) << c.name << ": " << (result ? update_service::state_name(result->state) : "");
      EXPECT_EQ(result.error().kind(), c.kind) << c.name;
      if (c.prefix) {
        EXPECT_TRUE(result.error().text().starts_with(c.error)) << c.name << ": " << result.error().text();
      } else {
        EXPECT_EQ(result.error().text(), c.error) << c.name;
      }
      // The row without a platform is the one processor that no update is made for. It carries a
      // cause of its own, so the person is not told to check the connection.
      EXPECT_EQ(result.error().cause(), c.platform.empty() ? UpdateCause::Processor : UpdateCause::None) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(update_service::state_name(result->state), c.state) << c.name;
    EXPECT_EQ(result->last_checked_at, kNow) << c.name;
    EXPECT_EQ(result->mandatory_upgrade, c.mandatory) << c.name;
    // A state other than "available" must not carry parts of the offer. Code that looked at the
    // URL or the verified flag without the state could otherwise start an install.
    if (c.state == "available") {
      EXPECT_EQ(result->download_url, c.url) << c.name;
      EXPECT_TRUE(result->signature_verified) << c.name;
    } else {
      EXPECT_FALSE(result->download_url) << c.name;
      EXPECT_FALSE(result->available_version) << c.name;
      EXPECT_FALSE(result->signature_verified) << c.name;
    }
  }
}

TEST(UpdaterManifest, AvailableStatusCarriesTheOffer) {
  // White space stands around the version, the URL and the whole body on purpose. The URL and the
  // signature are trimmed, while the version is kept as it came. The rollout share and a minimum
  // below the running version change nothing in the result.
  const std::string body = fill(
      R"({"version":" 1.0.1 ","build":140,"notes":"Faster sync.","pub_date":"2024-05-01","min_supported_version":"0.1.0",)"
      R"("rollout_pct":50,"platforms":{"darwin-x86_64":{"signature":SIG,"url":" https://dl.example/a.tar.gz\n"}}})");
  const auto status = evaluate_release_manifest("1.0.0", 136, "darwin-x86_64", "\n" + body + "\n", false,
                                                "2024-05-01T10:00:00Z", fixtures().key.public_text);
  ASSERT_TRUE(status) << status.error().text();
  // The expected value starts from idle() and sets just what an offer brings. The whole struct is
  // compared, so a field that is filled in without need fails too.
  DesktopUpdateStatus expected = DesktopUpdateStatus::idle("1.0.0", 136, false);
  expected.state = UpdateState::Available;
  expected.available_version = " 1.0.1 ";  // as received
  expected.available_build = 140;
  expected.release_notes = "Faster sync.";
  expected.pub_date = "2024-05-01";
  expected.download_url = "https://dl.example/a.tar.gz";
  expected.signature = std::string(text::trim(fixtures().signature));
  expected.signature_verified = true;
  expected.last_checked_at = "2024-05-01T10:00:00Z";
  EXPECT_EQ(*status, expected);
  EXPECT_EQ(status->preferences, (DesktopUpdatePreferences{false, "stable"}));
}

TEST(UpdaterManifest, BuildWithoutKeyRefusesEveryUpdate) {
  // A build without an embedded key can verify nothing, so the offer is refused as Verification
  // and not passed on as unverified. The missing key is noticed once there is a newer release to
  // check.
  const auto status = evaluate_release_manifest("1.0.0", 136, "darwin-x86_64",
                                                one_platform(R"("version":"2.0.0")"), true, "now", "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), UpdateErrorKind::Verification);
  EXPECT_EQ(status.error().text(), "Embedded updater public key is missing key payload");
  // Nothing newer is still answered without a key.
  EXPECT_TRUE(evaluate_release_manifest("1.0.0", 136, "darwin-x86_64", one_platform(R"("version":"1.0.0")"), true,
                                        "now", ""));
}

// ---------------------------------------------------------------- release check

TEST(UpdaterReleaseCheck, UrlAndArguments) {
  // Slashes at the end of the origin are dropped however many there are, so the path never starts
  // with two.
  EXPECT_EQ(release_url("https://api.corvenly.com", false), "https://api.corvenly.com/api/v2/desktop/releases/latest.json");
  EXPECT_EQ(release_url("https://api.corvenly.com///", true),
            "https://api.corvenly.com/api/v2/desktop/releases/latest.json?manual=1");

  ReleaseRequest request{"https://api.corvenly.com/", "1.0.0", 136, "abc123", true};
  // Headers and, after a line break, the status go to standard output, the body goes to standard
  // error, so no answer file is needed. The size limit is 4 MiB plus one byte (4194304 + 1): an
  // answer just over the limit still arrives and can be refused with a text of its own.
  const std::vector<std::string> with_hash = {
      "-sS", "--proto", "=https", "--tlsv1.2", "--max-time", "30", "-A", "Corvenly/1.0.0 (136)",
      "-H", "X-Corvenly-Desktop-Version: 1.0.0", "-H", "X-Corvenly-Desktop-Build: 136",
      "-H", "X-Corvenly-Machine-Hash: abc123", "--max-filesize", "4194305", "-D", "-", "-o", "/dev/stderr",
      "-w", "\n%{http_code}", "https://api.corvenly.com/api/v2/desktop/releases/latest.json?manual=1"};
  EXPECT_EQ(release_request_args(request), with_hash);
  request.machine_hash.reset();
  request.manual = false;
  auto without = with_hash;
  // Positions 12 and 13 are the -H and its value for the machine hash. Without a hash the header
  // is left out, not sent empty.
  without.erase(without.begin() + 12, without.begin() + 14);
  without.back() = "https://api.corvenly.com/api/v2/desktop/releases/latest.json";
  EXPECT_EQ(release_request_args(request), without);

  // Plain HTTP only to the loopback host, as the uploads allow it.
  const struct {
    const char* origin;
    const char* proto;
  } origins[] = {{"http://127.0.0.1:8088", "=http,https"},
                 {"http://localhost/", "=http,https"},
                 {"http://localhost.example.net", "=https"},
                 {"https://api.corvenly.com", "=https"}};
  for (const auto& c : origins) {
    request.api_origin = c.origin;
    // Position 2 is the value after --proto, the list of protocols curl may use.
    EXPECT_EQ(release_request_args(request)[2], c.proto) << c.origin;
  }
}

const std::string too_large = "The update server's answer is larger than 4 MiB";

TEST(UpdaterReleaseCheck, InterpretTable) {
  const std::string unreadable = "The update server sent an unreadable answer";
  struct Case {
    std::uint16_t status;
    std::string headers;
    std::string body;
    std::optional<ReleaseResponse> response;  // with `error` empty
    std::string error = {};
  };
  // The header's name is matched in any case and with spaces around the colon, but its value must
  // be exactly "1": neither "true" nor "01" counts. Of several such headers one "1" is enough. A
  // body with a key given twice passes here as text, since the manifest reader is the one that
  // refuses it.
  const Case cases[] = {
      {200, "HTTP/1.1 200 OK\r\n", " {} \n", ReleaseResponse{"{}", false}},
      {200, "HTTP/1.1 200 OK\r\nX-Desktop-Upgrade-Required: 1\r\n", "{}", ReleaseResponse{"{}", true}},
      {200, "x-DESKTOP-upgrade-required :  1 \n", "{}", ReleaseResponse{"{}", true}},
      {200, "x-desktop-upgrade-required: true\r\n", "{}", ReleaseResponse{"{}", false}},
      {200, "x-desktop-upgrade-required: 01\r\nx-desktop-upgrade-required: 1\r\n", "{}", ReleaseResponse{"{}", true}},
      {200, "", R"({"version":"1.0.1","version":"2"})", ReleaseResponse{R"({"version":"1.0.1","version":"2"})", false}},
      {200, "", "[]", std::nullopt, unreadable},
      {200, "", "", std::nullopt, unreadable},
      {200, "", "{", std::nullopt, unreadable},
      // Refused by its size before it is parsed; the limit itself passes.
      {200, "", std::string(kMaxReleaseAnswerBytes - 2, ' ') + "{}", ReleaseResponse{"{}", false}},
      {200, "", std::string(kMaxReleaseAnswerBytes - 1, ' ') + "{}", std::nullopt, too_large},
      {200, "", "{\"notes\":\"" + std::string(kMaxReleaseAnswerBytes, 'x') + "\"}", std::nullopt, too_large},
      {204, "", "{\"ignored\":1}", std::nullopt},
      {204, "", std::string(kMaxReleaseAnswerBytes + 1, ' '), std::nullopt},
      {304, "", "", std::nullopt, "The update server answered 304"},
      {404, "", "{}", std::nullopt, "The update server answered 404"},
      {500, "", "", std::nullopt, "The update server answered 500"},
  };
  for (const auto& c : cases) {
    const auto answer = interpret_release_response(c.status, c.headers, c.body);
    // An error text marks a row that must fail. A row with neither error nor response is the 204:
    // a success that holds no release, and its body is ignored whatever its size.
    if (!c.error.empty()) {
      ASSERT_FALSE(answer) << c.status << " " << c.body;
      // The kind is Unreachable even for an answer that did arrive, so the person is told to try
      // again and not that a signature failed.
      EXPECT_EQ(answer.error(), UpdateError::unreachable(c.error));
    } else {
      ASSERT_TRUE(answer) << c.status << " " << c.body << ": " << answer.error().text();
      EXPECT_EQ(*answer, c.response) << c.status << " " << c.headers;
    }
  }
}

TEST(UpdaterReleaseCheck, FetchThroughCurl) {
  // No machine hash and not started by hand, which gives the shortest form of the arguments.
  const ReleaseRequest request{"https://api.corvenly.com", "1.0.0", 136, std::nullopt, false};
  struct Case {
    const char* name;
    std::string served;  // body file; empty: curl writes none
    std::string out;
    std::string err;
    int code;
    std::optional<ReleaseResponse> response;
    std::string error;  // Unreachable text; empty: success
  };
  // The status is the last line of standard output. Curl's own failure text and the body share
  // standard error, so the exit code has to decide which of the two it is: 6 makes it an error
  // text, trimmed for the report.
  const Case cases[] = {
      {"manifest", "{\"version\":\"1.0.1\"}\n", "HTTP/2 200\r\nx-desktop-upgrade-required: 1\r\n\r\n\n200", "", 0,
       ReleaseResponse{"{\"version\":\"1.0.1\"}", true}, ""},
      {"no release", "", "HTTP/2 204\r\n\r\n\n204", "", 0, std::nullopt, ""},
      {"resolver failure", "", "", "  curl: (6) Could not resolve host: api.corvenly.com\n", 6, std::nullopt,
       "curl: (6) Could not resolve host: api.corvenly.com"},
      {"no status", "{}", "abc", "", 0, std::nullopt, "No status from the update server"},
      {"body not UTF-8", "{\"a\":\"\xff\"}", "\n200", "", 0, std::nullopt,
       "The update server sent an unreadable answer"},
      {"old response file is not read", "", "\n200", "", 0, std::nullopt,
       "The update server sent an unreadable answer"},
      // Cut inside a character by the bounded read: still the size error.
      {"answer over the limit", "{\"notes\":\"" + std::string(kMaxReleaseAnswerBytes - 10, 'x') + "\u00e9\"}",
       "\n200", "", 0, std::nullopt, too_large},
  };
  for (const auto& c : cases) {
    FakeCurl fake;
    TempDir stage;
    const fs::path staging = stage.path / "updates";
    // An answer file as earlier versions left it. If it were still read, the rows without a body
    // would return {"stale":true} in place of their error.
    write_file(staging / "latest.json.download", "{\"stale\":true}");
    // No "served" file means that curl writes no body at all, which is not the same as an empty
    // text written to the output path.
    if (!c.served.empty()) fake.serve_text(c.served);
    fake.answer(c.out, c.err, c.code);
    const auto answer = fetch_release_response(request, staging, fake.curl);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
      EXPECT_EQ(*answer, c.response) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), UpdateError::unreachable(c.error)) << c.name;
    }
    // No answer is written to a file; what earlier versions left goes.
    EXPECT_FALSE(fs::exists(staging / "latest.json.download")) << c.name;
    // Ties the run to the argument list tested above: what curl receives is what
    // release_request_args builds.
    EXPECT_EQ(fake.args(), release_request_args(request)) << c.name;
  }

  TempDir stage;
  // A path inside the temporary folder that was never made, so the start itself fails. That text
  // differs from the one for a curl that ran and failed.
  const https::Curl missing(process::SystemRunner::instance(), (stage.path / "no-curl").string());
  const auto answer = fetch_release_response(request, stage.path / "a" / "b", missing);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), UpdateError::unreachable("Could not run curl: No such file or directory"));
  EXPECT_FALSE(fs::exists(stage.path / "a"));  // the check writes nothing
}

// ---------------------------------------------------------------- staging

const std::string kArchiveUrl = "https://dl.example/Corvenly.app.tar.gz";

// The status as a successful evaluation of the manifest leaves it, matching the fixture's bundle
// in version and build. Tests change one field and expect staging to refuse for that reason, or
// pass another signature to go with another archive.
DesktopUpdateStatus offered(const std::string& signature = fixtures().signature) {
  auto status = DesktopUpdateStatus::idle("1.0.0", 136, true);
  status.state = UpdateState::Available;
  status.available_version = "1.2.3";
  status.available_build = 137;
  status.download_url = kArchiveUrl;
  status.signature = signature;
  status.signature_verified = true;
  return status;
}

// Sorted, because a directory lists its entries in no fixed order and the tests compare whole
// lists. Names that start with a dot are included, and a missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of a folder in the order it lists them.
std::vector<std::string> names_in_order(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A tree of `levels` folders, one in the other, beneath `from`, with an
// empty side folder at each level that the folder lists before the deeper
// one, so a walk goes into it first. Made on a file system that lists a
// folder's entries by when they were made (a tmpfs): the order of the
// first level tells which to make first.
void plant_deep_tree(const fs::path& from, int levels) {
  fs::create_directories(from);
  // From here on the code works with descriptors and short names. At 2,000 levels the full path
  // would be some 10,000 bytes long, more than the system takes in one call.
  int at = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  (void)::mkdirat(at, "side", 0755);
  (void)::mkdirat(at, "deep", 0755);
  // A trial pair made in the order "side", "deep" shows which end of the list a new entry goes to.
  // If "side" does not come first, the pair is removed and the loop makes the deeper folder first.
  const bool side_first = names_in_order(from).front() == "side";
  if (!side_first) {
    (void)::unlinkat(at, "side", AT_REMOVEDIR);
    (void)::unlinkat(at, "deep", AT_REMOVEDIR);
  }
  for (int i = 0; i < levels && at >= 0; ++i) {
    // If the trial pair was kept, both calls fail on the first level because the folders exist,
    // which is why their results are ignored.
    for (const char* name : side_first ? std::array{"side", "deep"} : std::array{"deep", "side"}) {
      (void)::mkdirat(at, name, 0755);
    }
    // The next level is opened before the current one is closed, so two descriptors are held at
    // most. A failed open leaves -1, which ends the loop and is caught below.
    const int next = ::openat(at, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at >= 0) ::close(at);
  // Run in a row's own process: a tree of another shape ends the row.
  if (at < 0 || names_in_order(from) != std::vector<std::string>{"side", "deep"}) {
    // Ends the whole process with code 60, so this function must run in a child. In the test
    // process itself it would stop the remaining tests.
    std::fprintf(stderr, "%s: not the tree planned, or its side folder is not listed first\n", from.c_str());
    ::_exit(60);
  }
}

TEST(UpdaterStaging, StagesAVerifiedBuild) {
  FakeCurl fake;
  fake.serve(fixtures().archive);
  TempDir dir;
  const fs::path staging = dir.path / "updates";
  const fs::path stage = staging / "v1.2.3-137";
  Tools tools = fake.tools();
  // 1 MiB, which appears as 1048576 behind --max-filesize in the arguments below.
  tools.download_limits.max_bytes = 1024 * 1024;
  const auto bundle = download_and_stage_update(offered(), staging, true, tools);
  ASSERT_TRUE(bundle) << bundle.error().text();
  // The bundle is handed back at its place inside the stage; it is not moved. The stage's name is
  // made from the offered version and build.
  EXPECT_EQ(*bundle, stage / "extracted" / "Corvenly.app");
  EXPECT_EQ(read_file(*bundle / "Contents" / "Resources" / "marker"), "new");
  // The archive is gone once it is unpacked. "verified" is written at the end, so a stage without
  // it is one that was cut short.
  EXPECT_EQ(names_in(stage), (std::vector<std::string>{"extracted", "verified"}));  // archive deleted
  // An empty file: its being there is the whole message.
  EXPECT_EQ(fs::file_size(stage / "verified"), 0u);
  // The download gives up on a stalled server; the other options are as fixed.
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"-fsSL", "--proto", "=https", "--tlsv1.2", "--connect-timeout",
                                                    "15", "--speed-limit", "1024", "--speed-time", "30",
                                                    "--max-time", "1800", "--retry", "2", "--retry-max-time", "60",
                                                    "--max-filesize", "1048576", "-o", (stage / "Corvenly.app.tar.gz").string(), kArchiveUrl}));

  // What reusing the stage relies on: the marker, the bundle in "extracted"
  // and the bundle check passing again; a bundle changed since fails it.
  EXPECT_EQ(find_app_bundle_in_dir(stage / "extracted"), *bundle);
  // A later run may find this stage and install from it without a download, so the check has to
  // pass again on the files as they are then.
  EXPECT_TRUE(verify_staged_bundle(*bundle, fake.tools()));
  fs::remove(*bundle / "Contents" / "MacOS" / "Corvenly");
  // The marker file is still there, but the executable is not. The check looks at the bundle and
  // not at the marker, so a stage damaged after staging is not reused.
  const auto changed = verify_staged_bundle(*bundle, fake.tools());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "Refusing to install update: macOS code signature or team identity verification failed (" +
                bundle->string() + ": main executable Contents/MacOS/Corvenly is missing or not an executable file\n)");

  // Staging the same build again starts from a fresh stage.
  write_file(stage / "stray", "x");
  ASSERT_TRUE(download_and_stage_update(offered(), staging, true, fake.tools()));
  EXPECT_EQ(names_in(stage), (std::vector<std::string>{"extracted", "verified"}));
  EXPECT_TRUE(verify_staged_bundle(*bundle, fake.tools()));
}

TEST(UpdaterStaging, StatusChecksComeBeforeAnyDownload) {
  struct Case {
    const char* name;
    std::function<void(DesktopUpdateStatus&)> change;
    UpdateError error;
  };
  // Each row breaks one thing in a status that is otherwise good. The envelope row shows that a
  // signature of another key is found from the document alone, before any archive exists.
  const Case cases[] = {
      {"not verified", [](auto& s) { s.signature_verified = false; },
       UpdateError::verification("Cannot install update whose manifest signature was not verified")},
      {"blank version", [](auto& s) { s.available_version = " \t"; },
       UpdateError::verification("No available update version to install")},
      {"no URL", [](auto& s) { s.download_url.reset(); },
       UpdateError::verification("Update status is missing artifact download_url")},
      {"blank signature", [](auto& s) { s.signature = ""; },
       UpdateError::verification("Update status is missing cryptographic minisign signature")},
      {"envelope of another key", [](auto& s) { s.signature = fixtures().by_other_key; },
       UpdateError::verification("Minisign signature key ID does not match embedded updater public key")},
      {"version that names no folder", [](auto& s) { s.available_version = "../.."; },
       UpdateError::verification("Invalid update version identifier")},
      {"plain HTTP", [](auto& s) { s.download_url = "http://dl.example/Corvenly.app.tar.gz"; },
       UpdateError::unreachable("Refusing to download desktop update over non-HTTPS URL")},
  };
  for (const auto& c : cases) {
    FakeCurl fake;
    // The good archive is there to be downloaded, so a check that is missing would let the staging
    // succeed and fail the row.
    fake.serve(fixtures().archive);
    TempDir dir;
    auto status = offered();
    c.change(status);
    const auto staged = download_and_stage_update(status, dir.path / "updates", true, fake.tools());
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error(), c.error) << c.name;
    // The point of the test: the refusal comes before curl is started, and the next line shows
    // that no stage folder was made either.
    EXPECT_FALSE(fake.ran()) << c.name;
    EXPECT_FALSE(fs::exists(dir.path / "updates" / "v1.2.3-137")) << c.name;
  }
}

// A staging that fails removes its stage with what it had written.
TEST(UpdaterStaging, FailedStagingLeavesNoStage) {
  TempDir dir;
  const fs::path staging = dir.path / "updates";
  const fs::path stage = staging / "v1.2.3-137";
  {
    // Signed for other bytes.
    FakeCurl fake;
    std::string bytes = read_file(fixtures().archive);
    // Changes the last byte of the archive, which the signature of the fixtures no longer covers.
    bytes.back() ^= 0x01;
    fake.serve_text(bytes);
    const auto staged = download_and_stage_update(offered(), staging, true, fake.tools());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), UpdateError::verification("Downloaded update archive failed Ed25519 signature "
                                                        "verification: signature does not verify (strict Ed25519)"));
    EXPECT_FALSE(fs::exists(stage));
  }
  {
    // Properly signed, but not a gzip tar.
    FakeCurl fake;
    const fs::path junk = dir.path / "junk.tar.gz";
    // Text that tar cannot read, signed with the right key below. The signature passes, so the
    // error has to come from the unpacking.
    write_file(junk, "this is not an archive\n");
    fake.serve(junk);
    const auto staged = download_and_stage_update(offered(sign(fixtures().key, junk, "junk")), staging, true,
                                                  fake.tools());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), UpdateErrorKind::Verification);
    // The rest of the text is tar's own message, so the beginning is compared and one known phrase
    // is looked for.
    EXPECT_TRUE(staged.error().text().starts_with("tar extraction failed for update archive: "))
        << staged.error().text();
    EXPECT_NE(staged.error().text().find("not in gzip format"), std::string::npos) << staged.error().text();
    EXPECT_FALSE(fs::exists(stage));
  }
}

// A stage on a disk of 8 MiB, each write too large for it: every failure
// takes back what it wrote (the disk's free room is what it was) and says
// it is for want of room. The real curl, tar and file system.
TEST(UpdaterStaging, AFullDiskIsEmptiedAgainAndNamed) {
  // Mounts made from here on stay invisible to the rest of the machine. Where the system does not
  // allow this the test is skipped, since it cannot be run without a small disk of its own.
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "no private mount namespace here";
  TempDir dir;
  const fs::path staging = dir.path / "updates";
  fs::create_directories(staging);
  ASSERT_TRUE(testing::mount_tmpfs(staging, 8 << 20));
  // Declared after `dir` and so destroyed before it: the disk is unmounted first, and then the
  // temporary folder can be removed.
  struct Unmount {
    fs::path at;
    ~Unmount() { testing::unmount(at); }
  } unmount{staging};

  // What the server has: 16 MiB of archive, a signed archive
  // of 33 KB that unpacks to 32 MiB, and the same whose gzip trailer says
  // it unpacks to nothing.
  testing::TlsFileServer server(dir.path / "server");
  write_file(dir.path / "big", std::string(16 << 20, 'x'));
  server.put("big.tar.gz", dir.path / "big");
  const fs::path src = dir.path / "src";
  make_bundle(src, "new");
  // 32 MiB of zeros pack down to a few KB, so the download fits on the 8 MiB disk and the
  // unpacking does not.
  write_file(src / "Corvenly.app" / "Contents" / "Resources" / "zeros", std::string(32 << 20, '\0'));
  run_tool("/usr/bin/tar", {"-cf", (dir.path / "bomb.tar").string(), "-C", src.string(), "Corvenly.app"});
  // gzip files can be joined end to end, and the size at the very end belongs to the last part.
  // The added part is empty, so the size read there is 0 although the first part unpacks to 32
  // MiB. The guard by announced size passes this one, and tar has to meet the full disk.
  run_tool("/bin/sh", {"-c", "cd \"$1\" && gzip -c bomb.tar > bomb.tar.gz && gzip -c bomb.tar > hidden.tar.gz && "
                             "printf '' | gzip -c >> hidden.tar.gz", "sh", dir.path.string()});
  testing::TlsTrickleServer announced(dir.path / "trickle", std::chrono::milliseconds(100));

  Tools tools = test_tools();
  tools.curl = server.curl();
  // 256 KiB to be left free, small enough for a disk of 8 MiB.
  tools.keep_free_bytes = 256 << 10;
  // Taken after the servers and archives are ready, which lie beside the small disk and not on it.
  const auto room_before = free_bytes(staging);
  ASSERT_TRUE(room_before);

  struct Case {
    const char* name;
    std::function<UpdateError()> run;
    UpdateErrorKind kind;
    std::string text_starts;
  };
  // Stages from `url`. With an archive name the matching signature is made first, since such a row
  // has to get past the signature check; an empty name is for rows that already end in the
  // download.
  const auto stage = [&](const std::string& url, const std::string& archive_name) {
    auto status = offered(archive_name.empty() ? fixtures().signature
                                               : sign(fixtures().key, dir.path / archive_name, "bomb"));
    status.download_url = url;
    auto staged = download_and_stage_update(status, staging, true, tools);
    // A staging that succeeds is turned into an error of the kind Install, which no row expects,
    // so it fails the row with "staged" in the message.
    return staged ? UpdateError::install("staged") : staged.error();
  };
  // Four places where room can run out: while curl writes (its code 23), before it writes, as the
  // announced size is over the limit (63), before unpacking, by the size the archive gives, and
  // during unpacking. The kinds differ, the cause is NoRoom in each.
  const Case cases[] = {
      {"download of unknown size", [&] { return stage(server.origin() + "/big.tar.gz", ""); },
       UpdateErrorKind::Unreachable, "Failed to download desktop update archive: curl: (23)"},
      {"download announced too large", [&] {
         Tools trickle = tools;
         trickle.curl = announced.curl();
         auto status = offered();
         status.download_url = announced.origin() + "/Corvenly.app.tar.gz";
         auto staged = download_and_stage_update(status, staging, true, trickle);
         return staged ? UpdateError::install("staged") : staged.error();
       }, UpdateErrorKind::Unreachable, "Failed to download desktop update archive: curl: (63)"},
      {"unpacks to more than the room", [&] {
         server.put("bomb.tar.gz", dir.path / "bomb.tar.gz");
         return stage(server.origin() + "/bomb.tar.gz", "bomb.tar.gz");
       }, UpdateErrorKind::Verification, "Not enough disk space to unpack the update: it needs "},
      {"says it unpacks to nothing, fills the disk", [&] {
         server.put("hidden.tar.gz", dir.path / "hidden.tar.gz");
         return stage(server.origin() + "/hidden.tar.gz", "hidden.tar.gz");
       }, UpdateErrorKind::Verification, "tar extraction failed for update archive: "},
  };
  for (const auto& c : cases) {
    const UpdateError error = c.run();
    EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.diagnostic();
    EXPECT_EQ(error.cause(), UpdateCause::NoRoom) << c.name << ": " << error.diagnostic();
    EXPECT_TRUE(error.text().starts_with(c.text_starts)) << c.name << ": " << error.text();
    EXPECT_EQ(error.message(),
              "There's not enough disk space for the update, so nothing changed. Free some space and try again.")
        << c.name;
    EXPECT_TRUE(names_in(staging).empty()) << c.name;
    // Compared exactly, because a file that was deleted but is still held open would leave no name
    // in the folder and yet take room.
    EXPECT_EQ(free_bytes(staging), room_before) << c.name;
  }
}

TEST(UpdaterStaging, DownloadFailures) {
  const std::string not_found = "curl: (22) The requested URL returned error: 404\n";
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> served;  // nullopt: curl writes no file
    std::string err;
    int code;
    std::string error;
  };
  // An empty file and no file at all are told apart: with the first curl did write its target,
  // with the second it reported success and left nothing. The last row has spaces around the URL
  // and must pass.
  const Case cases[] = {
      {"error status", kArchiveUrl, std::nullopt, not_found, 22, "Failed to download desktop update archive: " + not_found},
      {"empty file", kArchiveUrl, "", "", 0, "Downloaded desktop update archive is empty"},
      {"no file", kArchiveUrl, std::nullopt, "", 0, "Downloaded update archive is missing: No such file or directory"},
      {"plain HTTP", "http://dl.example/a.tgz", "x", "", 0, "Refusing to download desktop update over non-HTTPS URL"},
      {"HTTPS in capitals", "HTTPS://dl.example/a.tgz", "x", "", 0,
       "Refusing to download desktop update over non-HTTPS URL"},
      {"spaces around", "  " + kArchiveUrl + "\n", "x", "", 0, ""},
  };
  for (const auto& c : cases) {
    FakeCurl fake;
    if (c.served) fake.serve_text(*c.served);
    fake.answer("", c.err, c.code);
    TempDir dir;
    // Two folder levels that do not exist yet, so the download has to make them.
    const fs::path dest = dir.path / "a" / "b" / "Corvenly.app.tar.gz";
    const auto got = download_update_archive(c.url, dest, fake.curl);
    EXPECT_EQ(got ? "" : got.error().text(), c.error) << c.name;
    if (c.error.empty()) {
      // The URL is the last argument, and it must arrive without the spaces and the line break.
      EXPECT_EQ(fake.args().back(), kArchiveUrl) << c.name;
    }
  }
  TempDir dir;
  const https::Curl missing(process::SystemRunner::instance(), (dir.path / "no-curl").string());
  // No curl at that path. The text says that the program could not be started, which differs from
  // a download that curl gave up.
  const auto got = download_update_archive(kArchiveUrl, dir.path / "a.tgz", missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Failed to invoke curl for desktop update download: No such file or directory");

  // A server that gives no size is held to the limit after the transfer,
  // and what it sent goes.
  {
    FakeCurl fake;
    fake.serve_text("12345678901");
    DownloadLimits limits;
    limits.max_bytes = 10;
    const fs::path dest = dir.path / "over" / "Corvenly.app.tar.gz";
    const auto over = download_update_archive(kArchiveUrl, dest, fake.curl, limits, 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              UpdateError::verification("Downloaded desktop update archive is 11 bytes, more than the 10 it may take"));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(fake.args()[17], "10");  // --max-filesize
  }

  // In the staging flow a download failure is Unreachable.
  FakeCurl fake;
  fake.answer("", not_found, 22);
  const auto staged = download_and_stage_update(offered(), dir.path / "updates", true, fake.tools());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), UpdateError::unreachable("Failed to download desktop update archive: " + not_found));
}

// The real curl against servers that never let a download finish: each
// ends within the limits given, with curl's text, and the silent one is
// tried again while the retry window is open.
TEST(UpdaterStaging, StalledServersEndWithinTheDownloadLimits) {
  using namespace std::chrono_literals;
  TempDir dir;
  // Runs one download with a guard around it: the transfer goes on in a thread while this one
  // watches the clock. The result is the error text, or an empty string if the download succeeded,
  // which then fails the caller's comparison.
  const auto gives_up = [&](const char* name, const std::string& url, const https::Curl& curl,
                            const DownloadLimits& limits, const std::function<void()>& unstick) {
    const auto started = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] {
      return download_update_archive(url, dir.path / name / "Corvenly.app.tar.gz", curl, limits);
    });
    // If the limits do not work, the server is made to hang up after 15 s, as get() below would
    // otherwise wait for good and hold up the whole run.
    if (running.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << name << ": still downloading after 15 s";
      unstick();
    }
    const auto got = running.get();
    // Below the 15 s of the guard, so a download that ended just because the server was made to
    // hang up fails here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s) << name;
    return got ? std::string() : got.error().text();
  };
  const std::string prefix = "Failed to download desktop update archive: curl: (28) ";
  DownloadLimits limits;
  // Short limits to keep the test quick. One attempt with a stalled server lasts about a second,
  // the wait before the retry another, so the second attempt still starts inside the 5 s window
  // and there is no third, as one retry is allowed.
  limits.connect_timeout = 1s;
  limits.low_speed_time = 1s;
  limits.max_time = 8s;
  limits.retries = 1;
  limits.retry_window = 5s;

  {
    // Takes the connection and says nothing, so the handshake never ends. The connect timeout has
    // to stop it, because no transfer has begun for the speed limit to measure.
    testing::SilentServer silent;
    const auto error = gives_up("silent", silent.origin() + "/Corvenly.app.tar.gz", testing::loopback_curl(dir.path),
                                limits, [&] { silent.hang_up(); });
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    // The first attempt and one retry.
    EXPECT_EQ(silent.accepted(), 2);
  }

  {
    testing::TlsTrickleServer trickle(dir.path / "trickle", 200ms);  // 5 bytes a second
    const auto error = gives_up("trickle", trickle.origin() + "/Corvenly.app.tar.gz", trickle.curl(), limits,
                                [&] { trickle.hang_up(); });
    EXPECT_TRUE(error.starts_with(prefix + "Operation too slow.")) << error;
    // Two answers again: a transfer that is too slow also counts as a failure that is worth a
    // retry.
    EXPECT_EQ(trickle.answered(), 2);
  }
  {
    // Fast enough for the speed floor, but never done.
    testing::TlsTrickleServer endless(dir.path / "endless", 20ms);
    // At about 50 bytes a second the transfer stays above a floor of 1 byte, so the total time has
    // to end it. After 2 s the retry window of 1 s has passed, which is why no second attempt
    // follows.
    DownloadLimits slow_floor = limits;
    slow_floor.low_speed_bytes = 1;
    slow_floor.max_time = 2s;
    slow_floor.retry_window = 1s;
    const auto error =
        gives_up("endless", endless.origin() + "/Corvenly.app.tar.gz", endless.curl(), slow_floor,
                 [&] { endless.hang_up(); });
    // curl goes on with the milliseconds it measured, so the text is compared up to the 2.
    EXPECT_TRUE(error.starts_with(prefix + "Operation timed out after 2")) << error;
  }
}

// The release values end a download from a server that stalls in the
// handshake and then trickles within two minutes: an attempt lasts at most
// the handshake limit plus the slow-transfer limit, and curl starts a retry
// (after waiting 1 s, then 2 s, ...) only inside the retry window.
TEST(UpdaterStaging, ReleaseDownloadLimitsReleaseAStalledServerWithinTwoMinutes) {
  using namespace std::chrono_literals;
  const DownloadLimits limits = DownloadLimits::release();
  // The longest one attempt can stall: the handshake up to its limit, then a transfer below the
  // floor up to its own.
  std::chrono::seconds worst = limits.connect_timeout + limits.low_speed_time;
  std::chrono::seconds wait = 1s;
  // A retry starts only while the time used is still inside the window. For example, with 15 s, 30
  // s, 2 retries and a 60 s window the sum is 45, then 45 + 1 + 45 = 91; as 91 is past 60 the
  // second retry does not start, and 91 is within the two minutes.
  for (unsigned retry = 0; retry < limits.retries && worst < limits.retry_window; ++retry, wait *= 2) {
    worst += wait + limits.connect_timeout + limits.low_speed_time;
  }
  EXPECT_LE(worst, 120s);
  // These two keep the first bound from being met in the wrong way, by giving up the retry or by
  // cutting off a slow but working line.
  EXPECT_GE(limits.retries, 1u);
  EXPECT_GE(limits.max_time, 600s);  // a large archive on a slow line still arrives
}

TEST(UpdaterStaging, SymlinkedStageFolderIsNeverFollowed) {
  TempDir dir;
  const fs::path staging = dir.path / "updates";
  const fs::path elsewhere = dir.path / "elsewhere";
  write_file(elsewhere / "keep", "mine");
  fs::create_directories(staging);
  // The stage's name already exists as a link to a folder that belongs to someone else. Clearing
  // the old stage by following the link would delete "keep", and unpacking through it would write
  // there.
  fs::create_directory_symlink(elsewhere, staging / "v1.2.3-137");
  FakeCurl fake;
  fake.serve(fixtures().archive);
  // Staging still succeeds: the link itself is removed and a real folder takes its place.
  ASSERT_TRUE(download_and_stage_update(offered(), staging, true, fake.tools()));
  EXPECT_FALSE(fs::is_symlink(staging / "v1.2.3-137"));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(elsewhere / "keep"), "mine");

  // Pruning removes a linked stage, not what it points at.
  fs::create_directory_symlink(elsewhere, staging / "v0.0.1-1");
  prune_staged_builds(staging, "1.0.0", 136);
  // symlink_status looks at the link itself. A plain exists() follows it and could not tell a
  // removed link from one whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "v0.0.1-1")));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"keep"});
}

TEST(UpdaterStaging, PruneKeepsTheNewestWholeNewerBuild) {
  struct Case {
    std::vector<std::string> whole;    // stage folders with "verified"
    std::vector<std::string> partial;  // stage folders a download or kill cut short
    std::vector<std::string> files;
    std::vector<std::string> left;
  };
  // Running is 1.0.0 (136). In the first row the running build, the older 0.9.0 and the 1.0.1 that
  // 1.1.0 outdoes all go, while names that do not read as a stage, and plain files, are not
  // touched. In the third row the same version is decided by build, 138 over 137, and a capital V
  // or a build of "x" makes a name that pruning leaves alone.
  const Case cases[] = {
      {{"v1.0.0-136", "v1.0.1-140", "v1.1.0-150", "v0.9.0-200", "vbad", "notes"},
       {},
       {"latest.json.download", "v9.9.9-999"},
       {"latest.json.download", "notes", "v1.1.0-150", "v9.9.9-999", "vbad"}},
      // A version that does not read is compared by build alone; "+" is read.
      {{"vnext-+300", "v1.1.0-150"}, {}, {}, {"vnext-+300"}},
      {{"v1.2.0-138", "v1.2.0-137", "V2.0.0-999", "v2.0.0-x"}, {}, {}, {"V2.0.0-999", "v1.2.0-138", "v2.0.0-x"}},
      // The verified stage stays until a newer one is verified: a newer
      // download cut short (a quit while it ran) goes, the verified one stays.
      {{"v1.1.0-150"}, {"v1.2.0-160"}, {}, {"v1.1.0-150"}},
      {{}, {"v1.2.0-160", "v1.1.0-150"}, {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.whole) {
      fs::create_directories(dir.path / f / "extracted");
      write_file(dir.path / f / "verified", "");
    }
    // A stage as a download that was cut short leaves it: part of an archive and no "verified".
    for (const auto& f : c.partial) write_file(dir.path / f / "Corvenly.app.tar.gz", "part");
    for (const auto& f : c.files) write_file(dir.path / f, "");
    prune_staged_builds(dir.path, "1.0.0", 136);
    EXPECT_EQ(names_in(dir.path), c.left) << (c.whole.empty() ? c.partial.front() : c.whole.front());
  }
  TempDir dir;
  // A missing staging folder is nothing to prune. It is neither an error nor a reason to make the
  // folder.
  prune_staged_builds(dir.path / "absent", "1.0.0", 136);
  EXPECT_FALSE(fs::exists(dir.path / "absent"));
}

TEST(UpdaterStaging, ExtractionFindsOnlyATopLevelBundle) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& src)> build;
    bool check_code_signature;
    std::string error;  // "{}" stands for the extracted folder
    std::string bundle = {};
  };
  // The bundle must be a real folder at the top of the archive with a name ending in .app. A file
  // of such a name is passed over, a link to a bundle does not count, and a bundle further down is
  // not searched for. The last row has the identity check turned off and takes another team's
  // bundle; the other checks still apply.
  const Case cases[] = {
      {"a file named x.app beside a folder B.app",
       [](const fs::path& src) {
         write_file(src / "x.app", "file");
         make_bundle(src, "b", kIdentity, "B.app");
       },
       true, "", "B.app"},
      {"bundle one level deeper", [](const fs::path& src) { make_bundle(src / "outer", "x"); }, true,
       "Update archive did not contain a macOS .app bundle"},
      {"bundle without Info.plist",
       [](const fs::path& src) { fs::remove(make_bundle(src, "x") / "Contents" / "Info.plist"); }, true,
       "Extracted .app bundle is missing Contents/Info.plist"},
      {"bundle of another team", [](const fs::path& src) { make_bundle(src, "x", {kIdentity.bundle_identifier, "OTHER"}); },
       true,
       "Refusing to install update: macOS code signature or team identity verification failed "
       "({}/Corvenly.app: identifier or team does not satisfy the requirement\n)"},
      {"top level a link to a bundle folder",
       [](const fs::path& src) {
         make_bundle(src / "payload", "x");
         fs::create_directory_symlink("payload/Corvenly.app", src / "Corvenly.app");
       },
       true, "Update archive did not contain a macOS .app bundle"},
      {"bundle of another team, check off",
       [](const fs::path& src) { make_bundle(src, "x", {kIdentity.bundle_identifier, "OTHER"}); }, false, "",
       "Corvenly.app"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path src = dir.path / "src";
    fs::create_directories(src);
    c.build(src);
    // Packs each top-level entry by its own name, so a row decides the top of the archive by what
    // it puts into `src`.
    tar_gz(src, dir.path / "a.tar.gz", names_in(src));
    const fs::path dest = dir.path / "stage" / "extracted";
    // Left over in the folder the archive is unpacked into. It must be gone afterwards, whether
    // the row passes or fails, so old files never mix with the new bundle.
    write_file(dest / "stale", "old");
    const auto bundle = extract_and_verify_update_archive(dir.path / "a.tar.gz", dest, c.check_code_signature,
                                                          test_tools());
    std::string error = c.error;
    // The extracted folder lies under a temporary path that is known only now, so the expected
    // text is completed here.
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, dest.string());
    EXPECT_EQ(bundle ? "" : bundle.error().text(), error) << c.name;
    if (bundle) {
      EXPECT_EQ(*bundle, dest / c.bundle) << c.name;
    }
    EXPECT_FALSE(fs::exists(dest / "stale")) << c.name;
  }
}

// ---------------------------------------------------------------- bundle checks

process::Output tool_output(int code, std::string err) {
  process::Output out;
  // Says that the process ended by itself, without which the exit code would not count.
  out.exited = true;
  out.exit_code = code;
  out.stderr_text = std::move(err);
  return out;
}

// Answers the two questions put to the code signature tool with prepared results and notes the
// arguments of each call. `calls` is mutable because run() is const in the interface.
struct ScriptedSignatureTool final : CodeSignatureTool {
  Result<process::Output> verify = tool_output(0, "");
  Result<process::Output> describe = tool_output(0, "");
  mutable std::vector<std::vector<std::string>> calls;
  Result<process::Output> run(const std::vector<std::string>& args) const override {
    calls.push_back(args);
    // The verifying call starts with --verify; anything else is taken as the request for the
    // description.
    return args.front() == "--verify" ? verify : describe;
  }
};

TEST(UpdaterBundleCheck, ReadsTheCodeSignatureToolAsFixed) {
  const std::string identity_lines = "Executable=/x\nIdentifier=com.corvenly.desktop.test\nTeamIdentifier=TESTTEAM01\n";
  const std::string mismatch =
      "Refusing to install update: bundle signing identity does not match com.corvenly.desktop.test / TESTTEAM01";
  struct Case {
    const char* name;
    Result<process::Output> verify;
    Result<process::Output> describe;
    std::string error;
    std::size_t calls;
  };
  // The exit status decides the first call and is ignored in the second, where just the printed
  // lines count. Each must match as a whole: TESTTEAM012 or an identifier with ".helper" at its
  // end is another one. Bytes that are not UTF-8 become U+FFFD in the error, so it can be shown
  // and stored. The number of calls shows that a failed verification ends the check.
  const Case cases[] = {
      {"passes", tool_output(0, ""), tool_output(0, identity_lines), "", 2},
      {"lines in any order, spaced, exit status ignored", tool_output(0, ""),
       tool_output(1, "  TeamIdentifier=TESTTEAM01 \r\nIdentifier=com.corvenly.desktop.test\n"), "", 2},
      {"verifier cannot start", fail("boom"), tool_output(0, identity_lines),
       "Failed to invoke codesign verifier: boom", 1},
      {"requirement not met, text kept whole", tool_output(3, " a sealed resource is missing\xff\n"),
       tool_output(0, identity_lines),
       "Refusing to install update: macOS code signature or team identity verification failed ( a sealed resource "
       "is missing\xEF\xBF\xBD\n)",
       1},
      {"description cannot start", tool_output(0, ""), fail("gone"), "Failed to inspect codesign metadata: gone", 2},
      {"no team line", tool_output(0, ""), tool_output(0, "Identifier=com.corvenly.desktop.test\n"), mismatch, 2},
      {"team line of another team", tool_output(0, ""),
       tool_output(0, "Identifier=com.corvenly.desktop.test\nTeamIdentifier=TESTTEAM012\n"), mismatch, 2},
      {"identifier only as a prefix", tool_output(0, ""),
       tool_output(0, "Identifier=com.corvenly.desktop.test.helper\nTeamIdentifier=TESTTEAM01\n"), mismatch, 2},
  };
  for (const auto& c : cases) {
    ScriptedSignatureTool tool;
    tool.verify = c.verify;
    tool.describe = c.describe;
    Tools tools = test_tools();
    tools.code_signature = &tool;
    // The path need not exist, since the scripted tool looks at no file and the checks work on its
    // answers.
    const auto checked = verify_staged_bundle("/stage/extracted/Corvenly.app", tools);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error) << c.name;
    // Fatal, because the lines below take calls[0] and calls[1] by index.
    ASSERT_EQ(tool.calls.size(), c.calls) << c.name;
    EXPECT_EQ(tool.calls[0],
              (std::vector<std::string>{"--verify", "--deep", "--strict", "-R",
                                        "=identifier \"com.corvenly.desktop.test\" and anchor apple generic and "
                                        "certificate leaf[subject.OU] = \"TESTTEAM01\"",
                                        "/stage/extracted/Corvenly.app"}));
    if (c.calls == 2) {
      EXPECT_EQ(tool.calls[1], (std::vector<std::string>{"-dv", "--verbose=4", "/stage/extracted/Corvenly.app"}));
    }
  }
}

// The stand-in has no signature to check; it checks identity and wholeness.
TEST(UpdaterBundleCheck, StandInChecksIdentityAndWholeness) {
  const std::string refused = "Refusing to install update: macOS code signature or team identity verification failed (";
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> change;
    // The identity the bundle is made with. The check always asks for kIdentity, so a row changes
    // it to get a bundle that is whole but belongs to another program or team.
    BundleIdentity identity = kIdentity;
    std::string reason;  // empty: passes
    UpdateCause cause = UpdateCause::None;
  };
  // Writes `bytes` over the file from offset `at`. Opening for both reading and writing keeps the
  // rest of the content, where writing alone would empty the file first.
  const auto patch = [](const fs::path& file, std::size_t at, std::initializer_list<unsigned char> bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    for (const unsigned char b : bytes) f.put(static_cast<char>(b));
  };
  const std::string bridge = "Contents/MacOS/page-bridge/libcorvenly-page-bridge.so";
  const auto module = [](const fs::path& b) { return b / "Contents/MacOS/page-bridge/libcorvenly-page-bridge.so"; };
  // The two patches use the ELF header: byte 4 is the class, where 1 means 32-bit, and bytes 18
  // and 19 are the processor, low byte first, so {183, 0} is 183. The file stays a well-formed
  // executable otherwise, and the refusal names the processor in place of "missing".
  const Case cases[] = {
      {"whole bundle", [](const fs::path&) {}},
      // What a start needs: a program and a page bridge for this processor.
      {"executable of another processor",
       [&](const fs::path& b) { patch(b / "Contents/MacOS/Corvenly", 18, {183, 0}); },  // EM_AARCH64
       kIdentity, "main executable Contents/MacOS/Corvenly is built for another processor (AArch64, 64-bit)",
       UpdateCause::Processor},
      {"executable of another class",
       [&](const fs::path& b) { patch(b / "Contents/MacOS/Corvenly", 4, {1}); },  // ELFCLASS32
       kIdentity, "main executable Contents/MacOS/Corvenly is built for another processor (x86-64, 32-bit)",
       UpdateCause::Processor},
      {"executable a script", [](const fs::path& b) { write_file(b / "Contents/MacOS/Corvenly", "#!/bin/sh\n"); },
       kIdentity, "main executable Contents/MacOS/Corvenly is missing or not an executable file"},
      {"no page bridge", [](const fs::path& b) { fs::remove_all(b / "Contents/MacOS/page-bridge"); }, kIdentity,
       "the page bridge " + bridge + " is missing or not a module"},
      {"page bridge cut to nothing", [&](const fs::path& b) { write_file(module(b), ""); }, kIdentity,
       "the page bridge " + bridge + " is missing or not a module"},
      {"page bridge a link", [&](const fs::path& b) {
         // The module is moved and linked, so following the link would find a good module. The
         // link is refused all the same.
         fs::rename(module(b), b / "Contents/Resources/bridge.so");
         fs::create_symlink("../../Resources/bridge.so", module(b));
       }, kIdentity, "the page bridge " + bridge + " is missing or not a module"},
      {"page bridge of another processor", [&](const fs::path& b) { patch(module(b), 18, {183, 0}); }, kIdentity,
       "the page bridge " + bridge + " is built for another processor (AArch64, 64-bit)", UpdateCause::Processor},
      {"a second module beside the page bridge",
       [&](const fs::path& b) { fs::copy_file(module(b), b / "Contents/MacOS/page-bridge/old-bridge.so"); },
       kIdentity, "the page bridge's folder holds another module, old-bridge.so, which would run every command twice"},
      // Nothing that blocks a reader or reaches a device.
      {"Info.plist is a pipe",
       [](const fs::path& b) {
         // The plist is replaced by a pipe without a writer. Opening it in the plain way would
         // block, so the type has to be found out before the file is read.
         fs::remove(b / "Contents/Info.plist");
         ASSERT_EQ(::mkfifo((b / "Contents/Info.plist").c_str(), 0644), 0);
       },
       kIdentity, "Contents/Info.plist is a pipe, socket or device, not a file of a bundle"},
      {"a device in the bundle",
       [](const fs::path& b) { ASSERT_EQ(::mknod((b / "Contents/Resources/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       kIdentity, "Contents/Resources/null is a pipe, socket or device, not a file of a bundle"},
      {"link inside the bundle",
       [](const fs::path& b) { fs::create_symlink("../MacOS/Corvenly", b / "Contents" / "Resources" / "run"); }},
      {"another identifier", [](const fs::path&) {}, {"com.example.other", "TESTTEAM01"},
       "identifier or team does not satisfy the requirement"},
      {"another team", [](const fs::path&) {}, {"com.corvenly.desktop.test", "TESTTEAM02"},
       "identifier or team does not satisfy the requirement"},
      {"no Info.plist", [](const fs::path& b) { fs::remove(b / "Contents" / "Info.plist"); },
       kIdentity, "bundle format unrecognized, invalid, or unsuitable"},
      {"executable missing", [](const fs::path& b) { fs::remove(b / "Contents" / "MacOS" / "Corvenly"); },
       kIdentity, "main executable Contents/MacOS/Corvenly is missing or not an executable file"},
      {"executable not executable",
       [](const fs::path& b) { fs::permissions(b / "Contents" / "MacOS" / "Corvenly", fs::perms(0644)); },
       kIdentity, "main executable Contents/MacOS/Corvenly is missing or not an executable file"},
      {"executable is a link",
       [](const fs::path& b) {
         // The link stays inside the bundle and leads to a real executable, but the main program
         // must be a file itself.
         fs::rename(b / "Contents" / "MacOS" / "Corvenly", b / "Contents" / "MacOS" / "real");
         fs::create_symlink("real", b / "Contents" / "MacOS" / "Corvenly");
       },
       kIdentity, "main executable Contents/MacOS/Corvenly is missing or not an executable file"},
      {"absolute link", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents" / "passwd"); },
       kIdentity, "link Contents/passwd points outside the bundle"},
      {"link up and out", [](const fs::path& b) { fs::create_symlink("../../..", b / "Contents" / "up"); },
       kIdentity, "link Contents/up points outside the bundle"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir.path, "x", c.identity);
    c.change(bundle);
    const auto checked = verify_staged_bundle(bundle, test_tools());
    // The reason is wrapped the way the code signature tool's output is: the bundle's path, a
    // colon, the reason and a line break, all inside the sentence about the refused install.
    const std::string expected = c.reason.empty() ? "" : refused + bundle.string() + ": " + c.reason + "\n)";
    EXPECT_EQ(checked ? "" : checked.error().text(), expected) << c.name;
    EXPECT_EQ(checked ? UpdateCause::None : checked.error().cause(), c.cause) << c.name;
  }
  // The value is returned with its XML entities decoded. A value of another type than string
  // counts as absent.
  EXPECT_EQ(plist_string("<key>A</key>\n\t<string>x &amp; &lt;y&gt;</string>", "A"), "x & <y>");
  EXPECT_EQ(plist_string("<key>A</key><integer>1</integer>", "A"), std::nullopt);
}

// ---------------------------------------------------------------- zip-slip

TEST(UpdaterStaging, ExtractionNeverWritesOutsideTheStage) {
  struct Case {
    const char* name;
    // Builds the archive at `archive` from files under `root`; the outside
    // target is `outside` (a folder beside the stage).
    std::function<void(const fs::path& root, const fs::path& archive, const fs::path& outside)> build;
    std::string error;  // "{}": the absolute name; empty: any failure
  };
  const Case cases[] = {
      {"absolute entry",
       [](const fs::path& root, const fs::path& archive, const fs::path& outside) {
         // The file exists just long enough to be packed. -P keeps the leading slash, which tar
         // would strip otherwise, and the file is removed so that its return would prove a write
         // outside.
         write_file(outside / "planted", "x");
         run_tool("/usr/bin/tar", {"-czPf", archive.string(), (outside / "planted").string()});
         fs::remove(outside / "planted");
         (void)root;
       },
       "Update archive entry would be written outside the update folder: {}"},
      {"entry with ..",
       [](const fs::path& root, const fs::path& archive, const fs::path&) {
         make_bundle(root / "src", "x");
         write_file(root / "stage" / "planted", "x");
         // Here -P keeps the ".." in the name. Unpacked without a guard, the entry would land
         // beside the folder meant for the archive.
         run_tool("/usr/bin/tar", {"-czPf", archive.string(), "-C", (root / "src").string(), "Corvenly.app",
                                   "../stage/planted"});
         fs::remove(root / "stage" / "planted");
       },
       "Update archive entry would be written outside the update folder: ../stage/planted"},
      {"link to an absolute place",
       [](const fs::path& root, const fs::path& archive, const fs::path& outside) {
         const fs::path b = make_bundle(root / "src", "x");
         fs::create_symlink(outside, b / "Contents" / "Resources" / "out");
         tar_gz(root / "src", archive, {"Corvenly.app"});
       },
       "Update archive link points outside the update folder: Corvenly.app/Contents/Resources/out"},
      {"link up and out",
       [](const fs::path& root, const fs::path& archive, const fs::path&) {
         const fs::path b = make_bundle(root / "src", "x");
         // Counted from Contents, four steps up pass the bundle, the unpacking folder and the
         // stage and reach the folder that holds "outside".
         fs::create_symlink("../../../../outside", b / "Contents" / "out");
         tar_gz(root / "src", archive, {"Corvenly.app"});
       },
       "Update archive link points outside the update folder: Corvenly.app/Contents/out"},
      {"link that leaves through another link",
       [](const fs::path& root, const fs::path& archive, const fs::path&) {
         const fs::path b = make_bundle(root / "src", "x");
         // Each link has to be judged by where it really leads. Read as plain text, "../s/../.."
         // from Contents ends in the unpacking folder; but `s` already leads there, so the two
         // steps up that follow it leave it.
         fs::create_symlink("..", b / "s");                    // stays inside on its own
         fs::create_symlink("../s/../..", b / "Contents" / "l");  // Corvenly.app/s/.. is the stage's parent
         tar_gz(root / "src", archive, {"Corvenly.app"});
       },
       "Update archive link points outside the update folder: Corvenly.app/Contents/l"},
      {"write through a link",
       [](const fs::path& root, const fs::path& archive, const fs::path& outside) {
         // Two parts of one archive share the name "evil": first a link that leads outside, then a
         // file beneath it. Unpacking both in turn would write the file through the link.
         fs::create_directories(root / "one");
         fs::create_symlink(outside, root / "one" / "evil");
         write_file(root / "two" / "evil" / "planted", "x");
         const fs::path plain = archive.string() + ".tar";
         run_tool("/usr/bin/tar", {"-cf", plain.string(), "-C", (root / "one").string(), "evil"});
         // Appending with -r works on an uncompressed archive, so the compression comes
         // afterwards. gzip puts plain + ".gz" in the file's place, which is then renamed.
         run_tool("/usr/bin/tar", {"-rf", plain.string(), "-C", (root / "two").string(), "evil/planted"});
         run_tool("/usr/bin/gzip", {"-n", plain.string()});
         fs::rename(plain.string() + ".gz", archive);
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path outside = dir.path / "outside";
    fs::create_directories(outside);
    const fs::path archive = dir.path / "a.tar.gz";
    c.build(dir.path, archive, outside);
    const fs::path dest = dir.path / "stage" / "extracted";
    // The code signature check is off, so the refusal has to come from the listing or the
    // unpacking itself.
    const auto bundle = extract_and_verify_update_archive(archive, dest, false, test_tools());
    ASSERT_FALSE(bundle) << c.name;
    std::string error = c.error;
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, (outside / "planted").string());
    if (!error.empty()) {
      EXPECT_EQ(bundle.error().text(), error) << c.name;
    }
    EXPECT_TRUE(names_in(outside).empty()) << c.name;
    // A refused archive leaves nothing half unpacked, either because the folder was not made or
    // because it is empty again.
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << c.name;
    EXPECT_FALSE(fs::exists(dir.path / "planted")) << c.name;
  }
}

// A stage folder, or the folder the archive unpacks into, that appears at
// its name between the removal of what was there and its making is never
// used: staging fails, and nothing planted is unpacked into or taken as the
// bundle.
TEST(UpdaterStaging, AFolderThatAppearsAtItsNameIsNeverUsed) {
  // The two folders that staging makes itself: the stage, and the one inside it that the archive
  // is unpacked into.
  for (const std::string name : {"v1.2.3-137", "extracted"}) {
    FakeCurl fake;
    fake.serve(fixtures().archive);
    TempDir dir;
    const fs::path staging = dir.path / "updates";
    testing::FaultyFileSeam seam;
    bool planted = false;
    seam.at = [&](const testing::SeamStep& s) {
      // The folder may be made relative to an open parent or by its full path. Both forms are
      // caught, so the test does not depend on which way the code takes.
      const bool making = (s.op == testing::SeamOp::MakeFolder && s.name == name) ||
                          (s.op == testing::SeamOp::OpenFolder && s.change && s.name.ends_with("/" + name));
      if (making && !planted) {
        // Set before planting, so the folder is planted once and a second try at making it does
        // not run make_bundle again.
        planted = true;
        const fs::path at = name == "extracted" ? staging / "v1.2.3-137" / name : staging / name;
        // A complete bundle under another name, A.app, which would pass every check if it were
        // taken for the archive's own.
        make_bundle(at, "planted", kIdentity, "A.app");
      }
      // The step itself is let through and meets the planted folder, as it would with another
      // process at work in the same moment.
      return testing::Fault::None;
    };
    Tools tools = fake.tools();
    tools.files = &seam;
    // The bundle check reads through the same seam as the staging, and must live as long as
    // `tools` points at it.
    const BundleCheckTool check(seam);
    tools.code_signature = &check;
    const auto staged = download_and_stage_update(offered(), staging, true, tools);
    // If the moment was never reached, the two checks below would prove nothing.
    EXPECT_TRUE(planted) << name;
    EXPECT_FALSE(staged) << name << ": staged " << (staged ? staged->string() : "");
    EXPECT_FALSE(fs::exists(staging / "v1.2.3-137" / "extracted" / "A.app")) << name;
  }
}

TEST(UpdaterStaging, SignedArchiveWithAnOutwardLinkIsNotStaged) {
  TempDir dir;
  const fs::path b = make_bundle(dir.path / "src", "x");
  // The signature says who made the archive and not what is in it, so a link out of the bundle is
  // refused in a signed one too.
  fs::create_symlink("/etc", b / "Contents" / "etc");
  const fs::path archive = dir.path / "a.tar.gz";
  tar_gz(dir.path / "src", archive, {"Corvenly.app"});
  FakeCurl fake;
  fake.serve(archive);
  const auto staged = download_and_stage_update(offered(sign(fixtures().key, archive, "linked")), dir.path / "updates",
                                                true, fake.tools());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), UpdateError::verification(
                                "Update archive link points outside the update folder: Corvenly.app/Contents/etc"));
  EXPECT_FALSE(fs::exists(dir.path / "updates" / "v1.2.3-137"));
}

// A signed archive that unpacks a pipe where Info.plist belongs, or a
// device: staging refuses it at once instead of waiting on the pipe for
// good (which held the check lock, "Restart now" and the next start), and
// leaves nothing behind.
TEST(UpdaterStaging, SignedArchiveWithAPipeOrADeviceIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"a pipe at Contents/Info.plist",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Info.plist");
         ASSERT_EQ(::mkfifo((b / "Contents/Info.plist").c_str(), 0644), 0);
       },
       "Update archive holds a pipe, socket or device file: Corvenly.app/Contents/Info.plist"},
      {"a device",
       [](const fs::path& b) {
         ASSERT_EQ(::mknod((b / "Contents/Resources/disk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
       },
       "Update archive holds a pipe, socket or device file: Corvenly.app/Contents/Resources/disk"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The pipe or device is put into the bundle before it is packed, so tar stores the special
    // file itself.
    c.plant(make_bundle(dir.path / "src", "x"));
    const fs::path archive = dir.path / "a.tar.gz";
    tar_gz(dir.path / "src", archive, {"Corvenly.app"});
    FakeCurl fake;
    fake.serve(archive);
    // Signed in the parent, so a failure of minisign is recorded here and does not vanish with the
    // child.
    const auto status = offered(sign(fixtures().key, archive, "planted"));
    const fs::path staging = dir.path / "updates";
    // A staging that waits on the pipe is ended by the alarm.
    const int result = in_child([&] {
      ::alarm(60);
      const auto staged = download_and_stage_update(status, staging, true, fake.tools());
      if (staged) return 0;
      return staged.error() == UpdateError::verification(c.error) ? 3 : 4;
    });
    EXPECT_EQ(result, 3) << c.name << " (0: staged; 4: another error; 142: still waiting after 60 s)";
    EXPECT_FALSE(fs::exists(staging / "v1.2.3-137")) << c.name;
  }
}

// ---------------------------------------------------------------- swap

using testing::Fault;
using testing::FaultyFileSeam;
using testing::SeamOp;
using testing::SeamStep;

// What befalls the swap's folder creations and its exchange.
struct Faults {
  // Unset means that the step works. Both faults may be set in one value, though the tables here
  // set one at a time.
  std::optional<Fault> create_fails;
  std::optional<Fault> exchange_fails;
};

// The file seam's twin with the chosen steps failing; an exchange refused
// (EINVAL) is the one of a file system without it.
std::unique_ptr<FaultyFileSeam> faulty_seam(Faults faults) {
  auto seam = std::make_unique<FaultyFileSeam>();
  // Captures the faults by value, because the seam lives on after this function has returned.
  seam->at = [faults](const SeamStep& step) {
    // A folder is made either by name or by opening it in its parent with leave to create, and
    // both count as the same step.
    if (faults.create_fails && (step.op == SeamOp::MakeFolder || (step.op == SeamOp::OpenFolderIn && step.change))) {
      return *faults.create_fails;
    }
    if (faults.exchange_fails && step.op == SeamOp::Rename && step.mode == files::RenameMode::Exchange) {
      return *faults.exchange_fails;
    }
    return Fault::None;
  };
  return seam;
}

// An empty text for a missing bundle, so a test that lost the app fails in the comparison and not
// in the reading of the file.
std::string marker_of(const fs::path& bundle) {
  return fs::exists(bundle) ? read_file(bundle / "Contents" / "Resources" / "marker") : "";
}

// "Invalid argument" is how Linux answers a request to exchange two names on a file system that
// does not know how. The cause is set apart from the kind, as NotWritable alone would speak of
// permissions.
const UpdateError kNoExchange =
    UpdateError::not_writable("The file system of the app's folder cannot exchange two folders (" +
                              std::make_error_code(std::errc::invalid_argument).message() + ")")
        .because(UpdateCause::NoExchange);

TEST(UpdaterSwap, SwapTable) {
  struct Case {
    const char* name;
    Faults faults;
    std::function<void(const fs::path& apps, const fs::path& staged)> setup = {};
    // The copy tool; one row names a program that does not exist to make its start fail.
    std::string cp = "/bin/cp";
    std::optional<UpdateError> error = {};  // "{incoming}" stands for the swap's copy beside the app
    bool error_is_prefix = false;
    std::string running = "new";
  };
  const auto errc = [](std::errc e) { return std::make_error_code(e).message(); };
  // The app's path runs "new" after a success and "old" after each failure. A refused exchange is
  // NotWritable with the cause NoExchange, a denied one has no such cause, and another error is an
  // Install error with the system's text. The row "copy changed after verification" shows that the
  // copy beside the app is checked again before it is exchanged.
  const Case cases[] = {
      {"exchange", {}},
      {"what earlier swaps left is cleared first", {},
       [](const fs::path& apps, const fs::path&) {
         // Names of the kinds a swap makes beside the app: copies and probes with and without
         // numbers, and the previous app. They must be gone once the swap is over.
         write_file(apps / ".Corvenly.app.incoming" / "Contents" / "junk", "x");
         write_file(apps / ".Corvenly.app.incoming-1-0" / "Contents" / "junk", "x");
         write_file(apps / ".Corvenly.app.probe-1-0" / "a" / "junk", "x");
         write_file(apps / ".Corvenly.app.previous" / "junk", "x");
       }},
      // Without the exchange there is no moment without an app: nothing moves.
      {"no exchange on this file system", {.exchange_fails = Fault::Refuse}, {}, "/bin/cp",
       kNoExchange, false, "old"},
      {"exchange not permitted", {.exchange_fails = Fault::Deny}, {}, "/bin/cp",
       UpdateError::not_writable(), false, "old"},
      {"exchange fails otherwise", {.exchange_fails = Fault::Fail}, {}, "/bin/cp",
       UpdateError::install("Could not move the update into place: " + errc(std::errc::io_error)), false, "old"},
      {"incoming on a read-only file system", {.create_fails = Fault::ReadOnly}, {}, "/bin/cp",
       UpdateError::move_to_applications(), false, "old"},
      {"incoming not permitted", {.create_fails = Fault::Deny}, {}, "/bin/cp",
       UpdateError::not_writable(), false, "old"},
      {"incoming on a full disk", {.create_fails = Fault::NoRoom}, {}, "/bin/cp",
       UpdateError::install(errc(std::errc::no_space_on_device)).because(UpdateCause::NoRoom), false, "old"},
      {"incoming fails otherwise", {.create_fails = Fault::Fail}, {}, "/bin/cp",
       UpdateError::install(errc(std::errc::io_error)), false, "old"},
      {"copy changed after verification", {},
       [](const fs::path&, const fs::path& staged) { fs::remove(staged / "Contents" / "MacOS" / "Corvenly"); },
       "/bin/cp",
       UpdateError::install("The update changed after it was verified: Refusing to install update: macOS code "
                            "signature or team identity verification failed ({incoming}: main executable "
                            "Contents/MacOS/Corvenly is missing or not an executable file\n)"),
       false, "old"},
      {"copy fails", {}, [](const fs::path&, const fs::path& staged) { fs::remove_all(staged); }, "/bin/cp",
       UpdateError::install("Could not copy the update: "), true, "old"},
      {"copy tool cannot start", {}, {}, "/nonexistent/cp",
       UpdateError::install("Could not run ditto: No such file or directory"), false, "old"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path apps = dir.path / "Applications";
    const fs::path running = make_bundle(apps, "old");
    const fs::path staged = make_bundle(dir.path / "stage" / "extracted", "new");
    // Runs after both bundles are made, so a row can damage the staged one or put leftovers beside
    // the app.
    if (c.setup) c.setup(apps, staged);
    // `tools.files` holds a plain pointer to this seam, which therefore has to outlive the swap.
    const auto seam = faulty_seam(c.faults);
    Tools tools = test_tools();
    tools.files = seam.get();
    tools.cp = c.cp;
    const auto swapped = swap_in_bundle(staged, running, tools);
    if (!c.error) {
      EXPECT_TRUE(swapped) << c.name << ": " << swapped.error().diagnostic();
    } else {
      ASSERT_FALSE(swapped) << c.name;
      EXPECT_EQ(swapped.error().kind(), c.error->kind()) << c.name;
      EXPECT_EQ(swapped.error().cause(), c.error->cause()) << c.name;
      const std::string& text = c.error->text();
      const std::string& got = swapped.error().text();
      if (const auto slot = text.find("{incoming}"); slot != std::string::npos) {
        // The copy's name ends in parts that change from run to run. The text is compared up to
        // "incoming-" and again from behind the placeholder, whose 10 characters are skipped.
        const std::string before = text.substr(0, slot) + (apps / ".Corvenly.app.incoming-").string();
        EXPECT_TRUE(got.starts_with(before)) << c.name << ": " << got;
        EXPECT_TRUE(got.ends_with(text.substr(slot + 10))) << c.name << ": " << got;
      } else if (c.error_is_prefix) {
        EXPECT_TRUE(got.starts_with(text)) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, text) << c.name;
      }
    }
    // Whatever happened, nothing of the swap stays beside the app.
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"Corvenly.app"}) << c.name;
    // Together with the line before: one app in the folder, and it is the expected one, whatever
    // the row did.
    EXPECT_EQ(marker_of(running), c.running) << c.name;
  }
}

// On a file system that cannot exchange two folders (a FUSE mount), the
// swap is killed right after the file system moved anything onto the
// previous-copy sibling: the app's path still holds the whole old bundle.
TEST(UpdaterSwap, WithoutTheExchangeAKilledSwapLeavesTheAppWhole) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "no private mount namespace here";
  TempDir dir;
  const fs::path backing = dir.path / "backing";
  const fs::path mounted = dir.path / "mounted";
  fs::create_directories(backing);
  fs::create_directories(mounted);
  // Declared after `dir`, so the mount goes before the folders it uses. The option names the
  // sibling whose appearance ends the swap: a swap that moved the old app aside would be caught
  // with nothing at the app's path.
  const testing::NoExchangeMount mount(backing, mounted, {.kill_after_rename = ".Corvenly.app.previous"});
  if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
  const fs::path apps = mounted / "Applications";
  const fs::path running = make_bundle(apps, "old");
  const fs::path staged = make_bundle(dir.path / "stage", "new");

  // The check before any download already knows.
  const auto problem = install_problem(running);
  // The cause is compared on its own in the next line, since it is what picks the sentence shown
  // to the person.
  EXPECT_EQ(problem, kNoExchange);
  EXPECT_EQ(problem ? problem->cause() : UpdateCause::None, UpdateCause::NoExchange);

  // In a child, as the mount may kill the process that swaps. A kill shows up as 128 + 9 = 137.
  const int swapped = in_child([&] {
    const auto result = swap_in_bundle(staged, running, test_tools());
    if (result) return 0;
    return result.error() == kNoExchange && result.error().cause() == UpdateCause::NoExchange ? 3 : 4;
  });
  EXPECT_EQ(swapped, 3) << "0: installed without the exchange; 4: another error; 137: killed part-way";
  EXPECT_EQ(marker_of(running), "old");
  // Checked as a bundle and not by its marker alone, so an app that lost a part would be noticed.
  EXPECT_TRUE(verify_staged_bundle(running, test_tools()));
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Corvenly.app"});
  EXPECT_EQ(kNoExchange.message(),
            "Corvenly can't update itself in this folder: its file system can't swap the app for the update in one "
            "step. Download the newest build and replace it yourself.");
}

// Two processes install into one bundle at the same moment (two accounts
// sharing it, quitting together), each over the bundle it started from:
// they go one after the other, the first says so only once the app's path
// holds its whole copy, the second finds that copy there and leaves it (it
// would go back over a build it did not start from), and nothing of either
// stays beside the app.
TEST(UpdaterSwap, TwoProcessesInstallingAtOnceTakeTurns) {
  TempDir dir;
  const fs::path apps = dir.path / "Applications";
  const fs::path running = make_bundle(apps, "old");
  const fs::path staged_a = make_bundle(dir.path / "a", "a");
  const fs::path staged_b = make_bundle(dir.path / "b", "b");
  // The outcome depends on timing, so the race is run 30 times; the bundle that a round leaves is
  // where the next one starts from.
  for (int round = 0; round < 30; ++round) {
    // Read again in each round and before the fork, so both children hold the same idea of what
    // they replace. After the first one's install that no longer holds for the second.
    const auto started_from = read_started_from(running);
    ASSERT_TRUE(started_from && started_from->release);
    // A starting gate: both children wait in read() until the parent writes, which brings their
    // swaps as close together as possible.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (const fs::path* staged : {&staged_a, &staged_b}) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char start = 0;
        // One byte for each child. If the pipe is closed without one, the child leaves with 5 and
        // installs nothing.
        if (::read(go[0], &start, 1) != 1) ::_exit(5);
        // Each started from the bundle that is there now.
        const auto swapped = swap_in_bundle(*staged, running, test_tools(), started_from);
        if (swapped) ::_exit(0);
        ::_exit(swapped.error().cause() == UpdateCause::Replaced ? 2 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    // Two bytes, one for each waiting child.
    EXPECT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    std::vector<int> results;
    for (const pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // 99 stands for a child that was ended by a signal.
      results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
    }
    // One goes in; the other finds the first one's bundle there and leaves it.
    std::sort(results.begin(), results.end());
    // Sorted, because either child may be the first. 0 is the one that installed, 2 the one that
    // found the app replaced, and 1 would be any other error.
    EXPECT_EQ(results, (std::vector<int>{0, 2})) << "round " << round;
    const std::string marker = marker_of(running);
    EXPECT_TRUE(marker == "a" || marker == "b") << "round " << round << ": \"" << marker << "\"";
    EXPECT_TRUE(verify_staged_bundle(running, test_tools())) << "round " << round;
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"Corvenly.app"}) << "round " << round;
    // The rounds build on one another, so after a failure the later ones would just repeat it.
    if (HasFailure()) break;
  }
}

TEST(UpdaterSwap, TranslocatedOrMountedCopiesCannotUpdate) {
  struct Case {
    const char* path;
    bool blocked;
  };
  // The path alone decides. Translocation is known by a folder of that name anywhere in it, a
  // mounted image by something below /Volumes at the very start. /Volumes itself, a longer name
  // and a folder of that name elsewhere are no obstacle.
  const Case cases[] = {
      {"/Applications/Corvenly.app", false},
      {"/private/var/folders/ab/AppTranslocation/1234/d/Corvenly.app", true},
      {"/Volumes/Installer/Corvenly.app", true},
      {"/Volumes", false},
      {"/VolumesX/Corvenly.app", false},
      {"/Users/me/Volumes/Corvenly.app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_blocker(c.path).has_value(), c.blocked) << c.path;
    if (c.blocked) {
      // These paths need not exist, so the answer has to come before anything is probed, copied or
      // looked at on disk.
      EXPECT_EQ(install_problem(c.path), UpdateError::move_to_applications()) << c.path;
      EXPECT_EQ(swap_in_bundle("/stage/Corvenly.app", c.path).error(), UpdateError::move_to_applications()) << c.path;
    }
  }
  // Nothing is created beside a translocated copy.
  TempDir dir;
  // A real bundle in a folder that can be written, so the refusal comes from the name and not from
  // a failed write.
  const fs::path parent = dir.path / "AppTranslocation" / "1234";
  const fs::path running = make_bundle(parent, "old");
  EXPECT_EQ(install_problem(running), UpdateError::move_to_applications());
  EXPECT_EQ(swap_in_bundle(make_bundle(dir.path / "stage", "new"), running, test_tools()).error(),
            UpdateError::move_to_applications());
  EXPECT_EQ(names_in(parent), std::vector<std::string>{"Corvenly.app"});
}

TEST(UpdaterSwap, InstallProblemFromTheProbe) {
  struct Case {
    Faults faults;
    std::optional<UpdateError> problem;
  };
  // The probe speaks up for what moving the app or changing its folder would cure: a read-only
  // file system, missing permission, no exchange. A full disk or a passing input/output error is
  // left for the install itself to report.
  const Case cases[] = {
      {{}, std::nullopt},
      {{.create_fails = Fault::ReadOnly}, UpdateError::move_to_applications()},
      {{.create_fails = Fault::Deny}, UpdateError::not_writable()},
      {{.create_fails = Fault::NoRoom}, std::nullopt},  // not an install problem here
      // A file system without the exchange is found before anything is downloaded.
      {{.exchange_fails = Fault::Refuse}, kNoExchange},
      {{.exchange_fails = Fault::Fail}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path running = make_bundle(dir.path, "old");
    const auto seam = faulty_seam(c.faults);
    const auto problem = install_problem(running, *seam);
    EXPECT_EQ(problem, c.problem);
    if (problem) {
      EXPECT_EQ(problem->cause(), c.problem->cause());
    }
    // The probe works beside the app with folders of its own, which have to be gone whether or not
    // it found a problem.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"Corvenly.app"});
  }
}

// Runs `check` in a child process without write permission anywhere that
// matters: as another user when running as root, else directly.
int run_unprivileged(const std::function<int()>& check) {
  // Without root there are no rights to give up, so the check runs right here in the test process.
  if (::geteuid() != 0) return check();
  // The signed fixtures are made from the build tree, which the other
  // account may not reach (a checkout in a private temporary folder).
  (void)fixtures();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    // 77 tells the caller to skip, so the checks must not return it themselves.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that a signal ended gives 99, which no check returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Hands everything under `path` to the other account.
void hand_over(const fs::path& path) {
  (void)::lchown(path.c_str(), 65534, 65534);
  // lchown changes a link itself and not what it leads to, so nothing outside the tree changes
  // hands.
  for (const auto& e : fs::recursive_directory_iterator(path)) (void)::lchown(e.path().c_str(), 65534, 65534);
}

// A signed bundle with a read-only folder (as a read-only build tree gives),
// installed again and again by an owner who is not root: the replaced
// bundle goes each time, nothing stays beside the app, and a stage that
// holds such a folder is pruned too.
TEST(UpdaterSwap, ABundleWithAReadOnlyFolderInstallsAgainAndAgain) {
  TempDir dir;
  const fs::path apps = dir.path / "Applications";
  const fs::path running = make_bundle(apps, "old");
  const fs::path stages = dir.path / "updates";
  const fs::path staged = make_bundle(stages / "v1.2.3-137" / "extracted", "new");
  write_file(stages / "v1.2.3-137" / "verified", "");
  // Mode 0555 on a folder keeps an ordinary owner from deleting what is in it. The copy takes the
  // mode over, so from the second install on the replaced bundle has such a folder too.
  fs::permissions(staged / "Contents" / "Resources", fs::perms(0555));
  // Root could write and delete there in spite of the mode, which would hide the problem, so the
  // tree is given to another account first.
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      if (::lchown(e.path().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand the folder to another user";
    }
    if (::chown(dir.path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand the folder to another user";
  }
  const int result = run_unprivileged([&] {
    for (int install = 0; install < 3; ++install) {
      // Each failure has a number of its own: the tens tell the check, the ones which of the three
      // installs it was.
      if (!swap_in_bundle(staged, running, test_tools())) return 10 + install;
      if (names_in(apps) != std::vector<std::string>{"Corvenly.app"}) return 20 + install;
      if (marker_of(running) != "new") return 30 + install;
    }
    // Pruned once the build runs, read-only folder and all.
    prune_staged_builds(stages, "1.2.3", 137);
    return names_in(stages).empty() ? 0 : 40;
  });
  if (result == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(result, 0) << "1x: the install failed; 2x: something stayed beside the app; 40: the stage stayed";
  // Whoever cleans up after the test is root again.
}

TEST(UpdaterSwap, FolderWithoutWritePermissionIsReported) {
  TempDir dir;
  const fs::path apps = dir.path / "Applications";
  const fs::path running = make_bundle(apps, "old");
  const fs::path staged = make_bundle(dir.path / "stage", "new");
  // The other account has to be able to pass through the temporary folder, or the failure would be
  // about reaching the app and not about replacing it.
  fs::permissions(dir.path, fs::perms(0755));
  // Readable and enterable but not writable: the bundle can be inspected, yet nothing can be made
  // beside it.
  fs::permissions(apps, fs::perms(0555));
  const int result = run_unprivileged([&] {
    // The check before the download and the swap must agree, so the person is told early and in
    // the same words.
    if (install_problem(running) != UpdateError::not_writable()) return 1;
    const auto swapped = swap_in_bundle(staged, running, test_tools());
    if (swapped || swapped.error().kind() != UpdateErrorKind::NotWritable) return 2;
    return 0;
  });
  // Put back before the skip or the comparison, so that the folder can be removed at the end in
  // either case.
  fs::permissions(apps, fs::perms(0755));
  if (result == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Corvenly.app"});
}

TEST(UpdaterSwap, ReadOnlyFileSystemAsksToMoveTheApp) {
  TempDir dir;
  const fs::path apps = dir.path / "Applications";
  const fs::path running = make_bundle(apps, "old");
  const fs::path staged = make_bundle(dir.path / "stage", "new");
  const pid_t pid = ::fork();
  // Done in a child, because a new mount namespace would stay with the whole test process. The
  // mounts are made private first, then the folder is mounted onto itself and remounted read-only;
  // the flag has to come in a second step, as a bind mount does not take it in the first.
  if (pid == 0) {
    // A private mount namespace in which the folder is read-only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(apps.c_str(), apps.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, apps.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    if (install_problem(running) != UpdateError::move_to_applications()) ::_exit(1);
    const auto swapped = swap_in_bundle(staged, running, test_tools());
    ::_exit(!swapped && swapped.error() == UpdateError::move_to_applications() ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 means that the system did not allow the mounts, so nothing was tested.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private read-only mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdaterSwap, LeftoversAndNames) {
  // Run with the app in place and with the app missing, since the second case decides what may be
  // deleted.
  for (const bool running_present : {true, false}) {
    TempDir dir;
    const fs::path running = make_bundle(dir.path, "old");
    for (const char* name : {".Corvenly.app.incoming", ".Corvenly.app.incoming-12-3", ".Corvenly.app.previous",
                             ".Corvenly.app.probe", ".Corvenly.app.probe-12-4"}) {
      write_file(dir.path / name / "x", "x");
    }
    // Begins like a swap's copy but is not one: after "incoming" a number has to follow, or
    // nothing.
    write_file(dir.path / ".Corvenly.app.incomingX" / "x", "not ours");
    if (!running_present) fs::remove_all(running);
    // Not while another process installs into the folder.
    {
      // Holds the folder's install lock as another installing process would. The clean-up must
      // then leave the siblings alone, because one of them may be the copy that process is about
      // to exchange.
      const auto other = InstallLock::take_if_free(dir.path);
      ASSERT_TRUE(other);
      remove_swap_leftovers(running);
      // Five leftovers, the foreign folder and the app make 7, or 6 without the app: nothing was
      // removed.
      EXPECT_EQ(names_in(dir.path).size(), running_present ? 7u : 6u);
    }
    // The lock was released at the end of the block above, so this call may clear up.
    remove_swap_leftovers(running);
    const std::vector<std::string> left =
        running_present ? std::vector<std::string>{".Corvenly.app.incomingX", "Corvenly.app"}
                        : std::vector<std::string>{".Corvenly.app.incomingX", ".Corvenly.app.previous"};
    EXPECT_EQ(names_in(dir.path), left);
  }

  struct Sibling {
    std::string bundle;
    std::string result;  // or the error text
    bool ok;
  };
  // A slash at the end changes nothing. A path without a last name has no place for a sibling, and
  // a name that is not UTF-8, or "..", cannot be made into one.
  const Sibling siblings[] = {
      {"/Applications/Corvenly.app", "/Applications/.Corvenly.app.incoming", true},
      {"/Applications/Corvenly.app/", "/Applications/.Corvenly.app.incoming", true},
      {"/", "The app has no parent folder", false},
      {"", "The app has no parent folder", false},
      {"/Applications/\xff.app", "The app's name is not valid UTF-8", false},
      {"/Applications/..", "The app's name is not valid UTF-8", false},
  };
  for (const auto& s : siblings) {
    const auto path = sibling_path(s.bundle, "incoming");
    // Value and error share one column here, and the line below makes sure that the text came from
    // the expected side.
    EXPECT_EQ(path ? path->string() : path.error(), s.result) << s.bundle;
    EXPECT_EQ(path.has_value(), s.ok) << s.bundle;
  }

  // A read-only file system can be cured by moving the app, a missing permission cannot be cured
  // by that, and what is left is an Install error with the system's text.
  EXPECT_EQ(classify_io(std::make_error_code(std::errc::read_only_file_system)), UpdateError::move_to_applications());
  EXPECT_EQ(classify_io(std::make_error_code(std::errc::permission_denied)), UpdateError::not_writable());
  EXPECT_EQ(classify_io(std::make_error_code(std::errc::operation_not_permitted)), UpdateError::not_writable());
  EXPECT_EQ(classify_io(std::make_error_code(std::errc::no_such_file_or_directory)),
            UpdateError::install("No such file or directory"));
}

// A tree deeper than the process may hold descriptors for (a stage an
// earlier version left, a bundle unpacked by hand): removal and pruning
// walk it with a bounded number of them.
TEST(UpdaterRemoval, ATreeDeeperThanTheOpenFileLimitIsRemoved) {
  TempDir dir;
  const fs::path stages = dir.path / "updates";
  write_file(stages / "v1.1.0-150" / "verified", "");
  // Goes down by descriptors, one level at a time, so it holds two at most while it builds. The
  // walk under test has to manage the same tree under its own limit.
  const auto deepen = [](const fs::path& from, int levels) {
    int at = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && at >= 0; ++i) {
      (void)::mkdirat(at, "d", 0755);
      // A file at levels 0, 100 and 200, so the removal meets files as well as folders on its way
      // down.
      if (i % 100 == 0) (void)::close(::openat(at, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    ::close(at);
  };
  fs::create_directories(stages / "v1.1.0-150" / "extracted");
  deepen(stages / "v1.1.0-150" / "extracted", 300);
  fs::create_directories(dir.path / "tree");
  deepen(dir.path / "tree", 300);
  const int result = in_child([&] {
    // 64 descriptors for 300 levels: a walk that keeps each level open runs out long before the
    // bottom. The limit is set in the child, where it cannot hurt the other tests.
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
    // Called directly first and through the pruning next, so the code tells which of the two
    // failed.
    if (!remove_tree(dir.path / "tree")) return 1;
    // The running build is that stage's: pruned.
    prune_staged_builds(stages, "1.1.0", 150);
    return fs::exists(dir.path / "tree") ? 2 : !names_in(stages).empty() ? 3 : 0;
  });
  EXPECT_EQ(result, 0) << "1: the removal failed; 2: the tree stayed; 3: the stage stayed";
}

// Any shape at any depth: a tree of 2,000 levels with a side folder listed
// before the deeper one at each level is walked, checked and removed
// within 40 descriptors.
TEST(UpdaterRemoval, ATreeOfAnyShapeAndDepthIsWalkedWithFewDescriptors) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "no private mount namespace here";
  TempDir dir;
  // A tmpfs, because plant_deep_tree needs a file system that lists entries by when they were
  // made.
  ASSERT_TRUE(testing::mount_tmpfs(dir.path, 64 << 20));
  const int result = in_child([&] {
    // Planted before the limit is set, so the limit applies to the walks alone.
    plant_deep_tree(dir.path / "tree", 2000);
    const rlimit limit{40, 40};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
    files::SystemFileSeam& seam = files::SystemFileSeam::instance();
    const auto tree = seam.open_folder(dir.path / "tree");
    if (!tree) return 1;
    const auto unreadable = find_unreadable_entry(seam, *tree);
    // The result has two layers: the walk may fail, or succeed and name an entry. Both mean
    // failure here, since the tree holds nothing unreadable.
    if (!unreadable || *unreadable) return 2;
    const auto special = find_special_entry(seam, *tree);
    if (!special || *special) return 3;
    if (!remove_tree(dir.path / "tree")) return 4;
    return fs::exists(dir.path / "tree") ? 5 : 0;
  });
  // Unmounted by the parent, which made the mount, after the child and its descriptors are gone.
  testing::unmount(dir.path);
  EXPECT_EQ(result, 0) << "1: not opened; 2, 3: a walk failed or found what is not there; 4: the removal failed; 5: "
                          "the tree stayed; 60: not the tree planned";
}

// What an earlier install left beside the app and this account cannot
// remove (another account's copy in a folder both may write) blocks no
// install: every copy has a name of its own. The next start says once what
// stays.
TEST(UpdaterSwap, ALeftoverThatCannotBeClearedBlocksNoInstall) {
  TempDir dir;
  const fs::path apps = dir.path / "Applications";
  const fs::path running = make_bundle(apps, "old");
  const fs::path staged = make_bundle(dir.path / "stage", "new");
  // A copy as an earlier swap of another process would leave it, with a file inside so that it
  // cannot be removed as an empty folder.
  write_file(apps / ".Corvenly.app.incoming-1-0" / "Contents" / "x", "another account's");
  if (::geteuid() == 0) {
    // First everything goes to the other account, then the leftover goes back to root. The account
    // can then work beside the app but cannot empty the leftover.
    hand_over(dir.path);
    for (const auto& p : {apps / ".Corvenly.app.incoming-1-0", apps / ".Corvenly.app.incoming-1-0" / "Contents",
                          apps / ".Corvenly.app.incoming-1-0" / "Contents" / "x"}) {
      (void)::lchown(p.c_str(), 0, 0);
    }
  }
  const int result = run_unprivileged([&] {
    // Twice, because the second install meets what the first one could not clear.
    for (int install = 0; install < 2; ++install) {
      const auto swapped = swap_in_bundle(staged, running, test_tools());
      if (!swapped) return 10 + install;
    }
    if (marker_of(running) != "new") return 20;
    // The clean-up at a start returns a text about what it could not remove. It must name the
    // folder, so the person can find it.
    const auto said = remove_swap_leftovers(running);
    if (!said || said->find(".Corvenly.app.incoming-1-0") == std::string::npos) return 30;
    // Just the foreign leftover may stay: the swaps' own copies and the replaced app are gone.
    return names_in(apps) == std::vector<std::string>{".Corvenly.app.incoming-1-0", "Corvenly.app"} ? 0 : 40;
  });
  if (result == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(result, 0) << "1x: an install was refused; 20: not installed; 30: the start said nothing; 40: more stayed";
}

TEST(UpdaterSwap, RunningBundleFromTheExecutable) {
  TempDir dir;
  const fs::path outer = make_bundle(dir.path / "Applications", "x");
  // A complete bundle inside another one. The answer has to be the nearest bundle around the
  // executable and not the outermost.
  const fs::path inner = make_bundle(outer / "Contents" / "Helpers", "y", kIdentity, "Helper.app");
  // Named like a bundle but without Info.plist, so it does not count as one. The folder after it
  // has the file but its suffix is in capitals, which does not count either.
  write_file(dir.path / "Plain.app" / "Contents" / "MacOS" / "x", "");
  write_file(dir.path / "Upper.APP" / "Contents" / "Info.plist", "");
  struct Case {
    fs::path executable;
    std::optional<fs::path> bundle;
  };
  const Case cases[] = {
      {outer / "Contents" / "MacOS" / "Corvenly", outer},
      {outer, outer},
      {inner / "Contents" / "MacOS" / "Corvenly", inner},
      {dir.path / "Plain.app" / "Contents" / "MacOS" / "x", std::nullopt},
      {dir.path / "Upper.APP" / "Contents" / "MacOS" / "x", std::nullopt},
      {"/usr/bin/corvenly-desktop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_running_app_bundle(c.executable), c.bundle) << c.executable;
}

// ---------------------------------------------------------------- the whole install

// The steps of an install, in their order.
enum class Step { ReleaseCheck, Download, Signature, Listing, Extraction, BundleCheck, Copy, Exchange, RemoveOld };

// The text for the row's name in a failure message.
const char* step_name(Step step) {
  switch (step) {
    case Step::ReleaseCheck: return "release check";
    case Step::Download: return "download";
    case Step::Signature: return "signature";
    case Step::Listing: return "listing";
    case Step::Extraction: return "extraction";
    case Step::BundleCheck: return "bundle check";
    case Step::Copy: return "incoming copy";
    case Step::Exchange: return "exchange";
    case Step::RemoveOld: return "removal of the old bundle";
  }
  return "?";
}

// What befalls the install at its step: the process is killed, the disk
// fills up, or a second install of the same bundle starts.
enum class Strike { None, Kill, NoRoom, SecondInstall };

// The roads of the swap: the file system exchanges two folders, or (as a
// FUSE or network mount) refuses to.
enum class Road { Exchange, NoExchange };

// Tells the install's steps apart as they happen: a tool run (by the
// runner) or a file step (by the seam), each step once, in order.
class StepWatch {
 public:
  std::function<void(Step)> at;
  void tool(const process::Spec& spec, const std::string& curl) {
    const auto& a = spec.args;
    if (spec.program == curl) {
      // The download is told from the release check by its -fsSL, which the check does not use.
      // Should the download's first argument change, the watch would take it for a second release
      // check and never fire that step.
      fire(std::find(a.begin(), a.end(), "-fsSL") != a.end() ? Step::Download : Step::ReleaseCheck);
    } else if (!a.empty() && a[0] == "-tzf") {
      fire(Step::Listing);
    } else if (!a.empty() && a[0] == "-xzf") {
      fire(Step::Extraction);
    } else if (!a.empty() && a[0] == "-a") {
      fire(Step::Copy);
    }
  }
  // Called for each file step before it is carried out, so a strike lands just ahead of the work
  // and not after it.
  void file(const SeamStep& s) {
    // The archive is opened for its size after the download, then for the
    // signature; Info.plist first by the staging's bundle check.
    if (s.op == SeamOp::OpenFile && s.name == kArchiveName && ++archive_opens_ == 2) fire(Step::Signature);
    // The bundle check opens this file again on the copy and at other times. Those openings are
    // ignored, because the step has already passed by then.
    if (s.op == SeamOp::OpenFile && s.name == "Info.plist") fire(Step::BundleCheck);
    if (s.op == SeamOp::Rename && s.mode == files::RenameMode::Exchange) fire(Step::Exchange);
    // After the exchange, the old bundle lies under the incoming copy's name, so the first entry
    // of that name to be handled marks the start of its removal. Before the exchange the same name
    // belongs to the new copy.
    if (s.op == SeamOp::Entry && s.name.starts_with(".Corvenly.app.incoming") && fired(Step::Exchange)) {
      fire(Step::RemoveOld);
    }
  }

 private:
  // done_ is one more than the number of the last step, so a step counts as passed if it or a
  // later one has fired. After the copy (6) done_ is 7, and another opening of Info.plist (5) does
  // nothing. This relies on the order of the names in Step.
  bool fired(Step step) const { return done_ > static_cast<int>(step); }
  void fire(Step step) {
    if (fired(step)) return;
    // Noted before the hook runs, so file steps that the hook itself sets off cannot fire the same
    // step again.
    done_ = static_cast<int>(step) + 1;
    if (at) at(step);
  }
  int archive_opens_ = 0;
  int done_ = 0;
};

// Stands between the install and the real runner: it tells the watch what is about to start and
// then runs it unchanged.
class WatchedRunner final : public process::Runner {
 public:
  WatchedRunner(StepWatch& watch, std::string curl) : watch_(watch), curl_(std::move(curl)) {}
  Result<process::Output> run(const process::Spec& spec) override {
    // Told first, so a kill at "download" strikes before curl has written a byte.
    watch_.tool(spec, curl_);
    return process::SystemRunner::instance().run(spec);
  }

 private:
  StepWatch& watch_;
  std::string curl_;
};

// One disk of 16 MiB holding the app's folder, the staging area and a
// second staged bundle (for a second install); the release server is a
// curl stand-in that writes the answer and the archive onto that disk as
// curl would, and fails as curl does when the disk is full.
struct InstallRig {
  TempDir dir;
  fs::path disk = dir.path / "disk";
  fs::path apps = disk / "Applications";
  fs::path running = apps / "Corvenly.app";
  fs::path stages = disk / "updates";
  fs::path second;
  fs::path curl = dir.path / "curl";
  bool mounted = false;

  InstallRig() {
    fs::create_directories(disk);
    mounted = testing::mount_tmpfs(disk, 16 << 20).has_value();
    // A constructor cannot end a test, so a failed mount is kept in `mounted`, and
    // run_install_table checks it.
    if (!mounted) return;
    make_bundle(apps, "old");
    // Already unpacked and on the same disk, so the second install can start with its swap at any
    // moment and needs no download.
    second = make_bundle(disk / "other" / "extracted", "second");
    json::OrderedJson artifact;
    artifact["signature"] = fixtures().signature;
    artifact["url"] = kArchiveUrl;
    json::OrderedJson manifest;
    manifest["version"] = "1.2.3";
    manifest["build"] = 137;
    manifest["platforms"]["linux-x86_64"] = artifact;
    write_file(dir.path / "latest.json", json::dump(manifest));
    // Added behind each write of the script: if the disk is full, it prints curl's text and leaves
    // with curl's code for a failed write, which is where the updater learns that room is missing.
    const std::string full = "|| { echo 'curl: (23) Failure writing output to destination' >&2; exit 23; }\n";
    write_script(curl, "out=; download=0\n"
                       "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift;; -fsSL) download=1;; esac; shift; done\n"
                       "if [ $download = 1 ]; then cat '" + fixtures().archive.string() + "' > \"$out\" " + full +
                       "exit 0; fi\n"
                       "cat '" + (dir.path / "latest.json").string() + "' > \"$out\" " + full +
                       "printf 'HTTP/1.1 200 OK\\r\\n\\r\\n\\n200'\n");
  }
  ~InstallRig() {
    // Runs before the members are destroyed, so the disk is gone when `dir` removes its folder.
    if (mounted) testing::unmount(disk);
  }

  // The Tools keep pointers to the runner, the seam and the check, so the caller has to keep all
  // three alive for as long as the install runs.
  Tools tools(process::Runner& runner, files::FileSeam& seam, const BundleCheckTool& check) const {
    Tools t = test_tools();
    t.runner = &runner;
    // curl goes through the runner that was passed in, so that a watched runner sees the release
    // check and the download as well.
    t.curl = https::Curl(runner, curl.string());
    t.files = &seam;
    t.code_signature = &check;
    // 64 KiB to be left free: little enough for an install to fit on the disk of 16 MiB.
    t.keep_free_bytes = 64 << 10;
    return t;
  }

  // Fills the disk to its last page.
  void fill() const {
    std::ofstream out(disk / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    // Flushed after each block of 4 KiB, as a full disk shows up in the real write and not while
    // the bytes are in the stream's buffer.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  // The version the app's path runs: its marker tells.
  std::pair<std::string, std::uint64_t> running_build() const {
    // The bundles "new" and "second" both say they are 1.2.3 (137), so two answers are enough.
    return marker_of(running) == "old" ? std::pair<std::string, std::uint64_t>{"1.0.0", 136}
                                       : std::pair<std::string, std::uint64_t>{"1.2.3", 137};
  }

  // What the next start does: the swap's leftovers, then the stages.
  void start() const {
    // The leftovers come first: clearing them may still change which bundle is at the app's path,
    // and the stages are pruned by the build that is there afterwards.
    remove_swap_leftovers(running);
    const auto [version, build] = running_build();
    prune_staged_builds(stages, version, build);
  }
};

// The install as "Restart now" runs it: the release check and its
// evaluation, a stage reused or made, the swap.
UpdateResult<void> install_now(const InstallRig& rig, const Tools& tools) {
  const ReleaseRequest request{"https://api.example", "1.0.0", 136, std::nullopt, false};
  // Each step hands its error on as it is, so the sentence that comes out at the end is the one of
  // the step that failed.
  auto answer = fetch_release_response(request, rig.stages, tools.curl);
  if (!answer) return fail_update(std::move(answer).error());
  // A success without a release in it, which is the answer 204. It is turned into an error,
  // because these tests always offer one.
  if (!*answer) return fail_update(UpdateError::unreachable("no release"));
  auto status = evaluate_release_manifest("1.0.0", 136, "linux-x86_64", (**answer).body, true,
                                          "2026-01-01T00:00:00Z", tools.public_key);
  if (!status) return fail_update(std::move(status).error());
  // Turns the bundle check into the form that the search for a stage takes: a plain error text in
  // place of an UpdateError.
  const auto verifier = [&tools](const fs::path& bundle) -> Result<void> {
    if (auto checked = verify_staged_bundle(bundle, tools); !checked) return fail(checked.error().text());
    return ok();
  };
  // A stage from an earlier run is used if it is whole and passes the check again. This is why an
  // install after a strike late in the row needs no second download.
  auto bundle = update_service::find_reusable_stage(rig.stages, "1.2.3", 137, verifier, *tools.files);
  if (!bundle) {
    auto staged = download_and_stage_update(*status, rig.stages, true, tools);
    if (!staged) return fail_update(std::move(staged).error());
    bundle = std::move(*staged);
  }
  return swap_in_bundle(*bundle, rig.running, tools);
}

// One table of the install: each step struck by a kill, a full disk or a
// second install, on a file system with the exchange and on one without.
// After each row the next start runs, then the next install. The app's path
// holds one whole bundle that starts all along; nothing of the update stays
// that the next start neither removes nor reuses; the disk ends with the
// room it has after an install nothing struck; and a failure is told in
// words that name its cause. Each road runs as a test of its own.
void run_install_table(Road road) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "no private mount namespace here";
  const std::string no_room =
      "There's not enough disk space for the update, so nothing changed. Free some space and try again.";
  const std::string no_exchange = kNoExchange.message();
  const std::string killed = "(killed)";
  const std::string ok = "";
  struct Case {
    Road road;
    Step step;
    Strike strike;
    std::string told;  // the sentence the person reads; "" installed; "(killed)"
  };
  using enum Step;
  using enum Strike;
  // Short names, so that a row of the table fits on a line.
  const Road E = Road::Exchange;
  const Road N = Road::NoExchange;
  // From the exchange on, a full disk no longer matters: the copy is already made, and an exchange
  // takes no new room. On the road without the exchange the old app is never replaced, so there is
  // no removal of it to strike. A second install ends as the first one does, by itself or after
  // it.
  const Case cases[] = {
      {E, ReleaseCheck, None, ok},
      {N, ReleaseCheck, None, no_exchange},
      {E, ReleaseCheck, Kill, killed},      {E, ReleaseCheck, NoRoom, no_room},   {E, ReleaseCheck, SecondInstall, ok},
      {E, Download, Kill, killed},          {E, Download, NoRoom, no_room},       {E, Download, SecondInstall, ok},
      {E, Signature, Kill, killed},         {E, Signature, NoRoom, no_room},      {E, Signature, SecondInstall, ok},
      {E, Listing, Kill, killed},           {E, Listing, NoRoom, no_room},        {E, Listing, SecondInstall, ok},
      {E, Extraction, Kill, killed},        {E, Extraction, NoRoom, no_room},     {E, Extraction, SecondInstall, ok},
      {E, BundleCheck, Kill, killed},       {E, BundleCheck, NoRoom, no_room},    {E, BundleCheck, SecondInstall, ok},
      {E, Copy, Kill, killed},              {E, Copy, NoRoom, no_room},           {E, Copy, SecondInstall, ok},
      {E, Exchange, Kill, killed},          {E, Exchange, NoRoom, ok},            {E, Exchange, SecondInstall, ok},
      {E, RemoveOld, Kill, killed},         {E, RemoveOld, NoRoom, ok},           {E, RemoveOld, SecondInstall, ok},
      {N, ReleaseCheck, Kill, killed},      {N, ReleaseCheck, NoRoom, no_room},   {N, ReleaseCheck, SecondInstall, no_exchange},
      {N, Download, Kill, killed},          {N, Download, NoRoom, no_room},       {N, Download, SecondInstall, no_exchange},
      {N, Signature, Kill, killed},         {N, Signature, NoRoom, no_room},      {N, Signature, SecondInstall, no_exchange},
      {N, Listing, Kill, killed},           {N, Listing, NoRoom, no_room},        {N, Listing, SecondInstall, no_exchange},
      {N, Extraction, Kill, killed},        {N, Extraction, NoRoom, no_room},     {N, Extraction, SecondInstall, no_exchange},
      {N, BundleCheck, Kill, killed},       {N, BundleCheck, NoRoom, no_room},    {N, BundleCheck, SecondInstall, no_exchange},
      {N, Copy, Kill, killed},              {N, Copy, NoRoom, no_room},           {N, Copy, SecondInstall, no_exchange},
      {N, Exchange, Kill, killed},          {N, Exchange, NoRoom, no_exchange},   {N, Exchange, SecondInstall, no_exchange},
  };
  // Filled by the row that nothing strikes, which stands first for each road. The rows after it
  // compare against that number, so it has to stay in front.
  std::map<Road, std::uint64_t> settled_room;  // after an install nothing struck, and the start after it
  for (const auto& c : cases) {
    if (c.road != road) continue;
    const std::string name = std::string(c.road == E ? "exchange" : "no exchange") + ", " + step_name(c.step) +
                             ", " + (c.strike == Kill     ? "kill"
                                     : c.strike == NoRoom ? "no room"
                                     : c.strike == None   ? "nothing"
                                                          : "second install");
    // A new disk for each row, so what one strike leaves cannot reach the next.
    InstallRig rig;
    ASSERT_TRUE(rig.mounted) << "mount tmpfs";
    const bool refuse = c.road == N;
    const auto room_before = free_bytes(rig.disk);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The install runs in a child because some rows kill it. The parent does the cleaning up and
    // the next install, as a new start of the program would.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      pid_t second = -1;
      StepWatch watch;
      WatchedRunner runner(watch, rig.curl.string());
      FaultyFileSeam seam;
      // The watch is told before the exchange is refused, so that step can be struck on both
      // roads.
      seam.at = [&](const SeamStep& s) {
        watch.file(s);
        if (refuse && s.op == SeamOp::Rename && s.mode == files::RenameMode::Exchange) return Fault::Refuse;
        return Fault::None;
      };
      watch.at = [&](Step step) {
        if (step != c.step) return;
        // SIGKILL cannot be caught, so nothing of the install gets to clean up after itself. That
        // is the state the next start has to deal with.
        if (c.strike == Kill) ::raise(SIGKILL);
        if (c.strike == NoRoom) rig.fill();
        if (c.strike == SecondInstall) {
          // Forked in the middle of the step, while the first install may hold the folder's lock.
          // It swaps in the bundle that is already unpacked.
          second = ::fork();
          if (second == 0) {
            // A process of its own: not even the first install's lock,
            // which a fork shares, goes with it.
            ::close_range(3, ~0U, 0);
            // The second install needs a seam and a check of its own, with the same refusal; the
            // first one's seam would tell the watch about steps that are not the first one's.
            FaultyFileSeam other;
            other.at = [&](const SeamStep& s) {
              return refuse && s.op == SeamOp::Rename && s.mode == files::RenameMode::Exchange ? Fault::Refuse
                                                                                               : Fault::None;
            };
            const BundleCheckTool other_check(other);
            ::_exit(swap_in_bundle(rig.second, rig.running, rig.tools(process::SystemRunner::instance(), other,
                                                                      other_check))
                        ? 0
                        : 1);
          }
        }
      };
      const BundleCheckTool check(seam);
      const auto installed = install_now(rig, rig.tools(runner, seam, check));
      std::string told = installed ? "" : installed.error().message();
      // The answer of the second install is added to the first one's sentence, so one text tells
      // how both ended.
      if (second > 0) {
        int second_status = 0;
        ::waitpid(second, &second_status, 0);
        const bool second_ok = WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0;
        told += second_ok ? "|second installed" : "|second refused";
      }
      (void)!::write(report[1], told.data(), told.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string told;
    char buf[512];
    // Reads up to the end of the pipe, which comes when each copy of the writing end is closed.
    // This is why the parent closes its own first and the second install closes its inherited
    // descriptors.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A killed child writes nothing, so its text is set here from the signal.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) told = killed;
    // A second install at that moment goes in too, or is refused as the first.
    const std::string expected =
        c.strike == SecondInstall ? c.told + (c.road == E ? "|second installed" : "|second refused") : c.told;
    EXPECT_EQ(told, expected) << name;
    // The filler goes first, or it would count as room that the install took.
    fs::remove(rig.disk / "filler");
    // A failure for want of room took back what it wrote, at once: only a
    // whole stage, the next install's to reuse, may stay.
    if (told == no_room) {
      const auto left = fs::exists(rig.stages) ? names_in(rig.stages) : std::vector<std::string>{};
      EXPECT_EQ(names_in(rig.apps), std::vector<std::string>{"Corvenly.app"}) << name;
      // No stage left means that the failure came before a whole one existed, and the room has to
      // be exactly what it was.
      if (left.empty()) {
        EXPECT_EQ(free_bytes(rig.disk), room_before) << name << ": the failed install left files behind";
      } else {
        EXPECT_EQ(left, std::vector<std::string>{"v1.2.3-137"}) << name;
        EXPECT_TRUE(fs::exists(rig.stages / "v1.2.3-137" / "verified")) << name << ": a stage cut short stayed";
      }
    }

    // The next start: one whole app, nothing beside it, at most the stage
    // it reuses.
    rig.start();
    const auto started = testing::run_test_bundle(rig.running);
    EXPECT_TRUE(started == "old" || started == "new" || started == "second") << name;
    EXPECT_TRUE(verify_staged_bundle(rig.running, test_tools())) << name;
    EXPECT_EQ(names_in(rig.apps), std::vector<std::string>{"Corvenly.app"}) << name;
    const auto staged = fs::exists(rig.stages) ? names_in(rig.stages) : std::vector<std::string>{};
    // A stage may stay if it is whole and the old app still runs, because then the next install
    // can use it. Once the new build runs, its stage is of no more use and has to be gone.
    const bool reusable = staged == std::vector<std::string>{"v1.2.3-137"} &&
                          fs::exists(rig.stages / "v1.2.3-137" / "verified") && started == "old";
    EXPECT_TRUE(staged.empty() || reusable) << name << ": " << ::testing::PrintToString(staged);

    // The next install, nothing striking it.
    FaultyFileSeam seam;
    seam.at = [&](const SeamStep& s) {
      return refuse && s.op == SeamOp::Rename && s.mode == files::RenameMode::Exchange ? Fault::Refuse : Fault::None;
    };
    const BundleCheckTool check(seam);
    // The same install with nothing in its way. On the road without the exchange it has to fail
    // with the same sentence again and not get stuck on what the struck one left.
    const auto again = install_now(rig, rig.tools(process::SystemRunner::instance(), seam, check));
    EXPECT_EQ(again ? "" : again.error().message(), refuse ? no_exchange : ok) << name;
    rig.start();
    EXPECT_EQ(testing::run_test_bundle(rig.running), refuse ? "old" : "new") << name;
    EXPECT_EQ(names_in(rig.apps), std::vector<std::string>{"Corvenly.app"}) << name;
    const auto room = free_bytes(rig.disk);
    ASSERT_TRUE(room) << name;
    if (c.strike == None) settled_room[c.road] = *room;
    // Compared to the byte, so even an empty folder or a small file that piles up from install to
    // install would show.
    EXPECT_EQ(*room, settled_room[c.road]) << name << ": the disk's room is not what a plain install leaves";
    if (::testing::Test::HasFailure()) break;
  }
}

// The rows where nothing goes wrong end with the new bundle at the app's path and no stage.
TEST(UpdaterInstall, EveryStepStruckLeavesOneWholeAppAndTheNextInstallWorks) { run_install_table(Road::Exchange); }

// Here the right end is the old app, with a whole stage that stays for a later try.
TEST(UpdaterInstall, WithoutTheExchangeEveryStepStruckLeavesTheOldAppWhole) { run_install_table(Road::NoExchange); }


// ---------------------------------------------------------------- one table over releases and bundles

// What a server offers: a signed archive of a bundle that says it is
// `bundle_version` (`bundle_build`), offered as `version` (`build`).
struct Release {
  // What the bundle says about itself. `version` and `build` further down are what the manifest
  // claims; a row that sets them apart tests whether the claim is checked.
  std::string bundle_version;
  std::uint64_t bundle_build;
  std::string marker;
  std::string version;
  std::uint64_t build;
  // When set, it makes the offer a required one if it is above the running version.
  std::optional<std::string> min_supported = {};
  std::function<void(const fs::path& bundle)> change = {};  // before it is packed
  std::string comment = "timestamp:1767225600\tfile:Corvenly.app.tar.gz";  // signed with it
};

// The release's archive, its signature and the manifest that offers it, in `at`.
void put_release(const fs::path& at, const Release& release) {
  const fs::path src = at / "src";
  const fs::path bundle = make_bundle(src, release.marker, kIdentity, "Corvenly.app", release.bundle_version,
                                      release.bundle_build);
  // The change is made before packing and signing, so a damaged bundle still arrives with a valid
  // signature, and the refusal has to come from its content.
  if (release.change) release.change(bundle);
  const fs::path archive = at / "archive";
  tar_gz(src, archive, {"Corvenly.app"});
  json::OrderedJson artifact;
  // Signed with the fixtures' key, the one test_tools() trusts, and with the row's own trusted
  // comment, which may name a version and build as well.
  artifact["signature"] = sign(fixtures().key, archive, release.comment);
  artifact["url"] = kArchiveUrl;
  json::OrderedJson manifest;
  manifest["version"] = release.version;
  manifest["build"] = release.build;
  if (release.min_supported) manifest["min_supported_version"] = *release.min_supported;
  manifest["platforms"]["linux-x86_64"] = artifact;
  write_file(at / "latest.json", json::dump(manifest));
}

// The release a bundle says it is, from its Info.plist.
std::pair<std::string, std::uint64_t> release_of(const fs::path& bundle) {
  const auto found = read_bundle_release(bundle);
  // A bundle without a readable release gives an empty version and build 0, which is older than
  // anything the rows install.
  return found ? std::pair{found->version, found->build} : std::pair<std::string, std::uint64_t>{"", 0};
}

// An app folder, a staging area and a release server (a curl stand-in that
// serves what `served` holds, or an answer without end), on a disk that a
// row may make a small tmpfs or an overlay.
struct ReleaseRig {
  TempDir dir;
  fs::path base = dir.path / "base";
  fs::path disk = base / "disk";
  fs::path apps = disk / "Applications";
  fs::path running = apps / "Corvenly.app";
  fs::path stages = disk / "updates";
  fs::path served = dir.path / "served";
  fs::path curl = dir.path / "curl";
  // What a row's faults count: the exchanges of the app's folder and the
  // openings of an Info.plist so far.
  int exchanges = 0;
  int plist_opens = 0;

  ReleaseRig() {
    fs::create_directories(served);
    // Names the folder of the release that is served. The script reads it each time it runs, so
    // writing "next" here later makes the server offer the next release.
    write_file(served / "which", "first");
    // Each download adds a line to "downloads", which tells the rows whether the archive was
    // fetched at all. With "endless" present the release answer is zeros until the writing fails,
    // as with a server that never stops.
    write_script(curl, "s='" + served.string() + "'; w=$(cat \"$s/which\")\n"
                       "out=; download=0\n"
                       "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift;; -fsSL) download=1;; esac; shift; done\n"
                       "if [ $download = 1 ]; then echo \"$w\" >> \"$s/downloads\"; "
                       "cat \"$s/$w/archive\" > \"$out\" || exit 23; exit 0; fi\n"
                       "if [ -e \"$s/endless\" ]; then cat /dev/zero > \"$out\"; "
                       "echo 'curl: (23) Failure writing output to destination' >&2; exit 23; fi\n"
                       "cat \"$s/$w/latest.json\" > \"$out\" || exit 23\n"
                       "printf 'HTTP/1.1 200 OK\\r\\n\\r\\n\\n200'\n");
  }

  Tools tools(files::FileSeam& seam, const BundleCheckTool& check) const {
    Tools t = test_tools();
    t.curl = https::Curl(process::SystemRunner::instance(), curl.string());
    t.files = &seam;
    t.code_signature = &check;
    t.keep_free_bytes = 64 << 10;
    return t;
  }

  // The install as a run of the app at `running` makes it: the release
  // check and its evaluation, the check before any download, a stage reused
  // or made, the swap over the bundle this run started from. The sentence
  // the person reads; "" installed; "up to date".
  std::string install(const Tools& tools, const std::function<void()>& before_swap = {}) const {
    const auto [version, build] = release_of(running);
    // Read before the server is asked, since this is the bundle the run belongs to. The swap
    // compares it with what lies at the path at the end.
    const auto started_from = read_started_from(running);
    const ReleaseRequest request{"https://api.example", version, build, std::nullopt, false};
    auto answer = fetch_release_response(request, stages, tools.curl);
    if (!answer) return answer.error().message();
    if (!*answer) return "up to date";
    auto status = evaluate_release_manifest(version, build, "linux-x86_64", (**answer).body, true,
                                            "2026-01-01T00:00:00Z", tools.public_key);
    if (!status) return status.error().message();
    if (status->state != UpdateState::Available) return "up to date";
    // Ahead of the download, so a folder that can never be updated costs no transfer.
    if (auto problem = install_problem(running, *tools.files)) return problem->message();
    const auto verifier = [&](const fs::path& bundle) -> Result<void> {
      // Stricter than the plain bundle check: the bundle also has to be the release that the
      // status offers, so a reused stage cannot bring in another one.
      if (auto checked = verify_offered_bundle(bundle, *status, tools); !checked) return fail(checked.error().text());
      return ok();
    };
    auto bundle = update_service::find_reusable_stage(stages, *status->available_version,
                                                      status->available_build.value_or(0), verifier, *tools.files);
    if (!bundle) {
      auto staged = download_and_stage_update(*status, stages, true, tools);
      if (!staged) return staged.error().message();
      bundle = std::move(*staged);
    }
    // The gap between a finished stage and the swap, where a row can put another bundle in place
    // of the running one.
    if (before_swap) before_swap();
    const auto swapped = swap_in_bundle(*bundle, running, tools, started_from);
    return swapped ? "" : swapped.error().message();
  }

  // What the next start does: the swap's leftovers, then the stages, by
  // the release the program that starts is (the bundle it started from).
  void start() const {
    // Read before the leftovers are cleared. If that clean-up puts another bundle at the path, the
    // stages are still pruned by the release of the program that is starting.
    const auto [version, build] = release_of(running);
    (void)remove_swap_leftovers(running);
    prune_staged_builds(stages, version, build);
  }

  // After a start: every stage left is a whole one (its "verified") newer
  // than what runs, by the release its bundle says it is.
  std::string stages_left() const {
    // No folder at all counts as settled, since a row may fail before it is made.
    if (!fs::exists(stages)) return "stages settled";
    const auto [version, build] = release_of(running);
    std::string left;
    for (const auto& name : names_in(stages)) {
      const auto release = read_bundle_release(stages / name / kExtractedName / "Corvenly.app");
      // What may stay is a stage that a later install can use: marked as verified, with a release
      // that reads and that is newer than the running one.
      const bool kept = fs::exists(stages / name / kVerifiedName) && release &&
                        is_newer_build(release->version, release->build, version, build);
      if (!kept) left += " " + name;
    }
    return left.empty() ? "stages settled" : "stages left:" + left;
  }

  // After a start: nothing of an update beside the app.
  std::string beside_app() const {
    std::string beside;
    // The names are listed in the answer, so a failed row says at once what was left.
    for (const auto& name : names_in(apps)) {
      if (name != "Corvenly.app") beside += " " + name;
    }
    return beside.empty() ? "nothing beside the app" : "beside the app:" + beside;
  }
};

// The first install of a row, in a process of its own, so a row may kill it
// at a step: its sentence, or "(killed)".
std::string first_install(const std::function<std::string()>& install) {
  int report[2];
  if (::pipe(report) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Runs on the child's copy of the rig. What it does to the disk stays, but counters such as
    // `exchanges` are back at 0 in the parent, which is why the later install in the row begins
    // afresh.
    const std::string told = install();
    (void)!::write(report[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string told;
  char buf[1024];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Told by the signal and not by the missing text, since an empty text means that the install
  // succeeded.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "(killed)";
  return told;
}

// Another release of `version` (`build`), marked `marker`, put over the app's
// folder as a person may install it by hand: unpacked over it with tar
// (`unpack`), or its contents copied in with cp. The folder stays the same.
void put_over(ReleaseRig& rig, bool unpack, const std::string& marker, const std::string& version,
              std::uint64_t build) {
  // Made on the same disk and removed at the end, so that nothing but the files put over the app
  // is left behind.
  const fs::path from = rig.disk / "by-hand";
  const fs::path bundle = make_bundle(from, marker, kIdentity, "Corvenly.app", version, build);
  const auto run = [](std::string program, std::vector<std::string> args) {
    const auto out = process::SystemRunner::instance().run({std::move(program), std::move(args), std::nullopt, std::nullopt});
    ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error());
  };
  if (unpack) {
    // tar replaces the files inside the existing folder and keeps the folder, so comparing the
    // folder alone would not show that the app was changed.
    tar_gz(from, rig.disk / "by-hand.tar.gz", {"Corvenly.app"});
    run("/usr/bin/tar", {"-xzf", (rig.disk / "by-hand.tar.gz").string(), "-C", rig.apps.string()});
  } else {
    // The "/." at the end copies the contents into the app's folder. Without it cp would put a
    // second Corvenly.app inside the first.
    run("/bin/cp", {"-a", (bundle / ".").string(), rig.running.string()});
  }
  fs::remove_all(from);
}

// One table over release answers and bundles: each row's first install,
// then the next start and the next release's install. After each: the
// app's path holds a whole bundle no older than before, and what the person
// read names the true cause.
TEST(UpdaterReleaseTable, OnlyTheOfferedReleaseInstallsAndNothingStaysBlocked) {
  if (!testing::enter_private_mount_namespace()) GTEST_SKIP() << "no private mount namespace here";
  (void)fixtures();
  // The sentences are written out here in full, so a change of wording in the updater fails the
  // rows that expect it.
  const std::string not_offered = "The update that was offered is not the version it claims to be, so nothing changed.";
  const std::string unreadable = "The update holds files Corvenly can't read, so nothing changed.";
  const std::string no_permission = "Corvenly doesn't have permission to replace itself in this folder.";
  const std::string replaced = "Another copy of Corvenly was put in its place while it ran, so the update was not installed.";
  const std::string no_room =
      "There's not enough disk space for the update, so nothing changed. Free some space and try again.";
  const std::string no_exchange = kNoExchange.message();
  const std::string server = "Couldn't reach the update server. Check your connection and try again.";
  const std::string not_read = "Corvenly couldn't read the update it downloaded, so nothing changed. The next check "
                               "tries again.";
  const std::string install_failed = "Couldn't install the update. Nothing changed.";
  // Tmpfs: a small one whose room is counted; Listed: a tmpfs, which lists
  // a folder's entries in the order they were made; FileServer: the
  // staging area on a FUSE file server that answers a second read of the
  // downloaded archive with the bytes of another one.
  enum class Disk { Plain, Tmpfs, FewInodes, Overlay, Listed, FileServer };
  struct Case {
    const char* name;
    Release offer;
    // These two tell the outcome of the first install: what the person read, and which bundle is
    // at the app's path afterwards.
    std::string told;         // the first install's sentence; "" installed
    std::string marker;       // what the app's path runs after it
    // Empty means that the next release installs. A row whose obstacle is in the folder itself
    // expects the same refusal again.
    std::string next = "";    // the next release's install
    bool downloads = true;    // the first install downloads the archive
    Disk disk = Disk::Plain;
    bool other_account = false;  // runs as an account that is not root
    // Before the first install, as root, with the app in place.
    std::function<void(ReleaseRig&)> prepare = {};
    // What befalls a step of the first install's files.
    std::function<Fault(const SeamStep&, ReleaseRig&)> fault = {};
    std::function<void(ReleaseRig&)> before_swap = {};
    // Before the next start: what the row did to the disk goes.
    std::function<void(ReleaseRig&)> lift = {};
    rlim_t files_limit = 1024;  // the descriptors the process may hold
    // What the app's path runs after the next start; unset: `marker`.
    std::optional<std::string> after_start = {};
  };
  // A newer bundle put at the app's path in the instant of the exchange, and
  // then, at the exchange back, what befalls the install.
  const auto in_the_exchange = [](Fault at_the_exchange_back) {
    return [at_the_exchange_back](const SeamStep& s, ReleaseRig& rig) {
      // Looks for exchanges whose target is the app itself, so that the probe's exchange beside
      // the app is not counted.
      if (s.op != SeamOp::Rename || s.mode != files::RenameMode::Exchange || s.to != "Corvenly.app") {
        return Fault::None;
      }
      // The first exchange brings the newer bundle out to the copy's name. The swap notices and
      // exchanges back, and that second one gets the row's fault.
      if (++rig.exchanges == 2) return at_the_exchange_back;
      // The running app is moved away and the newer one takes its place just before the exchange
      // is carried out, too late for any check made earlier.
      fs::rename(rig.running, rig.disk / "gone.app");
      fs::rename(rig.disk / "elsewhere" / "Corvenly.app", rig.running);
      return Fault::None;
    };
  };
  const auto newer_elsewhere = [](ReleaseRig& rig) {
    make_bundle(rig.disk / "elsewhere", "newer", kIdentity, "Corvenly.app", "2.0.0", 200);
  };
  // The `n`-th opening of an Info.plist fails with `fault`, once.
  const auto plist_open_fails = [](int n, Fault fault) {
    return [n, fault](const SeamStep& s, ReleaseRig& rig) {
      if (s.op != SeamOp::OpenFile || s.name != "Info.plist") return Fault::None;
      // Counts the openings from 1. Just the n-th fails, so a second try would work, which is what
      // the sentence about the next check promises.
      return ++rig.plist_opens == n ? fault : Fault::None;
    };
  };
  // A deep tree with a side folder at each level in an old stage the start
  // prunes, in a copy an earlier swap left beside the app, and in the app
  // itself, which the install removes once replaced.
  const auto deep_trees = [](int levels) {
    return [levels](ReleaseRig& rig) {
      // Build 100 of the running version 1.0.0 is older than 136, so the start has to prune this
      // stage, deep tree and all.
      plant_deep_tree(rig.stages / "v1.0.0-100" / kExtractedName / "Corvenly.app" / "Contents" / "Resources", levels);
      write_file(rig.stages / "v1.0.0-100" / kVerifiedName, "");
      plant_deep_tree(rig.apps / ".Corvenly.app.incoming-1-0" / "Contents", levels);
      plant_deep_tree(rig.running / "Contents" / "Resources" / "tree", levels);
    };
  };
  // The offered release with 64 KiB more than the forged archive of the
  // same release, so the forged one fits in its length.
  const auto padded = [](const fs::path& bundle) {
    // Random bytes do not get smaller when packed, so the archive is sure to be at least that much
    // longer than the forged one.
    std::vector<std::uint8_t> bytes(64 << 10);
    (void)crypto::SystemRandom::instance().fill(bytes);
    write_file(bundle / "Contents" / "Resources" / "padding", std::string(bytes.begin(), bytes.end()));
  };
  const auto zero_mode = [](const char* rel) {
    return [rel](const fs::path& bundle) {
      // The file is made if the bundle has none of that name, and then loses all its permission
      // bits.
      const fs::path entry = bundle / rel;
      if (!fs::exists(entry)) write_file(entry, "secret");
      fs::permissions(entry, fs::perms::none);
    };
  };
  // In the first rows the offer and the signed bundle disagree. The row whose trusted comment
  // names the version is refused without a download, as that comment comes with the manifest;
  // without such a comment the archive has to be fetched to find out. Rows with a file or folder
  // that cannot be read run as another account, because root can read them in spite of the mode.
  const Case cases[] = {
      {"an older archive offered as newer, and required",
       {"1.0.0", 100, "older", "9.0.0", 900, "9.0.0"}, not_offered, "old"},
      {"an archive signed as an older release, offered as newer",
       {"1.0.0", 100, "older", "9.0.0", 900, {}, {}, "timestamp:1767225600\tversion:1.0.0\tbuild:100"},
       not_offered, "old", "", false},
      {"the running build offered as a newer one", {"1.0.0", 136, "same", "1.2.3", 137}, not_offered, "old"},
      {"another build than the offered one", {"1.2.3", 135, "other", "1.2.3", 137}, not_offered, "old"},
      {"a required offer that is what it says", {"1.2.3", 137, "offered", "1.2.3", 137, "1.2.0"}, "", "offered"},
      {"a file no account may read", {"1.2.3", 137, "offered", "1.2.3", 137, {}, zero_mode("Contents/Resources/key")},
       unreadable, "old", "", true, Disk::Plain, true},
      {"a folder no account may enter",
       {"1.2.3", 137, "offered", "1.2.3", 137, {},
        [](const fs::path& bundle) {
          // The file inside makes sure that there is something to miss if the walk passes over the
          // folder.
          write_file(bundle / "Contents/Resources/locked/inside", "x");
          fs::permissions(bundle / "Contents/Resources/locked", fs::perms::none);
        }},
       unreadable, "old", "", true, Disk::Plain, true},
      {"folders nested deeper than a process may open",
       {"1.2.3", 137, "offered", "1.2.3", 137, {},
        [](const fs::path& bundle) {
          int at = ::open((bundle / "Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          // 1,100 levels against a limit of 1,024 descriptors. The tree is made by descriptors,
          // two at a time, so building it does not meet the limit.
          for (int i = 0; i < 1100 && at >= 0; ++i) {
            (void)::mkdirat(at, "d", 0755);
            const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
          }
          ASSERT_GE(at, 0);
          ::close(at);
        }},
       unreadable, "old", "", true, Disk::Plain, true},
      {"a replaced bundle this account cannot remove", {"1.2.3", 137, "offered", "1.2.3", 137}, no_permission, "old",
       no_permission, false, Disk::Plain, true,
       [](ReleaseRig& rig) {
         // Unpacked by another account (root) into a folder both may write.
         (void)::lchown((rig.running / "Contents/Resources").c_str(), 0, 0);
         (void)::lchown((rig.running / "Contents/Resources/marker").c_str(), 0, 0);
         // The sticky bit would keep others from renaming the entries. Without it the account
         // could move the app away but not delete the files that belong to root, so the swap has
         // to find this out before it starts.
         fs::permissions(rig.apps, fs::perms(01777) & ~fs::perms::sticky_bit);
       }},
      {"a newer bundle put in place meanwhile", {"1.2.3", 137, "offered", "1.2.3", 137}, replaced, "newer", "", true,
       Disk::Plain, false, {}, {},
       [](ReleaseRig& rig) {
         const fs::path newer = make_bundle(rig.disk / "elsewhere", "newer", kIdentity, "Corvenly.app", "2.0.0", 200);
         // A rename puts a different folder at the path. The rows that unpack or copy over the app
         // keep the folder and change its contents.
         fs::rename(rig.running, rig.disk / "gone.app");
         fs::rename(newer, rig.running);
       }},
      {"no inode left", {"1.2.3", 137, "offered", "1.2.3", 137}, no_room, "old", "", false, Disk::FewInodes, false,
       [](ReleaseRig& rig) {
         fs::create_directories(rig.stages);
         fs::create_directories(rig.disk / "filler");
         // Makes empty files until none can be made. Blocks are still free then, so a check of
         // free bytes alone would see no problem.
         for (int i = 0;; ++i) {
           const int fd = ::open((rig.disk / "filler" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
           if (fd < 0) break;
           ::close(fd);
         }
       },
       {}, {}, [](ReleaseRig& rig) { fs::remove_all(rig.disk / "filler"); }},
      {"a quota reached", {"1.2.3", 137, "offered", "1.2.3", 137}, no_room, "old", "", false, Disk::Plain, false, {},
       [](const SeamStep& s, ReleaseRig&) {
         // The stage folder may be made by name or by its full path, and the quota is reached in
         // both cases.
         const bool stage = (s.op == SeamOp::MakeFolder && s.name == "v1.2.3-137") ||
                            (s.op == SeamOp::OpenFolder && s.change && s.name.ends_with("/v1.2.3-137"));
         return stage ? Fault::Quota : Fault::None;
       }},
      {"an overlay whose lower layer holds the app", {"1.2.3", 137, "offered", "1.2.3", 137}, no_exchange, "old",
       no_exchange, true, Disk::Overlay},
      {"a bundle that is a mount point", {"1.2.3", 137, "offered", "1.2.3", 137}, no_exchange, "old", no_exchange,
       true, Disk::Plain, false,
       [](ReleaseRig& rig) {
         // The app's folder becomes a mount point with a copy of the bundle in it. Such a folder
         // can be read and written, but not renamed or exchanged.
         fs::rename(rig.running, rig.apps / "unmounted.app");
         fs::create_directory(rig.running);
         ASSERT_TRUE(testing::mount_tmpfs(rig.running, 16 << 20));
         ::chmod(rig.running.c_str(), 0755);
         fs::copy(rig.apps / "unmounted.app", rig.running, fs::copy_options::recursive);
         fs::remove_all(rig.apps / "unmounted.app");
       }},
      {"an answer without end", {"1.2.3", 137, "offered", "1.2.3", 137}, server, "old", "", false, Disk::Tmpfs, false,
       [](ReleaseRig& rig) { write_file(rig.served / "endless", ""); }, {}, {},
       [](ReleaseRig& rig) { fs::remove(rig.served / "endless"); }},
      {"the archive swapped after its check", {"1.2.3", 137, "offered", "1.2.3", 137}, "", "offered", "", true,
       Disk::Plain, false, {},
       [](const SeamStep& s, ReleaseRig& rig) {
         // The moment between the check of the signature and the unpacking, found by the making of
         // the folder for the unpacked files.
         const bool unpacking = (s.op == SeamOp::MakeFolder && s.name == "extracted") ||
                                (s.op == SeamOp::OpenFolder && s.change && s.name.ends_with("/extracted"));
         const fs::path archive = rig.stages / "v1.2.3-137" / kArchiveName;
         if (unpacking && fs::exists(rig.served / "evil" / "archive") && fs::exists(archive)) {
           // The forged archive is copied beside the real one and renamed onto it, so its name
           // leads to another file from then on. The row expects "offered", so what is unpacked
           // must be the bytes that were checked and not what the name leads to now.
           fs::copy_file(rig.served / "evil" / "archive", rig.stages / "v1.2.3-137" / "swap");
           fs::rename(rig.stages / "v1.2.3-137" / "swap", archive);
           // Removing the source makes this happen once, as the condition above looks for it.
           fs::remove(rig.served / "evil" / "archive");
         }
         return Fault::None;
       }},
  };
  // The same kind of rows with named fields, where fewer of them are set. A killed or failed
  // exchange back leaves "offered" at the app's path, and the next start has to put the newer
  // bundle back. Build metadata makes no difference between an offer and its bundle, while a
  // pre-release tag does.
  const Case more_cases[] = {
      {.name = "the newer release unpacked over the app's folder",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = replaced, .marker = "newer",
       .before_swap = [](ReleaseRig& rig) { put_over(rig, true, "newer", "2.0.0", 200); }},
      {.name = "the newer release copied into the app's folder",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = replaced, .marker = "newer",
       .before_swap = [](ReleaseRig& rig) { put_over(rig, false, "newer", "2.0.0", 200); }},
      {.name = "the staged bundle's release not read once (input/output error)",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = not_read, .marker = "old",
       .fault = plist_open_fails(1, Fault::Fail)},
      {.name = "the staged bundle's release not read once (too many open files)",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = not_read, .marker = "old",
       .fault = plist_open_fails(3, Fault::TooMany)},
      {.name = "the archive on a file server that answers a second read with other bytes",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137, {}, padded}, .told = "", .marker = "offered",
       .disk = Disk::FileServer},
      {.name = "an offer with build metadata",
       .offer = {"1.2.3", 137, "offered", "1.2.3+137", 137, {}, {},
                 "timestamp:1767225600\tversion:1.2.3\tbuild:137"},
       .told = "", .marker = "offered"},
      {.name = "a bundle that names its build metadata",
       .offer = {"1.2.3+exp.sha.5114f85", 137, "offered", "v1.2.3", 137}, .told = "", .marker = "offered"},
      {.name = "a pre-release offered and signed as what it is",
       .offer = {"1.2.3-rc.1", 137, "offered", "1.2.3-rc.1", 137, {}, {},
                 "timestamp:1767225600\tversion:1.2.3-rc.1+137"},
       .told = "", .marker = "offered"},
      {.name = "the release offered as its pre-release",
       .offer = {"1.2.3", 137, "offered", "1.2.3-rc.1", 137}, .told = not_offered, .marker = "old"},
      {.name = "a kill between the two exchanges of a swap back",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = "(killed)", .marker = "offered",
       .prepare = newer_elsewhere, .fault = in_the_exchange(Fault::Kill), .after_start = "newer"},
      {.name = "an exchange back that fails",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = replaced, .marker = "offered",
       .prepare = newer_elsewhere, .fault = in_the_exchange(Fault::Fail), .after_start = "newer"},
      {.name = "trees of 400 levels with a side folder at each, 48 descriptors",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = "", .marker = "offered", .disk = Disk::Listed,
       .prepare = deep_trees(400), .files_limit = 48},
      {.name = "trees of 1,100 levels with a side folder at each, 1,024 descriptors",
       .offer = {"1.2.3", 137, "offered", "1.2.3", 137}, .told = "", .marker = "offered", .disk = Disk::Listed,
       .prepare = deep_trees(1100)},
  };
  // The two tables run as one. Pointers are enough, since both arrays live to the end of the test.
  std::vector<const Case*> rows;
  for (const auto& c : cases) rows.push_back(&c);
  for (const auto& c : more_cases) rows.push_back(&c);
  for (const Case* row : rows) {
    const Case& c = *row;
    ReleaseRig rig;
    put_release(rig.served / "first", c.offer);
    // Offered after the first install, with a version above the others, so an app that is still
    // able to update will take it.
    put_release(rig.served / "next", {"3.0.0", 300, "next", "3.0.0", 300});
    // The same version and build as the offered one and signed with the same key, so just the
    // marker shows that the wrong bytes were unpacked.
    put_release(rig.served / "evil", {"1.2.3", 137, "evil", "1.2.3", 137});
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Each row changes mounts, accounts and limits, none of which could be undone in the test
    // process, so it runs in a child that reports in lines of text.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      std::string out;
      const auto say = [&](const std::string& line) { out += line + "\n"; };
      // Must be taken down before the child leaves, since _exit runs no destructor; done() sees to
      // that.
      std::optional<testing::NoExchangeMount> server;
      const auto done = [&](int code) {
        server.reset();  // its helper goes with it, never left behind
        (void)!::write(report[1], out.data(), out.size());
        ::_exit(code);
      };
      // Codes from 70 tell the parent that the row could not be set up: 70 the namespace, 71 a
      // tmpfs, 72 the overlay, 73 the file server, 77 the change of account.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) done(70);
      fs::create_directories(rig.base);
      if (c.disk == Disk::Tmpfs && !testing::mount_tmpfs(rig.base, 16 << 20)) done(71);
      if (c.disk == Disk::FewInodes &&
          ::mount("tmpfs", rig.base.c_str(), "tmpfs", 0, "size=64m,nr_inodes=400,mode=0755") != 0) {
        done(71);
      }
      if (c.disk == Disk::Listed && !testing::mount_tmpfs(rig.base, 256 << 20)) done(71);
      if (c.disk == Disk::FileServer) {
        fs::create_directories(rig.base / "server");
        fs::create_directories(rig.stages);
        // The staging area alone lies on the file server; the app's folder stays on the plain
        // disk, where the exchange works.
        server.emplace(rig.base / "server", rig.stages,
                       testing::NoExchangeOptions{.other_bytes = {{std::string(kArchiveName),
                                                                   rig.served / "evil" / "archive"}}});
        if (!server->skip_reason().empty()) {
          out = server->skip_reason();
          done(73);
        }
      }
      fs::path lower = rig.base / "lower" / "disk";
      if (c.disk == Disk::Overlay) {
        if (!testing::mount_tmpfs(rig.base, 64 << 20)) done(71);
        fs::create_directories(lower / "Applications");
        // The app exists in the lower layer before the overlay is mounted. Its folder has not been
        // copied up, and an overlay cannot simply rename such a folder, so the exchange is
        // refused.
        make_bundle(lower / "Applications", "old", kIdentity, "Corvenly.app", "1.0.0", 136);
        for (const char* d : {"upper", "work", "disk"}) fs::create_directories(rig.base / d);
        const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (rig.base / "upper").string() +
                                    ",workdir=" + (rig.base / "work").string();
        if (::mount("overlay", rig.disk.c_str(), "overlay", 0, options.c_str()) != 0) done(72);
      } else {
        make_bundle(rig.apps, "old", kIdentity, "Corvenly.app", "1.0.0", 136);
      }
      if (c.prepare) c.prepare(rig);
      if (c.other_account) {
        hand_over(rig.dir.path);
        // Handing over gave everything to the account, also what the row had given to root, so the
        // preparation is run again. It has to bear being run twice.
        if (c.prepare) c.prepare(rig);  // what it gave to root stays root's
        // Groups first, then the group, then the user, because after the last one the process no
        // longer has the right to do the others.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) done(77);
      }
      // Set after the preparation, so the limit holds for the installs and the start but not for
      // the planting of deep trees.
      const rlimit files_limit{c.files_limit, c.files_limit};
      ::setrlimit(RLIMIT_NOFILE, &files_limit);
      const auto room_before = free_bytes(rig.disk);
      say(first_install([&] {
        FaultyFileSeam seam;
        seam.at = [&](const SeamStep& s) { return c.fault ? c.fault(s, rig) : Fault::None; };
        const BundleCheckTool check(seam);
        // An unset hook is passed on as an empty function, which install() skips; wrapping it in
        // any case would call an empty function and throw.
        return rig.install(rig.tools(seam, check), c.before_swap ? [&] { c.before_swap(rig); } : std::function<void()>());
      }));
      const auto [version, build] = release_of(rig.running);
      say(testing::run_test_bundle(rig.running).value_or("(does not start)"));
      // Two things in one line: the bundle passes the check, and the running 1.0.0 (136) of the
      // beginning is not newer than it.
      say(verify_staged_bundle(rig.running, test_tools()) && !is_newer_build("1.0.0", 136, version, build)
              ? "whole"
              : "not whole or older");
      // Compared on the small tmpfs alone. On the other disks the room may change for reasons that
      // have nothing to do with the row.
      say(c.disk == Disk::Tmpfs && free_bytes(rig.disk) != room_before ? "room taken" : "room kept");
      say(fs::exists(rig.served / "downloads") ? "downloaded" : "not downloaded");
      // The obstacle is taken away before the next start, so the row shows that nothing stays
      // blocked once the cause is gone.
      if (c.lift) c.lift(rig);
      write_file(rig.served / "which", "next");
      rig.start();
      say(testing::run_test_bundle(rig.running).value_or("(does not start)"));
      say(rig.stages_left());
      say(rig.beside_app());
      FaultyFileSeam seam;
      const BundleCheckTool check(seam);
      // The next release, with no fault in the way and no hook before the swap.
      say(rig.install(rig.tools(seam, check)));
      say(testing::run_test_bundle(rig.running).value_or("(does not start)"));
      done(0);
    }
    ::close(report[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A skip leaves the test function, so the rows behind this one are not run either. An
    // unavailable file server skips just its own row.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot act as another account here";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 73) {
      std::cerr << c.name << ": skipped, " << got << "\n";
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 70) GTEST_SKIP() << c.name << ": cannot mount here (" << WEXITSTATUS(status) << ")";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << got;
    // If the next install works, the app is "next"; if it is refused, what ran after the first
    // install is still there.
    const std::string after_next = c.next.empty() ? "next" : c.marker;
    // Ten lines in the order in which the child said them: the sentence, what runs, whole, room,
    // download, what runs after the start, stages, siblings, the next sentence and what runs at
    // the end. An installed update makes the first line an empty one.
    EXPECT_EQ(got, c.told + "\n" + c.marker + "\nwhole\nroom kept\n" + (c.downloads ? "" : "not ") + "downloaded\n" +
                       c.after_start.value_or(c.marker) + "\nstages settled\nnothing beside the app\n" + c.next +
                       "\n" + after_next + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace corvenly::updater
