#pragma once

// The send path the server's parts share: each message one frame in one write.

#include <memory>
#include <optional>

#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"

namespace velloro {

// The JSON codecs throw on text that is not UTF-8; such a payload is dropped.
template <class T>
std::optional<Bytes> encodeSafely(const T& value) {
  try {
    return encodeJSON(value);
  } catch (...) {
    return std::nullopt;
  }
}

inline void sendMessage(const std::shared_ptr<TlsConnection>& connection, MessageType type,
                        BytesView payload) {
  if (!connection) return;
  connection->send(encode(type, payload));
}

}  // namespace velloro
