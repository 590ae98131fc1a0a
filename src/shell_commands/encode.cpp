/*
 * Turns strings and string lists into JSON text through the shared dump, which does the quoting
 * and escaping.
 */
#include "shell_commands/encode.hpp"

#include "common/json_record.hpp"

namespace corvenly::shell_commands {

std::string write_null() { return "null"; }

std::string write_text(std::string_view text) { return json::dump(json::Json(text)); }

std::string write_texts(const std::vector<std::string>& texts) {
  return json::dump(json::Json(texts));
}

}  // namespace corvenly::shell_commands
