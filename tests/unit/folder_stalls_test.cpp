// The person's folders when they stall, run out of room, or change under a
// rewrite: one table over the watched folder's pass, the Markdown folder's
// write, the sign-in changes' folder step, the upload copy's room, an upload
// cut by curl's bound, and edits saved around the swap of a rewrite. After
// each row: no edit lost (or kept under a conflict name and said), threads
// and descriptors flat, the temporary folder never full, every other file
// taken in, each file sent a bounded number of times, nobody held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/file_seam.hpp"
#include "common/folder_worker.hpp"
#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "https/curl.hpp"
#include "intake/pass.hpp"
#include "intake/real_io.hpp"
#include "intake/summary.hpp"
#include "intake/upload_request.hpp"
#include "models/hardware.hpp"
#include "vault/files.hpp"
#include "vault/markdown_folder.hpp"
#include "vault/naming.hpp"
#include "support/auth_fakes.hpp"
#include "support/fault_points.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/process_counts.hpp"
#include "support/stall.hpp"
#include "support/temp_dir.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Fault;
using testing::SeamOp;
using testing::SeamStep;
using testing::read_file;
using testing::write_file;
using testing::write_script;
using TimePoint = intake::TimePoint;

// Where the row's fault lands.
enum class Where {
  Pass,      // a watched-folder pass
  Write,     // a Markdown write, then a sign-out, a sign-in and more writes meanwhile
  SignOut,   // the sign-out's own folder step
  Switch,    // an account switch's folder step
  Resume,    // a start that finds a sign-out to finish
  Room,      // the temporary folder of the upload copy
  Cut,       // an upload cut by curl's bound
  Rewrite,   // a rewrite of a Markdown copy the person edits meanwhile
  Removal,   // a removal of a Markdown copy the person edits meanwhile
  Retitle,   // a rewrite under a new title, whose old copy goes, edited meanwhile
  Late,      // a Markdown write given up that ends later, around what comes next
  Spelling,  // the Markdown folder by a name ending in a space, or by two spellings
  Answer,    // an upload whose whole body went, answered late or never
  Changes,   // a watched file that changes between its hash and its copy
  Kept,      // an upload copy kept for another try
};

// The step of the work at which it happens.
enum class Step {
  None,
  Listing,         // the watched folder's listing
  Open,            // a.md opened
  Hash,            // a.md read for its hash
  Copy,            // a.md read into its upload copy
  Root,            // the Markdown folder opened
  Sweep,           // its folder listed for leftovers
  Look,            // the recorded copy read for its hash
  Fresh,           // the new bytes written
  Exchange,        // the swap of the new bytes in
  SwapBack,        // the swap back of an edit
  RemoveReplaced,  // the removal of the bytes replaced
  MoveAside,       // the move of an edit at the temp name to a conflict name
  RemoveCopy,      // the removal of an unchanged copy
  Flush,           // a folder flushed
  // Steps of a removal of Plan--a1.md, in order; of a write, the two after
  // the new bytes and the look at what the swap brought out.
  OpenCopy,        // the copy opened for its hash
  ReadCopy,        // its bytes read
  TakeName,        // the name taken from it (moved aside, or removed)
  LookAside,       // what was moved aside opened
  Stage,           // the new bytes moved to the swap's name
  LookReplaced,    // what the swap brought out opened
};

// What the person does there; what befalls the step.
enum class Save { None, ByRename, InPlace, IntoHeldFile };
enum class What { Hang, Save, Fail, Kill, NoRoom, NoInterim, Interim, Offline };

struct Event {
  Step step = Step::None;
  Save save = Save::None;
};

// Late rows: what comes after the write given up, and when that write
// ends: before it, at a statement of the store it makes, or after it.
enum class Next { None, FolderChange, SignOut, NextWrite };
enum class Ends { Before, At, After };
// Spelling rows: what is done with the folder's other spellings.
enum class Spell { None, SignOut, MoveAway, Relink, Slash, Watched };
// Kept rows: what becomes of the file whose copy was kept.
enum class Keep { None, Corrupted, FileGone, FolderCleared, SignedOut };
// Changes rows: what befalls the watched file once hashed.
enum class Change { None, Grows, Shrinks, Goes };

struct Case {
  const char* name;
  Where where;
  Step step;
  What what;
  int passes = 1;
  Event saves[2] = {};  // Rewrite, Removal and Retitle rows: the person's saves
  Next next = Next::None;
  Ends ends = Ends::Before;
  const char* statement = "";  // Ends::At
  const char* folder = "Markdown";  // the Markdown folder's name
  Spell spell = Spell::None;
  std::chrono::milliseconds answer_after{0};  // Answer rows; 0: never
  bool stops_reading = false;  // Answer rows: the service stops taking the body
  Keep keep = Keep::None;
  Change change = Change::None;
};

constexpr auto kStall = 300ms;  // only ever waited on where a step never returns

// ---------------------------------------------------------------------------
// The seam of a row: the real one, steps held or failed as the row says.

struct RowSeam {
  testing::FaultyFileSeam seam;
  testing::Stall stall;
  // Asked on the thread that takes each step.
  std::function<Fault(const SeamStep&)> at;
  RowSeam() {
    seam.skip_flushes = true;
    seam.at = [this](const SeamStep& s) { return at ? at(s) : Fault::None; };
  }
};

files::Identity identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return files::Identity{st.st_dev, st.st_ino};
}

// A stand-in for curl that is the service: "<file name> <sha256>" per
// upload it takes, then 201.
struct ServiceCurl {
  fs::path dir;
  fs::path script;
  explicit ServiceCurl(const fs::path& d) : dir(d), script(d / "service-curl") {
    fs::create_directories(dir);
    write_script(script,
                 "d=$(dirname \"$0\")\n"
                 "file=''; prev=''; n=$(($(wc -l < \"$d/sent\" 2>/dev/null || echo 0) + 1))\n"
                 "for a in \"$@\"; do\n"
                 "  case \"$prev\" in -F) file=${a#file=@\\\"}; file=${file%%\\\";filename=*};; -o) out=$a;; esac\n"
                 "  prev=$a\n"
                 "done\n"
                 "cat > /dev/null\n"
                 "sum=$(sha256sum \"$file\" | cut -d' ' -f1)\n"
                 "echo \"$sum\" >> \"$d/sent\"\n"
                 "printf '{\"item_id\":\"n-%s\",\"id\":\"s-%s\"}' \"$n\" \"$n\" > \"$out\"\n"
                 "printf '201 %s' \"$(wc -c < \"$file\")\"\n");
  }
  https::Curl curl() const { return https::Curl(process::SystemRunner::instance(), script.string()); }
  std::map<std::string, int> sends() const {
    std::map<std::string, int> out;
    std::istringstream in(read_file(dir / "sent"));
    for (std::string sum; in >> sum;) ++out[sum];
    return out;
  }
};

