/*
 * Turns the outcome of opening the store into sentences for the person, a flag for whether it
 * takes new data, and a script that hands both to the page. The notice and the flag are worked out
 * separately from the same opening and then given to StoreStatus, which keeps them under its lock.
 * From there they reach the page in two ways: pushed to the open window when they change, and
 * pulled when a page asks for its script.
 */
#include "shell_commands/store_status.hpp"

#include <vector>

#include "common/json_writer.hpp"

namespace corvenly::shell_commands {
namespace {

// Every "{}" of the pattern replaced.
std::string with_detail(std::string_view pattern, std::string_view detail) {
  std::string out(pattern);
  // The search resumes behind the inserted text, so a detail that itself holds "{}" is neither
  // expanded nor looped on forever. With pattern "a {} b" and detail "{}", the match at 2 is
  // replaced and the next search starts at 4 and finds nothing.
  for (auto at = out.find("{}"); at != std::string::npos; at = out.find("{}", at + detail.size())) {
    out.replace(at, 2, detail);
  }
  return out;
}

}  // namespace

std::string store_notice(const engine::StoreOpening& opening) {
  using Kind = engine::StoreOpening::Kind;
  switch (opening.kind) {
    case Kind::InMemory:
      // With a store in memory the faults and the rebuild of a file say nothing, so this one
      // sentence is the whole notice.
      return with_detail(kNotOpenedNotice, opening.error);
    case Kind::Failed:
    case Kind::Stopped:
      return "";
    case Kind::File:
      break;
  }
  std::vector<std::string> said;
  // At most one sentence comes from this chain: a damaged file still in use hides the link and
  // set-aside cases, and a link hides the plain set-aside one.
  if (opening.fault == db::StoreFault::Damaged) {
    switch (opening.kept.because) {
      case db::KeptBecause::InUse:
        said.emplace_back(kDamagedInUseNotice);
        break;
      case db::KeptBecause::NoRoom:
        said.emplace_back(kDamagedNoRoomNotice);
        break;
      case db::KeptBecause::ReadOnly:
        said.emplace_back(kDamagedReadOnlyNotice);
        break;
      case db::KeptBecause::Other:
        said.push_back(with_detail(kDamagedKeptNotice, opening.kept.error));
        break;
    }
  } else if (opening.link_target) {
    const std::string target = opening.link_target->string();
    if (opening.set_aside_gone) {
      said.push_back(with_detail(kLinkTargetLeftNotice, target));
    } else {
      said.push_back(with_detail(opening.rows_unread ? kStoreWasALinkUnreadNotice : kStoreWasALinkNotice, target));
    }
  } else if (opening.set_aside && !opening.set_aside_gone) {
    said.push_back(with_detail(opening.rows_unread ? kSetAsideUnreadNotice : kSetAsideNotice,
                               opening.set_aside->filename().string()));
  }
  // Checked apart from the chain above, so it can follow the link sentence as well as the
  // set-aside one.
  if (opening.intake_records_lost && opening.set_aside && !opening.set_aside_gone) {
    said.emplace_back(kIntakeRecordsLostNotice);
  }
  // The preparation's own notices say it for a full disk or a read-only
  // file, too.
  switch (opening.rebuild.kind) {
    case db::Rebuild::NoSpace:
      said.emplace_back(kDiskFullNotice);
      break;
    case db::Rebuild::ReadOnly:
      said.emplace_back(kReadOnlyNotice);
      break;
    case db::Rebuild::Failed:
      // A failed preparation carries only its error text, so a full or read-only store adds its
      // own sentence here, unlike in the two cases above.
      said.push_back(with_detail(kNotPreparedNotice, opening.rebuild.error));
      if (opening.fault == db::StoreFault::Full) said.emplace_back(kStoreDiskFullNotice);
      if (opening.fault == db::StoreFault::ReadOnly) said.emplace_back(kStoreReadOnlyNotice);
      break;
    case db::Rebuild::NotNeeded:
    case db::Rebuild::Done:
      if (opening.fault == db::StoreFault::Full) said.emplace_back(kStoreDiskFullNotice);
      if (opening.fault == db::StoreFault::ReadOnly) said.emplace_back(kStoreReadOnlyNotice);
      break;
  }
  std::string out;
  for (const auto& sentence : said) {
    if (!out.empty()) out += ' ';
    out += sentence;
  }
  return out;
}

bool store_writable(const engine::StoreOpening& opening) {
  // A store that is not a file counts as writable whatever its fault. For a file, a preparation
  // that ran out of space does not clear the flag by itself; a Full fault does.
  return opening.kind != engine::StoreOpening::Kind::File ||
         (opening.fault != db::StoreFault::Full && opening.fault != db::StoreFault::ReadOnly &&
          opening.fault != db::StoreFault::Damaged && opening.rebuild.kind != db::Rebuild::ReadOnly);
}

std::string store_status_script(bool preparing, std::string_view notice, bool writable) {
  std::string detail;
  // The JSON writer escapes the notice, which may hold quotes or backslashes from a path or an
  // error text. A read-only store without a notice gives {"state":"ready","writable":false}.
  json::Writer writer(detail);
  writer.begin_object();
  writer.key("state");
  writer.string(preparing ? "preparing" : "ready");
  if (!notice.empty()) {
    writer.key("notice");
    writer.string(notice);
  }
  if (!writable) {
    writer.key("writable");
    writer.boolean(false);
  }
  writer.end_object();
  // The global is set before the event fires, so a listener and a page that reads the global later
  // see the same object.
  return "window.__CORVENLY_STORE_STATUS__ = " + detail + "; window.dispatchEvent(new CustomEvent('" +
         std::string(kStoreStatusEvent) + "', { detail: window.__CORVENLY_STORE_STATUS__ }));";
}

bool StoreStatus::preparing() {
  auto state = state_.lock_ignoring_poison();
  return state->preparing;
}

void StoreStatus::opened(std::string notice, bool writable) {
  {
    // The inner scope releases the lock before the application is called, so the main thread can
    // ask for preparing() or page_script() meanwhile. The state changes first: a page that loads
    // before the script runs already gets the new status.
    auto state = state_.lock_ignoring_poison();
    state->preparing = false;
    state->notice = notice;
    state->writable = writable;
  }
  std::string script = store_status_script(false, notice, writable);
  app_.with([&](platform::AppHandle& app) {
    (void)app.run_on_main([&app, script = std::move(script)] {
      // Without a "main" window nothing is sent; the stored state still reaches the next page
      // through page_script().
      if (platform::Window* main = app.window("main")) (void)main->webview().evaluate_script(script);
    });
  });
}

std::string StoreStatus::page_script() {
  auto state = state_.lock_ignoring_poison();
  if (!state->preparing && state->notice.empty() && state->writable) return "";
  return store_status_script(state->preparing, state->notice, state->writable);
}

}  // namespace corvenly::shell_commands
