#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/app_origin.hpp"
#include "platform/command_message.hpp"
#include "platform/deep_link_handover.hpp"
#include "platform/hotkey.hpp"
#include "platform/instance_lock.hpp"
#include "platform/menu.hpp"
#include "platform/navigation_policy.hpp"
#include "platform/page_restarts.hpp"
#include "platform/popup_policy.hpp"
#include "platform/state_registry.hpp"
#include "platform/url.hpp"
#include "support/fake_platform.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/stopped_listener.hpp"

namespace corvenly::platform {
namespace {

struct Recorder final : ReplySink {
  std::vector<CommandReply> replies;
  void deliver(CommandReply reply) override { replies.push_back(std::move(reply)); }
};

TEST(Responder, AnswersOnceAndADroppedCallStillGetsAnAnswer) {
  auto sink = std::make_shared<Recorder>();
  {
    Responder responder(sink);
    responder.reply(std::string("1"));
    responder.reply(std::string("2"));
  }
  {
    Responder dropped(sink);
    Responder moved = std::move(dropped);  // the moved-from one owes nothing
  }
  std::thread([responder = Responder(sink)]() mutable { responder.reply(fail("bad")); }).join();
  ASSERT_EQ(sink->replies.size(), 3u);
  EXPECT_EQ(sink->replies[0], "1");
  EXPECT_EQ(sink->replies[1].error(), Responder::kDroppedCommand);
  EXPECT_EQ(sink->replies[2].error(), "bad");
}

TEST(StateRegistry, OneValuePerTypeInRegistrationOrder) {
  StateRegistry registry;
  ASSERT_TRUE(registry.manage(std::make_shared<int>(1), "int"));
  ASSERT_TRUE(registry.manage(std::make_shared<std::string>("s"), "string"));
  auto again = registry.manage(std::make_shared<int>(2), "int");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "state for type `int` is already managed");
  EXPECT_EQ(*registry.get<int>(), 1);
  EXPECT_EQ(registry.get<double>(), nullptr);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"int", "string"}));
}

TEST(AppOrigin, OnlyDocumentsOfTheOriginItself) {
  struct Case {
    const char* url;
    bool ours;
  };
  const Case cases[] = {
      {"corvenly-app://localhost/", true},
      {"corvenly-app://localhost", true},
      {"corvenly-app://localhost/library?x=1", true},
      {"corvenly-app://localhost.evil.example/", false},
      {"corvenly-app://other/", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin_url(c.url), c.ours) << c.url;
}

TEST(PopupPolicy, OnlyBlankAndWebPagesOffTheFrameworksOrigins) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"about:blank", true},
      {"http://127.0.0.1:8088/api/media/a.pdf?media_ticket=t", true},
      {"https://api.corvenly.com/api/media/a.png", true},
      {"HTTPS://Example.COM/x", true},
      {"https://user@example.com:8443/", true},
      // The app origin and the framework's other schemes, in any case.
      {"corvenly-app://localhost/", false},
      {"CORVENLY-APP://localhost/", false},
      {"corvenly-asset://localhost/x", false},
      {"corvenly-ipc://localhost/x", false},
      {"http://corvenly-asset.localhost/x", false},
      {"http://CORVENLY-ASSET.localhost./x", false},
      {"https://corvenly-ipc.localhost:443/", false},
      {"http://attacker@corvenly-asset.localhost/", false},
      {"http://corvenly-app.localhost/", false},
      // Documents that would take the opener's origin, and other schemes.
      {"blob:corvenly-app://localhost/6f1c", false},
      {"data:text/html,<p>x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:srcdoc", false},
      {"http:no-slashes", false},
      {"http:///path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_may_load(c.url), c.allowed) << c.url;
}