void set_mtime(const fs::path& p, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// ---------------------------------------------------------------------------
// Rows on the watched folder's pass

// Files of a watched folder, written a while ago.
std::map<std::string, std::string> watched_files(const fs::path& watched, TimePoint now, std::size_t a_size = 64 << 10) {
  const std::map<std::string, std::string> files = {
      {"a.md", std::string(a_size, 'a')}, {"b.pdf", "%PDF-1.4 b"}, {"c.txt", "c text"}};
  for (const auto& [name, content] : files) {
    write_file(watched / name, content);
    set_mtime(watched / name, now - std::chrono::minutes(5));
  }
  return files;
}

void pass_row(const Case& c) {
  testing::TempDir tmp;
  const fs::path watched = tmp.path / "watched";
  const fs::path work = tmp.path / "work";
  const auto now = std::chrono::system_clock::now();
  const auto files = watched_files(watched, now);
  const files::Identity a = identity_of(watched / "a.md");
  ServiceCurl service(tmp.path / "service");
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  RowSeam row;
  std::atomic<bool> copying{false};
  row.at = [&](const SeamStep& s) {
    if (row.stall.released()) return Fault::None;
    if (s.op == SeamOp::CreateFile && s.name.ends_with(".part")) copying = true;
    const bool hold = (c.step == Step::Listing && s.op == SeamOp::List) ||
                      (c.step == Step::Open && s.op == SeamOp::OpenFile && s.name == "a.md") ||
                      (c.step == Step::Hash && s.op == SeamOp::Read && s.folder == a && !copying) ||
                      (c.step == Step::Copy && s.op == SeamOp::Read && s.folder == a && copying);
    if (hold) row.stall.hold();
    return Fault::None;
  };
  // The folders' workers outlive each pass, as the engine keeps them.
  auto workers = std::make_shared<files::FolderWorkers>(row.seam);
  const auto pass = [&] {
    intake::RealIo io("http://127.0.0.1:9", "tok", work, service.curl(), row.seam, kStall, workers);
    return intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
  };

  std::size_t threads = 0, descriptors = 0;
  for (int n = 0; n < c.passes; ++n) {
    const auto summary = pass();
    if (n == 0) {
      ASSERT_TRUE(row.stall.wait_held(1));
      threads = testing::thread_count();
      descriptors = testing::descriptor_count();
    }
    SCOPED_TRACE("pass " + std::to_string(n + 1) + ": " + intake::write_summary(summary));
    if (c.step == Step::Listing) {
      EXPECT_EQ(summary.error, "Could not read the watched folder: it did not answer for 300 milliseconds.");
    } else {
      // That file is passed over, with why; the pass goes on.
      EXPECT_EQ(summary.error, std::nullopt);
      ASSERT_EQ(summary.failed.size(), 1u);
      EXPECT_EQ(summary.failed[0].file_name, "a.md");
      EXPECT_EQ(summary.failed[0].reason, "it did not answer for 300 milliseconds");
    }
  }
  EXPECT_EQ(testing::thread_count(), threads);
  EXPECT_EQ(testing::descriptor_count(), descriptors);
  // Every other file in, once; the one that hangs not yet.
  auto sends = service.sends();
  EXPECT_EQ(sends[crypto::sha256_hex(files.at("a.md"))], 0);
  for (const char* other : {"b.pdf", "c.txt"}) {
    EXPECT_EQ(sends[crypto::sha256_hex(files.at(other))], c.step == Step::Listing ? 0 : 1) << other;
  }

  // Answering again, the read ends alone; the next pass takes the file in.
  row.stall.release();
  const auto worker = workers->of(watched.string(), kStall);
  for (int i = 0; i < 3000 && worker->stuck() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(worker->stuck(), 0u);
  const auto after = pass();
  EXPECT_EQ(after.error, std::nullopt) << intake::write_summary(after);
  sends = service.sends();
  for (const auto& [name, content] : files) EXPECT_EQ(sends[crypto::sha256_hex(content)], 1) << name;
  // Nothing of the copies is left in the temporary folder.
  for (const auto& e : fs::directory_iterator(work)) ADD_FAILURE() << "left: " << e.path();
}

// The temporary folder with less room than the file and the margin left
// to other programs (40 MiB for 48 MiB), then a file that
// fits while the service cannot be reached: nothing fills the folder, and
// the copy is made once for every pass that tries it. In a child process,
// which mounts the small folder in a namespace of its own (77: no root).
void room_row(const Case& c) {
  testing::TempDir tmp;
  const fs::path watched = tmp.path / "watched";
  const fs::path work = tmp.path / "work";
  fs::create_directories(work);
  const auto now = std::chrono::system_clock::now();
  const bool offline = c.what == What::Offline;
  const auto files = watched_files(watched, now, offline ? (1 << 20) : (48 << 20));
  ServiceCurl service(tmp.path / "service");
  const fs::path report = tmp.path / "report";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!testing::enter_private_mount_namespace() || !testing::mount_tmpfs(work, (offline ? 64 : 40) << 20)) ::_exit(77);
    std::ofstream out(report);
    intake::Store store(db::LocalDatabase::open_in_memory().value());
    testing::FaultyFileSeam seam;
    std::atomic<int> copies{0};
    seam.at = [&](const SeamStep& s) {
      if (s.op == SeamOp::CreateFile && s.name.ends_with(".part")) ++copies;
      return Fault::None;
    };
    // Offline: the service is not there; curl says so before sending.
    const fs::path nowhere = tmp.path / "no-curl";
    write_script(nowhere, "cat > /dev/null\necho 'curl: (7) Failed to connect' >&2\nprintf '000 0'\nexit 7\n");
    const https::Curl curl = offline ? https::Curl(process::SystemRunner::instance(), nowhere.string()) : service.curl();
    auto workers = std::make_shared<files::FolderWorkers>(seam);
    for (int n = 0; n < 3; ++n) {
      intake::RealIo io("http://127.0.0.1:9", "tok", work, curl, seam, kStall, workers);
      const auto summary = intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
      struct statvfs st {};
      ::statvfs(work.c_str(), &st);
      // Another program's write there still fits.
      std::ofstream(work / "other-program", std::ios::binary) << std::string(16 << 10, 'x');
      const bool other_fits = fs::file_size(work / "other-program") == (16u << 10);
      fs::remove(work / "other-program");
      out << intake::write_summary(summary) << "\n" << (st.f_bavail * st.f_frsize) << " " << other_fits << "\n";
    }
    out << "copies " << copies.load() << "\n";
    out.close();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a small filesystem needs root";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(read_file(report));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("pass " + std::to_string(n + 1));
    std::string summary_text;
    std::getline(lines, summary_text);
    std::uint64_t free_bytes = 0;
    int other_fits = 0;
    lines >> free_bytes >> other_fits;
    lines.ignore();
    EXPECT_GT(free_bytes, 1u << 20);
    EXPECT_EQ(other_fits, 1);
    const auto summary = json::Json::parse(summary_text);
    if (!offline) {
      // Said, not filled; the other files go on.
      ASSERT_EQ(summary["failed"].size(), 1u);
      EXPECT_EQ(summary["failed"][0]["file_name"], "a.md");
      EXPECT_EQ(summary["failed"][0]["reason"], std::string(intake::kNoRoomForCopy));
      EXPECT_EQ(summary["saved"].size(), n == 0 ? 2u : 0u);
    } else {
      EXPECT_EQ(summary["failed"].size(), 3u);
    }
  }
  std::string word;
  int copies = 0;
  lines >> word >> copies;
  // Offline, one copy a file for all three passes.
  EXPECT_EQ(copies, offline ? 3 : 2);
  const auto sends = service.sends();
  EXPECT_EQ(sends.count(crypto::sha256_hex(files.at("a.md"))), 0u);
}

