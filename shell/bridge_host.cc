/*
 * Decodes the page's JSON messages, routes each one to the folder picker or the call handler, and
 * encodes the replies. Decoding itself refuses nothing: a missing or mistyped field becomes its
 * default, and BridgeHost::handle then rejects what it cannot route. The Answer is moved along
 * with its message, so each branch either settles it or gives it away.
 */
#include "shell/bridge_host.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace trovella::shell {

namespace {

using nlohmann::json;

// Absent and wrongly typed fields both give nullopt, so one value_or at the caller covers both.
std::optional<std::string> string_field(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool is_own_uri(std::string_view uri) {
  return uri.starts_with(kPageOrigin) || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_page_uri(std::string_view uri) {
  return uri.starts_with(kPageOrigin);
}

Envelope decode_envelope(std::string_view message_json) {
  Envelope out;
  // With exceptions off, a syntax error yields a discarded value, which is no object and so takes
  // the same exit as a bare number or array.
  const json message = json::parse(message_json, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return out;
  out.command = string_field(message, "command").value_or("");
  out.secret = string_field(message, "secret");
  out.kind = string_field(message, "kind").value_or("");
  out.args = string_field(message, "args").value_or("{}");
  out.title = string_field(message, "title").value_or("");
  // bridge.js counts from 1; anything else cannot be answered.
  if (const auto it = message.find("id"); it != message.end() && it->is_number_integer()) {
    out.id = it->get<std::int64_t>();
  }
  return out;
}

std::string reply_message_json(std::int64_t id, const Reply& reply) {
  json value;  // null
  if (reply.kind != Reply::Kind::kNull) value = reply.text;
  // The replace handler turns invalid UTF-8 in the text into U+FFFD, where the default one would
  // throw.
  return json{{"id", id}, {"ok", reply.kind != Reply::Kind::kError}, {"value", std::move(value)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

BridgeHost::BridgeHost(std::string secret, EventQueue& events, PickFolder pick_folder)
    : secret_(std::move(secret)), events_(events), pick_folder_(std::move(pick_folder)) {}

void BridgeHost::handle(const Envelope& message, Answer answer) const {
  // An absent secret is nullopt, which is unequal to every string, even an empty one.
  if (message.secret != secret_) {
    answer.reject("Command " + message.command + " not allowed by ACL");
    return;
  }
  if (message.kind == "folder") {
    // FolderChosen is copied; the answer is not.
    pick_folder_(message.title, [answer = std::make_shared<Answer>(std::move(answer))](
                                    std::optional<std::string> path) {
      answer->send(path ? Reply::value(std::move(*path)) : Reply::null());
    });
    return;
  }
  // Calling an empty handler_ would throw, so a call that comes before set_call_handler is
  // rejected here.
  if (message.kind != "call" || !handler_) {
    answer.reject("Command " + message.command + " not found");
    return;
  }
  handler_(message.command, message.args, events_.answer_after_events(std::move(answer)));
}

}  // namespace trovella::shell