TEST(NavigationPolicy, TheAppViewGoesOnlyToTheAppOriginAndItsFramesOrigins) {
  const auto frames = frame_sources(
      "default-src 'self'; frame-src 'self' https://www.youtube.com HTTPS://Challenges.Cloudflare.com "
      "https://*.example.com 'none'; img-src https://img.example;");
  EXPECT_EQ(frames, (std::vector<std::string>{"https://www.youtube.com", "https://challenges.cloudflare.com"}));
  // A scheme the policy lets frames show is one they may navigate to.
  const auto schemes = frame_sources("frame-src 'self' Frames-E2E: blob:");
  EXPECT_EQ(schemes, (std::vector<std::string>{"frames-e2e:", "blob:"}));
  EXPECT_TRUE(app_view_may_navigate("frames-e2e://frame/", schemes));
  EXPECT_FALSE(app_view_may_navigate("https://frames-e2e.example/", schemes));
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"corvenly-app://localhost/", true},
      {"corvenly-app://localhost/library?x=1", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"https://www.youtube.com/embed/abc", true},
      {"https://WWW.YOUTUBE.COM/embed/abc", true},
      {"https://challenges.cloudflare.com", true},
      // Elsewhere, whatever the road: a link, a form, a script.
      {"http://127.0.0.1:8088/collect?secret=1", false},
      {"https://www.youtube.com.evil.example/", false},
      {"https://www.youtube.com@evil.example/", false},
      {"https://www.youtube.com:8443/", false},
      {"http://www.youtube.com/", false},
      {"https://img.example/", false},
      {"corvenly-app://localhost.evil/", false},
      {"corvenly-asset://localhost/x", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_view_may_navigate(c.url, frames), c.allowed) << c.url;
}

// Ends of the page's process, seconds from the start, each answered with a
// reload or not: two reloads a minute, and the count starts over when the
// person tries again.
TEST(PageRestarts, TwoReloadsAMinuteThenTheWindowStops) {
  struct Case {
    const char* name;
    std::vector<int> ends;  // seconds; -1: the person tries again
    std::vector<bool> reloads;
  };
  const Case cases[] = {
      {"one end", {0}, {true}},
      {"a loop", {0, 1, 2, 3}, {true, true, false, false}},
      {"ends a minute apart", {0, 60, 120, 180}, {true, true, true, true}},
      {"the oldest reload leaves the minute", {0, 30, 59, 60}, {true, true, false, true}},
      {"trying again starts over", {0, 1, 2, -1, 3, 4, 5}, {true, true, false, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRestarts restarts(PageRestartBounds{});
    const auto start = PageRestarts::Clock::time_point{} + std::chrono::hours(1);
    std::vector<bool> answered;
    for (int at : c.ends) {
      if (at < 0) {
        restarts.reset();
        continue;
      }
      answered.push_back(restarts.may_reload(start + std::chrono::seconds(at)));
    }
    EXPECT_EQ(answered, c.reloads);
  }
}

TEST(CommandNotFound, NamesTheCommandAsSent) {
  EXPECT_EQ(command_not_found("desktop_get_statu"), "Command desktop_get_statu not found");
  EXPECT_EQ(command_not_found("desktop_get_status "), "Command desktop_get_status  not found");
}

// The shell's reader of a call, as the page's IPC global writes it: only
// the name is read; the arguments go on as their text, whatever they hold
// (a lone surrogate, nesting of any depth, a multi-megabyte page), for the
// command's own reader. The whole message was parsed here before, so one
// such value anywhere refused the call.
TEST(CommandMessage, OnlyTheNameIsReadAndTheArgumentsGoOnUnread) {
  struct Case {
    std::string text;
    const char* name;  // nullptr: kMalformedCommand
    std::string args = "{}";
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {R"({"name":"desktop_get_status","args":{}})", "desktop_get_status"},
      {R"({"name":"desktop_get_status"})", "desktop_get_status"},
      {R"({"name":"a","args":{"page":{"events":[{"item_id":"\ud83d"}]}}})", "a",
       R"({"page":{"events":[{"item_id":"\ud83d"}]}})"},
      {R"({"name":"a","args":)" + deep + "}", "a", deep},
      {R"({"name":"a","args":null})", "a", "null"},
      {R"({"name":"a\"b\\","args":1})", "a\"b\\", "1"},
      {R"({"name":"cut \udc00","args":{}})", "cut \uFFFD"},
      {R"({"args":{},"name":"a"})", nullptr},
      {R"({"name":1,"args":{}})", nullptr},
      {R"({"name":"a","args":})", nullptr},
      // Cut short: the command's own reader refuses what is left.
      {R"({"name":"a","args":{})", "a", "{"},
      {R"({"name":"a","extra":1})", nullptr},
      {R"({"name":"a)", nullptr},
      {"[]", nullptr},
      {"", nullptr},
      {R"({"name":")" + std::string(kMaxCommandName + 1, 'n') + R"(","args":{}})", nullptr},
  };
  for (const auto& c : cases) {
    const auto read = read_command_message(c.text);
    if (c.name == nullptr) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), kMalformedCommand);
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(read->args, c.args);
  }
  // A call of any size: the arguments are a view into it, never copied or
  // parsed here.
  const std::string big = R"({"name":"a","args":{"x":")" + std::string(64 << 20, 'x') + R"("}})";
  const auto read = read_command_message(big);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->args.data(), big.data() + std::string_view(R"({"name":"a","args":)").size());
}

