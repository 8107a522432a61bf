#pragma once

// One opaque byte string per service name in the user's secret store: the freedesktop Secret
// Service on the session bus (attributes service = <service>, account = "default"); only when no
// Secret Service can be reached there, a file per service under
// $XDG_DATA_HOME/velloro/secrets/ (folder 0700, file 0600).
// Stateless; any thread (each call opens its own bus connection).

#include <string_view>

#include "kit/wire/bytes.h"

namespace velloro::KeychainBlob {

enum class ReadStatus { found, missing, unreadable };

struct ReadResult {
  ReadStatus status = ReadStatus::missing;
  Bytes bytes;  // only with found
  bool operator==(const ReadResult&) const = default;
};

// Updates the existing item, else adds one. False when nothing was stored.
bool save(BytesView bytes, std::string_view service);
// missing only when the store answered that no item exists; any other failure is unreadable.
ReadResult load(std::string_view service);

}  // namespace velloro::KeychainBlob
