/*
 * Runs the desktop program inside the test process and gives a scenario control of its live
 * window. run_program puts a wrapper in place of the program's backend; the wrapper's build step
 * notes the built app, adds the scripts and queues the scenario as an idle callback, so the
 * scenario runs within the program's own GTK loop. Helpers must therefore wait by spinning that
 * loop, since blocking it would also stop the page's replies. The wrapper, a load signal and a
 * command hook fill app_, page_loads_ and commands_, which the helpers read, so helpers that need
 * the view work only after the build.
 */
#include "e2e/page/page_harness.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "auth/keychain.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "program/desktop_program.hpp"
#include "support/files.hpp"
#include "support/gtk/window_tools.hpp"
#include "update_native/driver.hpp"

namespace corvenly::testing {

namespace fs = std::filesystem;

namespace {

// The test's own script world: the page cannot reach what it records.
constexpr const char* kTestWorld = "corvenly-e2e";
// The listener is registered for the capture phase, so it sees an event before handlers further
// down the tree can stop it. The fields are copied into plain objects because policy_violations
// turns the list into JSON. Each new top-frame document starts an empty list, so a reload drops
// earlier entries.
constexpr const char* kViolationRecorder = R"JS((function () {
  if (window.top !== window) return;
  window.__e2eViolations = [];
  document.addEventListener('securitypolicyviolation', function (event) {
    window.__e2eViolations.push({ directive: event.violatedDirective, blocked: event.blockedURI,
                                  sample: event.sample });
  }, true);
})();)JS";

}  // namespace

fs::path program_path() { return fs::path(CORVENLY_BINARY_DIR) / "corvenly-desktop"; }

// The GTK backend of the program, and what the harness needs of the built
// app before its loop runs: the recorder script, the load count and the
// scenario, started once the loop runs.
class PageE2E::Backend final : public platform::Backend {
 public:
  // Keeps references to the inner backend and the test, so both must outlive it; the scenario is
  // moved in and owned.
  Backend(platform::Backend& inner, PageE2E& test, std::function<void()> scenario)
      : inner_(inner), test_(test), scenario_(std::move(scenario)) {}

  Result<std::unique_ptr<platform::App>> build(platform::Builder builder, platform::AppConfig config) override {
    auto app = inner_.build(std::move(builder), std::move(config));
    if (!app) return app;
    // A borrowed pointer: ownership goes to the caller with the return value. It must be set
    // before view() is called, which answers null while app_ is null.
    test_.app_ = app->get();
    WebKitWebView* view = test_.view();
    WebKitUserScript* recorder =
        webkit_user_script_new_for_world(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kTestWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
    // The content manager holds its own reference, so only the local one is dropped here.
    webkit_user_script_unref(recorder);
    if (!test_.page_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(test_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      webkit_user_script_unref(script);
    }
    // WebKit reports this event after a failed load too, so the count tells that loading ended,
    // not that the page is good. The unary plus turns the lambda into the plain function pointer
    // G_CALLBACK needs.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) ++static_cast<PageE2E*>(data)->page_loads_;
                     }),
                     &test_);
    // The callback holds a raw pointer to this wrapper, which must stay alive until the loop ends;
    // run_program keeps it on its stack across run().
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Backend*>(data);
          // Spins a nested loop from within the idle callback. It tests the count rather than
          // waiting for a signal, so a load that finished before this point is also noticed.
          if (!spin_until([self] { return self->test_.page_loads_ > 0; }, 30000)) {
            ADD_FAILURE() << "the page never finished loading";
          } else {
            self->scenario_();
          }
          // Reached after a load timeout as well, and after a failed ASSERT in the scenario, which
          // returns only from the scenario's own function. Without it the program's loop would go
          // on.
          self->test_.app_->exit(0);
          return G_SOURCE_REMOVE;
        },
        this);
    return app;
  }

 private:
  platform::Backend& inner_;
  PageE2E& test_;
  std::function<void()> scenario_;
};

void PageE2E::SetUp() {
  // A failed ASSERT here ends SetUp, and gtest then skips the test body but still calls TearDown.
  ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run under dbus-run-session, as ctest does: the keyring needs a session bus of the test's own";
  ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
  set_window_test_environment();
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  home_ = std::make_unique<FreshHome>();
  home_->use_fake_browser(program_path(), home_->path() / "browser.log");
  const std::string keyring = start_unlocked_keyring();
  ASSERT_TRUE(keyring.empty()) << keyring;
  // The token must equal the one sign_in_stored puts in the session.
  service_ = std::make_unique<FakeService>(FakeService::Options{.port = kFakeServicePort, .token = "fake-e2e-token"});
  ASSERT_TRUE(service_->started()) << "the fake service could not listen on 127.0.0.1:" << kFakeServicePort
                                   << " (is make demo running?)";
}

