// make demo's program: the program of the fake-service build tree, which
// follows its own sign-in link once the page shows it signed out, as a
// newcomer would; the fake browser (tests/support/fake_browser) does the
// rest. Built only in the fake-service tree, never for a release.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "platform/gtk/gtk_backend.hpp"
#include "program/desktop_program.hpp"
#include "support/gtk/window_tools.hpp"

using namespace corvenly;

namespace {

// The sign-in link of the signed-out frame, clicked once.
constexpr const char* kClickSignIn = R"(
  const link = document.querySelector('a[href^="/login"]');
  if (!link) return 'waiting';
  link.click();
  return 'clicked';)";

class DemoBackend final : public platform::Backend {
 public:
  explicit DemoBackend(platform::Backend& inner) : inner_(inner) {}

  Result<std::unique_ptr<platform::App>> build(platform::Builder builder, platform::AppConfig config) override {
    auto app = inner_.build(std::move(builder), std::move(config));
    if (app) {
      view_ = platform::gtk::native_webview(**app, "main");
      g_timeout_add(500, &DemoBackend::poll, this);
    }
    return app;
  }

 private:
  static gboolean poll(gpointer data) {
    auto* self = static_cast<DemoBackend*>(data);
    if (self->done_ || ++self->polls_ > 120) return G_SOURCE_REMOVE;
    if (self->asking_) return G_SOURCE_CONTINUE;
    self->asking_ = true;
    testing::eval_async(self->view_, kClickSignIn, [self](const std::string& answer) {
      self->asking_ = false;
      if (answer == "clicked") {
        self->done_ = true;
        std::fprintf(stderr, "demo: clicked Sign in; the fake browser completes the sign-in\n");
      }
    });
    return G_SOURCE_CONTINUE;
  }

  platform::Backend& inner_;
  WebKitWebView* view_ = nullptr;
  bool asking_ = false;
  bool done_ = false;
  int polls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  program::DesktopProgram program(args);
  DemoBackend backend(program.backend());
  program.deps().backend = &backend;
  const int code = program.run();
  std::fflush(nullptr);
  std::_Exit(code);
}
