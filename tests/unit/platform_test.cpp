#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/app_origin.hpp"
#include "platform/state_registry.hpp"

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

TEST(CommandNotFound, NamesTheCommandAsSent) {
  EXPECT_EQ(command_not_found("desktop_get_statu"), "Command desktop_get_statu not found");
  EXPECT_EQ(command_not_found("desktop_get_status "), "Command desktop_get_status  not found");
}

}  // namespace
}  // namespace corvenly::platform