// A service on 127.0.0.1 that takes the request's head, answers "100
// Continue" or nothing, then reads the body so slowly that curl's bound
// ends the upload first.
class SlowService {
 public:
  explicit SlowService(bool interim) : interim_(interim) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++requests_;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (interim_) (void)::send(client, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      // A trickle until curl gives up and closes (or the next try comes).
      for (;;) {
        pollfd c[2] = {{client, POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(c, 2, 100) < 0 || stopping_ || (c[1].revents & POLLIN) != 0) break;
        if ((c[0].revents & POLLIN) == 0) continue;
        if (::recv(client, buffer, 64, 0) <= 0) break;
        std::this_thread::sleep_for(10ms);
      }
      ::close(client);
    }
  }
  bool interim_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

void cut_row(const Case& c) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  testing::TempDir tmp;
  const fs::path watched = tmp.path / "watched";
  const auto now = std::chrono::system_clock::now();
  write_file(watched / "big.pdf", std::string(8 << 20, 'p'));
  set_mtime(watched / "big.pdf", now - std::chrono::minutes(5));
  SlowService service(c.what == What::Interim);
  // curl itself, its bound made short: as a line too slow for the file.
  const fs::path shim = tmp.path / "curl-shim";
  write_script(shim,
               "for a in \"$@\"; do shift; if [ \"$prev\" = --max-time ]; then a=1.5; fi; set -- \"$@\" \"$a\"; "
               "prev=$a; done\n"
               "exec /usr/bin/curl --expect100-timeout 0.2 \"$@\"\n");
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  const std::string key = crypto::sha256_hex(std::string(8 << 20, 'p'));
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("pass " + std::to_string(n));
    intake::RealIo io(service.origin(), "tok", tmp.path / "work", https::Curl(process::SystemRunner::instance(), shim.string()));
    const auto summary = intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
    ASSERT_EQ(summary.failed.size(), 1u) << intake::write_summary(summary);
    // The body reached the service: a try, whether or not it said "100"
    // first, so the file is given up after five.
    const auto record = store.lock_ignoring_poison()->get_intake_record(key).value();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->attempts, n);
    EXPECT_EQ(service.requests(), n);
  }
}

// ---------------------------------------------------------------------------
// Rows on the Markdown folder and the sign-in changes

auth::DesktopAuthSession session_of(std::string user) { return auth::DesktopAuthSession{"tok-" + user, user}; }

vault::VaultDocument markdown_of(std::string id, std::string title, std::string words) {
  vault::VaultDocument d;
  d.item_id = std::move(id);
  d.kind = "article";
  d.title = std::move(title);
  d.markdown = "# " + d.title + "\n\n" + words + "\n";
  return d;
}

fs::path copy_path(const fs::path& folder, const vault::VaultDocument& d) {
  return folder / vault::document_rel_paths(d.item_id, d.title, d.space_name).markdown;
}

// Whether `call` returned within the bound; it runs on a thread of its own
// (joined at the end, the hang released by then).
template <class F>
bool answers_within(F&& call, std::chrono::milliseconds bound = 15s) {
  auto done = std::async(std::launch::async, std::forward<F>(call));
  return done.wait_for(bound) == std::future_status::ready;
}

// The Markdown folder's world: a person with two copies, one of them edited.
struct MarkdownWorld {
  testing::TempDir tmp;
  fs::path db = tmp.path / "store.sqlite3";
  fs::path folder = tmp.path / "Markdown";
  RowSeam row;
  testing::MemoryKeychain keychain;
  vault::VaultDocument plain = markdown_of("i1", "Quokka orchard", "v1");
  vault::VaultDocument edited = markdown_of("i2", "Quokka diary", "v1");
  std::string edit = "# Quokka diary\n\nThe person's own words.\n";

  engine::EngineEnvironment environment() {
    engine::EngineEnvironment env;
    env.hardware = models::profile_for(std::uint64_t{16} << 30, "x86_64");
    env.keychain = &keychain;
    env.files = &row.seam;
    env.folder_stall = kStall;
    env.folder_step_bound = kStall;
    return env;
  }
  std::unique_ptr<engine::DesktopEngine> open() { return engine::DesktopEngine::new_file(db, environment()).value(); }
  void make(engine::DesktopEngine& engine) {
    ASSERT_TRUE(engine.set_auth_session(session_of("u")));
    ASSERT_TRUE(engine.set_vault_config(engine::VaultConfig{true, folder.string(), std::nullopt}, std::nullopt));
    ASSERT_TRUE(engine.vault_write({plain, edited}));
    write_file(copy_path(folder, edited), edit);
  }
  // Holds the row's step on the Markdown folder until released.
  void hang_at(Step step) {
    row.at = [this, step](const SeamStep& s) {
      if (row.stall.released()) return Fault::None;
      const bool hold = (step == Step::Root && s.op == SeamOp::OpenFolder && s.name == folder.string()) ||
                        (step == Step::Sweep && s.op == SeamOp::List) ||
                        (step == Step::Look && s.op == SeamOp::OpenFile && !vault::is_temp_name(s.name)) ||
                        (step == Step::Fresh && s.op == SeamOp::Write) ||
                        (step == Step::Exchange && s.op == SeamOp::Rename) ||
                        (step == Step::RemoveCopy && s.op == SeamOp::Remove) ||
                        (step == Step::Flush && s.op == SeamOp::Sync);
      if (hold) row.stall.hold();
      return Fault::None;
    };
  }
  // Once the folder answers again: the next write is not refused for it.
  void wait_until_it_answers(engine::DesktopEngine& engine, const std::vector<vault::VaultDocument>& docs) {
    row.stall.release();
    for (int i = 0; i < 3000; ++i) {
      const auto written = engine.vault_write(docs);
      if (written || written.error() != engine::kMarkdownFolderNotAnswering) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the folder never answered again";
  }
  // The person's edit is where it was, or kept and said.
  void expect_edit_kept() {
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file() && read_file(e.path()) == edit) found = true;
    }
    EXPECT_TRUE(found) << "the edit is lost";
  }
};

void write_row(const Case& c) {
  MarkdownWorld w;
  auto engine = w.open();
  w.make(*engine);
  const auto v2 = [&](const std::string& words) {
    return std::vector<vault::VaultDocument>{markdown_of("i1", "Quokka orchard", words),
                                             markdown_of("i2", "Quokka diary", words)};
  };
  w.hang_at(c.step);
  // The sync's write waits on the hung mount for its bound, then answers.
  const auto first = engine->vault_write(v2("v2"));
  ASSERT_TRUE(w.row.stall.wait_held(1));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), engine::kMarkdownFolderNotAnswering);
  const std::size_t threads = testing::thread_count();
  const std::size_t descriptors = testing::descriptor_count();
  for (int n = 1; n < c.passes; ++n) {
    const auto again = engine->vault_write(v2("v" + std::to_string(n + 2)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), engine::kMarkdownFolderNotAnswering);
  }
  EXPECT_EQ(testing::thread_count(), threads);
  EXPECT_EQ(testing::descriptor_count(), descriptors);
  // Neither the folder card's Save, nor a sign-out, nor the next sign-in
  // waits for it; the sign-out is true.
  EXPECT_TRUE(answers_within([&] {
    return engine->set_vault_config(engine::VaultConfig{true, w.folder.string(), std::nullopt}, std::nullopt);
  }));
  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(engine->clear_auth_session()); }));
  EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
  EXPECT_TRUE(engine->vault_tracked_item_ids().value().empty());
  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(engine->set_auth_session(session_of("v"))); }));

  // The mount answers: the next person's write goes in; the first
  // person's copies go when the folder is next tidied (here the next start).
  const auto theirs = markdown_of("j1", "Wombat notes", "w1");
  w.wait_until_it_answers(*engine, {theirs});
  engine.reset();
  engine = w.open();
  EXPECT_EQ(engine->vault_tracked_item_ids().value(), std::vector<std::string>{"j1"});
  EXPECT_TRUE(fs::exists(copy_path(w.folder, theirs)));
  EXPECT_FALSE(fs::exists(copy_path(w.folder, w.plain)));
  w.expect_edit_kept();
  EXPECT_TRUE(engine->store.lock_ignoring_poison()->vault_files_left_behind().value().empty());
}