TEST(Hotkey, ParsesModifiersInAnyOrderAndRefusesWhatIsNoHotKey) {
  struct Case {
    const char* text;
    const char* accelerator;  // nullptr: refused
    const char* error = "";
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+Space", "<Ctrl><Shift>space"},
      {"Shift+CmdOrCtrl+Space", "<Ctrl><Shift>space"},
      {"ctrl+shift+space", "<Ctrl><Shift>space"},
      {"CommandOrControl+Alt+F12", "<Ctrl><Alt>F12"},
      {"Super+Option+K", "<Alt><Super>k"},
      {"Cmd+7", "<Super>7"},
      {"Space", "space"},
      {"Ctrl+PageDown", "<Ctrl>Page_Down"},
      {"CmdOrCtrl+Shift+", nullptr, "\"CmdOrCtrl+Shift+\" is not a hot key: it has an empty part"},
      {"", nullptr, "\"\" is not a hot key: it has an empty part"},
      {"Foo+Space", nullptr, "\"Foo+Space\" is not a hot key: unknown part \"Foo\""},
      {"Ctrl+Shift", nullptr, "\"Ctrl+Shift\" is not a hot key: it names no key"},
      {"Ctrl+A+B", nullptr, "\"Ctrl+A+B\" is not a hot key: the key \"B\" must come last"},
      {"Space+Ctrl", nullptr, "\"Space+Ctrl\" is not a hot key: the key \"Ctrl\" must come last"},
      {"Ctrl+F0", nullptr, "\"Ctrl+F0\" is not a hot key: unknown part \"F0\""},
      {"Ctrl+F25", nullptr, "\"Ctrl+F25\" is not a hot key: unknown part \"F25\""},
  };
  for (const auto& c : cases) {
    auto hotkey = parse_hotkey(c.text);
    if (c.accelerator == nullptr) {
      ASSERT_FALSE(hotkey) << c.text;
      EXPECT_EQ(hotkey.error(), c.error);
      continue;
    }
    ASSERT_TRUE(hotkey) << c.text << ": " << hotkey.error();
    EXPECT_EQ(accelerator_text(*hotkey), c.accelerator) << c.text;
  }
  // Equal hot keys are equal, identifier included; others differ in it.
  const auto a = *parse_hotkey("CmdOrCtrl+Shift+Space");
  EXPECT_EQ(a, *parse_hotkey("Shift+Ctrl+space"));
  EXPECT_EQ(a.modifiers, kModControl | kModShift);
  EXPECT_NE(a.id, parse_hotkey("CmdOrCtrl+Space")->id);
  EXPECT_NE(a.id, parse_hotkey("CmdOrCtrl+Shift+A")->id);
}

