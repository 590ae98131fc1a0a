// The setup hook, the menu listeners, the quick-capture hot key, the run and
// window events and the deep-link queue, on the fake platform.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "shell_commands/deep_links.hpp"
#include "shell_commands/hooks.hpp"
#include "shell_commands/menus.hpp"
#include "shell_commands/page_load.hpp"
#include "shell_commands/quick_capture.hpp"
#include "support/fake_platform.hpp"

namespace corvenly::shell_commands {
namespace {

using platform::MenuEntry;
using testing::FakeApp;
using Strings = std::vector<std::string>;

// Appends one line to a shared log per call, so a test can check the order of calls and that
// nothing else was called. The log keeps growing when one instance serves several setups, so a
// test clears it before looking at a single step.
class RecordingUpdates final : public UpdateDriver {
 public:
  platform::AnyState new_service() override {
    return platform::make_state(std::make_shared<StandInUpdateService>(), "UpdateService");
  }
  // The state of the tray at the moment of the call goes into the logged text: "start after tray"
  // when it exists, plain "start" when it does not. Moving this call ahead of the tray in setup
  // would therefore fail the tests. An app that is not a FakeApp casts to null and also logs plain
  // "start".
  void start(platform::AppHandle& app) override {
    // Started last: the status-bar icon is already there when it can be.
    auto* fake = dynamic_cast<FakeApp*>(&app);
    log.push_back(std::string("start") + (fake && fake->tray ? " after tray" : ""));
  }
  void check_in_background(platform::AppHandle&, CheckTrigger trigger) override {
    // The trigger is logged as its number, and the menu tests expect "check 1", so reordering the
    // values of CheckTrigger changes these strings.
    log.push_back("check " + std::to_string(static_cast<int>(trigger)));
  }
  void on_focus(platform::AppHandle&) override { log.emplace_back("on_focus"); }
  void install_on_exit(platform::AppHandle&) override { log.emplace_back("install_on_exit"); }
  Strings log;
};

// A 2 by 1 picture at four bytes a pixel takes 8 bytes, which is the length of the vector.
platform::Icon test_icon() { return platform::Icon{2, 1, std::vector<std::uint8_t>(8, 0x7f)}; }

// Builds the application without running setup, so a test can still arrange failures before it
// calls setup_app. The queue is registered here because setup is not what creates it; `queued`
// plays the links that were waiting from the start.
std::unique_ptr<FakeApp> make_app(bool with_main = true, bool with_icon = true, Strings queued = {}) {
  platform::Builder builder;
  (void)builder.manage(
      platform::make_state(std::make_shared<PendingDeepLinks>(std::move(queued)), "PendingDeepLinks"));
  platform::AppConfig config;
  config.product_name = "Corvenly";
  if (with_main) config.windows.push_back(platform::WindowConfig{.label = "main"});
  if (with_icon) config.default_window_icon = test_icon();
  return std::make_unique<FakeApp>(std::move(builder), std::move(config));
}

// Separators become "---" so that their position is compared too. Submenus give only their own
// title; their entries need a second call.
Strings texts(const platform::Menu& menu) {
  Strings out;
  for (const auto& entry : menu) out.push_back(entry.kind == MenuEntry::Kind::Separator ? "---" : entry.text);
  return out;
}

// The form in which a window's journal records a script, next to plain operation names such as
// "show".
std::string eval(std::string_view script) { return "eval " + std::string(script); }

// Returns a copy, taken while the temporary guard still holds the lock. Ignoring the poison lets
// tests look at a queue that the code under test refuses to use.
Strings queued_links(FakeApp& app) { return *app.state().get<PendingDeepLinks>()->links.lock_ignoring_poison(); }

// ---- setup ------------------------------------------------------------------

TEST(Setup, CheckForUpdatesSecondInTheApplicationSubmenuThenShortcutTrayAndUpdates) {
  auto app = make_app();
  RecordingUpdates updates;
  ASSERT_TRUE(setup_app(*app, updates));

  ASSERT_TRUE(app->app_menu);
  const auto& menu = *app->app_menu;
  // A fresh standard menu is the baseline. Equal sizes show that the new entry went inside a
  // submenu and not beside the top-level ones.
  const auto standard = platform::standard_app_menu("Corvenly");
  ASSERT_EQ(menu.size(), standard.size());
  EXPECT_EQ(texts(menu[0].entries), (Strings{"About Corvenly", "Check for updates\u2026", "---", "Quit Corvenly"}));
  const auto& added = menu[0].entries[1];
  EXPECT_EQ(added.kind, MenuEntry::Kind::Item);
  EXPECT_EQ(added.id, "app_check_updates");
  EXPECT_TRUE(added.enabled);
  EXPECT_FALSE(added.accelerator);
  // Starts at 1 because submenu 0 is the one that gained an entry and was compared above; the
  // others must be untouched.
  for (std::size_t i = 1; i < menu.size(); ++i) EXPECT_EQ(texts(menu[i].entries), texts(standard[i].entries));

  ASSERT_EQ(app->registered_hotkeys.size(), 1u);
  EXPECT_EQ(app->registered_hotkeys[0], platform::parse_hotkey("CmdOrCtrl+Shift+Space").value());
  ASSERT_TRUE(app->tray);
  EXPECT_EQ(app->tray->tooltip, "Corvenly");
  EXPECT_EQ(app->tray->icon->rgba, test_icon().rgba);
  // Setup gives the window its icon and does nothing else to it: no show and no focus.
  EXPECT_EQ(app->fake_window("main")->ops, Strings{"set_icon"});
  // One listener serves the application menu and the other comes with the status-bar icon. Both
  // hear each choice, which the routing table below relies on.
  EXPECT_EQ(app->menu_listener_count(), 2u);
  EXPECT_EQ(updates.log, Strings{"start after tray"});
}

TEST(Setup, StatusBarMenuItemsInOrderWithTheAcceleratorOnlyWhenTheHotKeyRegistered) {
  struct Case {
    const char* name;
    std::optional<std::string> shortcuts_error;
    std::optional<std::string> register_error;
    bool accelerator;
  };
  // The two failures happen at different stages: either there is no shortcut service at all, or
  // the service exists and refuses the key. Neither makes setup fail; both only leave the
  // accelerator off the menu item.
  const Case cases[] = {
      {"registered", std::nullopt, std::nullopt, true},
      {"no service", "global shortcuts need an X11 display", std::nullopt, false},
      {"taken", std::nullopt, "the hot key <Ctrl><Shift>space is taken by another application", false},
  };
  for (const auto& c : cases) {
    auto app = make_app();
    // The errors have to be in place before setup_app, since that is where the hot key is
    // registered.
    app->shortcuts_error = c.shortcuts_error;
    app->register_error = c.register_error;
    RecordingUpdates updates;
    ASSERT_TRUE(setup_app(*app, updates)) << c.name;
    ASSERT_TRUE(app->tray) << c.name;
    const auto& items = app->tray->menu;
    EXPECT_EQ(texts(items),
              (Strings{"Quick capture", "Sync now", "Check for updates\u2026", "Open Corvenly", "Quit Corvenly"}));
    Strings ids;
    for (const auto& item : items) {
      EXPECT_EQ(item.kind, MenuEntry::Kind::Item);
      EXPECT_TRUE(item.enabled);
      ids.push_back(item.id);
      if (item.id != "quick_capture") {
        EXPECT_FALSE(item.accelerator) << item.id;
      }
    }
    EXPECT_EQ(ids, (Strings{"quick_capture", "sync_now", "check_updates", "open_main", "quit_app"}));
    EXPECT_EQ(items[0].accelerator.has_value(), c.accelerator) << c.name;
    if (c.accelerator) {
      EXPECT_EQ(*items[0].accelerator, platform::parse_hotkey("CmdOrCtrl+Shift+Space").value());
    }

    // The item works either way.
    app->choose_menu_item("quick_capture");
    // Exactly one script is expected, so a choice heard by two listeners must still open quick
    // capture once.
    EXPECT_EQ(app->fake_window("main")->fake_webview().scripts, Strings{std::string(QUICK_CAPTURE_SCRIPT)})
        << c.name;
  }
}

TEST(Setup, WhatStopsTheApplicationAndWhatIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&)> arrange;
    std::optional<std::string> error;  // nullopt: setup succeeds
    Strings top_level;                 // of the menu set, when it succeeds
    bool added = false;                // "Check for updates…" in it
  };
  // The new entry goes in at position 1 of the first submenu. With 0 entries there, position 1 is
  // out of range and setup fails. A menu that is empty, or whose first entry is no submenu, is set
  // as it is, without the addition. A missing status-bar icon is no error either.
  const Case cases[] = {
      {"no standard menu", [](FakeApp& a) { a.standard_menu_error = "no menu"; }, "no menu", {}},
      {"menu not set", [](FakeApp& a) { a.set_menu_error = "cannot set"; }, "cannot set", {}},
      {"an empty application submenu",
       [](FakeApp& a) { a.standard_menu_override = platform::Menu{MenuEntry::submenu("Corvenly", {})}; },
       "position 1 is past the end of the submenu \"Corvenly\" (0 entries)", {}},
      {"first entry not a submenu",
       [](FakeApp& a) {
         // "Edit" is a submenu but stands second. The result must lack the addition, which shows
         // that only the first entry is considered, not the first submenu found.
         a.standard_menu_override = platform::Menu{MenuEntry::item("x", "X"), MenuEntry::submenu("Edit", {})};
       },
       std::nullopt, {"X", "Edit"}},
      {"no entries", [](FakeApp& a) { a.standard_menu_override = platform::Menu{}; }, std::nullopt, {}},
      {"no status-bar icon", [](FakeApp& a) { a.tray_error = "no indicator"; }, std::nullopt,
       {"Corvenly", "Edit", "View", "Window"}, true},
  };
  for (const auto& c : cases) {
    auto app = make_app();
    c.arrange(*app);
    RecordingUpdates updates;
    auto result = setup_app(*app, updates);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error);
      // The menu steps come before the tray and the updates, so a menu failure must leave both
      // untouched.
      EXPECT_TRUE(updates.log.empty()) << c.name;
      EXPECT_FALSE(app->tray) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    const bool tray = !app->tray_error;
    EXPECT_EQ(updates.log, Strings{tray ? "start after tray" : "start"}) << c.name;
    EXPECT_EQ(texts(*app->app_menu), c.top_level) << c.name;
    bool added = false;
    // Searches each top-level entry, so an addition that landed in the wrong submenu is noticed as
    // well.
    for (const auto& entry : *app->app_menu) {
      for (const auto& inner : entry.entries) added = added || inner.id == "app_check_updates";
    }
    EXPECT_EQ(added, c.added) << c.name;
  }
}

