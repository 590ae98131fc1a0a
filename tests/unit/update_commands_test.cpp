// The four update commands through the dispatcher, over an in-memory engine
// and a fake update driver.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/poisonable.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/update_runner.hpp"
#include "support/shell_commands_harness.hpp"

namespace corvenly::shell_commands {
namespace {

using testing::CountingRandom;
using testing::ReplyLog;
using testing::TestClock;
using update_service::CheckTrigger;
using update_service::DesktopUpdateStatus;

// Starts from the idle status and overwrites three fields. The fake driver answers with this value
// and the tests serialise it again as the expected reply, so a command that altered any serialised
// field on the way would fail the comparison.
DesktopUpdateStatus ready_status() {
  DesktopUpdateStatus status = DesktopUpdateStatus::idle("1.0.0", 136, true);
  status.state = update_service::UpdateState::Ready;
  status.available_version = "1.1.0";
  status.available_build = 150;
  return status;
}

// Stands in for the real driver: it records what was asked and returns preset answers. The mutex
// covers the overrides and taken(), while the public fields are touched by tests without it, so
// set or read them only after the previous call() has returned.
class FakeRunner final : public UpdateRunner {
 public:
  DesktopUpdateStatus run_check(CheckTrigger trigger) override {
    std::lock_guard lock(mutex_);
    triggers.push_back(trigger);
    return check_answer;
  }
  Result<DesktopUpdateStatus> restart_now() override {
    std::lock_guard lock(mutex_);
    ++restarts;
    return restart_answer;
  }
  // Hands over the recorded triggers and leaves the list empty, so each caller sees only the
  // checks made since the last call.
  std::vector<CheckTrigger> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(triggers, {});
  }

  DesktopUpdateStatus check_answer = ready_status();
  Result<DesktopUpdateStatus> restart_answer = ready_status();
  int restarts = 0;

 private:
  std::mutex mutex_;
  std::vector<CheckTrigger> triggers;
};

class UpdateCommands : public ::testing::Test {
 protected:
  // Built on first use rather than in SetUp, so a test body can still change with_runner_. The
  // runner is copied into the environment here, and flipping the flag after the first call has no
  // effect.
  CommandDispatcher& dispatcher() {
    if (!dispatcher_) {
      CommandEnvironment environment;
      environment.engine = engine_;
      environment.shell = std::make_shared<testing::FakeShellServices>();
      environment.updates = with_runner_ ? runner_ : nullptr;
      environment.clock = &clock_;
      dispatcher_ = std::make_unique<CommandDispatcher>(environment);
    }
    return *dispatcher_;
  }

  // Sends one command with a JSON body and waits for its reply, making the exchange synchronous
  // for the tests. If the wait yields nothing, the caller gets an error reply reading "no reply",
  // which fails its assertions instead of dereferencing an empty result.
  CommandReply call(const std::string& name, const std::string& args) {
    std::size_t index = 0;
    ReplyCallback reply = replies_.callback(index);
    EXPECT_TRUE(dispatcher().dispatch_desktop_command(CommandRequest{name, CommandRequest::Body::Json, args},
                                                      std::move(reply)));
    return replies_.wait(index).value_or(CommandReply::error("no reply"));
  }

  // Reads the engine directly, bypassing the dispatcher, so it can serve as an independent check
  // on what a command replied or stored.
  std::string status_json() { return json::dump(update_service::to_json(*engine_->get_update_status())); }

  // Declaration order matters: clock_ and random_ must be constructed before engine_, whose
  // initialiser uses them.
  TestClock clock_{1'767'225'600'000};
  CountingRandom random_;
  std::shared_ptr<engine::DesktopEngine> engine_ = testing::make_engine(clock_, random_);
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  bool with_runner_ = true;
  ReplyLog replies_;
  // Declared last so it is destroyed first, while the clock it was given by pointer and the reply
  // log still exist.
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(UpdateCommands, CheckTriggerFollowsInteractive) {
  struct Case {
    const char* args;
    CheckTrigger trigger;
  };
  const Case cases[] = {
      {"{}", CheckTrigger::Requested},
      {"", CheckTrigger::Requested},
      {"{\"interactive\":null}", CheckTrigger::Requested},
      {"{\"interactive\":false}", CheckTrigger::Requested},
      {"{\"interactive\":true}", CheckTrigger::Interactive},
  };
  const std::string expected = json::dump(update_service::to_json(ready_status()));
  for (const auto& c : cases) {
    const CommandReply reply = call("desktop_check_for_updates", c.args);
    EXPECT_TRUE(reply.ok) << c.args << ": " << reply.text;
    EXPECT_EQ(reply.text, expected) << c.args;
    // Expects exactly one check per command, and empties the record for the next case.
    EXPECT_EQ(runner_->taken(), std::vector<CheckTrigger>{c.trigger}) << c.args;
  }
}

TEST_F(UpdateCommands, InstallRepliesTheStatusOrTheFailureSentence) {
  CommandReply reply = call("desktop_install_and_relaunch_update", "{}");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, json::dump(update_service::to_json(ready_status())));

