// The program's side of the bridge, shared by every web-view backend: the
// page's origin, the envelope of the page's messages, their routing to the
// command handler or the folder picker, and the shape of the answers. Knows
// no GTK or WebView2: a backend hands in each message as JSON and sends the
// answer it is given back to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/answer.h"
#include "shell/event_queue.h"
#include "shell/webview.h"

namespace trovella::shell {

// Never change the scheme or the host: local storage is keyed by the origin,
// and the page keeps the user's language there.
inline constexpr std::string_view kPageScheme = "trovella";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "trovella://app/";
inline constexpr std::string_view kPageEntry = "trovella://app/index.html";

// Whether a frame may load `uri`: our page, or an empty frame (about:blank
// and about:srcdoc have our origin or none; they cannot reach the bridge
// either way).
[[nodiscard]] bool is_own_uri(std::string_view uri);

// Whether the window's document may become `uri`: our page only.
[[nodiscard]] bool is_page_uri(std::string_view uri);

// One message of the page (bridge.js), decoded from its JSON. A field that is
// missing or of another type takes the value given here; so does every field
// of a message that is no JSON object.
struct Envelope {
  std::string command;
  std::optional<std::string> secret;
  std::string kind;
  std::string args = "{}";
  std::string title;
  std::optional<std::int64_t> id;  // WebView2 only: answers find their call by it
};
[[nodiscard]] Envelope decode_envelope(std::string_view message_json);

// The web message that answers call `id` (WebView2): {"id":n,"ok":bool,"value":...}.
[[nodiscard]] std::string reply_message_json(std::int64_t id, const Reply& reply);

class BridgeHost final {
 public:
  // `events` orders every call's answer after the events sent before it.
  BridgeHost(std::string secret, EventQueue& events, PickFolder pick_folder);

  void set_call_handler(CallHandler handler) { handler_ = std::move(handler); }

  // Routes one message of the page and hands `answer` on to whatever answers
  // it. UI thread. A message without this run's secret is refused as not
  // allowed, whatever it asks.
  void handle(const Envelope& message, Answer answer) const;

 private:
  const std::string secret_;
  EventQueue& events_;
  const PickFolder pick_folder_;
  CallHandler handler_;
};

}  // namespace trovella::shell
