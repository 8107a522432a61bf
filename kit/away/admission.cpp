/*
 * Reads the opening frames of a connection as an optional side message followed by an Identify
 * command, and checks its session proof against the stored key of that device. Other input yields
 * no device and no remote right.
 */
#include "kit/away/admission.h"

#include <variant>

#include "kit/security/device_proof.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"

namespace velloro {

Admission evaluateAdmission(BytesView bytes, const DeviceKeys& keys,
                            const std::set<std::string>& remoteAllowed, bool away) {
  MessageParser parser;
  std::vector<Message> messages;
  if (auto fed = parser.feed(bytes)) messages = std::move(*fed);

  std::size_t next = 0;
  if (next < messages.size() && messages[next].type == MessageType::side) ++next;
  if (next >= messages.size() || messages[next].type != MessageType::command) {
    return {std::nullopt, away, false};
  }
  auto command = decodeHostCommand(messages[next].payload);
  if (!command) return {std::nullopt, away, false};
  const auto* identify = std::get_if<cmd::Identify>(&*command);
  if (!identify) return {std::nullopt, away, false};

  // Either end can mark the connection as away and neither can clear the other's mark; the phone's
  // claim counts even when its proof fails.
  bool combined = away || identify->away;
  auto key = keys.find(identify->device);
  if (key != keys.end() && DeviceProof::verify(identify->proof, DeviceProof::Purpose::session,
                                               key->second, identify->device)) {
    return {identify->device, combined, remoteAllowed.contains(identify->device)};
  }
  return {std::nullopt, combined, false};
}

}  // namespace velloro