// A sign-in change whose own folder step meets the hung mount: it answers
// within its bound, true, and nobody is held after.
void sign_in_change_row(const Case& c) {
  MarkdownWorld w;
  auto engine = w.open();
  w.make(*engine);
  if (c.where == Where::Resume) {
    // Killed after the rows went: the mark says what is left.
    engine.reset();
    write_file(w.db.string() + ".signing-out", "markdown\ncompaction\n");
    w.hang_at(c.step);
    std::unique_ptr<engine::DesktopEngine> started;
    EXPECT_TRUE(answers_within([&] { started = w.open(); }));
    ASSERT_TRUE(started);
    engine = std::move(started);
    EXPECT_FALSE(engine->sign_out_unfinished());
  } else {
    w.hang_at(c.step);
    if (c.where == Where::SignOut) {
      EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(engine->clear_auth_session()); }));
      EXPECT_EQ(engine->get_auth_session().value(), std::nullopt);
      EXPECT_FALSE(engine->sign_out_unfinished());
    }
    EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(engine->set_auth_session(session_of("v"))); }));
  }
  ASSERT_TRUE(w.row.stall.wait_held(1));
  // Whoever signs in next is not held, and is signed in.
  EXPECT_TRUE(answers_within([&] { EXPECT_TRUE(engine->set_auth_session(session_of("v"))); }));
  EXPECT_EQ(engine->get_auth_session().value()->user_id, "v");
  EXPECT_TRUE(engine->vault_tracked_item_ids().value().empty());
  w.wait_until_it_answers(*engine, {});
  engine.reset();
  engine = w.open();
  EXPECT_FALSE(fs::exists(copy_path(w.folder, w.plain)));
  w.expect_edit_kept();
  EXPECT_TRUE(engine->store.lock_ignoring_poison()->vault_files_left_behind().value().empty());
}

// ---------------------------------------------------------------------------
// Rows on a rewrite and a removal the person saves into

// The person's save at a step, by rename or in place, or into the file as
// an editor that had it open writes.
void save(const fs::path& folder, Save how, const std::string& bytes) {
  const fs::path path = folder / "Library/Plan--a1.md";
  switch (how) {
    case Save::ByRename:
      write_file(folder / "Library/.editor-save", bytes);
      fs::rename(folder / "Library/.editor-save", path);
      break;
    case Save::InPlace:
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      break;
    case Save::IntoHeldFile:
      // The replaced bytes sit at the temp name by then: the same file.
      std::ofstream(folder / "Library/.Plan--a1.md.corvenly-tmp", std::ios::binary | std::ios::trunc) << bytes;
      break;
    case Save::None:
      break;
  }
}

void edit_row(const Case& c) {
  testing::TempDir tmp;
  const fs::path root = tmp.path / "root";
  fs::create_directories(root);
  vault::LedgerMap ledger;
  const auto apply = [&](const std::vector<db::LedgerChange>& changes) {
    for (const auto& change : changes) {
      if (const auto* u = std::get_if<db::LedgerChange::Upsert>(&change.change)) {
        ledger[u->record.item_id] = u->record;
      } else {
        ledger.erase(std::get<db::LedgerChange::Forget>(change.change).item_id);
      }
    }
  };
  const auto open_root = [&] { return files::SystemFileSeam::instance().open_folder(root).value(); };
  // A retitle writes the copy anew under "Plan B" and removes "Plan".
  const auto a1 = [&c](std::string v) {
    return markdown_of("a1", c.where == Where::Retitle && v != "v1" ? "Plan B" : "Plan", v);
  };
  const auto b2 = [](std::string v) { return markdown_of("b2", "Other", v); };
  apply(vault::write_documents(files::SystemFileSeam::instance(), open_root(), {a1("v1"), b2("w1")}, {}, "t").second);
  std::vector<std::string> edits;
  for (const auto& e : c.saves) {
    if (e.save != Save::None) edits.push_back("the person's edit " + std::to_string(edits.size() + 1));
  }

  // The steps of the work on Plan--a1.md, in the order they come.
  const files::Identity copy = identity_of(root / "Library/Plan--a1.md");
  const std::string aside = vault::gone_name_for("Plan--a1.md");
  const auto step_of = [&](const SeamStep& s, int exchanges) {
    if (s.op == SeamOp::CreateFile && s.name.ends_with("--a1.md.corvenly-new")) return Step::Fresh;
    if (s.op == SeamOp::Rename && s.name == ".Plan--a1.md.corvenly-new") return Step::Stage;
    if (s.op == SeamOp::Rename && s.mode == files::RenameMode::Exchange && s.name == ".Plan--a1.md.corvenly-tmp") {
      return exchanges == 0 ? Step::Exchange : Step::SwapBack;
    }
    if (s.op == SeamOp::OpenFile && s.name == ".Plan--a1.md.corvenly-tmp") return Step::LookReplaced;
    if (s.op == SeamOp::Remove && s.name == ".Plan--a1.md.corvenly-tmp") return Step::RemoveReplaced;
    if (s.op == SeamOp::Rename && s.mode != files::RenameMode::Exchange && s.name == ".Plan--a1.md.corvenly-tmp") {
      return Step::MoveAside;
    }
    if (s.op == SeamOp::OpenFile && s.name == "Plan--a1.md") return Step::OpenCopy;
    if (s.op == SeamOp::Read && s.folder == copy) return Step::ReadCopy;
    // The name taken from the copy: a removal by name, or a move aside.
    if ((s.op == SeamOp::Remove || s.op == SeamOp::Rename) && s.name == "Plan--a1.md") return Step::TakeName;
    if (s.op == SeamOp::OpenFile && s.name == aside) return Step::LookAside;
    if (s.op == SeamOp::Remove && s.name == aside) return Step::RemoveCopy;
    return Step::None;
  };
  std::vector<std::string> said;  // left_edited (and left_existing) of every report
  const auto work = [&](bool dying) {
    testing::FaultyFileSeam seam;
    seam.skip_flushes = true;
    int exchanges = 0;
    std::size_t saved = 0;
    std::set<Step> faulted;
    seam.at = [&](const SeamStep& s) {
      const Step step = step_of(s, exchanges);
      if (step == Step::None) return Fault::None;
      if (step == Step::Exchange || step == Step::SwapBack) ++exchanges;
      for (const auto& e : c.saves) {
        if (e.step == step && e.save != Save::None && saved < edits.size()) save(root, e.save, edits[saved++]);
      }
      if (step == c.step && faulted.insert(step).second) {
        if (c.what == What::Fail) return Fault::Fail;
        if (c.what == What::Kill && dying) return Fault::Kill;
      }
      return Fault::None;
    };
    if (c.where == Where::Removal) {
      auto [report, changes] = vault::remove_documents(seam, open_root(), {"a1"}, ledger);
      said.insert(said.end(), report.left_edited.begin(), report.left_edited.end());
      apply(changes);
    } else {
      auto [report, changes] = vault::write_documents(seam, open_root(), {a1("v2"), b2("w2")}, ledger, "t");
      said.insert(said.end(), report.left_edited.begin(), report.left_edited.end());
      said.insert(said.end(), report.left_existing.begin(), report.left_existing.end());
      apply(changes);
    }
  };
  if (c.what == What::Kill) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      work(true);
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "not killed";
  } else {
    work(false);
  }
  // The next write (after the kill: the restart) finds the folder as it is.
  {
    auto [report, changes] = vault::write_documents(files::SystemFileSeam::instance(), open_root(), {a1("v2"), b2("w2")},
                                                    ledger, "t");
    said.insert(said.end(), report.left_edited.begin(), report.left_edited.end());
    said.insert(said.end(), report.left_existing.begin(), report.left_existing.end());
    apply(changes);
  }

  // Each edit is in a file in sight, and every file in sight that holds one
  // was said; nothing is left at a temp name; the other copy is written.
  std::map<std::string, std::string> visible;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(vault::is_temp_name(name)) << e.path();
    if (e.is_regular_file() && !name.starts_with(".")) visible[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  }
  for (const auto& edit : edits) {
    bool found = false;
    for (const auto& [rel, bytes] : visible) found = found || bytes == edit;
    EXPECT_TRUE(found) << "lost: " << edit;
  }
  for (const auto& [rel, bytes] : visible) {
    if (bytes.starts_with("the person's edit")) {
      EXPECT_NE(std::find(said.begin(), said.end(), rel), said.end()) << rel << " was not said";
    }
  }
  if (c.where != Where::Removal) {
    EXPECT_EQ(visible["Library/Other--b2.md"], b2("w2").markdown);
  }
  if (c.where == Where::Retitle) {
    EXPECT_EQ(visible["Library/Plan B--a1.md"], a1("v2").markdown);
  }
}

