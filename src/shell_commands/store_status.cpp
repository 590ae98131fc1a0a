#include "shell_commands/store_status.hpp"

#include "common/json_writer.hpp"

namespace corvenly::shell_commands {
namespace {

std::string with_detail(std::string_view pattern, std::string_view detail) {
  std::string out(pattern);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

}  // namespace

std::string store_notice(const engine::StoreOpening& opening) {
  using Kind = engine::StoreOpening::Kind;
  switch (opening.kind) {
    case Kind::InMemory:
      return with_detail(kNotOpenedNotice, opening.error);
    case Kind::Failed:
    case Kind::Stopped:
      return "";
    case Kind::File:
      break;
  }
  switch (opening.rebuild.kind) {
    case db::Rebuild::NoSpace:
      return std::string(kDiskFullNotice);
    case db::Rebuild::ReadOnly:
      return std::string(kReadOnlyNotice);
    case db::Rebuild::Failed:
      return with_detail(kNotPreparedNotice, opening.rebuild.error);
    case db::Rebuild::NotNeeded:
    case db::Rebuild::Done:
      break;
  }
  return "";
}

std::string store_status_script(bool preparing, std::string_view notice) {
  std::string detail;
  json::Writer writer(detail);
  writer.begin_object();
  writer.key("state");
  writer.string(preparing ? "preparing" : "ready");
  if (!notice.empty()) {
    writer.key("notice");
    writer.string(notice);
  }
  writer.end_object();
  return "window.__CORVENLY_STORE_STATUS__ = " + detail + "; window.dispatchEvent(new CustomEvent('" +
         std::string(kStoreStatusEvent) + "', { detail: window.__CORVENLY_STORE_STATUS__ }));";
}

bool StoreStatus::preparing() {
  auto state = state_.lock_ignoring_poison();
  return state->preparing;
}

void StoreStatus::opened(std::string notice) {
  {
    auto state = state_.lock_ignoring_poison();
    state->preparing = false;
    state->notice = notice;
  }
  std::string script = store_status_script(false, notice);
  app_.with([&](platform::AppHandle& app) {
    (void)app.run_on_main([&app, script = std::move(script)] {
      if (platform::Window* main = app.window("main")) (void)main->webview().evaluate_script(script);
    });
  });
}

std::string StoreStatus::page_script() {
  auto state = state_.lock_ignoring_poison();
  if (!state->preparing && state->notice.empty()) return "";
  return store_status_script(state->preparing, state->notice);
}

}  // namespace corvenly::shell_commands