// A missing icon or main window narrows what setup does but never fails it: the tray is still
// built, without a picture in the first case, and the window gets no "set_icon".
TEST(Setup, WithoutAWindowIconOrMainWindow) {
  auto app = make_app(/*with_main=*/true, /*with_icon=*/false);
  RecordingUpdates updates;
  ASSERT_TRUE(setup_app(*app, updates));
  EXPECT_FALSE(app->tray->icon);
  EXPECT_TRUE(app->fake_window("main")->ops.empty());

  auto bare = make_app(/*with_main=*/false, /*with_icon=*/true);
  ASSERT_TRUE(setup_app(*bare, updates));
  EXPECT_TRUE(bare->tray->icon);
}

// ---- menu routing -------------------------------------------------------------

TEST(MenuRouting, EveryListenerGetsEveryEvent) {
  struct Case {
    const char* id;
    bool tray;  // the status-bar icon was built, so its listener hears too
    bool main;
    Strings updates;
    Strings journal;
    std::vector<int> exits;
  };
  const std::string qc = eval(QUICK_CAPTURE_SCRIPT);
  const std::string sync = eval(SYNC_NOW_SCRIPT);
  // The tray's listener answers an id it does not know by bringing the main window forward, as
  // "some_other_id" shows. That is why "app_check_updates" gives a check from one listener and
  // "show", "set_focus" from the other, and only the check when there is no tray. "check_updates"
  // belongs to the tray and needs the main window, while "quit_app" needs the tray alone.
  const Case cases[] = {
      {"app_check_updates", true, true, {"check 1"}, {"show", "set_focus"}, {}},
      {"app_check_updates", false, true, {"check 1"}, {}, {}},
      {"app_check_updates", true, false, {"check 1"}, {}, {}},
      {"quick_capture", true, true, {}, {"unminimize", "show", "set_focus", qc}, {}},
      {"quick_capture", false, true, {}, {}, {}},
      {"quick_capture", true, false, {}, {}, {}},
      {"sync_now", true, true, {}, {"show", "set_focus", sync}, {}},
      {"sync_now", true, false, {}, {}, {}},
      {"check_updates", true, true, {"check 1"}, {"show", "set_focus"}, {}},
      {"check_updates", true, false, {}, {}, {}},
      {"check_updates", false, true, {}, {}, {}},
      {"open_main", true, true, {}, {"show", "set_focus"}, {}},
      {"open_main", true, false, {}, {}, {}},
      {"some_other_id", true, true, {}, {"show", "set_focus"}, {}},
      {"quit_app", true, true, {}, {}, {0}},
      {"quit_app", true, false, {}, {}, {0}},
      {"quit_app", false, true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.id) + (c.tray ? " tray" : "") + (c.main ? " main" : "");
    // Without a window icon setup writes no "set_icon", so the journal starts empty and holds only
    // what the menu choice caused.
    auto app = make_app(c.main, /*with_icon=*/false);
    if (!c.tray) app->tray_error = "no indicator";
    RecordingUpdates updates;
    ASSERT_TRUE(setup_app(*app, updates));
    // Drops the "start" line that setup logged, leaving only what the choice adds.
    updates.log.clear();
    app->choose_menu_item(c.id);
    EXPECT_EQ(updates.log, c.updates) << name;
    if (c.main) {
      EXPECT_EQ(app->fake_window("main")->journal, c.journal) << name;
    }
    EXPECT_EQ(app->exit_codes, c.exits) << name;
  }
}