// service_ may still be null when SetUp stopped early; resetting it is then harmless.
void PageE2E::TearDown() { service_.reset(); }

void PageE2E::seed(int count) {
  auto seeded = service_->control("POST", "seed", {{"count", count}});
  ASSERT_TRUE(seeded) << seeded.error();
}

int PageE2E::run_program(const std::function<void()>& scenario, std::vector<std::string> links) {
  // Only records the failure and goes on: ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(ran_) << "one program run per scenario";
  ran_ = true;
  std::vector<std::string> args = {program_path().string()};
  args.insert(args.end(), links.begin(), links.end());
  // Kept to the end of the process, as main() keeps it: update threads
  // may still use it after the loop.
  auto* program = new program::DesktopProgram(args);
  Backend backend(program->backend(), *this, scenario);
  program->deps().backend = &backend;
  if (engines != nullptr) program->deps().engines = engines;
  // Copied before the handler is replaced, so that the wrapper below can call the original.
  // native_command uses this same original, so its calls are neither recorded in commands_ nor
  // seen by command_tap.
  auto commands = program->deps().commands;
  program_commands_ = commands;
  program->deps().commands = [this, commands](platform::Invocation& call) {
    // Recorded on arrival, before the tap and the program see the call, so a name in commands_
    // does not show that the command succeeded.
    commands_.push_back(call.name);
    if (command_tap) command_tap(call);
    return commands(call);
  };
  return program->run();
}

WebKitWebView* PageE2E::view() const { return app_ ? platform::gtk::native_webview(*app_, "main") : nullptr; }

GtkWindow* PageE2E::window() const { return app_ ? platform::gtk::native_window(*app_, "main") : nullptr; }

std::string PageE2E::eval(const std::string& body, int timeout_ms) {
  // The qualifier picks the free function; a bare eval would find this member.
  return testing::eval(view(), body, timeout_ms);
}

json::Json PageE2E::eval_json(const std::string& body, int timeout_ms) {
  auto parsed = json::parse(eval(body, timeout_ms));
  return parsed ? *parsed : json::Json();
}

bool PageE2E::wait_for(const std::string& expression, int timeout_ms) {
  // The inner parentheses keep an expression such as "a || b" whole under the negation. An error
  // text is not "true", so an expression that throws for now is simply polled again.
  const std::string body = "return String(!!(" + expression + "));";
  return spin_until([&] { return testing::eval(view(), body, 5000) == "true"; }, timeout_ms);
}

bool PageE2E::wait_until(const std::function<bool()>& done, int timeout_ms) { return spin_until(done, timeout_ms); }

bool PageE2E::reload() {
  // Taken before the reload, so an earlier load cannot satisfy the wait: with 1 load finished, it
  // waits for the count to reach 2.
  const int before = page_loads_;
  webkit_web_view_reload(view());
  return spin_until([&] { return page_loads_ > before; }, 20000);
}

bool PageE2E::sign_in_stored() {
  const auto stored = eval(R"(
    await window.__CORVENLY_IPC__.invoke('desktop_auth_set_session', { session: {
      token: 'fake-e2e-token', user_id: 'fake-user-1', email: 'reader@example.com', name: 'Sample Reader',
      picture: null, expires_at_ms: Date.now() + 3600 * 1000 } });
    return 'stored';)");
  if (stored != "stored") {
    ADD_FAILURE() << "the session was not stored: " << stored;
    return false;
  }
  return reload() && wait_for(R"(document.querySelector('[data-testid="account-menu-trigger"]') &&
                                  document.querySelector('[data-testid="account-menu-trigger"]')
                                      .textContent.includes('Sample Reader'))");
}

bool PageE2E::click(const std::string& selector) {
  const auto at = element_on_screen(view(), selector);
  if (!at) return false;
  // The click is sent only if the move succeeded. True means xdotool did its part, not that the
  // page has reacted, so callers wait for the effect.
  return xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second)}) &&
         xdotool({"click", "1"});
}

int PageE2E::start_again(std::vector<std::string> args, int timeout_ms) {
  args.insert(args.begin(), program_path().string());
  return testing::run_program(std::move(args), static_cast<guint>(timeout_ms));
}

