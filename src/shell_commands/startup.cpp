#include "shell_commands/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "common/phase_log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/deep_links.hpp"
#include "shell_commands/hooks.hpp"
#include "identity/identity.hpp"
#include "shell_commands/page_load.hpp"
#include "shell_commands/store_status.hpp"
#include "platform/url.hpp"

namespace corvenly::shell_commands {

bool has_identity_option(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == kIdentityOption) return true;
  }
  return false;
}

std::vector<std::string> collect_deep_links(std::span<const std::string> args) {
  const std::string prefix = std::string(identity::URL_SCHEME) + "://";
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg.size() >= prefix.size() && arg.compare(0, prefix.size(), prefix) == 0 && text::is_valid_utf8(arg)) {
      links.push_back(arg);
    }
  }
  return links;
}

std::optional<std::uint32_t> parse_pid_file(std::string_view raw) {
  std::string_view digits = text::trim(raw);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// Whether the process runs under a command name holding the product word.
bool is_an_instance(const std::string& number, InstanceTools& tools) {
  process::Spec ps_spec{tools.ps, {"-p", number, "-o", "comm="}, std::nullopt, std::nullopt};
  ps_spec.limits = tools.ps_limits;
  auto ps = tools.runner.run(ps_spec);
  if (!ps || !ps->success()) return false;
  const std::string name = text::to_lower_ascii(text::lossy_utf8(ps->stdout_text));
  return name.find("corvenly-desktop") != std::string::npos || name.find("corvenly") != std::string::npos;
}

void send_signal(const std::string& signal, const std::string& number, InstanceTools& tools) {
  // kill talks to the person through our own streams, nothing captured.
  process::Spec kill{tools.kill, {signal, number}, std::nullopt, std::nullopt};
  kill.inherit_input = true;
  kill.inherit_output = true;
  kill.limits = tools.kill_limits;
  (void)tools.runner.run(kill);
}

}  // namespace

std::optional<std::uint32_t> apply_newest_instance_rule(const std::filesystem::path& pid_file,
                                                        std::uint32_t own_pid, InstanceTools& tools,
                                                        std::optional<std::uint32_t> listener,
                                                        const std::function<bool()>& before_asking) {
  // Ours, a regular file of a few bytes: a link or a pipe at the name is no
  // pid file, and is never followed or waited on.
  const UniqueFd in(::open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info{};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  char bytes[4096];
  const ssize_t got = ::read(in.get(), bytes, sizeof bytes);
  if (got < 0) return std::nullopt;
  const std::string text(bytes, static_cast<std::size_t>(got));
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const auto pid = parse_pid_file(text);
  if (!pid || *pid == 0 || *pid == 1 || *pid == own_pid) return std::nullopt;
  // The instance is the process that listens: a pid file that names
  // another (a start that took the place meanwhile) asks nobody.
  if (listener && *listener != *pid) return std::nullopt;
  const std::string number = std::to_string(*pid);
  if (!is_an_instance(number, tools)) return std::nullopt;
  if (before_asking && !before_asking()) return std::nullopt;
  send_signal("-15", number, tools);
  return pid;
}

bool end_previous_instance(std::uint32_t pid, InstanceTools& tools) {
  const std::string number = std::to_string(pid);
  // Looked at again: in the wait it may have ended and its pid gone to
  // another program.
  if (pid <= 1 || !is_an_instance(number, tools)) return false;
  send_signal("-9", number, tools);
  return true;
}

void write_pid_file(const std::filesystem::path& pid_file, std::uint32_t pid) {
  // Written beside it and renamed over it: whatever is at the name (a link,
  // a pipe) is replaced, never followed or waited on, and a later start
  // never reads half a number.
  const std::string temp = pid_file.string() + "." + std::to_string(pid) + ".new";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::open(temp.c_str(), kFlags, 0600));
  if (out.get() < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) out.reset(::open(temp.c_str(), kFlags, 0600));
  if (out.get() < 0) return;
  const std::string text = std::to_string(pid);
  const bool written = ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (out.close_now() != 0 || !written || ::rename(temp.c_str(), pid_file.c_str()) != 0) ::unlink(temp.c_str());
}

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // A fatal end is a way out too: what the program started ends with it.
  process::SystemRunner::instance().end_children(std::chrono::milliseconds(500));
  ::_exit(101);
}

