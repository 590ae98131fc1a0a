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

// A session command's answer with the sign-in generation it leaves: the
// page sends it back with the work it begins from then on.
std::string with_generation(json::OrderedJson answer, engine::SessionGeneration generation) {
  answer[std::string(engine::kSignInGenerationKey)] = generation;
  return json::dump(answer);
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
  // Taken before the read: a change meanwhile makes the page's later work
  // refused rather than passed under the new sign-in.
  const auto generation = call.engine().session_generation();
  const auto session = CORVENLY_TRY(call.engine().get_auth_session());
  return session ? with_generation(auth::to_json_value(*session), generation) : write_null();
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
  const auto stored = CORVENLY_TRY(engine->set_auth_session(session, under));
  return with_generation(auth::to_json_value(stored), engine->session_generation());
}

Result<std::string> desktop_auth_clear_session(CommandCall& call) {
  // The sign-out runs tools and file work (the keychain, the Markdown
  // copies, the store's compaction), so it waits on the blocking pool.
  return call.run_blocking([engine = call.environment().engine,
                            shell = call.environment().shell]() -> Result<std::string> {
    const auto signed_out = engine->clear_auth_session();
    // One that went ahead but for a keychain delete that may land yet has
    // the web view's step due too.
    if (signed_out || engine->web_view_data_to_clear()) clear_web_view_data(engine, shell);
    CORVENLY_TRY_VOID(signed_out);
    return with_generation(json::OrderedJson::object(), engine->session_generation());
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

  const auto response = CORVENLY_TRY(call.engine().start_pkce_auth(
      choose_provider_domain(auth0_domain, domain), choose_client_id(client_id),
      origin, connection, screen_hint, now,
      open_browser.value_or(true), tell_page_of_late_browser_failure(call.environment())));
  return auth::to_json(response);
}

Result<std::string> desktop_auth_verify_deep_link(CommandCall& call) {
  const auto url = CORVENLY_TRY(call.args().text("callbackUrl"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::int64_t now = command_now_ms(call.clock());
  const auto verified = CORVENLY_TRY(call.engine().verify_deep_link_callback(url, now, under));
  return with_generation(auth::to_json_value(verified.payload), verified.generation);
}

}  // namespace corvenly::shell_commands