void PageE2E::pause(int ms) { spin(ms); }

json::Json PageE2E::policy_violations() {
  // Must run in the test's world: the list does not exist in the main world, where the eval member
  // runs.
  auto parsed = json::parse(testing::eval(view(), "return JSON.stringify(window.__e2eViolations);", 5000, kTestWorld));
  return parsed ? *parsed : json::Json();
}

fs::path PageE2E::screenshot(const std::string& name) { return save_screenshot(window(), name).path; }

std::vector<std::string> PageE2E::browser_log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(home_->path() / "browser.log"));
  // A final newline adds no empty entry: "a\nb\n" gives two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- account and update scenarios

bool PageE2E::hover(const std::string& selector) {
  const auto at = element_on_screen(view(), selector);
  return at && xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second)});
}

bool PageE2E::push_update_status(const update_service::DesktopUpdateStatus& status) {
  auto engine = app_ ? app_->state().get<engine::DesktopEngine>() : nullptr;
  platform::Window* main = app_ ? app_->window("main") : nullptr;
  // The store is set before the page is told, so a page that asks back gets this same status.
  if (!engine || main == nullptr || !engine->set_update_status(status)) return false;
  return static_cast<bool>(main->webview().evaluate_script(update_native::update_status_script(status)));
}

std::optional<auth::DesktopAuthSession> PageE2E::keyring_session() const {
  auth::SecretToolKeychain keychain{std::string(identity::BUNDLE_IDENTIFIER)};
  auto loaded = auth::load_session_from_macos_keychain(keychain);
  // A failed read and an absent session both come out as nullopt.
  return loaded ? *loaded : std::nullopt;
}

// ---- end account and update scenarios

// ---- native dialogs and menus

namespace {

// The chooser dialog on screen, or null.
GtkFileChooser* open_folder_chooser() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr && found == nullptr; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = GTK_FILE_CHOOSER(widget);
  }
  // Frees only the list; the widgets belong to GTK.
  g_list_free(toplevels);
  return found;
}

}  // namespace

std::optional<std::string> PageE2E::answer_folder_chooser(const fs::path& folder, int timeout_ms) {
  GtkFileChooser* chooser = nullptr;
  if (!spin_until([&] { return (chooser = open_folder_chooser()) != nullptr; }, timeout_ms)) return std::nullopt;
  const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
  // Copied now, because the title belongs to the dialog, which may be gone once it is answered.
  std::string answered = title ? title : "";
  // With nothing selected, choosing a folder chooses the one the dialog shows.
  if (!gtk_file_chooser_set_current_folder(chooser, folder.c_str())) return std::nullopt;
  // GTK changes folder asynchronously, so accepting at once could choose the previous one. The
  // paths are compared as written: "/tmp/a/" does not equal "/tmp/a", so pass an absolute path
  // without a trailing slash.
  const bool there = spin_until(
      [&] {
        char* current = gtk_file_chooser_get_current_folder(chooser);
        const bool same = current != nullptr && fs::path(current) == folder;
        g_free(current);
        return same;
      },
      5000);
  if (!there) return std::nullopt;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return answered;
}

bool PageE2E::choose_tray_item(const std::string& label) {
  GtkMenu* tray = app_ ? platform::gtk::native_tray_menu(*app_) : nullptr;
  GtkMenuItem* item = tray ? find_item(GTK_WIDGET(tray), label) : nullptr;
  if (item == nullptr) return false;
  // Activates the item directly, without opening the menu on screen.
  gtk_menu_item_activate(item);
  return true;
}

// ---- end of native dialogs and menus

// ---- keyboard input (added for the offline and quick-capture scenarios)

bool PageE2E::press_keys(const std::string& keys) {
  // "ctrl+shift+space" gives "space", and "Return" is taken whole. The plus key itself has to be
  // written by its name, "plus".
  const auto plus = keys.rfind('+');
  const std::string last = plus == std::string::npos ? keys : keys.substr(plus + 1);
  const guint keyval = gdk_keyval_from_name(last.c_str());
  // A name GDK does not know gives VoidSymbol, and then nothing is pressed.
  return keyval != GDK_KEY_VoidSymbol && press_keys_until_delivered(keys, keyval);
}

bool PageE2E::type_text(const std::string& text) { return xdotool({"type", "--delay", "15", text}); }

// ---- end of keyboard input

}  // namespace corvenly::testing