std::string quoted_error(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

namespace {

void say(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

LinkHandover hand_over_deep_links(ShellDeps& deps, std::optional<std::uint32_t>* listener) {
  if (deps.handover == nullptr) return LinkHandover::StartHere;
  const auto links = collect_deep_links(deps.args);
  if (!identity::ensure_support_dir(deps.support)) return LinkHandover::StartHere;
  using Delivery = platform::DeepLinkHandover::Delivery;
  pid_t answered_by = 0;
  const auto delivery = deps.handover->deliver(links, deps.handover_wait, &answered_by);
  if (listener != nullptr && answered_by > 0) *listener = static_cast<std::uint32_t>(answered_by);
  if (delivery == Delivery::Delivered) return LinkHandover::Delivered;
  if (delivery == Delivery::NoInstance) return LinkHandover::StartHere;
  // An instance that did not take this start (up and running, for one
  // without links) or cannot take its links (stopped, quitting, its queue
  // full): the links stay with this start, which takes the instance's place.
  if (delivery == Delivery::NotTaken || links.empty()) return LinkHandover::TakeOver;
  // Links no instance would take; running beside the instance would share
  // its store and take its socket.
  say(kLinksDropped);
  return LinkHandover::Dropped;
}

InstanceClaim claim_instance(ShellDeps& deps, LinkHandover handover, std::optional<std::uint32_t> listener) {
  if (deps.instance_lock == nullptr || !identity::ensure_support_dir(deps.support)) return InstanceClaim::OnItsOwn;
  const auto links = collect_deep_links(deps.args);
  auto give_up = [&deps](std::string_view said) {
    say(said);
    deps.instance_lock->release();
    return InstanceClaim::GaveUp;
  };
  auto taken = deps.instance_lock->try_take();
  // Nobody listened when this start looked: without a lock it cannot tell
  // whether it would run beside an instance, so it does not run.
  if (!taken) return give_up(std::string(kNoInstanceLock) + " (" + taken.error() + ").");
  const auto pid_file = deps.support.dir / kPidFileName;
  using Clock = std::chrono::steady_clock;
  using Kind = platform::DeepLinkHandover::Listener::Kind;
  using Delivery = platform::DeepLinkHandover::Delivery;
  // The instance this start asks to end: the one that did not take it,
  // whether it holds the lock or (a build from before the lock) only listens.
  std::optional<std::uint32_t> asked;
  // True when the instance took this start after all: it has what the
  // person does (a link that came just after this start's first message).
  // It is asked to make way only when the rule is about to end it.
  auto ask = [&](std::optional<std::uint32_t> who) {
    bool taken_instead = false;
    asked = apply_newest_instance_rule(pid_file, deps.own_pid, *deps.tools, who, [&] {
      taken_instead = links.empty() && deps.handover != nullptr &&
                      deps.handover->ask_to_make_way(deps.handover_wait) ==
                          platform::DeepLinkHandover::MadeWay::TookThisStart;
      return !taken_instead;
    });
    return taken_instead;
  };
  if (handover == LinkHandover::TakeOver && ask(listener)) {
    deps.instance_lock->release();
    return InstanceClaim::HandedOver;
  }
  phase_log::mark("newest-instance");
  const auto began = Clock::now();
  auto next_look = began + deps.previous_instance_wait;
  bool killed = false;
  while (true) {
    if (!*taken) {
      taken = deps.instance_lock->try_take();
      if (!taken) return give_up(std::string(kNoInstanceLock) + " (" + taken.error() + ").");
    }
    const auto who = deps.handover != nullptr ? deps.handover->listener() : platform::DeepLinkHandover::Listener{};
    // What holds the socket is the instance: the one asked to end, unless
    // its pid says otherwise (a full queue cannot be asked, and only the
    // instance fills one).
    const bool the_one_asked =
        asked && (who.kind == Kind::QueueFull ||
                  (who.kind == Kind::Process && static_cast<std::uint32_t>(who.pid) == *asked));
    if (*taken && who.kind == Kind::Nobody) {
      // Bound under the lock; one that came to listen meanwhile is met next.
      if (deps.handover == nullptr || deps.handover->listen() || !deps.handover->listened_on()) break;
    } else if (who.kind == Kind::Process && !the_one_asked) {
      // An instance this start has not asked: a start that won the lock
      // meanwhile, or one that listens without it. This start hands over to
      // it, or ends.
      const auto delivery = deps.handover->deliver(links, deps.handover_wait);
      if (delivery == Delivery::Delivered) {
        deps.instance_lock->release();
        return InstanceClaim::HandedOver;
      }
      if (delivery == Delivery::Refused) return give_up(kLinksDropped);
      if (!*taken && links.empty()) return InstanceClaim::HandedOver;
      if (*taken && !asked) {
        // It holds no lock and did not take this start: the newest-instance
        // rule asks it to end, as it does an instance with the lock.
        if (ask(static_cast<std::uint32_t>(who.pid))) {
          deps.instance_lock->release();
          return InstanceClaim::HandedOver;
        }
        next_look = Clock::now() + deps.previous_instance_wait;
      }
    } else if (the_one_asked && !killed && Clock::now() >= next_look) {
      // Still there past its wait. One on its way out answers (and lets go
      // of the socket as soon as its way out begins) and is waited for; one
      // that does not answer at all (stopped, or its threads held by a hung
      // mount) is ended.
      if (!deps.handover->answers(deps.handover_wait)) {
        (void)end_previous_instance(*asked, *deps.tools);
        killed = true;
      }
      next_look = Clock::now() + deps.previous_instance_wait;
    }
    if (Clock::now() - began >= deps.instance_wait) {
      return give_up(links.empty() ? kInstanceDidNotAnswer : kLinksDropped);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From here on this start is the instance: a quit goes through its way out.
  deps.backend->take_quit_signals();
  write_pid_file(pid_file, deps.own_pid);
  return InstanceClaim::Instance;
}

namespace {

// The window comes forward, from the hand-over's thread.
void raise_main_window(const std::shared_ptr<StoreStatus>& status) {
  status->app().with([](platform::AppHandle& app) {
    (void)app.run_on_main([&app] {
      if (platform::Window* main = app.window("main")) raise_window(*main);
    });
  });
}

}  // namespace

platform::HandoverTarget handover_target(std::shared_ptr<PendingDeepLinks> queue,
                                         std::shared_ptr<StoreStatus> status) {
  const std::string prefix = std::string(identity::URL_SCHEME) + "://";
  return [queue = std::move(queue), status = std::move(status), prefix](std::vector<std::string> links) {
    const auto now = std::chrono::steady_clock::now();
    if (links.empty()) {
      // A start without links ends this instance by the newest-instance
      // rule, but not while its store is prepared, nor while a link waits
      // for its page or a sign-in one began may be under way: the person
      // clicked the icon because no window came yet.
      if (!status->preparing() && !queue->holds_sign_in(now)) return false;
      raise_main_window(status);
      return true;
    }
    {
      auto guard = queue->links.lock();
      if (!guard) return false;
      // About to be ended: the start of these links takes the place, or
      // hands them to whoever does.
      if (queue->made_way && now - *queue->made_way < kMadeWayFor) return false;
      queue->last_link = now;
      if (!queue->drained) {
        // No page could take them yet: the first page load will.
        for (const auto& link : links) {
          auto text = platform::serialize_url(link);
          if (text && text->starts_with(prefix)) queue_deep_link(**guard, std::move(*text));
        }
        raise_main_window(status);
        return true;
      }
    }
    bool posted = false;
    status->app().with([&posted, &links](platform::AppHandle& app) {
      posted = app.run_on_main([&app, links = std::move(links)]() mutable { app.open_urls(std::move(links)); })
                   .has_value();
    });
    return posted;
  };
}

platform::MakeWayTarget make_way_target(std::shared_ptr<PendingDeepLinks> queue,
                                        std::shared_ptr<StoreStatus> status) {
  return [queue = std::move(queue), status = std::move(status)] {
    const auto now = std::chrono::steady_clock::now();
    // What held off that start's first message may have come since (a link
    // handed over just after it).
    if (status->preparing() || queue->holds_sign_in(now)) {
      raise_main_window(status);
      return false;
    }
    auto guard = queue->links.lock_ignoring_poison();
    queue->made_way = now;
    return true;
  };
}

platform::Builder prepare_shell(ShellDeps& deps) {
  auto links = collect_deep_links(deps.args);

  // Made private (0700) and without following links; a failure is ignored
  // here and surfaces as the pid file and the store file failing in turn.
  const bool private_dir = identity::ensure_support_dir(deps.support).has_value();
  phase_log::mark("support-folder");
  const auto& support_dir = deps.support.dir;
  write_pid_file(support_dir / kPidFileName, deps.own_pid);

  auto queue = std::make_shared<PendingDeepLinks>(std::move(links));
  auto status = std::make_shared<StoreStatus>();
  // Later starts hand their links to this instance from now on.
  if (deps.handover != nullptr && private_dir) {
    if (!deps.handover->listening()) (void)deps.handover->listen();
    deps.handover->start(handover_target(queue, status), std::chrono::seconds(2), make_way_target(queue, status));
  }
  phase_log::mark("pid-file");

  // The store opens beside everything that follows; nothing here or in the
  // window waits for it.
  auto engine = deps.engines->open(support_dir / kStoreFileName, [status](StoreOpened opened) {
    if (opened.failure) fatal("Failed to initialize Corvenly DesktopEngine: " + quoted_error(*opened.failure));
    if (!opened.stopped) status->opened(std::move(opened.notice), opened.writable);
  });
  phase_log::mark("engine");

  platform::Builder builder;
  // Each type is registered once, on a fresh builder, so these cannot fail.
  (void)builder.manage(std::move(engine));
  (void)builder.manage(platform::make_state(queue, "PendingDeepLinks"));
  (void)builder.manage(deps.updates->new_service());
  (void)builder.manage(platform::make_state(status, "StoreStatus"));

  builder.on_window_event(make_window_event_hook(*deps.updates));
  builder.setup(make_setup_hook(*deps.updates));
  builder.on_page_load(&handle_page_load);
  builder.invoke_handler(deps.commands);
  // A sign-out cut short left the person's data in the web view: no page
  // sees it, the first one included.
  if (deps.engines->web_view_data_to_clear()) {
    builder.clear_website_data_first([engines = deps.engines](Result<void> outcome) {
      if (outcome) engines->web_view_data_cleared();
    });
  }
  phase_log::mark("state-and-hooks");
  return builder;
}

void bind_running_app(platform::AppHandle& app) {
  if (auto status = app.state().get<StoreStatus>()) status->app().bind(app);
}

void release_running_app(platform::AppHandle& app) {
  if (auto status = app.state().get<StoreStatus>()) status->app().release();
}

platform::AppConfig generate_config_on_thread(std::function<Result<platform::AppConfig>()> make) {
  struct Job {
    std::function<Result<platform::AppConfig>()> make;
    std::optional<Result<platform::AppConfig>> result;
  } job{std::move(make), std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "gen-context");
        try {
          j->result = j->make();
        } catch (const std::exception& e) {
          j->result = fail(std::string(e.what()));
        } catch (...) {
          j->result = fail("unknown failure");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fatal("the generated context failed during its creation: " +
          (job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(**job.result);
}

int run_desktop_shell(ShellDeps& deps) {
  std::optional<std::uint32_t> listener;
  const LinkHandover handover = hand_over_deep_links(deps, &listener);
  switch (handover) {
    case LinkHandover::Delivered: return 0;
    case LinkHandover::Dropped: return 1;
    case LinkHandover::StartHere:
    case LinkHandover::TakeOver: break;
  }
  // The configuration is made on a helper thread while the main thread
  // connects to the display, which takes longer. Only a start that has its
  // display claims the instance: one without (a terminal over SSH, an
  // autostart entry before the display) leaves the running one alone.
  std::optional<platform::AppConfig> config;
  std::exception_ptr failure;
  std::thread steps([&] {
    try {
      const assets::AssetTable& table = *deps.assets;
      crypto::RandomSource& random = *deps.random;
      config.emplace(generate_config_on_thread([&table, &random] { return generate_app_config(table, random); }));
      phase_log::mark("configuration");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  auto display = deps.backend->open_display();
  steps.join();
  if (failure) std::rethrow_exception(failure);
  if (!display) fatal("error while building Corvenly desktop application: " + display.error());
  switch (claim_instance(deps, handover, listener)) {
    case InstanceClaim::HandedOver: return 0;
    case InstanceClaim::GaveUp: return 1;
    case InstanceClaim::Instance:
    case InstanceClaim::OnItsOwn: break;
  }
  // The store opens beside the window's making; nothing there waits for it.
  auto builder = prepare_shell(deps);
  auto app = deps.backend->build(std::move(builder), std::move(*config));
  if (!app) fatal("error while building Corvenly desktop application: " + app.error());
  phase_log::mark("build");
  bind_running_app(**app);
  // A quitting instance takes no more links from the moment its way out
  // begins: a start meanwhile runs on its own and, finding the socket let
  // go, never ends this one outright (which it does to one that still
  // listens after SIGTERM and its wait, a stopped one) while it clears a
  // sign-out's data or installs an update.
  auto code = (*app)->run([&deps, handle = make_run_event_handler(*deps.updates)](
                              platform::AppHandle& running, const platform::RunEvent& event) {
    if (event.kind == platform::RunEventKind::ExitRequested && deps.handover != nullptr) deps.handover->stop();
    handle(running, event);
  });
  // Whatever a tool still does (a keyring prompt nobody answers, a
  // download) ends with the program, and the threads waiting on it go on.
  if (deps.end_children) deps.end_children();
  release_running_app(**app);
  if (deps.handover != nullptr) deps.handover->stop();
  // A store still being prepared (the window closed during an older
  // store's rebuild) stops, leaving its file as it was for the next start.
  deps.engines->stop_opening();
  if (!code) fatal(code.error());
  if (deps.after_loop) deps.after_loop();
  return *code;
}

int main_entry(std::span<const std::string> args, std::FILE* out, const std::function<int()>& start_shell) {
  if (has_identity_option(args)) {
    const std::string line = identity::describe() + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return 0;
  }
  return start_shell();
}

}  // namespace corvenly::shell_commands