TEST(MenuRouting, FailingWindowOperationsAreIgnored) {
  auto app = make_app(true, false);
  RecordingUpdates updates;
  ASSERT_TRUE(setup_app(*app, updates));
  auto* main = app->fake_window("main");
  // Set after setup, so only the menu choices meet the failures. A failing "show" must not keep
  // "set_focus" or the script from being tried, and the second choice shows that the first failure
  // left nothing disabled.
  main->fail_ops = true;
  main->fake_webview().fail_evaluation = true;
  app->choose_menu_item("sync_now");
  app->choose_menu_item("sync_now");
  EXPECT_EQ(main->journal, (Strings{"show", "set_focus", eval(SYNC_NOW_SCRIPT), "show", "set_focus",
                                    eval(SYNC_NOW_SCRIPT)}));
}

// ---- quick capture ------------------------------------------------------------

TEST(QuickCapture, APressOfTheRegisteredHotKeyOnly) {
  auto app = make_app(true, false);
  RecordingUpdates updates;
  ASSERT_TRUE(setup_app(*app, updates));
  // Taken from the registration rather than parsed again, because a press is matched by the id of
  // the hot key.
  const auto hotkey = app->registered_hotkeys.at(0);
  auto* main = app->fake_window("main");
  const Strings one_press = {"unminimize", "show", "set_focus", eval(QUICK_CAPTURE_SCRIPT)};

  app->press_shortcut(hotkey, platform::ShortcutState::Pressed);
  EXPECT_EQ(main->journal, one_press);
  app->press_shortcut(hotkey, platform::ShortcutState::Released);
  app->press_shortcut(platform::parse_hotkey("CmdOrCtrl+Shift+A").value(), platform::ShortcutState::Pressed);
  auto same_keys_other_id = hotkey;
  // Same keys, different id: the press must be ignored, which proves that the id takes part in the
  // match and not only the key combination.
  same_keys_other_id.id += 1;
  app->press_shortcut(same_keys_other_id, platform::ShortcutState::Pressed);
  // Unchanged after a release, another combination and a foreign id, so none of the three reached
  // the window.
  EXPECT_EQ(main->journal, one_press);
  app->press_shortcut(hotkey, platform::ShortcutState::Pressed);
  EXPECT_EQ(main->fake_webview().scripts.size(), 2u);  // once per press

  // Failing window operations and evaluation are ignored.
  main->fail_ops = true;
  main->fake_webview().fail_evaluation = true;
  app->press_shortcut(hotkey, platform::ShortcutState::Pressed);
  EXPECT_EQ(main->fake_webview().scripts.size(), 3u);

  // Without "main" nothing happens.
  auto bare = make_app(false, false);
  ASSERT_TRUE(setup_app(*bare, updates));
  bare->press_shortcut(bare->registered_hotkeys.at(0), platform::ShortcutState::Pressed);
  // Calls the action directly too, since the menu item reaches it without the hot key; it must
  // cope with a missing window by itself.
  open_quick_capture(*bare);
}

