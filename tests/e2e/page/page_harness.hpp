#pragma once
// The page end-to-end harness: the program built against the fake service
// (the fake-service build tree: the page's and the native side's service
// origin is http://127.0.0.1:8088) runs its real start-up path in this
// process, with the real GTK backend, the real engine in a fresh HOME, the
// keyring of the test's own D-Bus session, and the fake service on 8088.
// A scenario is a TEST_F(PageE2E, Name) whose body calls run_program with
// a function; that function runs inside the program's event loop once the
// first page load has finished, drives the page with the helpers below (they
// wait on the event loop, so they read like plain calls), and the program
// ends when it returns. ctest runs every scenario as a process of its own.
//
//   TEST_F(PageE2E, SomethingWorks) {
//     seed(3);
//     run_program([&] {
//       ASSERT_TRUE(wait_for("document.querySelector('[data-testid=\"app-frame\"]')"));
//       EXPECT_EQ(eval("return document.title;"), "Corvenly");
//     });
//   }
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "common/json_record.hpp"
#include "platform/app.hpp"
#include "platform/page_restarts.hpp"
#include "shell_commands/engine_seam.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_service.hpp"
#include "support/xvfb.hpp"
#include "update_service/status.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace corvenly::testing {

// The frame's root element, rendered by the page's first render.
inline constexpr const char* kFrameSelector = "[data-testid=\"app-frame\"]";
// The port the fake-service build's origin names.
inline constexpr int kFakeServicePort = 8088;
// Longer than WebKit keeps its shared script context unused: it drops the
// context 10 to 11 s after its last use and makes a new one when next
// needed. A pause this long, touching the page in no way, sees it replaced,
// with room for the page's own calls in its first seconds.
inline constexpr int kPastScriptContextRelease = 20000;

class PageE2E : public ::testing::Test {
 protected:
  // Xvfb, a fresh HOME with the fake browser, an unlocked keyring, and the
  // fake service on 8088 (empty).
  void SetUp() override;
  void TearDown() override;

  // Before run_program: sample items on the fake service.
  void seed(int count);

  // Starts the program with `links` on its command line, runs `scenario`
  // once the first page load has finished, then ends the program. Returns
  // the program's exit code. Once per scenario.
  int run_program(const std::function<void()>& scenario, std::vector<std::string> links = {});

  // ---- inside the scenario
  // Runs the body of an async function in the page; its value as text, or
  // "JS error: ...". JSON.stringify what is not text.
  std::string eval(const std::string& body, int timeout_ms = 15000);
  // eval, read as JSON (null when it is not JSON).
  json::Json eval_json(const std::string& body, int timeout_ms = 15000);
  // Polls the JavaScript expression until it is truthy.
  bool wait_for(const std::string& expression, int timeout_ms = 20000);
  // Runs the event loop until `done` answers true (checked every 25 ms).
  bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000);
  // Reloads the page and waits for the load to finish.
  bool reload();
  // Signs in without the browser, as a later start finds a stored session:
  // stores the fake's person with the token the fake accepts, reloads, and
  // waits until the account menu names the person. False when it does not.
  bool sign_in_stored();
  // A real click (xdotool) on the centre of the first element matching
  // `selector`; false when there is none.
  bool click(const std::string& selector);
  // A later start of the same program, as a separate process, with `args`
  // after the program path (for example a corvenly:// link); its exit code.
  int start_again(std::vector<std::string> args, int timeout_ms = 30000);
  // Runs the event loop for `ms`.
  void pause(int ms);
  // How many loads of the main window's page have finished.
  int page_loads() const { return page_loads_; }
  // The content-policy violations the page's document reported since it
  // started (recorded in a script world of the test's own, from the
  // document's start): [{directive, blocked, sample}, ...].
  json::Json policy_violations();
  // Saves the window as build/tests/artifacts/<name>.png; empty on failure.
  std::filesystem::path screenshot(const std::string& name);
  // The command names the page called, in order.
  const std::vector<std::string>& commands() const { return commands_; }
  // The lines the fake browser wrote ("open <url>", "callback <url>",
  // "handed over, status <n>").
  std::vector<std::string> browser_log() const;

  // ---- account and update scenarios
  // Moves the real pointer (xdotool) over the centre of the first element
  // matching `selector`; false when there is none.
  bool hover(const std::string& selector);
  // What the native update driver does with a new status: the engine's
  // store takes it (desktop_get_update_status answers it) and the main
  // webview runs the driver's own push script.
  bool push_update_status(const update_service::DesktopUpdateStatus& status);
  // The session in the keyring item of this build, read with secret-tool
  // outside the program; nullopt when there is none.
  std::optional<auth::DesktopAuthSession> keyring_session() const;
  // ---- end account and update scenarios

  // ---- native dialogs and menus
  // Answers the folder chooser the program opened (the GTK dialog that
  // stands in for the system's when no portal runs), as a person would:
  // waits for it, goes to `folder` and chooses it. The dialog's title, or
  // nullopt when no chooser opened within `timeout_ms`.
  std::optional<std::string> answer_folder_chooser(const std::filesystem::path& folder, int timeout_ms = 20000);
  // Chooses the status-bar menu's item `label` ("Sync now", "Quick
  // capture", ...); false when the menu or the item is not there.
  bool choose_tray_item(const std::string& label);
  // ---- end of native dialogs and menus

  // ---- keyboard input (added for the offline and quick-capture scenarios)
  // Real key presses from another X client, in xdotool's key names
  // ("ctrl+shift+space", "Return"), pressed again only while the X server
  // delivered no press of the last key to this process (see
  // press_keys_until_delivered).
  bool press_keys(const std::string& keys);
  // Types `text` into whatever holds the keyboard focus, as a person would.
  bool type_text(const std::string& text);
  // ---- end of keyboard input

  // The program's own command handler, the one the page's calls reach
  // (while run_program runs): a call made beside the page's. True when the
  // program took it.
  bool native_command(platform::Invocation& call) { return program_commands_ && program_commands_(call); }
  // When set, sees every call of the page before the program takes it, and
  // may wrap its responder.
  std::function<void(platform::Invocation&)> command_tap;
  // When set before run_program, the program makes its engine with it (for
  // example the real factory with a hook in an older store's rebuild).
  shell_commands::EngineFactory* engines = nullptr;
  // When set before run_program, how often the window loads its page again
  // when the page's web process keeps ending.
  std::optional<platform::PageRestartBounds> page_restarts;
  // When set before run_program, a script the page's top frame runs in its
  // main world at each document's start, as the page's own code would:
  // unlike eval, it acts as no click of a person.
  std::string page_script;

  FakeService& service() { return *service_; }
  platform::App& app() { return *app_; }
  WebKitWebView* view() const;
  GtkWindow* window() const;
  const std::filesystem::path& home() const { return home_->path(); }

 private:
  class Backend;

  Xvfb xvfb_;
  std::unique_ptr<FreshHome> home_;
  std::unique_ptr<FakeService> service_;
  platform::App* app_ = nullptr;
  std::vector<std::string> commands_;
  platform::CommandHandler program_commands_;
  int page_loads_ = 0;
  bool ran_ = false;
};

// The program of the fake-service build tree.
std::filesystem::path program_path();

}  // namespace corvenly::testing