TEST(Url, SerialisedFormOfNonSpecialUrls) {
  struct Case {
    const char* input;
    const char* serialised;  // nullptr: not a URL
  };
  const Case cases[] = {
      {"corvenly://auth-callback?code=abc&state=xyz", "corvenly://auth-callback?code=abc&state=xyz"},
      {"CORVENLY://auth-callback?code=A", "corvenly://auth-callback?code=A"},
      {"CorVenly://Auth-Callback", "corvenly://Auth-Callback"},  // an opaque host keeps its case
      {"  corvenly://x?a=1 \x01", "corvenly://x?a=1"},
      {"corvenly://auth-\ncall\tback?co\rde=1", "corvenly://auth-callback?code=1"},
      {"corvenly://x?q=a b\"<>'`{}", "corvenly://x?q=a%20b%22%3C%3E'`{}"},
      {"corvenly://x?q=caf\xc3\xa9", "corvenly://x?q=caf%C3%A9"},
      {"corvenly://x?q=%zz/#f g`", "corvenly://x?q=%zz/#f%20g%60"},
      {"corvenly://x/a b/{c}?d", "corvenly://x/a%20b/%7Bc%7D?d"},
      {"corvenly://x/a/./b/../c/%2E%2e", "corvenly://x/a/"},
      {"corvenly://x", "corvenly://x"},
      {"corvenly://x/", "corvenly://x/"},
      {"corvenly:///path", "corvenly:///path"},
      {"corvenly://h:0080/", "corvenly://h:80/"},
      {"corvenly://h:/", "corvenly://h/"},
      {"corvenly://us er:p@ss@h/", "corvenly://us%20er:p%40ss@h/"},
      {"corvenly://:@h", "corvenly://h"},
      {"corvenly://caf\xc3\xa9/", "corvenly://caf%C3%A9/"},
      {"corvenly:opaque path", "corvenly:opaque path"},
      {"corvenly:/a//b", "corvenly:/a//b"},
      {"corvenly:/.//p", "corvenly:/.//p"},
      {"HTTPS://Example.COM/x", "https://Example.COM/x"},
      {"corvenly://h:65536/", nullptr},
      {"corvenly://h:8a/", nullptr},
      {"corvenly://:80/", nullptr},
      {"corvenly://user@", nullptr},
      {"corvenly://a<b/", nullptr},
      {"corvenly://a|b", nullptr},
      {"corvenly://[::1]/", nullptr},
      {"//no-scheme", nullptr},
      {"1corvenly://x", nullptr},
      {"no colon", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto serialised = serialize_url(c.input);
    if (c.serialised == nullptr) {
      EXPECT_FALSE(serialised) << c.input << " -> " << serialised.value_or("");
    } else {
      EXPECT_EQ(serialised, std::optional<std::string>(c.serialised)) << c.input;
    }
  }
}

TEST(Menu, InsertionAndAccelerators) {
  auto menu = standard_app_menu("Corvenly");
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].text, "Corvenly");
  EXPECT_EQ(menu[0].entries[0].text, "About Corvenly");
  ASSERT_TRUE(insert_into_submenu(menu[0], 1, MenuEntry::item("x", "X")));
  EXPECT_EQ(menu[0].entries[1].id, "x");
  ASSERT_TRUE(insert_into_submenu(menu[0], menu[0].entries.size(), MenuEntry::separator()));
  auto past = insert_into_submenu(menu[0], menu[0].entries.size() + 1, MenuEntry::separator());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "position 6 is past the end of the submenu \"Corvenly\" (5 entries)");
  auto item = MenuEntry::item("y", "Y");
  EXPECT_FALSE(insert_into_submenu(item, 0, MenuEntry::separator()));

  EXPECT_EQ(MenuEntry::item("a", "A", true, "CmdOrCtrl+Shift+Space").accelerator,
            parse_hotkey("CmdOrCtrl+Shift+Space").value());
  EXPECT_FALSE(MenuEntry::item("a", "A", true, "CmdOrCtrl+Shift+").accelerator);
  EXPECT_FALSE(MenuEntry::item("a", "A").accelerator);
}

TEST(Handover, MessagesAreTakenWholeOrNotAtAll) {
  const std::string prefix = "corvenly://";
  const std::string longest(kMaxHandoverLinkBytes - prefix.size(), 'a');
  struct Case {
    std::string message;
    const char* error;  // nullptr: taken
  };
  const Case cases[] = {
      {encode_handover({"corvenly://a", "corvenly://b\"\n"}), nullptr},
      {encode_handover({prefix + longest}), nullptr},
      {encode_handover({prefix + longest + "a"}), "a link is too long"},
      {encode_handover({"corvenly://a", "https://b"}), "a link is not of the accepted scheme"},
      {encode_handover({"CORVENLY://a"}), "a link is not of the accepted scheme"},
      {encode_handover({""}), "a link is not of the accepted scheme"},
      {encode_handover({"corvenly://\xff"}), "a link is not valid UTF-8"},
      {"corvenly://a", "the message ends inside a link"},
      {"", nullptr},  // a start without links
      {std::string(kMaxHandoverMessageBytes + 1, '\0'), "the message is too long"},
  };
  for (const auto& c : cases) {
    auto links = decode_handover(c.message, prefix);
    if (c.error == nullptr) {
      EXPECT_TRUE(links) << links.error();
    } else {
      ASSERT_FALSE(links) << c.message;
      EXPECT_EQ(links.error(), c.error);
    }
  }
  EXPECT_EQ(decode_handover(encode_handover({"corvenly://a", "corvenly://b\"\n"}), prefix).value(),
            (std::vector<std::string>{"corvenly://a", "corvenly://b\"\n"}));
  EXPECT_EQ(decode_handover(encode_handover({}), prefix).value(), std::vector<std::string>{});
}

