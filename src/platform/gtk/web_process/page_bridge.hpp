#pragma once
// What the shell and its web-process extension (page_bridge.cpp) say to
// each other. The extension owns a script world in the web process and, in
// the top frame of each document of the app origin, puts the page's IPC
// global in the main world and the command relay and the drag tracker in
// its own world, at the document's start. Every message carries one string:
// - kCallMessage, relay to view: "<call head>\n<JSON>", the head being
//   "<token>:<id>", the token its document's own;
// - kAnswerMessage, shell to page: "<call head>\n<envelope>", handed to the
//   page only by the relay whose token the head carries;
// - kRunMessage, shell to page: a script run in the main world of that top
//   frame;
// - kBridgeMessage, page to view: the id of the copy of the extension that
//   installed the relay, once per document, before the document's load
//   finishes;
// - kDragMessage, page to view: "1" when the pointer came over a
//   window-drag place, "0" when it left.
// Neither road into the page acts as a person's click.
namespace corvenly::platform::gtk {

inline constexpr const char* kCallMessage = "corvenly-call";
inline constexpr const char* kAnswerMessage = "corvenly-answer";
inline constexpr const char* kRunMessage = "corvenly-run";
inline constexpr const char* kBridgeMessage = "corvenly-bridge";
inline constexpr const char* kDragMessage = "corvenly-drag";

}  // namespace corvenly::platform::gtk
