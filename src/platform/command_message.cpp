/*
 * Checks the fixed head and closing brace of a call by position and gives just the quoted name to
 * the JSON parser, passing the argument text on as a view.
 */
#include "platform/command_message.hpp"

#include "common/json_record.hpp"

namespace corvenly::platform {

Result<CommandMessage> read_command_message(std::string_view text) {
  constexpr std::string_view kHead = "{\"name\":\"";
  constexpr std::string_view kArgs = ",\"args\":";
  const auto malformed = [] { return fail(std::string(kMalformedCommand)); };
  if (!text.starts_with(kHead)) return malformed();
  // The name's closing quote: the first one no backslash escapes.
  std::size_t end = kHead.size();
  const std::size_t limit = std::min(text.size(), kHead.size() + kMaxCommandName * 6);
  while (end < limit && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= limit) return malformed();
  // Both quotes are included: in {"name":"ab"} end is 11, and four bytes from index 8 are taken.
  const auto name = json::parse(text.substr(kHead.size() - 1, end - kHead.size() + 2));
  if (!name || !name->is_string()) return malformed();
  CommandMessage message{name->get<std::string>(), "{}"};
  if (message.name.size() > kMaxCommandName) return malformed();
  const std::string_view rest = text.substr(end + 1);
  if (rest == "}") return message;
  if (!rest.starts_with(kArgs) || !rest.ends_with('}') || rest.size() == kArgs.size() + 1) return malformed();
  message.args = rest.substr(kArgs.size(), rest.size() - kArgs.size() - 1);
  return message;
}

}  // namespace corvenly::platform
