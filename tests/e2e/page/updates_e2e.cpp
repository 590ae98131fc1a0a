// The update status the native side pushes, as the rail shows it.
#include <string>

#include "e2e/page/page_harness.hpp"
#include "engine/desktop_engine.hpp"

namespace corvenly::testing {
namespace {

using update_service::DesktopUpdateStatus;
using update_service::UpdateState;

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";
constexpr const char* kPill = "[data-testid=\"rail-desktop-update-pill\"]";
const std::string kPillShown = std::string("document.querySelector('") + kPill + "')";
const std::string kPillGone = "!" + kPillShown;
constexpr const char* kAvailableLabel = "Update available · Restart";
constexpr const char* kAvailableText = "Newer version available. Restart to download and install it.";

// The pill follows every status the native driver pushes: shown for an
// offered update and for a required one, gone again once up to date; its
// label (also its name) and tooltip say where the update stands and what a
// click does, and the expanded rail shows the label.
TEST_F(PageE2E, APushedUpdateStatusShowsTheRailPill) {
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    // The driver's first scheduled check pushes its own statuses a few
    // seconds after the start (the fake service has no newer release);
    // the statuses below come after it so that it cannot hide them.
    auto engine = app().state().get<engine::DesktopEngine>();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(wait_until(
        [&] {
          auto live = engine->get_update_status();
          return live && (live->state == UpdateState::Error || live->state == UpdateState::UpToDate);
        },
        30000));
    pause(300);  // its push reaches the page
    EXPECT_TRUE(wait_for(kPillGone));

    DesktopUpdateStatus offered = *engine->get_update_status();
    offered.state = UpdateState::Available;
    offered.available_version = "9.1.0";
    offered.available_build = 910;
    offered.error_message.reset();
    offered.release_notes = "Faster search.";
    ASSERT_TRUE(push_update_status(offered));
    ASSERT_TRUE(wait_for(kPillShown)) << eval("return document.querySelector('[data-testid=\"rail\"]').outerHTML;");
    const auto pill = eval_json(std::string(R"(
      const pill = document.querySelector(')") + kPill + R"(');
      const label = pill.querySelector('.rail-update-label');
      return JSON.stringify({ named: pill.hasAttribute('aria-label'), label: pill.textContent,
                              width: label.getBoundingClientRect().width, busy: pill.getAttribute('aria-disabled') });)");
    EXPECT_EQ(pill["named"], false) << pill.dump();  // its name is its label
    EXPECT_EQ(pill["label"], kAvailableLabel);
    EXPECT_GT(pill["width"].get<double>(), 20.0);  // the rail starts expanded
    EXPECT_TRUE(pill["busy"].is_null());
    EXPECT_FALSE(screenshot("update-pill-expanded").empty());
    // The page's store holds the status the native store answers.
    EXPECT_EQ(eval(R"(
      const live = await window.__CORVENLY_IPC__.invoke('desktop_get_update_status', {});
      return live.state + ' ' + live.available_version;)"),
              "available 9.1.0");

    // Collapsed, the pill keeps its tooltip and its name; the label is out
    // of sight.
    ASSERT_TRUE(click(".rail-toggle"));
    ASSERT_TRUE(wait_for("document.querySelector('[data-testid=\"rail\"]').dataset.expanded === 'false'"));
    EXPECT_EQ(eval(std::string("return String(document.querySelector('") + kPill +
                   " .rail-update-label').getBoundingClientRect().width <= 1);"),
              "true");
    ASSERT_TRUE(hover(kPill));
    ASSERT_TRUE(wait_for("document.querySelector('[role=\"tooltip\"]')", 10000));
    EXPECT_EQ(eval("return document.querySelector('[role=\"tooltip\"]').textContent;"), kAvailableText);
    EXPECT_FALSE(screenshot("update-pill-tooltip").empty());

    DesktopUpdateStatus current = offered;
    current.state = UpdateState::UpToDate;
    current.available_version.reset();
    current.available_build.reset();
    ASSERT_TRUE(push_update_status(current));
    EXPECT_TRUE(wait_for(kPillGone));

    DesktopUpdateStatus required = current;
    required.state = UpdateState::Idle;
    required.mandatory_upgrade = true;
    ASSERT_TRUE(push_update_status(required));
    EXPECT_TRUE(wait_for(kPillShown));
    EXPECT_EQ(eval(std::string("return document.querySelector('") + kPill + "').textContent;"), "Update required · Restart");
    EXPECT_EQ(policy_violations(), json::Json::array());
  });
}

}  // namespace
}  // namespace corvenly::testing
