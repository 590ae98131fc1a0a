// Folder commands and the folder picker. The Markdown-folder commands
// decode, make one engine call and encode; the picker claims the one picker
// slot, opens the chooser on the main thread and waits for the answer on the
// blocking pool, then checks the chosen folder before the page sees it. The
// watched-folder pass runs on the blocking pool.
#include <stdexcept>
#include <utility>

#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "intake/summary.hpp"
#include "shell_commands/command_call.hpp"
#include "shell_commands/encode.hpp"
#include "shell_commands/folder_picker.hpp"
#include "vault/config.hpp"
#include "vault/records.hpp"

namespace corvenly::shell_commands {
namespace {

constexpr std::string_view kPickerRefused = "Failed to present native macOS folder picker: ";

// The documents that read, and a report line for each one that did not:
// one unreadable document fails only itself.
struct ReadDocuments {
  std::vector<vault::VaultDocument> documents;
  std::vector<std::string> unreadable;
};

// What names a document that did not read: its title when that reads, else
// its place in the list.
std::string document_name(const json::Json& value, std::size_t index) {
  const json::Json* title = nullptr;
  if (value.is_object()) {
    if (const auto it = value.find("title"); it != value.end()) title = &*it;
  } else if (value.is_array() && value.size() > 2) {
    title = &value[2];
  }
  if (title != nullptr && title->is_string()) return title->get<std::string>();
  return "document " + std::to_string(index + 1);
}

Result<ReadDocuments> read_documents(const json::Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(json::describe(value), "a sequence"));
  ReadDocuments out;
  out.documents.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto document = vault::VaultDocument::from_json(value[i]);
    if (document) {
      out.documents.push_back(std::move(*document));
    } else {
      out.unreadable.push_back(document_name(value[i], i) + ": " + document.error());
    }
  }
  return out;
}

// Holds the picker slot claimed by one command; frees it on every way out,
// also when the blocking work holding it is dropped unrun.
class PickerClaim {
 public:
  PickerClaim() = default;
  PickerClaim(PickerClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PickerClaim& operator=(PickerClaim&&) = delete;
  ~PickerClaim() { release(); }

  // True when this command got the slot.
  bool claim() {
    held_ = !FOLDER_PICKER_OPEN.exchange(true);
    return held_;
  }
  void release() {
    if (std::exchange(held_, false)) FOLDER_PICKER_OPEN.exchange(false);
  }

 private:
  bool held_ = false;
};

}  // namespace

Result<std::string> desktop_set_vault_config(CommandCall& call) {
  const auto config = CORVENLY_TRY(
      call.args().value("config", vault::VaultConfig::shape(), vault::VaultConfig::from_json));
  const auto user_id = CORVENLY_TRY(call.args().optional_text("userId"));
  const auto under = CORVENLY_TRY(call.sent_under());
  return CORVENLY_TRY(call.engine().set_vault_config(config, user_id, under)).to_json_text();
}

Result<std::string> desktop_pick_folder(CommandCall& call) {
  const auto title = CORVENLY_TRY(call.args().optional_text("title"));
  const auto shell = call.environment().shell;
  if (!shell) return fail(std::string(kPickerRefused) + "the application shell is not running");

  PickerClaim claim;
  if (!claim.claim()) {
    // A picker is asked for or on screen: bring it forward, never unminimize.
    if (shell->main_window_exists()) {
      shell->show_main_window();
      shell->focus_main_window();
    }
    return write_null();
  }

  std::string message =
      title && !text::is_blank(*title) ? *title : std::string(kDefaultPickerTitle);
  auto [sender, receiver] = PickerAnswer::open();
  auto posted = shell->run_on_main_thread(
      [shell, sender = std::move(sender), message = std::move(message)]() mutable {
        run_folder_panel(*shell, std::move(sender), std::move(message));
      });
  if (!posted) return fail(std::string(kPickerRefused) + posted.error());

  const auto limit = call.environment().folder_picker_wait;
  return call.run_blocking([claim = std::move(claim), receiver = std::move(receiver),
                            limit]() mutable -> Result<std::string> {
    const std::optional<std::string> chosen = receiver.wait_for(limit);
    claim.release();
    if (!chosen) return write_null();
    CORVENLY_TRY(vault::validate_safe_user_directory(*chosen));
    // The page keeps the path as chosen, not the resolved folder.
    return write_text(*chosen);
  });
}

Result<std::string> desktop_vault_write(CommandCall& call) {
  static const json::Shape documents_shape = json::Shape::list(vault::VaultDocument::shape());
  auto read = CORVENLY_TRY(call.args().value("documents", documents_shape, read_documents));
  const auto under = CORVENLY_TRY(call.sent_under());
  auto report = CORVENLY_TRY(call.engine().vault_write(read.documents, under));
  for (auto& line : read.unreadable) report.errors.push_back(std::move(line));
  return json::dump(report.to_json());
}

Result<std::string> desktop_vault_remove(CommandCall& call) {
  const auto item_ids = CORVENLY_TRY(call.args().text_list("itemIds"));
  const auto under = CORVENLY_TRY(call.sent_under());
  return json::dump(CORVENLY_TRY(call.engine().vault_remove(item_ids, under)).to_json());
}

Result<std::string> desktop_vault_tracked_item_ids(CommandCall& call) {
  const auto under = CORVENLY_TRY(call.sent_under());
  return write_texts(CORVENLY_TRY(call.engine().vault_tracked_item_ids(under)));
}

// The pass uploads files and may take minutes: it runs on the blocking pool.
// The engine is looked up there; without one the task fails, which the
// frame answers with its task-failure text.
Result<std::string> desktop_intake_pass(CommandCall& call) {
  auto token = CORVENLY_TRY(call.args().optional_text("token"));
  const auto under = CORVENLY_TRY(call.sent_under());
  return call.run_blocking([engine = call.environment().engine, token = std::move(token),
                            sent_under = under]() -> Result<std::string> {
    if (!engine) {
      throw std::runtime_error(
          "no `engine` state is registered for command `desktop_intake_pass`");
    }
    return intake::write_summary(engine->intake_pass(token, sent_under));
  });
}

}  // namespace corvenly::shell_commands