struct SocketDir {
  std::filesystem::path path;
  SocketDir() {
    char name[] = "/tmp/corvenly-handover-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~SocketDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

using Delivery = DeepLinkHandover::Delivery;

// Links become one opened-URLs event on the main thread; a start without
// links is not taken.
HandoverTarget opened_urls_of(AppHandle& app) {
  return [&app](std::vector<std::string> links) {
    if (links.empty()) return false;
    return app.run_on_main([&app, links = std::move(links)]() mutable { app.open_urls(std::move(links)); })
        .has_value();
  };
}

// A socket file at `path` whose process went away without removing it.
void leave_stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

TEST(Handover, LinksOfALaterStartBecomeOneOpenedUrlsEvent) {
  SocketDir dir;
  const auto socket = dir.path / "app.sock";
  testing::FakeApp app(Builder{}, AppConfig{});
  std::vector<std::vector<std::string>> opened;
  app.run_handler = [&opened](AppHandle&, const RunEvent& event) {
    if (event.kind == RunEventKind::OpenedUrls) opened.push_back(event.urls);
  };
  DeepLinkHandover later(socket, "corvenly://", ::geteuid());
  EXPECT_EQ(later.deliver({"corvenly://a"}), Delivery::NoInstance);
  // Without an instance an over-long link is no hand-over at all: the start
  // that has it runs and keeps it.
  EXPECT_EQ(later.deliver({"corvenly://" + std::string(kMaxHandoverLinkBytes, 'x')}), Delivery::NoInstance);

  DeepLinkHandover running(socket, "corvenly://", ::geteuid());
  ASSERT_TRUE(running.listen());
  struct stat info{};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  running.start(opened_urls_of(app), std::chrono::milliseconds(300));

  const std::vector<std::string> links = {"corvenly://auth-callback?code=1", "corvenly://b \"\\\n"};
  EXPECT_EQ(later.deliver(links), Delivery::Delivered);
  // Refused whole, while an instance runs: a foreign scheme, an over-long link.
  EXPECT_EQ(later.deliver({"corvenly://c", "https://evil.example"}), Delivery::Refused);
  EXPECT_EQ(later.deliver({"corvenly://" + std::string(kMaxHandoverLinkBytes, 'x')}), Delivery::Refused);
  // A start without links is the target's to take; this one does not.
  EXPECT_EQ(later.deliver({}), Delivery::NotTaken);
  // A later start hands links only to its own user's instance, and an
  // instance takes them only from its own user.
  DeepLinkHandover other_user(socket, "corvenly://", ::geteuid() + 1);
  EXPECT_EQ(other_user.deliver({"corvenly://d"}), Delivery::Refused);
  DeepLinkHandover strict(dir.path / "strict.sock", "corvenly://", ::geteuid() + 1);
  ASSERT_TRUE(strict.listen());
  strict.start(opened_urls_of(app));
  EXPECT_EQ(DeepLinkHandover(dir.path / "strict.sock", "corvenly://", ::geteuid()).deliver({"corvenly://d"}),
            Delivery::NotTaken);
  strict.stop();
  // A peer that sends nothing does not hold the next one up for long.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(later.deliver({"corvenly://e"}, std::chrono::seconds(10)), Delivery::Delivered);
  ::close(silent);

  app.pump();
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{links, {"corvenly://e"}}));