// ---------------------------------------------------------------------------
// Rows on work that ends after its bound, and on the folder's spellings

std::vector<vault::VaultDocument> quokkas(const std::string& words) {
  return {markdown_of("i1", "Quokka orchard", words), markdown_of("i2", "Quokka diary", words)};
}

// The hashes of every copy the rows write.
std::set<std::string> copies_written() {
  std::set<std::string> out;
  for (const char* words : {"v1", "v2", "v3"}) {
    for (const auto& d : quokkas(words)) out.insert(crypto::sha256_hex(d.markdown));
  }
  return out;
}

// No copy this program wrote is left untracked: every file in `folders`
// that holds one (hidden ones too) has its row in the ledger, at its path
// with those bytes, and lies in the folder chosen; nothing is left behind.
void expect_copies_tracked(engine::DesktopEngine& engine, const std::vector<fs::path>& folders,
                           const std::optional<fs::path>& chosen) {
  const std::set<std::string> ours = copies_written();
  auto db = engine.store.lock_ignoring_poison();
  const auto rows = db->vault_files_for(db->vault_item_ids().value()).value();
  EXPECT_TRUE(db->vault_files_left_behind().value().empty());
  for (const auto& folder : folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string sum = crypto::sha256_hex(read_file(e.path()));
      if (!ours.contains(sum)) continue;
      const std::string rel = fs::relative(e.path(), folder).generic_string();
      bool tracked = false;
      if (chosen && fs::equivalent(*chosen, folder)) {
        for (const auto& [id, r] : rows) tracked = tracked || (r.rel_path == rel && r.sha256 == sum);
      }
      EXPECT_TRUE(tracked) << e.path() << " holds a copy nobody tracks";
    }
  }
}

// A write given up on a mount that hangs, which ends (the mount answers)
// before what comes next, at a statement of the store that it makes, or
// after it: a folder change, a sign-out, the next write. Whenever it ends,
// what it wrote is recorded for the folder it began in, and the work after
// it reads its ledger only once that is recorded.
void late_row(const Case& c) {
  testing::watch_store_statements();
  MarkdownWorld w;
  w.folder = w.tmp.path / c.folder;
  const fs::path elsewhere = w.tmp.path / "Elsewhere";
  auto engine = w.open();
  w.make(*engine);
  const std::size_t threads = testing::thread_count();

  w.hang_at(c.step);
  const auto given_up = engine->vault_write(quokkas("v2"));
  ASSERT_FALSE(given_up);
  ASSERT_EQ(given_up.error(), engine::kMarkdownFolderNotAnswering);
  ASSERT_TRUE(w.row.stall.wait_held(1));
  // The mount answers, and the write given up comes back from its work.
  const auto ends = [&] {
    w.row.stall.release();
    for (int i = 0; i < 3000 && engine->folder_jobs_given_up() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(engine->folder_jobs_given_up(), 0u) << "the write given up never ended";
  };
  if (c.ends == Ends::Before) ends();
  {
    std::optional<testing::ArmedFault> at;
    if (c.ends == Ends::At) at.emplace(testing::FaultPoint{testing::Seam::Store, c.statement, 1}, ends);
    switch (c.next) {
      case Next::FolderChange:
        EXPECT_TRUE(engine->set_vault_config(engine::VaultConfig{true, elsewhere.string(), std::nullopt}, std::nullopt));
        break;
      case Next::SignOut:
        EXPECT_TRUE(engine->clear_auth_session());
        break;
      case Next::NextWrite:
        (void)engine->vault_write(quokkas("v3"));  // refused while the one before still hangs
        break;
      case Next::None:
        break;
    }
  }
  ends();
  if (c.next != Next::SignOut) w.wait_until_it_answers(*engine, quokkas("v3"));
  // The way out of the program, and the next start tidies the folders left.
  engine->checkpoint_store();
  engine.reset();
  engine = w.open();
  const fs::path chosen = c.next == Next::FolderChange ? elsewhere : w.folder;
  expect_copies_tracked(*engine, {w.folder, elsewhere}, chosen);
  w.expect_edit_kept();
  const auto plain_v3 = quokkas("v3")[0];
  if (c.next == Next::SignOut) {
    EXPECT_FALSE(fs::exists(copy_path(w.folder, plain_v3)));
  } else {
    EXPECT_EQ(read_file(copy_path(chosen, plain_v3)), plain_v3.markdown);
  }
  EXPECT_LE(testing::thread_count(), threads);
}

// The Markdown folder by a name that ends in a space, or by two spellings:
// one spelling of the choice wherever it is used, one worker per folder.
void spelling_row(const Case& c) {
  MarkdownWorld w;
  w.folder = w.tmp.path / c.folder;
  const fs::path real = w.tmp.path / "Real";
  if (c.spell == Spell::Relink) {
    fs::create_directories(real);
    fs::create_directory_symlink(real, w.tmp.path / "link");
    w.folder = w.tmp.path / "link";
  }
  auto engine = w.open();
  w.make(*engine);
  const std::size_t threads = testing::thread_count();
  const std::size_t workers = engine->folder_workers();
  const auto choose = [&](const fs::path& markdown, std::optional<std::string> watched = std::nullopt) {
    return engine->set_vault_config(engine::VaultConfig{true, markdown.string(), std::move(watched)}, std::nullopt);
  };
  switch (c.spell) {
    case Spell::SignOut:
      ASSERT_TRUE(engine->clear_auth_session());
      break;
    case Spell::MoveAway:
      ASSERT_TRUE(choose(w.tmp.path / "Elsewhere"));
      break;
    case Spell::Relink:
      // The same folder by its own path.
      ASSERT_TRUE(choose(real));
      break;
    case Spell::Slash:
      ASSERT_TRUE(choose(w.folder.string() + "/"));
      break;
    case Spell::Watched:
      // Forty watched folders chosen in turn, each one refused or taken.
      for (int n = 0; n < 40; ++n) {
        const fs::path inbox = w.tmp.path / ("Inbox " + std::to_string(n));
        fs::create_directories(inbox);
        (void)choose(w.folder, (n % 2 == 0 ? inbox : w.folder / "Library").string());
      }
      break;
    case Spell::None:
      break;
  }
  EXPECT_LE(engine->folder_workers(), workers + 1);
  EXPECT_LE(testing::thread_count(), threads + 1);
  if (c.spell == Spell::Relink || c.spell == Spell::Slash || c.spell == Spell::Watched) {
    // The same folder: nothing left, the copies still tracked.
    EXPECT_EQ(engine->vault_tracked_item_ids().value(), (std::vector<std::string>{"i1", "i2"}));
    ASSERT_TRUE(engine->vault_write(quokkas("v2")));
  }
  engine.reset();
  engine = w.open();
  const bool left = c.spell == Spell::SignOut || c.spell == Spell::MoveAway;
  expect_copies_tracked(*engine, {w.folder, w.tmp.path / "Elsewhere"},
                        left ? std::optional<fs::path>() : std::optional<fs::path>(w.folder));
  w.expect_edit_kept();
  EXPECT_EQ(fs::exists(copy_path(w.folder, w.plain)), !left);
}

// A service on 127.0.0.1 that takes each upload's whole request (saying
// "100 Continue" when asked), then answers 201 after `delay`, or never
// (until curl lets go); or, with `stops_reading`, takes only the request's
// head and then nothing, its receive buffer small, so the body stands still.
class AnsweringService {
 public:
  AnsweringService(std::chrono::milliseconds delay, bool stops_reading)
      : delay_(delay), stops_reading_(stops_reading) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stops_reading_) {
      const int small = 4096;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests begun, and taken whole.
  int requests() const { return requests_.load(); }
  int bodies() const { return bodies_.load(); }

 private:
  // Waits for the client until `until`: false once it closed or the
  // service stops.
  bool wait_on(int client, std::chrono::steady_clock::time_point until) {
    char scratch[256];
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(client, scratch, sizeof scratch, 0) <= 0) return false;
    }
    return !stopping_;
  }
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++requests_;
      std::string head;
      char buffer[65536];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, stops_reading_ ? 1 : sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (stops_reading_) {
        // Nothing more is read until curl lets go (or the next try comes).
        for (;;) {
          pollfd c[2] = {{client, POLLRDHUP, 0}, {listener_, POLLIN, 0}};
          if (::poll(c, 2, 50) < 0 || stopping_ || c[0].revents != 0 || c[1].revents != 0) break;
        }
        ::close(client);
        continue;
      }
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const auto cut = head.find("\r\n\r\n");
      std::size_t length = 0;
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        length = std::stoul(lower.substr(at + 15));
      }
      std::size_t got = cut == std::string::npos ? 0 : head.size() - cut - 4;
      if (lower.find("expect: 100-continue") != std::string::npos) {
        (void)::send(client, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      }
      while (got < length && !stopping_) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got >= length && length > 0) ++bodies_;
      const bool answers = delay_.count() > 0;
      const auto until = answers ? std::chrono::steady_clock::now() + delay_ : std::chrono::steady_clock::time_point::max();
      if (wait_on(client, until) && answers) {
        const std::string body = "{\"id\":\"s-" + std::to_string(bodies_.load()) + "\"}";
        const std::string answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)wait_on(client, std::chrono::steady_clock::now() + 2s);
      }
      ::close(client);
    }
  }
  std::chrono::milliseconds delay_;
  bool stops_reading_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> bodies_{0};
  std::thread thread_;
};