  runner_->restart_answer = fail("Couldn't install the update. Nothing changed.");
  reply = call("desktop_install_and_relaunch_update", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "Couldn't install the update. Nothing changed.");
  // The failing call counts too: both commands reached the driver, and only its answer differed.
  EXPECT_EQ(runner_->restarts, 2);
}

TEST_F(UpdateCommands, WithoutADriverTheBlockingTaskFails) {
  // Must come before the first call(), which builds the dispatcher.
  with_runner_ = false;
  for (const char* name : {"desktop_check_for_updates", "desktop_install_and_relaunch_update"}) {
    const CommandReply reply = call(name, "{\"interactive\":true}");
    EXPECT_FALSE(reply.ok);
    // The task number varies, so it is matched as digits; regex_match requires the rest of the
    // text to fit in full. Command names hold only letters and underscores and need no escaping.
    EXPECT_TRUE(std::regex_match(reply.text, std::regex("task [0-9]+ panicked with message \"no `UpdateService` "
                                                        "state is registered for command `" +
                                                        std::string(name) + "`\"")))
        << reply.text;
  }
}

TEST_F(UpdateCommands, GetStatusIsTheEnginesLiveStatus) {
  ASSERT_TRUE(engine_->set_update_status(ready_status()));
  const CommandReply reply = call("desktop_get_update_status", "{}");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, json::dump(update_service::to_json(ready_status())));
}

TEST_F(UpdateCommands, PreferencesKeyPrecedenceAndDefaults) {
  struct Case {
    const char* args;
    bool auto_download;
    const char* channel;
  };
  // A non-null prefs wins over preferences, and a null one falls through to it. The value may be
  // an object or an array in field order, unknown keys are ignored, and with neither key the
  // result is true and "stable".
  const Case cases[] = {
      {"{\"prefs\":{\"auto_download\":false,\"channel\":\"beta\"},"
       "\"preferences\":{\"auto_download\":true,\"channel\":\"nightly\"}}",
       false, "beta"},
      {"{\"prefs\":null,\"preferences\":[false,\"nightly\"]}", false, "nightly"},
      {"{\"preferences\":{\"auto_download\":false,\"channel\":\"beta\",\"extra\":1}}", false, "beta"},
      {"{}", true, "stable"},
      {"{\"prefs\":null,\"preferences\":null}", true, "stable"},
  };
  for (const auto& c : cases) {
    // Seeds the opposite flag and a channel no case uses. For the "{}" case the engine starts at
    // false and "other", so a command that stored nothing could not pass.
    ASSERT_TRUE(engine_->set_update_preferences({!c.auto_download, "other"}));
    const CommandReply reply = call("desktop_set_update_preferences", c.args);
    ASSERT_TRUE(reply.ok) << c.args << ": " << reply.text;
    const auto status = *engine_->get_update_status();
    // The flag appears twice in the status, at the top level and inside preferences, and both must
    // follow the change.
    EXPECT_EQ(status.auto_download, c.auto_download) << c.args;
    EXPECT_EQ(status.preferences.auto_download, c.auto_download) << c.args;
    EXPECT_EQ(status.preferences.channel, c.channel) << c.args;
    EXPECT_EQ(reply.text, status_json()) << c.args;
    EXPECT_EQ(call("desktop_get_update_status", "{}").text, reply.text) << c.args;
    EXPECT_EQ(*engine_->get_update_preferences(),
              (update_service::DesktopUpdatePreferences{c.auto_download, c.channel}))
        << c.args;
  }
  EXPECT_TRUE(runner_->taken().empty());  // storing preferences checks nothing
}

TEST_F(UpdateCommands, PreferencesFailuresChangeNothing) {
  // Differs from the defaults (true, "stable") and from the rejected request (true, "x"), so
  // storing either would show up in the comparison with before.
  ASSERT_TRUE(engine_->set_update_preferences({false, "beta"}));
  const std::string before = status_json();

  // The 7 is not null, so it is an error rather than a reason to fall back to the well-formed
  // preferences beside it.
  CommandReply reply =
      call("desktop_set_update_preferences", "{\"prefs\":7,\"preferences\":{\"auto_download\":true,\"channel\":\"x\"}}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text,
            "invalid args `prefs` for command `desktop_set_update_preferences`: invalid type: integer `7`, "
            "expected struct DesktopUpdatePreferences");
  EXPECT_EQ(status_json(), before);

  // Empty arguments are valid and would store the defaults, so the failure that follows comes from
  // the poisoned store lock alone.
  engine_->store.lock_ignoring_poison().poison();
  reply = call("desktop_set_update_preferences", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, kPoisonedLock);
  // The status must remain readable after the poisoning, since status_json() dereferences the
  // engine's result.
  EXPECT_EQ(status_json(), before);
}

}  // namespace
}  // namespace corvenly::shell_commands