  // Once the loop has ended nothing is acknowledged: the instance is still
  // there, quitting, and does not take the link.
  app.close_loop();
  EXPECT_EQ(later.deliver({"corvenly://f"}), Delivery::NotTaken);
  running.stop();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(later.deliver({"corvenly://g"}), Delivery::NoInstance);
}

// An instance that stopped listens but never accepts: its queue fills, and
// no start waits in connect for good nor past its wait, more starts at once
// than the queue holds among them. It still holds the socket until it is
// killed.
TEST(Handover, AStoppedInstanceHoldsNoStartPastItsWait) {
  SocketDir dir;
  const auto socket = dir.path / "app.sock";
  testing::StoppedListener stopped(socket);
  ASSERT_TRUE(stopped.stopped());
  std::vector<std::future<Delivery>> starts;
  for (int i = 0; i < 12; ++i) {
    starts.push_back(std::async(std::launch::async, [&socket, i] {
      const std::vector<std::string> links = {"corvenly://auth-callback?code=" + std::to_string(i)};
      return DeepLinkHandover(socket, "corvenly://", ::geteuid()).deliver(links, std::chrono::milliseconds(300));
    }));
  }
  for (auto& start : starts) EXPECT_EQ(start.get(), Delivery::NotTaken);
  DeepLinkHandover newer(socket, "corvenly://", ::geteuid());
  EXPECT_EQ(newer.deliver({}, std::chrono::milliseconds(300)), Delivery::NotTaken);
  EXPECT_TRUE(newer.listened_on());
  // Its queue is full: it cannot be asked who it is.
  EXPECT_EQ(newer.listener().kind, DeepLinkHandover::Listener::Kind::QueueFull);
  EXPECT_FALSE(newer.listen());
  stopped.end();
  EXPECT_FALSE(newer.listened_on());
  EXPECT_TRUE(newer.listen());
  newer.stop();
}

// The socket is bound under the instance lock, so what is at its path is no
// live instance's but for a process that still listens there: a socket file
// nobody listens on is replaced, anything else moved aside (kept beside
// it), and a live listener stays. Who listens is told by its credentials.
TEST(Handover, WhatIsAtTheSocketPathGivesWayUnlessSomeoneListens) {
  SocketDir dir;
  const auto socket = dir.path / "app.sock";
  testing::FakeApp app(Builder{}, AppConfig{});
  int opened = 0;
  app.run_handler = [&opened](AppHandle&, const RunEvent&) { ++opened; };
  DeepLinkHandover later(socket, "corvenly://", ::geteuid());
  EXPECT_EQ(later.listener().kind, DeepLinkHandover::Listener::Kind::Nobody);
  DeepLinkHandover older(socket, "corvenly://", ::geteuid());
  ASSERT_TRUE(older.listen());
  older.start(opened_urls_of(app));
  const auto listening = later.listener();
  EXPECT_EQ(listening.kind, DeepLinkHandover::Listener::Kind::Process);
  EXPECT_EQ(listening.pid, ::getpid());
  DeepLinkHandover newer(socket, "corvenly://", ::geteuid());
  const auto refused = newer.listen();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another instance listens on " + socket.string());
  pid_t answered_by = 0;
  EXPECT_EQ(later.deliver({"corvenly://a"}, std::chrono::seconds(3), &answered_by), Delivery::Delivered);
  EXPECT_EQ(answered_by, ::getpid());
  app.pump();
  EXPECT_EQ(opened, 1);
  older.stop();

  struct Case {
    const char* name;
    std::function<void()> make;
    bool kept_aside;
  };
  const Case cases[] = {
      {"a socket file left by an instance that was killed", [&] {
         leave_stale_socket(socket);
         EXPECT_EQ(later.deliver({"corvenly://b"}), Delivery::NoInstance);
       }, false},
      {"a regular file", [&] { std::ofstream(socket) << "not a socket"; }, true},
      {"a folder", [&] { std::filesystem::create_directory(socket); }, true},
      {"a link to a live socket elsewhere", [&] { std::filesystem::create_symlink(dir.path / "elsewhere", socket); },
       true},
  };
  DeepLinkHandover elsewhere(dir.path / "elsewhere", "corvenly://", ::geteuid());
  ASSERT_TRUE(elsewhere.listen());
  for (const auto& c : cases) {
    c.make();
    DeepLinkHandover taking(socket, "corvenly://", ::geteuid());
    ASSERT_TRUE(taking.listen()) << c.name;
    taking.start(opened_urls_of(app));
    EXPECT_EQ(later.deliver({"corvenly://b"}), Delivery::Delivered) << c.name;
    taking.stop();
    const auto aside = dir.path / "app.sock.aside";
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(aside)), c.kept_aside) << c.name;
    std::filesystem::remove_all(aside);
  }
  EXPECT_TRUE(elsewhere.listened_on());  // the link was moved, never followed
  elsewhere.stop();
}