TEST(QuickCapture, RegistrationIsOneServiceAndOneHotKey) {
  auto app = make_app();
  // setup_app is not run here, because it would already have registered the service and this first
  // call would fail.
  EXPECT_TRUE(register_quick_capture_shortcut(*app));
  EXPECT_FALSE(register_quick_capture_shortcut(*app));  // the service exists already
  EXPECT_EQ(app->registered_hotkeys.size(), 1u);
}

// ---- run and window events -----------------------------------------------------

TEST(RunEvents, OpenedUrlsGoToTheMainPageInTheirSerialisedForm) {
  const Strings urls = {
      "corvenly://auth-callback?code=1",
      "https://corvenly.example/auth-callback",
      "CORVENLY://auth-callback?code=2",
      "corvenly:auth-callback",
      "corvenly://auth callback",  // a space in the host: no URL
      "corvenly://auth-callback?code=a b\"\n",
      "not a url",
  };
  // Three of the seven inputs survive. The others have a different scheme, lack the "//", or do
  // not parse. Parsing also rewrites the link: the capital scheme becomes lower case, the space in
  // the query becomes %20, the quote becomes %22 and the final newline goes. Command-line links
  // are matched by exact prefix instead, so capitals are refused there.
  const Strings delivered = {"corvenly://auth-callback?code=1", "corvenly://auth-callback?code=2",
                             "corvenly://auth-callback?code=a%20b%22"};

  auto app = make_app(true, false);
  RecordingUpdates updates;
  handle_run_event(*app, platform::RunEvent{platform::RunEventKind::OpenedUrls, 0, urls}, updates);
  Strings expected;
  for (const auto& link : delivered) {
    // The window is brought forward for each link, not once per batch, so three links give 3 x 4 =
    // 12 journal entries.
    for (const char* op : {"unminimize", "show", "set_focus"}) expected.emplace_back(op);
    expected.push_back(eval(auth_callback_script(link)));
  }
  EXPECT_EQ(app->fake_window("main")->journal, expected);
  EXPECT_TRUE(queued_links(*app).empty());  // delivered links are not queued
  EXPECT_TRUE(updates.log.empty());

  // Failing operations and evaluation: delivered all the same, not queued.
  auto failing = make_app(true, false);
  failing->fake_window("main")->fail_ops = true;
  failing->fake_window("main")->fake_webview().fail_evaluation = true;
  handle_run_event(*failing, platform::RunEvent{platform::RunEventKind::OpenedUrls, 0, urls}, updates);
  EXPECT_EQ(failing->fake_window("main")->journal, expected);
  EXPECT_TRUE(queued_links(*failing).empty());

  // Without "main" they wait for the first page load, in order, after what
  // the command line queued.
  auto early = make_app(false, false, {"corvenly://from-argv"});
  handle_run_event(*early, platform::RunEvent{platform::RunEventKind::OpenedUrls, 0, urls}, updates);
  // The queue keeps its order: the one link already there, then the three delivered ones, four in
  // all.
  Strings all = {"corvenly://from-argv"};
  all.insert(all.end(), delivered.begin(), delivered.end());
  EXPECT_EQ(queued_links(*early), all);
}