// An upload whose whole body went, answered soon, after longer than the
// bound on silence while sending, or never; or one whose body stands
// still halfway: with the real curl, two passes, the bounds scaled down
// (the silence bound 2 s, the answer's 14 s, curl's own 16 s; a bound of
// curl's own on silence would be 2 s past the 5 s its speed is averaged
// over, so the late answer comes at 9 s). A file taken
// is taken once and never sent again; one that stood still is cut at the
// silence bound, a try, and sent again.
void answer_row(const Case& c) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  testing::TempDir tmp;
  const fs::path watched = tmp.path / "watched";
  const fs::path work = tmp.path / "work";
  const auto now = std::chrono::system_clock::now();
  // Past what the sockets' buffers take, where the body stands still.
  const std::string content(c.stops_reading ? 8 << 20 : 2 << 20, 'p');
  write_file(watched / "big.pdf", content);
  set_mtime(watched / "big.pdf", now - std::chrono::minutes(5));
  AnsweringService service(c.answer_after, c.stops_reading);
  // curl itself, its own bounds at this scale (the whole past the answer's,
  // and one on silence, were it given, at the silence bound's).
  const fs::path shim = tmp.path / "curl-shim";
  write_script(shim,
               "for a in \"$@\"; do shift; if [ \"$prev\" = --max-time ]; then a=16; fi; "
               "if [ \"$prev\" = --speed-time ]; then a=2; fi; set -- \"$@\" \"$a\"; prev=$a; done\n"
               "exec /usr/bin/curl \"$@\"\n");
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  const std::size_t threads = testing::thread_count();
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("pass " + std::to_string(n));
    intake::RealIo io(service.origin(), "tok", work, https::Curl(process::SystemRunner::instance(), shim.string()),
                      files::SystemFileSeam::instance(), intake::kReadStall, nullptr, intake::UploadBounds{2s, 14s});
    const auto summary = intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
    SCOPED_TRACE(intake::write_summary(summary));
    if (c.stops_reading) {
      ASSERT_EQ(summary.failed.size(), 1u);
      EXPECT_EQ(summary.failed[0].reason, std::string(intake::kStoppedMoving) + "2 seconds");
      const auto record = store.lock_ignoring_poison()->get_intake_record(crypto::sha256_hex(content)).value();
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->attempts, n);
      EXPECT_EQ(service.requests(), n);
      continue;
    }
    EXPECT_TRUE(summary.failed.empty());
    if (n == 1 && c.answer_after.count() > 0) {
      EXPECT_EQ(summary.saved.size(), 1u);
    } else if (n == 1) {
      // It may be in the Library: said, and not sent again.
      ASSERT_EQ(summary.skipped.size(), 1u);
      EXPECT_EQ(summary.skipped[0].reason, std::string(intake::kSentWithoutAnswer));
    } else {
      EXPECT_TRUE(summary.saved.empty() && summary.skipped.empty());
    }
  }
  EXPECT_EQ(service.bodies(), c.stops_reading ? 0 : 1);
  // Only a copy kept for the next try stays.
  for (const auto& e : fs::directory_iterator(work)) {
    if (!c.stops_reading || e.path().filename().string().ends_with(".part")) ADD_FAILURE() << "left: " << e.path();
  }
  EXPECT_LE(testing::thread_count(), threads);
}

// A watched file that grows, shrinks or goes between its hash and its copy:
// the copy never reads past the size listed (the room was judged by it),
// a changed file waits and goes once settled, and a file gone is sent as
// the bytes hashed.
void changes_row(const Case& c) {
  testing::TempDir tmp;
  const fs::path watched = tmp.path / "watched";
  const fs::path work = tmp.path / "work";
  const auto now = std::chrono::system_clock::now();
  const auto files = watched_files(watched, now);
  const std::uint64_t listed = files.at("a.md").size();
  ServiceCurl service(tmp.path / "service");
  intake::Store store(db::LocalDatabase::open_in_memory().value());
  testing::FaultyFileSeam seam;
  std::atomic<bool> changed{false};
  std::atomic<std::uint64_t> largest{0};
  seam.at = [&](const SeamStep& s) {
    if (s.op == SeamOp::CreateFile && s.name.ends_with(".part") && !changed.exchange(true)) {
      const fs::path a = watched / "a.md";
      if (c.change == Change::Grows) std::ofstream(a, std::ios::binary | std::ios::app) << std::string(4 << 20, 'g');
      if (c.change == Change::Shrinks) fs::resize_file(a, 1024);
      if (c.change == Change::Goes) fs::remove(a);
    }
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().string().ends_with(".part")) continue;
      const auto size = fs::file_size(it->path(), ec);
      if (!ec && size > largest.load()) largest = size;
    }
    return Fault::None;
  };
  const auto pass = [&] {
    intake::RealIo io("http://127.0.0.1:9", "tok", work, service.curl(), seam, intake::kReadStall);
    return intake::run_intake_pass(store, watched.string(), io, now, "Corvenly");
  };
  const auto first = pass();
  SCOPED_TRACE(intake::write_summary(first));
  EXPECT_LE(largest.load(), listed) << "the copy read past the size listed";
  EXPECT_EQ(first.waiting, c.change == Change::Goes ? 0u : 1u);
  // Settled, the file's new bytes go in once.
  if (fs::exists(watched / "a.md")) set_mtime(watched / "a.md", now - std::chrono::minutes(5));
  const auto second = pass();
  EXPECT_EQ(second.error, std::nullopt) << intake::write_summary(second);
  auto expected = files;
  if (c.change != Change::Goes) expected["a.md"] = read_file(watched / "a.md");
  const auto sends = service.sends();
  int total = 0;
  for (const auto& [sum, times] : sends) total += times;
  EXPECT_EQ(total, 3);
  for (const auto& [name, content] : expected) EXPECT_EQ(sends.count(crypto::sha256_hex(content)), 1u) << name;
  for (const auto& e : fs::directory_iterator(work)) ADD_FAILURE() << "left: " << e.path();
}

