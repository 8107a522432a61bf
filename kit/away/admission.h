#pragma once

// Who a new session connection is, from its first bytes, and whether it comes from away.
// Pure; any thread.

#include <optional>
#include <set>
#include <string>

#include "kit/security/secure_channel.h"
#include "kit/wire/bytes.h"

namespace velloro {

struct Admission {
  std::optional<std::string> device;  // identified with a valid session proof
  bool away = false;                  // the host's verdict or the phone's own claim
  bool remote = false;                // that device may connect from away
  bool operator==(const Admission&) const = default;
};

// `bytes`: what the connection sent first; `away`: the host's own verdict for it.
Admission evaluateAdmission(BytesView bytes, const DeviceKeys& keys,
                            const std::set<std::string>& remoteAllowed, bool away);

}  // namespace velloro