TEST(RunEvents, OnlyTheExitEventInstallsAndOnlyAGainedFocusAsksForAlerts) {
  auto app = make_app();
  RecordingUpdates updates;
  // Exit is left out on purpose of this loop: it is the event that installs, and the quit test
  // below runs through it.
  for (auto kind : {platform::RunEventKind::Ready, platform::RunEventKind::ExitRequested}) {
    handle_run_event(*app, platform::RunEvent{kind}, updates);
  }
  EXPECT_TRUE(updates.log.empty());
  // The flag tells a lost focus from a gained one; only the gained one may reach the update
  // driver.
  handle_window_event(*app, platform::WindowEvent{platform::WindowEventKind::Focused, false}, updates);
  handle_window_event(*app, platform::WindowEvent{platform::WindowEventKind::CloseRequested}, updates);
  handle_window_event(*app, platform::WindowEvent{platform::WindowEventKind::Destroyed}, updates);
  EXPECT_TRUE(updates.log.empty());
  handle_window_event(*app, platform::WindowEvent{platform::WindowEventKind::Focused, true}, updates);
  EXPECT_EQ(updates.log, Strings{"on_focus"});
  EXPECT_TRUE(app->fake_window("main")->ops.empty());
}

TEST(RunEvents, QuitFromTheStatusBarEndsWithOneInstallOnExit) {
  platform::Builder builder;
  (void)builder.manage(platform::make_state(std::make_shared<PendingDeepLinks>(Strings{}), "PendingDeepLinks"));
  RecordingUpdates updates;
  // The hooks keep using `updates` while the app runs. It is declared before `app` and so is
  // destroyed after it; keep that order.
  builder.on_window_event(make_window_event_hook(updates));
  builder.setup(make_setup_hook(updates));
  platform::AppConfig config;
  config.windows.push_back(platform::WindowConfig{.label = "main"});
  FakeApp app(std::move(builder), std::move(config));
  // The choice is made from inside the running loop, after setup, because the listener for
  // "quit_app" exists only once the tray has been built.
  app.while_running = [](FakeApp& running) { running.choose_menu_item("quit_app"); };
  auto code = app.run(make_run_event_handler(updates));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Quitting passes through both a request and the final exit. The single "install_on_exit" below
  // shows that the request alone does not install, so the update is not installed twice.
  EXPECT_EQ(app.run_events, (Strings{"Ready", "ExitRequested 0", "Exit 0"}));
  EXPECT_EQ(updates.log, (Strings{"start after tray", "install_on_exit"}));
}

