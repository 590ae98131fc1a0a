#pragma once
// A private desktop for tests that run the program: a fresh HOME with its
// XDG folders, the fake browser (tests/support/fake_browser) as the system
// browser, and, inside a D-Bus session of the test's own, an unlocked login
// keyring for the secret-tool keychain.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvenly::testing {

// Makes a scratch HOME (mode 0700) with XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR inside it, points the environment at
// it, and removes it again on destruction. Desktop-detection variables are
// cleared so that xdg-open takes its generic road.
class FreshHome {
 public:
  FreshHome();
  ~FreshHome();
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Makes the fake browser the handler of http and https links (for
  // xdg-open with a display) and $BROWSER (without one). It writes every URL
  // it is given to `log`, and hands the fake service's sign-in callback to
  // `program` by starting it with the link.
  void use_fake_browser(const std::filesystem::path& program, const std::filesystem::path& log);

 private:
  std::filesystem::path path_;
};

// tests/support/fake_browser
std::filesystem::path fake_browser_script();

// A D-Bus session bus of the test's own: started, DBUS_SESSION_BUS_ADDRESS
// points at it, and it is ended with the object (or with this process).
class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Empty on success, else what failed.
  std::string start();

 private:
  pid_t pid_ = -1;
};

// Starts gnome-keyring-daemon with an unlocked login keyring on the session
// bus and waits until it owns its name. Empty on success, else what failed.
std::string start_unlocked_keyring();

// Polls the session bus (up to 5 s) until `name` has an owner.
bool wait_for_bus_name(const std::string& name);

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// Ends and reaps every child of this process (daemons re-parented to it as
// a subreaper included).
void end_orphans();

}  // namespace corvenly::testing
