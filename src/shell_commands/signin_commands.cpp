// Sign-in commands: argument rules here, the work in the engine. Replies
// carry tokens and code verifiers by design; nothing here logs them.
#include <future>
#include <memory>

#include "auth/session.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "platform/app.hpp"
#include "shell_commands/command_call.hpp"
#include "shell_commands/deep_links.hpp"
#include "shell_commands/encode.hpp"
#include "shell_commands/signin_defaults.hpp"

namespace corvenly::shell_commands {
namespace {

// The web view's step of a sign-out: its copies go too (its HTTP cache and
// storage hold the person's answers). The engine is told when the clear
// has happened, however long it took, so the mark goes only then; without
// a shell there is no web view and nothing to clear.
void clear_web_view_data(const std::shared_ptr<engine::DesktopEngine>& engine,
                         const std::shared_ptr<ShellServices>& shell) {
  // A clear that ends after another sign-out began counts for this one only.
  const engine::SignOutEpoch epoch = engine->sign_out_epoch();
  if (!shell) {
    engine->web_view_data_cleared(epoch);
    return;
  }
  auto cleared = std::make_shared<std::promise<void>>();
  auto waited = cleared->get_future();
  shell->clear_website_data([cleared, engine, epoch](Result<void> outcome) {
    if (outcome) engine->web_view_data_cleared(epoch);
    cleared->set_value();
  });
  (void)waited.wait_for(platform::kWebsiteDataWait);
}

// A browser that fails after the start has answered (xdg-open's wait has
// passed): the page hears it as a sign-in that failed, as long as the
// attempt still waits for its callback.
auth::LateFailure tell_page_of_late_browser_failure(const CommandEnvironment& environment) {
  return [engine = std::weak_ptr(environment.engine), shell = std::weak_ptr(environment.shell)](std::string error) {
    const auto waiting = engine.lock();
    const auto page = shell.lock();
    if (!waiting || !page) return;
    {
      auto pending = waiting->pending_pkce.lock();
      if (!pending || !**pending) return;
    }
    page->run_in_main_page("window.dispatchEvent(new CustomEvent('corvenly:desktop-auth-error', { detail: { error: " +
                           json_string_literal(error) + " } }));");
  };
}

// The one form of a sign-in command's answer: its value (an object) with
// the generation and who is signed in, read together. The page sends the
// generation back with the work it begins from then on, and takes the
// person as the one signed in.
std::string sign_in_answer(json::OrderedJson answer, const engine::SignInState& state) {
  answer[std::string(engine::kSignInGenerationKey)] = state.generation;
  answer[std::string(engine::kSignedInUserKey)] =
      state.person ? json::OrderedJson(*state.person) : json::OrderedJson(nullptr);
  return json::dump(answer);
}

// A failure that moved, or may have moved, who is signed in (the state is
// not what it was before the call) is told as an answer in that form, with
// its text: the page must not go on as whoever it held. One that changed
// nothing stays a bare error text.
Result<std::string> sign_in_failure(std::string error, const engine::SignInState& before,
                                    const engine::SignInState& after) {
  if (after == before) return fail(std::move(error));
  json::OrderedJson answer = json::OrderedJson::object();
  answer[std::string(engine::kSignInErrorKey)] = std::move(error);
  return sign_in_answer(std::move(answer), after);
}

}  // namespace

std::string choose_provider_domain(const std::optional<std::string>& auth0_domain,
                                   const std::optional<std::string>& domain) {
  const auto& candidate = auth0_domain ? auth0_domain : domain;
  if (!candidate || text::is_blank(*candidate)) return std::string(kBuiltInProviderHost);
  return *candidate;
}

std::string choose_client_id(const std::optional<std::string>& client_id) {
  if (!client_id) return std::string(kBuiltInDesktopClientId);
  const auto trimmed = text::trim(*client_id);
  if (trimmed.empty() || trimmed == kLegacyClientId) return std::string(kBuiltInDesktopClientId);
  return std::string(trimmed);
}

std::int64_t command_now_ms(const Clock& clock) {
  const std::int64_t now = clock.now_ms();
  return now < 0 ? 0 : now;
}

Result<std::string> desktop_auth_get_session(CommandCall& call) {
  const auto read = CORVENLY_TRY(call.engine().read_session());
  // Nobody is an answer of the same form, without the session's members.
  json::OrderedJson answer = read.session ? auth::to_json_value(*read.session) : json::OrderedJson::object();
  if (!read.session && !read.keyring_kept) answer[std::string(engine::kKeyringKeptKey)] = false;
  return sign_in_answer(std::move(answer), read.state);
}

Result<std::string> desktop_auth_set_session(CommandCall& call) {
  auto session = CORVENLY_TRY(call.args().value("session", auth::session_shape(), [](const json::Json& v) {
    return auth::session_from_json_value(v);
  }));
  // The generation the callback was verified under (or the refreshed
  // token's request was sent under).
  const auto under = CORVENLY_TRY(call.sent_under());
  auto engine = call.environment().engine;
  // What an unfinished sign-out left in the web view goes before someone
  // signs in over it (the engine finishes its own steps itself).
  if (engine->web_view_data_to_clear()) clear_web_view_data(engine, call.environment().shell);
  const auto before = engine->sign_in_state();
  auto stored = engine->set_auth_session(session, under);
  if (!stored) return sign_in_failure(std::move(stored).error(), before, engine->sign_in_state());
  return sign_in_answer(auth::to_json_value(*stored), engine->sign_in_state());
}

Result<std::string> desktop_auth_clear_session(CommandCall& call) {
  // The sign-out runs tools and file work (the keychain, the Markdown
  // copies, the store's compaction), so it waits on the blocking pool.
  return call.run_blocking([engine = call.environment().engine,
                            shell = call.environment().shell]() -> Result<std::string> {
    const auto before = engine->sign_in_state();
    auto signed_out = engine->clear_auth_session();
    // One that went ahead but for a keychain delete that may land yet has
    // the web view's step due too.
    if (signed_out || engine->web_view_data_to_clear()) clear_web_view_data(engine, shell);
    if (!signed_out) return sign_in_failure(std::move(signed_out).error(), before, engine->sign_in_state());
    return sign_in_answer(json::OrderedJson::object(), engine->sign_in_state());
  });
}

Result<std::string> desktop_auth_start_pkce(CommandCall& call) {
  auto& args = call.args();
  const auto auth0_domain = CORVENLY_TRY(args.optional_text("auth0Domain"));
  const auto domain = CORVENLY_TRY(args.optional_text("domain"));
  const auto client_id = CORVENLY_TRY(args.optional_text("clientId"));
  const auto api_origin = CORVENLY_TRY(args.optional_text("apiOrigin"));
  const auto connection = CORVENLY_TRY(args.optional_text("connection"));
  const auto screen_hint = CORVENLY_TRY(args.optional_text("screenHint"));
  const auto open_browser = CORVENLY_TRY(args.optional_flag("openBrowser"));
  const std::int64_t now = command_now_ms(call.clock());
  const auto origin = identity::resolve_api_origin(
      api_origin ? std::optional<std::string_view>(*api_origin) : std::nullopt);

  // The click's sign-in: one made before a sign-out makes no attempt after it.
  const auto under = CORVENLY_TRY(call.sent_under());
  const auto response = CORVENLY_TRY(call.engine().start_pkce_auth(
      choose_provider_domain(auth0_domain, domain), choose_client_id(client_id),
      origin, connection, screen_hint, now,
      open_browser.value_or(true), under, tell_page_of_late_browser_failure(call.environment())));
  return auth::to_json(response);
}

Result<std::string> desktop_auth_verify_deep_link(CommandCall& call) {
  const auto url = CORVENLY_TRY(call.args().text("callbackUrl"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::int64_t now = command_now_ms(call.clock());
  const auto verified = CORVENLY_TRY(call.engine().verify_deep_link_callback(url, now, under));
  return sign_in_answer(auth::to_json_value(verified.payload), verified.state);
}

}  // namespace corvenly::shell_commands
