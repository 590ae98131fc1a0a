#pragma once
// Small result writers the command groups share: compact JSON text.
#include <string>
#include <string_view>
#include <vector>

namespace corvenly::shell_commands {

// "null".
std::string write_null();
// A JSON string.
std::string write_text(std::string_view text);
// A JSON array of strings, in list order.
std::string write_texts(const std::vector<std::string>& texts);

}  // namespace corvenly::shell_commands
