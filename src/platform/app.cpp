/*
 * Implements the one-answer rule of Responder and the hook registration of Builder, where each
 * setter stores its hook and logs a name.
 */
#include "platform/app.hpp"

namespace corvenly::platform {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call being replaced gets its answer before its sink is lost; self-assignment must skip
    // this.
    if (sink_) sink_->deliver(fail(std::string(kDroppedCommand)));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) sink_->deliver(fail(std::string(kDroppedCommand)));
}

void Responder::reply(CommandReply reply) {
  if (!sink_) return;
  // The member is emptied before delivery, so a nested reply or the destructor finds no sink and
  // cannot answer twice.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink->deliver(std::move(reply));
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void Builder::on_window_event(WindowEventHook hook) {
  // A second call would replace the hook but append its name again.
  hooks_.window_event = std::move(hook);
  installed_.emplace_back("window_event");
}

void Builder::setup(SetupHook hook) {
  hooks_.setup = std::move(hook);
  installed_.emplace_back("setup");
}

void Builder::on_page_load(PageLoadHook hook) {
  hooks_.page_load = std::move(hook);
  installed_.emplace_back("page_load");
}

void Builder::invoke_handler(CommandHandler handler) {
  hooks_.command = std::move(handler);
  installed_.emplace_back("command");
}

void Builder::clear_website_data_first(WebsiteDataClearedHook done) {
  hooks_.website_data_cleared_first = std::move(done);
  installed_.emplace_back("website_data_cleared_first");
}

}  // namespace corvenly::platform
