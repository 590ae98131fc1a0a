#pragma once
// The seam between the shell's transport and the command bridge: one call
// from the page in, exactly one reply out.
#include <functional>
#include <string>
#include <string_view>

namespace corvenly::shell_commands {

// One call of the page, as the shell hands it over.
struct CommandRequest {
  enum class Body { Json, Bytes };

  std::string name;
  Body body = Body::Json;
  // Json: the arguments as JSON text, normally an object with camelCase keys
  // (empty text counts as no arguments). Bytes: the raw byte body of the
  // call, which no command reads.
  std::string payload;
};

// The one answer to a started call.
struct CommandReply {
  bool ok = true;
  // ok: the result as compact JSON text. Not ok: the error text itself,
  // unquoted; the page receives it as a bare JSON string (see to_json).
  std::string text;

  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply error(std::string message) { return {false, std::move(message)}; }

  // The JSON the page receives: the value, or the error as a JSON string.
  std::string to_json() const;
};

// Receives the reply. Called exactly once per started call, from whichever
// pool thread finished it (also while the pools shut down); the shell
// marshals it to its main thread itself. Must not throw.
using ReplyCallback = std::function<void(CommandReply)>;

// "Command {name} not found": what the shell answers for a declined call.
std::string command_not_found(std::string_view name);

}  // namespace corvenly::shell_commands