// One instance per support folder: the lock excludes every other taker (a
// second one in this process as another process would be) until it is let
// go, and nothing at its name keeps it from being taken or is followed.
TEST(InstanceLockTest, OneHolderAtATimeWhateverIsAtTheName) {
  SocketDir dir;
  const auto file = dir.path / "app.lock";
  const auto outside = dir.path / "outside";
  std::ofstream(outside) << "keep me";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool aside;  // what was there is kept beside it
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"the file an instance left", [&] { std::ofstream(file) << ""; }, false},
      {"a read-only file", [&] {
         std::ofstream(file) << "";
         std::filesystem::permissions(file, std::filesystem::perms::owner_read);
       }, false},
      {"a link", [&] { std::filesystem::create_symlink(outside, file); }, true},
      {"a folder", [&] { std::filesystem::create_directory(file); }, true},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
  };
  for (const auto& c : cases) {
    c.make();
    InstanceLock first(file);
    InstanceLock second(file);
    EXPECT_EQ(first.try_take(), Result<bool>(true)) << c.name;
    EXPECT_EQ(first.try_take(), Result<bool>(true)) << c.name;  // still its own
    EXPECT_EQ(second.try_take(), Result<bool>(false)) << c.name;
    EXPECT_FALSE(second.held()) << c.name;
    first.release();
    EXPECT_EQ(second.try_take(), Result<bool>(true)) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << c.name;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir.path / "app.lock.aside")), c.aside)
        << c.name;
    EXPECT_EQ(testing::read_file(outside), "keep me") << c.name;
    second.release();
    std::filesystem::remove_all(dir.path / "app.lock.aside");
    std::filesystem::remove(file);
  }
}