// ---- the deep-link queue --------------------------------------------------------

TEST(DeepLinkQueue, DrainedOnceInOrderAndDroppedEvenWhenEvaluationFails) {
  // Traced through: the queue starts as [a], adding b gives [a, b], and adding a again moves it to
  // the end, giving [b, a]. The page gets the start script first and then the links in that order.
  // Failed evaluations do not put links back, so the second load runs the start script alone.
  auto app = make_app(true, false, {"corvenly://a"});
  enqueue_pending_deep_link(*app, "corvenly://b");
  enqueue_pending_deep_link(*app, "corvenly://a");  // each link once, where it came last
  auto& view = app->fake_window("main")->fake_webview();
  view.fail_evaluation = true;
  handle_page_load(*app, view, platform::PageLoad{});
  EXPECT_EQ(view.scripts, (Strings{std::string(DESKTOP_INIT_SCRIPT), auth_callback_script("corvenly://b"),
                                   auth_callback_script("corvenly://a")}));
  EXPECT_TRUE(queued_links(*app).empty());
  view.scripts.clear();
  handle_page_load(*app, view, platform::PageLoad{});
  EXPECT_EQ(view.scripts, Strings{std::string(DESKTOP_INIT_SCRIPT)});
}

// Throws where the fake web view would return a failed result. A returned failure is ignored by
// the drain, whereas an exception leaves it halfway and poisons the lock.
class ThrowingWebview final : public platform::Webview {
 public:
  std::string label() const override { return "main"; }
  std::string url() const override { return ""; }
  Result<void> evaluate_script(std::string_view script) override {
    // Recorded before the throw, so the test can see which link was being delivered.
    scripts.emplace_back(script);
    throw std::runtime_error("the page went away");
  }
  Strings scripts;
};