// An upload copy kept for another try (no connection), then: its bytes
// damaged at the same size (a power cut), its file gone, the watched
// folder cleared, or the person signed out. The next pass sends only the
// file's own bytes, and keeps no copy nobody will send.
void kept_row(const Case& c) {
  testing::TempDir tmp;
  const fs::path watched = tmp.path / "watched";
  const fs::path work = tmp.path / "work";
  const auto now = std::chrono::system_clock::now();
  const std::string content(64 << 10, 'k');
  write_file(watched / "a.md", content);
  set_mtime(watched / "a.md", now - std::chrono::minutes(5));
  ServiceCurl service(tmp.path / "service");
  const fs::path offline = tmp.path / "no-curl";
  write_script(offline, "cat > /dev/null\necho 'curl: (7) Failed to connect' >&2\nprintf '000 0'\nexit 7\n");
  engine::EngineEnvironment env;
  env.hardware = models::profile_for(std::uint64_t{16} << 30, "x86_64");
  auto engine = engine::DesktopEngine::new_in_memory(env).value();
  ASSERT_TRUE(engine->set_auth_session(session_of("u")));
  ASSERT_TRUE(engine->set_vault_config(engine::VaultConfig{false, std::nullopt, watched.string()}, std::nullopt));
  https::Curl curl(process::SystemRunner::instance(), offline.string());
  const auto factory = [&](const std::string& token) -> std::unique_ptr<intake::IntakeIo> {
    return std::make_unique<intake::RealIo>("http://127.0.0.1:9", token, work, curl);
  };
  const auto no_pass = [&] { intake::remove_upload_copies(work); };
  const auto kept = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  };
  (void)engine->intake_pass(std::nullopt, factory, std::nullopt, no_pass);
  ASSERT_EQ(kept().size(), 1u) << "no copy kept for another try";
  switch (c.keep) {
    case Keep::Corrupted:
      write_file(kept()[0], std::string(content.size(), 'X'));
      break;
    case Keep::FileGone:
      fs::remove(watched / "a.md");
      break;
    case Keep::FolderCleared:
      ASSERT_TRUE(engine->set_vault_config(engine::VaultConfig{false, std::nullopt, std::nullopt}, std::nullopt));
      break;
    case Keep::SignedOut:
      ASSERT_TRUE(engine->clear_auth_session());
      break;
    case Keep::None:
      break;
  }
  curl = service.curl();
  const auto next = engine->intake_pass(std::nullopt, factory, std::nullopt, no_pass);
  SCOPED_TRACE(intake::write_summary(next));
  const auto sends = service.sends();
  for (const auto& [sum, times] : sends) {
    EXPECT_EQ(sum, crypto::sha256_hex(content)) << "sent bytes that are not the file's";
    EXPECT_EQ(times, 1);
  }
  EXPECT_EQ(sends.size(), c.keep == Keep::Corrupted ? 1u : 0u);
  EXPECT_TRUE(kept().empty()) << "a copy is left in the temporary folder";
}

