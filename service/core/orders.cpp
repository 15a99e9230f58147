/*
 * Turns an operator's order into an `Order` ready for storing, or into a 400 rejection. The JSON
 * path parses the text, checks member types and the server id, then passes the parts its kind uses
 * to `checkOrder`, which holds the rules on words, pause length and message. No state is kept
 * between calls, and nothing is queued here.
 */
#include "service/core/orders.h"

#include <algorithm>

#include "base/text.h"
#include "service/core/bounded_json.h"

namespace vela::central {

bool validServerId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Compared by ASCII range, so the locale plays no part and bytes of non-ASCII characters fail.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

Checked<Order> checkOrder(Order::Kind kind, std::string_view word, int64_t pauseSecs,
                          std::string_view message) {
  Order order;
  order.kind = kind;
  switch (kind) {
    case Order::Kind::Command:
      // The match is exact, case included; `pauseSecs` and `message` are ignored for a command.
      if (std::find(kCommandWords.begin(), kCommandWords.end(), word) == kCommandWords.end()) {
        return reject(400, "unknown command word");
      }
      order.word = std::string(word);
      return order;
    case Order::Kind::Action:
      if (word != "pause" && word != "cleanup") return reject(400, "action must be pause or cleanup");
      order.word = std::string(word);
      order.message = std::string(trimSpace(message));
      // Counted in bytes after trimming, so surrounding blanks do not use up the limit.
      if (order.message.size() > kMaxOrderMessageBytes) return reject(400, "action message too long");
      if (word == "pause") {
        if (pauseSecs < 1 || pauseSecs > kMaxPauseSecs) {
          return reject(400, "pause_secs must be within 1 and 2592000");
        }
        // The range check above makes this narrowing lossless; a cleanup keeps 0.
        order.pauseSecs = static_cast<int>(pauseSecs);
      }
      return order;
    case Order::Kind::Reregister:
      return order;
  }
  return reject(400, "unknown order kind");
}

Checked<QueuedOrder> parseAdminOrder(std::string_view jsonText) {
  auto body = parseBoundedJson(jsonText);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return reject(400, "order must be a JSON object");
  std::string serverId, kind, word, action, message;
  if (!textMember(*body, "server_id_ext", serverId) || !textMember(*body, "kind", kind) ||
      !textMember(*body, "word", word) || !textMember(*body, "action", action) ||
      !textMember(*body, "message", message)) {
    return reject(400, "order members must be text");
  }
  if (!validServerId(serverId)) return reject(400, "order needs a valid server_id_ext");
  int64_t pauseSecs = 0;
  if (auto it = body->find("pause_secs"); it != body->end() && !it->is_null()) {
    // Checked before the kind is looked at, so 1.5 fails even a command, which has no use for it.
    if (!it->is_number_integer()) return reject(400, "pause_secs must be a whole number");
    // Read as a signed 64-bit number whatever its size: an unsigned one past INT64_MAX is out
    // of range anyway.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return reject(400, "pause_secs must be within 1 and 2592000");
    }
    pauseSecs = it->get<int64_t>();
  }
  // Starts as the rejection, so a kind that matches no branch below ends as a 400.
  Checked<Order> order = reject(400, "unknown order kind");
  if (kind == "command") {
    order = checkOrder(Order::Kind::Command, word, 0, "");
  } else if (kind == "action") {
    order = checkOrder(Order::Kind::Action, action, pauseSecs, message);
  } else if (kind == "reregister") {
    order = checkOrder(Order::Kind::Reregister, "", 0, "");
  }
  if (!order) return std::unexpected(order.error());
  return QueuedOrder{serverId, std::move(*order)};
}

}  // namespace vela::central
