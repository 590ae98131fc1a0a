#pragma once
// The page's call as its IPC global writes it, JSON.stringify of
// {name, args}: {"name":<string>,"args":<value>}, or {"name":<string>} when
// the arguments could not be written. Only the name is read here, on the
// main thread; the arguments go on as their text, unread, to the command's
// own reader on a worker, so a call of any size (a sync's page of items)
// costs the main loop a look at its first bytes and one copy.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvenly::platform {

// The longest command name read; a longer one is no command of ours.
inline constexpr std::size_t kMaxCommandName = 256;
inline constexpr std::string_view kMalformedCommand = "malformed command message";

struct CommandMessage {
  std::string name;
  // The "args" value's text ("{}" when absent), a view into the message.
  std::string_view args;
};

// kMalformedCommand for any other form; the name read as a JSON string
// (escapes decoded, a lone surrogate as U+FFFD). Pure.
Result<CommandMessage> read_command_message(std::string_view text);

}  // namespace corvenly::platform
