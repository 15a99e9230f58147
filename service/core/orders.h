// The one check of an order an operator queues, whether it comes as JSON from the admin
// listener or as a form from the web panel: a command word the agent acts on, an action
// ("pause" with 1 s to 30 days, or "cleanup") with a short message, or a re-registration.
//
// Failures are `Rejection`s with status 400 and a short message; nothing here throws, whatever
// the types of the JSON members.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/rejection.h"
#include "service/core/store.h"

namespace vela::central {

// The health command words an agent acts on.
inline constexpr std::array<std::string_view, 7> kCommandWords = {
    "rotate", "update", "profile", "suspend", "reregister", "full", "reconfig"};

inline constexpr int64_t kMaxPauseSecs = 30 * 86400;
inline constexpr size_t kMaxOrderMessageBytes = 200;

// The order when its parts are what an agent acts on; the message is trimmed. `pauseSecs`
// counts only for a pause and must then be within 1 s and 30 days.
Checked<Order> checkOrder(Order::Kind kind, std::string_view word, int64_t pauseSecs,
                          std::string_view message);

struct QueuedOrder {
  std::string serverId;
  Order order;
};

// An order of the admin listener: {"server_id_ext", "kind": "command" | "action" |
// "reregister", "word" (command), "action", "pause_secs", "message" (action)}.
Checked<QueuedOrder> parseAdminOrder(std::string_view jsonText);

// A server identifier as the service issues them: 1 to 64 ASCII letters and digits.
bool validServerId(std::string_view id);

}  // namespace vela::central
