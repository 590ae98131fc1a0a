/*
 * Joins the command dispatcher and the engine to the platform application. The factory opens the
 * engine in the background and keeps a weak reference for shutdown and web-view clearing. The
 * shell services hold a raw application pointer under a mutex, valid between attach and detach;
 * the command handler attaches it on its first call. Most window work is queued to the main
 * thread, and without an application the requests fail or do nothing.
 */
#include "shell_commands/bridge_glue.hpp"

#include <chrono>

#include "shell_commands/store_status.hpp"

namespace corvenly::shell_commands {
platform::AnyState DesktopEngineFactory::open(const std::filesystem::path& store_file,
                                              std::function<void(StoreOpened)> opened) {
  auto told = [opened = std::move(opened)](const engine::StoreOpening& opening) {
    StoreOpened out;
    if (opening.kind == engine::StoreOpening::Kind::Failed) {
      out.failure = opening.error;
    } else if (opening.kind == engine::StoreOpening::Kind::Stopped) {
      out.stopped = true;
    } else {
      out.notice = store_notice(opening);
      out.writable = store_writable(opening);
    }
    // Calling an empty std::function would throw, so a caller that wants no news may pass none.
    if (opened) opened(std::move(out));
  };
  // A copy, so that switching web_view on does not change the factory's own settings.
  auto environment = environment_;
  environment.web_view = true;
  std::shared_ptr<engine::DesktopEngine> engine =
      engine::DesktopEngine::open_in_background(store_file, std::move(told), environment, rebuild_progress_);
  // Must come before the move below. The reference is weak: the returned state owns the engine,
  // and once that is gone the other factory methods find nothing to act on.
  opening_ = engine;
  return platform::make_state(std::move(engine), "DesktopEngine");
}

void DesktopEngineFactory::stop_opening() {
  // The opener's work after the open (the retry of Markdown copies left
  // behind, which looks at folders that may sit on a hung mount; a resumed
  // sign-out's keyring delete) must not keep the program from ending: past
  // the wait the engine is kept here, beyond the application that held it,
  // and ends with the process.
  auto engine = opening_.lock();
  if (engine && !engine->stop_opening(opener_wait_)) kept_ = std::move(engine);
}

bool DesktopEngineFactory::web_view_data_to_clear() {
  auto engine = opening_.lock();
  if (!engine || !engine->web_view_data_to_clear()) return false;
  // The epoch is remembered so that web_view_data_cleared reports the sign-out this clearing began
  // with, even if the engine's epoch has moved on by then.
  clear_for_ = engine->sign_out_epoch();
  return true;
}

void DesktopEngineFactory::web_view_data_cleared() {
  if (auto engine = opening_.lock()) engine->web_view_data_cleared(clear_for_);
}

// The constructing thread is recorded as the main thread, so this object must be created there for
// is_main_thread to answer correctly.
PlatformShellServices::PlatformShellServices() : main_thread_(std::this_thread::get_id()) {}

void PlatformShellServices::attach(platform::AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void PlatformShellServices::detach() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

Result<void> PlatformShellServices::run_on_main_thread(std::move_only_function<void()> task) {
  // Held until the task is queued, so detach cannot clear the pointer between the check and the
  // call.
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return fail(std::string(kEnded));
  // The task can be moved but not copied; behind a shared pointer the lambda that wraps it can be
  // copied.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(task));
  return app_->run_on_main([shared] { (*shared)(); });
}

bool PlatformShellServices::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool PlatformShellServices::main_window_exists() {
  std::lock_guard lock(mutex_);
  // Tells whether an application is attached; the window itself is not looked up.
  return app_ != nullptr;
}

// `op` is a plain function pointer, so the lambdas passed in cannot capture anything. The window
// is looked up when the queued task runs, and if it is missing by then `op` is not called.
void PlatformShellServices::on_main_window(void (*op)(platform::Window&)) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return;
  platform::AppHandle* app = app_;
  (void)app->run_on_main([app, op] {
    if (auto* window = app->window("main")) op(*window);
  });
}

void PlatformShellServices::unminimize_main_window() {
  on_main_window([](platform::Window& w) { (void)w.unminimize(); });
}

void PlatformShellServices::show_main_window() {
  on_main_window([](platform::Window& w) { (void)w.show(); });
}

void PlatformShellServices::focus_main_window() {
  on_main_window([](platform::Window& w) { (void)w.set_focus(); });
}

void PlatformShellServices::run_in_main_page(std::string script) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return;
  platform::AppHandle* app = app_;
  (void)app->run_on_main([app, script = std::move(script)] {
    if (auto* window = app->window("main")) (void)window->webview().evaluate_script(script);
  });
}