TEST(FolderStalls, EachFolderStepMeetsAHangNoRoomACutAndAnEdit) {
  const Case cases[] = {
      // The watched folder: a listing, an open and a read that never
      // return, once and over 50 passes.
      {"the listing hangs", Where::Pass, Step::Listing, What::Hang},
      {"the listing hangs, 50 passes", Where::Pass, Step::Listing, What::Hang, 50},
      {"a.md's open hangs", Where::Pass, Step::Open, What::Hang},
      {"a.md's hash hangs", Where::Pass, Step::Hash, What::Hang},
      {"a.md's hash hangs, 50 passes", Where::Pass, Step::Hash, What::Hang, 50},
      {"a.md's copy hangs", Where::Pass, Step::Copy, What::Hang},
      {"a.md's copy hangs, 50 passes", Where::Pass, Step::Copy, What::Hang, 50},
      // The Markdown write: each step never returns, while the person
      // saves the folder card, signs out and the next one signs in.
      {"the Markdown folder's open hangs", Where::Write, Step::Root, What::Hang},
      {"the leftovers' listing hangs", Where::Write, Step::Sweep, What::Hang},
      {"the recorded copy's read hangs", Where::Write, Step::Look, What::Hang},
      {"the new bytes' write hangs", Where::Write, Step::Fresh, What::Hang},
      {"the new bytes' write hangs, 50 writes", Where::Write, Step::Fresh, What::Hang, 50},
      {"the swap hangs", Where::Write, Step::Exchange, What::Hang},
      {"the folder's flush hangs", Where::Write, Step::Flush, What::Hang},
      // A sign-in change's own folder step.
      {"the sign-out's removal hangs", Where::SignOut, Step::RemoveCopy, What::Hang},
      {"the sign-out's look at a copy hangs", Where::SignOut, Step::Look, What::Hang},
      {"the sign-out's open of the folder hangs", Where::SignOut, Step::Root, What::Hang},
      {"a switch's removal hangs", Where::Switch, Step::RemoveCopy, What::Hang},
      {"a start's resumed removal hangs", Where::Resume, Step::RemoveCopy, What::Hang},
      // The upload copy's room; an upload cut by curl's bound.
      {"less room than the file", Where::Room, Step::Copy, What::NoRoom},
      {"offline, the copy kept", Where::Room, Step::Copy, What::Offline},
      {"cut by the bound, no interim answer", Where::Cut, Step::None, What::NoInterim},
      {"cut by the bound after 100 Continue", Where::Cut, Step::None, What::Interim},
      // A rewrite the person saves into, once and twice, at each step.
      {"saved by rename before the swap", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::Exchange, Save::ByRename}}},
      {"saved in place before the swap", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::Exchange, Save::InPlace}}},
      {"saved while the new bytes are written", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::Fresh, Save::InPlace}}},
      {"saved again by rename between the swaps", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::Exchange, Save::ByRename}, {Step::SwapBack, Save::ByRename}}},
      {"saved again in place between the swaps", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::Exchange, Save::ByRename}, {Step::SwapBack, Save::InPlace}}},
      {"saved into the replaced file as it goes", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::RemoveReplaced, Save::IntoHeldFile}}},
      {"saved, then the swap back fails", Where::Rewrite, Step::SwapBack, What::Fail, 1,
       {{Step::Exchange, Save::ByRename}}},
      {"saved, then killed before the swap back", Where::Rewrite, Step::SwapBack, What::Kill, 1,
       {{Step::Exchange, Save::ByRename}}},
      {"saved twice, then killed after the swap back", Where::Rewrite, Step::MoveAside, What::Kill, 1,
       {{Step::Exchange, Save::ByRename}, {Step::SwapBack, Save::InPlace}}},
      {"killed before the replaced bytes go", Where::Rewrite, Step::RemoveReplaced, What::Kill},
      {"saved in place as an unchanged copy is removed", Where::Removal, Step::None, What::Save, 1,
       {{Step::RemoveCopy, Save::InPlace}}},
      // An editor's save by rename at each step of a removal, of a rewrite
      // and of a retitle's removal of the old copy.
      {"removal: saved by rename as the copy is opened", Where::Removal, Step::None, What::Save, 1,
       {{Step::OpenCopy, Save::ByRename}}},
      {"removal: saved by rename as it is read", Where::Removal, Step::None, What::Save, 1,
       {{Step::ReadCopy, Save::ByRename}}},
      {"removal: saved by rename as its name is taken", Where::Removal, Step::None, What::Save, 1,
       {{Step::TakeName, Save::ByRename}}},
      {"removal: saved by rename as what moved is looked at", Where::Removal, Step::None, What::Save, 1,
       {{Step::LookAside, Save::ByRename}}},
      {"removal: saved by rename as it goes", Where::Removal, Step::None, What::Save, 1,
       {{Step::RemoveCopy, Save::ByRename}}},
      {"removal: saved twice by rename around its name taken", Where::Removal, Step::None, What::Save, 1,
       {{Step::TakeName, Save::ByRename}, {Step::LookAside, Save::ByRename}}},
      {"removal: killed once its name is taken", Where::Removal, Step::LookAside, What::Kill, 1,
       {{Step::TakeName, Save::ByRename}}},
      {"rewrite: saved by rename as the copy is opened", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::OpenCopy, Save::ByRename}}},
      {"rewrite: saved by rename as the new bytes are staged", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::Stage, Save::ByRename}}},
      {"rewrite: saved by rename as what the swap brought out is looked at", Where::Rewrite, Step::None,
       What::Save, 1, {{Step::LookReplaced, Save::ByRename}}},
      {"rewrite: saved by rename as the replaced bytes go", Where::Rewrite, Step::None, What::Save, 1,
       {{Step::RemoveReplaced, Save::ByRename}}},
      {"retitle: saved by rename as the new copy is written", Where::Retitle, Step::None, What::Save, 1,
       {{Step::Fresh, Save::ByRename}}},
      {"retitle: saved by rename as the old copy's name is taken", Where::Retitle, Step::None, What::Save, 1,
       {{Step::TakeName, Save::ByRename}}},
      {"retitle: saved by rename as the old copy is looked at aside", Where::Retitle, Step::None, What::Save, 1,
       {{Step::LookAside, Save::ByRename}}},
      // A write given up that ends around a folder change, a sign-out and
      // the next write (and a folder whose name ends in a space).
      {.name = "ends before a folder change", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::FolderChange, .ends = Ends::Before},
      {.name = "ends as a folder change reads the ledger", .where = Where::Late, .step = Step::Flush,
       .what = What::Hang, .next = Next::FolderChange, .ends = Ends::At, .statement = "FROM vault_files ORDER BY"},
      {.name = "ends as a folder change leaves the old folder", .where = Where::Late, .step = Step::Flush,
       .what = What::Hang, .next = Next::FolderChange, .ends = Ends::At, .statement = "INTO vault_files_left_behind"},
      {.name = "ends after a folder change", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::FolderChange, .ends = Ends::After},
      {.name = "ends after a folder change, a new copy half written", .where = Where::Late, .step = Step::Fresh,
       .what = What::Hang, .next = Next::FolderChange, .ends = Ends::After},
      {.name = "ends after a change from a folder named with a space", .where = Where::Late, .step = Step::Flush,
       .what = What::Hang, .next = Next::FolderChange, .ends = Ends::After, .folder = "Markdown "},
      {.name = "ends before a sign-out", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::SignOut, .ends = Ends::Before},
      {.name = "ends as a sign-out clears the rows", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::SignOut, .ends = Ends::At, .statement = "DELETE FROM saved_items_core"},
      {.name = "ends as a sign-out leaves the folder", .where = Where::Late, .step = Step::Flush,
       .what = What::Hang, .next = Next::SignOut, .ends = Ends::At, .statement = "FROM vault_files"},
      {.name = "ends after a sign-out", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::SignOut, .ends = Ends::After},
      {.name = "ends after a sign-out, in a folder named with a space", .where = Where::Late, .step = Step::Flush,
       .what = What::Hang, .next = Next::SignOut, .ends = Ends::After, .folder = "Markdown "},
      {.name = "ends before the next write", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::NextWrite, .ends = Ends::Before},
      {.name = "ends as the next write reads its ledger", .where = Where::Late, .step = Step::Flush,
       .what = What::Hang, .next = Next::NextWrite, .ends = Ends::At, .statement = "FROM vault_files WHERE item_id"},
      {.name = "ends after the next write", .where = Where::Late, .step = Step::Flush, .what = What::Hang,
       .next = Next::NextWrite, .ends = Ends::After},
      // The Markdown folder named with a space at its end, and one folder
      // by two spellings.
      {.name = "a folder named with a space, signed out", .where = Where::Spelling, .step = Step::None,
       .what = What::Save, .folder = "Markdown ", .spell = Spell::SignOut},
      {.name = "a folder named with a space, moved away from", .where = Where::Spelling, .step = Step::None,
       .what = What::Save, .folder = "Markdown ", .spell = Spell::MoveAway},
      {.name = "a folder chosen through a link, then by its own path", .where = Where::Spelling,
       .step = Step::None, .what = What::Save, .spell = Spell::Relink},
      {.name = "a folder chosen again with a trailing slash", .where = Where::Spelling, .step = Step::None,
       .what = What::Save, .spell = Spell::Slash},
      {.name = "forty watched folders chosen in turn", .where = Where::Spelling, .step = Step::None,
       .what = What::Save, .spell = Spell::Watched},
      // A service that answers soon, after longer than the bound on
      // silence, and never, once the whole body went; one that stops
      // taking the body.
      {.name = "answered soon after the body", .where = Where::Answer, .step = Step::None, .what = What::Interim,
       .answer_after = 200ms},
      {.name = "answered after longer than the silence bound", .where = Where::Answer, .step = Step::None,
       .what = What::Interim, .answer_after = 9s},
      {.name = "never answered after the body", .where = Where::Answer, .step = Step::None, .what = What::Interim},
      {.name = "the body stands still halfway", .where = Where::Answer, .step = Step::None, .what = What::Interim,
       .stops_reading = true},
      // The watched file between its hash and its copy.
      {.name = "grows after its hash", .where = Where::Changes, .step = Step::Copy, .what = What::Save,
       .change = Change::Grows},
      {.name = "shrinks after its hash", .where = Where::Changes, .step = Step::Copy, .what = What::Save,
       .change = Change::Shrinks},
      {.name = "goes after its hash", .where = Where::Changes, .step = Step::Copy, .what = What::Save,
       .change = Change::Goes},
      // An upload copy kept for another try.
      {.name = "a kept copy's bytes damaged at its size", .where = Where::Kept, .step = Step::Copy,
       .what = What::Offline, .keep = Keep::Corrupted},
      {.name = "a kept copy whose file went", .where = Where::Kept, .step = Step::Copy, .what = What::Offline,
       .keep = Keep::FileGone},
      {.name = "a kept copy, the watched folder cleared", .where = Where::Kept, .step = Step::Copy,
       .what = What::Offline, .keep = Keep::FolderCleared},
      {.name = "a kept copy, the person signed out", .where = Where::Kept, .step = Step::Copy,
       .what = What::Offline, .keep = Keep::SignedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.where) {
      case Where::Pass: pass_row(c); break;
      case Where::Write: write_row(c); break;
      case Where::SignOut:
      case Where::Switch:
      case Where::Resume: sign_in_change_row(c); break;
      case Where::Room: room_row(c); break;
      case Where::Cut: cut_row(c); break;
      case Where::Rewrite:
      case Where::Removal:
      case Where::Retitle: edit_row(c); break;
      case Where::Late: late_row(c); break;
      case Where::Spelling: spelling_row(c); break;
      case Where::Answer: answer_row(c); break;
      case Where::Changes: changes_row(c); break;
      case Where::Kept: kept_row(c); break;
    }
  }
}

}  // namespace
}  // namespace corvenly
