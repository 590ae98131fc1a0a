// The real program started in a home that lives elsewhere: the home itself a
// symbolic link (a home on another disk), or its Library or support folder
// moved to another disk and linked back. In each, the program keeps its
// store on disk where the link leads, beside its lock, pid and socket, as
// it does in a plain home, and the store holds what the run wrote once the
// program has quit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/local_database.hpp"
#include "db/sqlite.hpp"
#include "identity/identity.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The release program, started as from the desktop with HOME=`home`.
class Program {
 public:
  Program(const fs::path& home, const fs::path& err) {
    const std::string program = std::string(CORVENLY_BINARY_DIR) + "/corvenly-desktop";
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "PATH=/usr/bin:/bin", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arg0 = "corvenly-desktop";
    char* argv[] = {arg0.data(), nullptr};
    const std::string err_path = err.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int quiet = ::open("/dev/null", O_RDWR);
      const int said = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(quiet, 0);
      ::dup2(quiet, 1);
      ::dup2(said, 2);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() {
    if (ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    status_ = status;
    return false;
  }
  // SIGTERM, which quits as the menu does; the exit status, or -1 past 60 s.
  int quit() {
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return !running(); }, 60s)) return -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

class StoreHomeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::Xvfb xvfb;
    if (!xvfb.start()) {
      setup_failure() = "Xvfb did not start";
      return;
    }
    static testing::FreshHome home;
    testing::set_window_test_environment();
    static testing::SessionBus bus;
    setup_failure() = bus.start();
    if (setup_failure().empty()) setup_failure() = testing::start_unlocked_keyring();
  }
  static void TearDownTestSuite() { testing::end_orphans(); }
  static std::string& setup_failure() {
    static std::string failure;
    return failure;
  }
  void SetUp() override { ASSERT_EQ(setup_failure(), ""); }
};

TEST_F(StoreHomeE2E, TheStoreLivesWhereverTheHomeLeads) {
  enum class Linked { Home, Library, SupportFolder };
  struct Row {
    const char* name;
    Linked linked;
  };
  const Row rows[] = {
      {"the home a link to another disk", Linked::Home},
      {"the Library folder a link", Linked::Library},
      {"the support folder a link", Linked::SupportFolder},
  };
  const std::string identifier(identity::BUNDLE_IDENTIFIER);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const fs::path disk = dir.path / "other disk";
    const fs::path home = dir.path / "home";
    fs::path support;  // where the support folder really is
    switch (row.linked) {
      case Linked::Home:
        fs::create_directories(disk / "pat");
        fs::create_directory_symlink(disk / "pat", home);
        support = disk / "pat" / "Library" / "Application Support" / identifier;
        break;
      case Linked::Library:
        fs::create_directories(disk / "Library");
        fs::create_directories(home);
        fs::create_directory_symlink(disk / "Library", home / "Library");
        support = disk / "Library" / "Application Support" / identifier;
        break;
      case Linked::SupportFolder:
        fs::create_directories(disk / identifier);
        fs::create_directories(home / "Library" / "Application Support");
        fs::create_directory_symlink(disk / identifier, home / "Library" / "Application Support" / identifier);
        support = disk / identifier;
        break;
    }
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const fs::path store = support / db::kDatabaseFileName;
    const fs::path err = dir.path / "program.err";
    {
      Program program(home, err);
      // Its lock comes first, then the store (opened on a thread of its
      // own): the store's log shows it open on disk.
      EXPECT_TRUE(wait_until([&] { return fs::exists(support / "corvenly-desktop.lock") || !program.running(); },
                             60s));
      EXPECT_TRUE(wait_until(
          [&] { return fs::exists(store.string() + "-wal") || !program.running(); }, 60s))
          << "no store beside " << testing::read_file(err);
      EXPECT_TRUE(program.running()) << testing::read_file(err);
      const int status = program.quit();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The store the run made, whole once it quit.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
    auto opened = db::Connection::open("file:" + store.string() + "?mode=ro");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_GT(db::single_integer(*opened, "SELECT count(*) FROM sqlite_master WHERE name = 'saved_items_core'")
                  .value_or(0),
              0);
  }
}

}  // namespace
}  // namespace corvenly