void PlatformShellServices::activate_application() {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return;
  // Runs at once on the calling thread, where focus_main_window queues its work.
  if (auto* window = app_->window("main")) (void)window->set_focus();
}

void PlatformShellServices::choose_folder(std::string_view message, FolderChosen done) {
  platform::AppHandle* app = nullptr;
  {
    // The lock covers just the copy of the pointer. It is released before the dialog is requested,
    // so a callback that uses these services does not meet a mutex held here.
    std::lock_guard lock(mutex_);
    app = app_;
  }
  if (app == nullptr) return;  // `done` destroyed uncalled: nothing chosen
  auto shared = std::make_shared<FolderChosen>(std::move(done));
  app->choose_folder(message, [shared](std::optional<std::string> path) { (*shared)(std::move(path)); });
}

void PlatformShellServices::clear_website_data(WebsiteDataCleared done) {
  // Shared because either side may have to answer: the queued task, or the last line of this
  // method when queueing fails.
  auto shared = std::make_shared<WebsiteDataCleared>(std::move(done));
  auto queued = run_on_main_thread([this, shared] {
    std::lock_guard lock(mutex_);
    // Checked again because detach may have run between the queueing and this task.
    if (app_ == nullptr) {
      (*shared)(fail(std::string(kEnded)));
      return;
    }
    app_->clear_website_data([shared](Result<void> outcome) { (*shared)(std::move(outcome)); });
  });
  if (!queued) (*shared)(std::move(queued));
}

platform::CommandHandler bridge_command_handler(std::shared_ptr<PlatformShellServices> services,
                                                UpdateDriver* updates) {
  // The extra shared pointer gives copies of the handler one common dispatcher slot, and a
  // unique_ptr captured directly would make the lambda impossible to copy.
  auto dispatcher = std::make_shared<std::unique_ptr<CommandDispatcher>>();
  return [services, dispatcher, updates](platform::Invocation& call) {
    // The dispatcher is built on the first command, when an application is at hand. The engine is
    // fetched from the registry just this once, so it must be registered by then, or the
    // environment keeps a null engine.
    if (!*dispatcher) {
      services->attach(*call.app);
      CommandEnvironment environment;
      environment.engine = call.app->state().get<engine::DesktopEngine>();
      environment.shell = services;
      if (updates != nullptr) environment.updates = updates->command_runner(*call.app);
      *dispatcher = std::make_unique<CommandDispatcher>(std::move(environment));
    }
    // The arguments move on unread and uncopied: this runs on the main
    // thread, and a sync's page is megabytes.
    CommandRequest request{call.name, CommandRequest::Body::Json, std::move(call.args_json)};
    // Shared between the reply callback, which may answer later, and the declined path, which
    // moves the responder back into the call.
    auto responder = std::make_shared<platform::Responder>(std::move(call.responder));
    ReplyCallback reply = [responder](CommandReply answer) {
      responder->reply(answer.ok ? platform::CommandReply(std::move(answer.text)) : fail(std::move(answer.text)));
    };
    if ((*dispatcher)->dispatch_desktop_command(std::move(request), std::move(reply))) return true;
    call.responder = std::move(*responder);  // declined: the platform answers
    return false;
  };
}

}  // namespace corvenly::shell_commands