TEST(DeepLinkQueue, AFailureInsideTheDrainPoisonsTheQueueForGood) {
  auto app = make_app(true, false, {"corvenly://a", "corvenly://b"});
  ThrowingWebview view;
  EXPECT_THROW(drain_pending_deep_links_to_webview(*app, view), std::runtime_error);
  // The exception stops the drain at the first link. The second was already taken out of the queue
  // with it, so it is lost and not retried.
  EXPECT_EQ(view.scripts, Strings{auth_callback_script("corvenly://a")});
  EXPECT_TRUE(app->state().get<PendingDeepLinks>()->links.is_poisoned());

  enqueue_pending_deep_link(*app, "corvenly://c");  // dropped silently
  // A poisoned queue must not stop the page from starting: the start script still runs, and only
  // the links are skipped.
  handle_page_load(*app, app->fake_window("main")->webview(), platform::PageLoad{});
  EXPECT_EQ(app->fake_window("main")->fake_webview().scripts, Strings{std::string(DESKTOP_INIT_SCRIPT)});
  EXPECT_TRUE(queued_links(*app).empty());  // taken out before the failure, so nothing is delivered twice

  // An opened URL with no window to take it is dropped as well.
  auto early = make_app(false, false, {"corvenly://queued"});
  // Poisons the lock by hand, without a drain, so the queue still has its content and the test can
  // tell "not added" from "emptied".
  early->state().get<PendingDeepLinks>()->links.lock_ignoring_poison().poison();
  RecordingUpdates updates;
  handle_run_event(*early, platform::RunEvent{platform::RunEventKind::OpenedUrls, 0, {"corvenly://late"}}, updates);
  EXPECT_EQ(queued_links(*early), Strings{"corvenly://queued"});  // stays unread
}

TEST(DeepLinkQueue, WithoutTheStateLinksAreDropped) {
  platform::AppConfig config;
  config.windows.push_back(platform::WindowConfig{.label = "main"});
  // The builder manages no state, so both calls below look for a queue that does not exist. They
  // must return quietly, without a crash or a script.
  FakeApp app(platform::Builder{}, std::move(config));
  enqueue_pending_deep_link(app, "corvenly://a");
  drain_pending_deep_links_to_webview(app, app.fake_window("main")->webview());
  EXPECT_TRUE(app.fake_window("main")->fake_webview().scripts.empty());
}

TEST(DeepLinks, TheAuthCallbackScriptCarriesAnOddLinkByteForByte) {
  const std::string link = std::string("corvenly://auth-callback?q=\"a\\b\"\n/\x01\x1f\x7f caf\xc3\xa9/");
  const std::string literal = "\"corvenly://auth-callback?q=\\\"a\\\\b\\\"\\n/\\u0001\\u001f\x7f caf\xc3\xa9/\"";
  EXPECT_EQ(auth_callback_script(link),
            "window.__CORVENLY_PENDING_AUTH_CALLBACKS__ = window.__CORVENLY_PENDING_AUTH_CALLBACKS__ || []; "
            "window.__CORVENLY_PENDING_AUTH_CALLBACKS__.push(" +
                literal + "); window.dispatchEvent(new CustomEvent('corvenly:auth-callback', { detail: { url: " +
                literal + " } }));");
  // Pins the length of both scripts, so an edit that adds or drops a character fails here even
  // though the other tests compare against the constants themselves.
  EXPECT_EQ(SYNC_NOW_SCRIPT.size(), 59u);
  EXPECT_EQ(QUICK_CAPTURE_SCRIPT.size(), 64u);
}

}  // namespace
}  // namespace corvenly::shell_commands