// Starts that find something at the lock's name at once: one moves it
// aside and holds the lock on the file it made, every other is told the lock
// is held, and what was there is kept beside it once.
TEST(InstanceLockTest, OfStartsThatFindSomethingAtTheNameAtOnceOneWins) {
  SocketDir dir;
  const auto file = dir.path / "app.lock";
  const auto outside = dir.path / "outside";
  std::ofstream(outside) << "keep me";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link", [&] { std::filesystem::create_symlink(outside, file); }},
      {"a folder", [&] { std::filesystem::create_directory(file); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  constexpr int kRounds = 60;
  constexpr int kStarts = 3;
  for (const auto& c : cases) {
    int rounds_with_one_holder = 0;
    for (int round = 0; round < kRounds; ++round) {
      c.make();
      std::vector<std::unique_ptr<InstanceLock>> locks;
      for (int i = 0; i < kStarts; ++i) locks.push_back(std::make_unique<InstanceLock>(file));
      std::promise<void> go;
      std::shared_future<void> released = go.get_future().share();
      std::vector<std::future<Result<bool>>> takes;
      for (auto& lock : locks) {
        takes.push_back(std::async(std::launch::async, [&lock, released] {
          released.wait();
          return lock->try_take();
        }));
      }
      go.set_value();
      int holders = 0;
      for (auto& take : takes) {
        const auto taken = take.get();
        ASSERT_TRUE(taken) << c.name << ": " << taken.error();
        holders += *taken ? 1 : 0;
      }
      const bool once = std::filesystem::exists(std::filesystem::symlink_status(dir.path / "app.lock.aside")) &&
                        !std::filesystem::exists(std::filesystem::symlink_status(dir.path / "app.lock.aside-2"));
      if (holders == 1 && once) ++rounds_with_one_holder;
      locks.clear();
      std::filesystem::remove_all(file);
      for (const char* aside : {"app.lock.aside", "app.lock.aside-2", "app.lock.aside-3"}) {
        std::filesystem::remove_all(dir.path / aside);
      }
    }
    EXPECT_EQ(rounds_with_one_holder, kRounds) << c.name;
  }
  EXPECT_EQ(testing::read_file(outside), "keep me");
}

// Where the lock file cannot be written, or not even made, the lock still
// excludes every other taker: an immutable file is locked for reading, and
// on a read-only folder without the file the folder's name stands for it.
// The hand-over listens on the name likewise, and later starts reach it.
// Both need root (the immutable flag, a mount namespace); without it they
// skip.
TEST(InstanceLockTest, WhereItsFileCannotBeWrittenOrMadeTheLockStillHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the immutable flag and a read-only mount need root";
  SocketDir dir;
  const auto file = dir.path / "app.lock";
  auto one_holder_at_a_time = [&file](const char* name) {
    InstanceLock first(file);
    InstanceLock second(file);
    const auto taken = first.try_take();
    ASSERT_TRUE(taken) << name << ": " << taken.error();
    EXPECT_TRUE(*taken) << name;
    EXPECT_EQ(second.try_take(), Result<bool>(false)) << name;
    first.release();
    EXPECT_EQ(second.try_take(), Result<bool>(true)) << name;
  };
  {
    std::ofstream(file) << "";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    const bool immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (immutable) {
      one_holder_at_a_time("an immutable lock file");
      flags &= ~FS_IMMUTABLE_FL;
      ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    }
    ::close(fd);
    std::filesystem::remove(file);
  }
  std::thread([&] {
    ASSERT_TRUE(testing::enter_private_mount_namespace());
    ASSERT_TRUE(testing::bind_read_only(dir.path));
    one_holder_at_a_time("a read-only folder without the file");
    const auto socket = dir.path / "app.sock";
    testing::FakeApp app(Builder{}, AppConfig{});
    std::vector<std::vector<std::string>> opened;
    app.run_handler = [&opened](AppHandle&, const RunEvent& event) {
      if (event.kind == RunEventKind::OpenedUrls) opened.push_back(event.urls);
    };
    DeepLinkHandover instance(socket, "corvenly://", ::geteuid());
    ASSERT_TRUE(instance.listen());
    instance.start(opened_urls_of(app));
    DeepLinkHandover later(socket, "corvenly://", ::geteuid());
    EXPECT_EQ(later.listener().pid, ::getpid());
    EXPECT_EQ(later.deliver({"corvenly://a"}), Delivery::Delivered);
    DeepLinkHandover another(socket, "corvenly://", ::geteuid());
    EXPECT_FALSE(another.listen());
    instance.stop();
    app.pump();
    EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"corvenly://a"}}));
    EXPECT_EQ(later.deliver({"corvenly://b"}), Delivery::NoInstance);
    testing::unmount(dir.path);
  }).join();
}

// Anyone may bind a name in the abstract namespace: a listener of another
// user on the folder's name is nobody, never an instance to hand links to.
TEST(Handover, AnotherUsersListenerOnTheFoldersNameIsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  SocketDir dir;
  const auto socket = dir.path / "app.sock";
  const auto name = abstract_name_beside(socket);
  ASSERT_TRUE(name);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setuid(65534) != 0 || ::bind(fd, name->get(), name->size) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  DeepLinkHandover later(socket, "corvenly://", ::geteuid());
  EXPECT_EQ(later.listener().kind, DeepLinkHandover::Listener::Kind::Nobody);
  EXPECT_EQ(later.deliver({"corvenly://a"}), Delivery::NoInstance);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Moving aside never replaces what an earlier move left.
TEST(InstanceLockTest, MovedAsideBesideEarlierOnes) {
  SocketDir dir;
  const auto path = dir.path / "x";
  for (const char* content : {"1", "2", "3"}) {
    std::ofstream(path) << content;
    ASSERT_TRUE(move_aside(path));
  }
  EXPECT_EQ(testing::read_file(dir.path / "x.aside"), "1");
  EXPECT_EQ(testing::read_file(dir.path / "x.aside-2"), "2");
  EXPECT_EQ(testing::read_file(dir.path / "x.aside-3"), "3");
  EXPECT_FALSE(move_aside(path));  // nothing there
}

}  // namespace
}  // namespace corvenly::platform
