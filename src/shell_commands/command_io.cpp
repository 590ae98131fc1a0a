/*
 * Encodes command outcomes for the page: a success is already JSON and passes through, while error
 * text is quoted here.
 */
#include "shell_commands/command_io.hpp"

#include "common/json_record.hpp"

namespace corvenly::shell_commands {

std::string CommandReply::to_json() const {
  return ok ? text : json::dump(json::Json(text));
}

std::string command_not_found(std::string_view name) {
  std::string out = "Command ";
  out.append(name);
  out.append(" not found");
  return out;
}

}  // namespace corvenly::shell_commands
