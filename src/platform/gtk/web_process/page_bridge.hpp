#pragma once
// What the shell and its web-process extension (page_bridge.cpp) say to
// each other. The extension owns a script world in the web process and, in
// the top frame of each document of the app origin, puts the command relay
// there at the document's start. Every message carries one string:
// - kCallMessage, relay to view: "<call head>\n<JSON>", the head being
//   "<token>:<id>", the token its document's own;
// - kAnswerMessage, shell to page: "<call head>\n<envelope>", handed to the
//   page only by the relay whose token the head carries;
// - kRunMessage, shell to page: a script run in the main world of that top
//   frame.
// Neither road into the page acts as a person's click.
namespace corvenly::platform::gtk {

inline constexpr const char* kCallMessage = "corvenly-call";
inline constexpr const char* kAnswerMessage = "corvenly-answer";
inline constexpr const char* kRunMessage = "corvenly-run";

}  // namespace corvenly::platform::gtk
