// make demo's program: the program of the fake-service build tree, which
// follows its own sign-in link once the page shows it signed out, as a
// newcomer would; the fake browser (tests/support/fake_browser) does the
// rest. Built only in the fake-service tree, never for a release.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "platform/gtk/gtk_backend.hpp"
#include "program/desktop_program.hpp"
#include "support/gtk/window_tools.hpp"

using namespace corvenly;

namespace {

// What the demo watches in the page every half second, as "frame items
// clicked": whether the frame has rendered, how many saved items the
// Library lists, and whether the sign-in link of the signed-out frame was
// there to be clicked (only while `click` is true).
std::string watch_script(bool click) {
  return std::string("const click = ") + (click ? "true" : "false") + R"(;
  const frame = document.querySelector('[data-testid="app-frame"]') !== null;
  const items = document.querySelectorAll('.library-item').length;
  const link = click ? document.querySelector('a[href^="/login"]') : null;
  if (link) link.click();
  return (frame ? 1 : 0) + ' ' + items + ' ' + (link ? 1 : 0);)";
}

// Its lines on standard error tell scripts/demo when to take its
// screenshots. With CORVENLY_DEMO_CLICK_AFTER naming a file, it clicks
// Sign in only once that file exists (the first screenshot is taken).
class DemoBackend final : public platform::Backend {
 public:
  explicit DemoBackend(platform::Backend& inner) : inner_(inner) {
    if (const char* gate = std::getenv("CORVENLY_DEMO_CLICK_AFTER")) gate_ = gate;
  }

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
    if (self->listed_ || ++self->polls_ > 360) return G_SOURCE_REMOVE;
    if (self->asking_) return G_SOURCE_CONTINUE;
    self->asking_ = true;
    const bool click = !self->clicked_ && (self->gate_.empty() || std::filesystem::exists(self->gate_));
    testing::eval_async(self->view_, watch_script(click), [self](const std::string& answer) {
      self->asking_ = false;
      int frame = 0;
      int items = 0;
      int clicked = 0;
      if (std::sscanf(answer.c_str(), "%d %d %d", &frame, &items, &clicked) != 3) return;
      if (frame && !self->drawn_) {
        self->drawn_ = true;
        std::fprintf(stderr, "demo: the page rendered its frame\n");
      }
      if (clicked) {
        self->clicked_ = true;
        std::fprintf(stderr, "demo: clicked Sign in; the fake browser completes the sign-in\n");
      } else if (self->clicked_ && items > 0) {
        self->listed_ = true;
        std::fprintf(stderr, "demo: the Library lists %d items\n", items);
      }
    });
    return G_SOURCE_CONTINUE;
  }

  platform::Backend& inner_;
  WebKitWebView* view_ = nullptr;
  std::string gate_;
  bool asking_ = false;
  bool drawn_ = false;
  bool clicked_ = false;
  bool listed_ = false;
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
