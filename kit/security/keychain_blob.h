#pragma once

// One opaque byte string per service name in the user's secret store: the freedesktop Secret
// Service on the session bus (attributes service = <service>, account = "default"), or a file per
// service under $XDG_DATA_HOME/velloro/secrets/ (folder 0700, file 0600).
//
// Which of the two holds a service's item is remembered in a marker beside the file store
// ($XDG_DATA_HOME/velloro/secret-stores/<service>), written when the item is first stored or
// found. Once marked, an item is only ever read from and written to that place: a Secret Service
// that is not up yet (at login) is waited for, never replaced by an empty file store. Without a
// marker the Secret Service is used when one is reachable and can store without asking the user;
// otherwise the file store.
// Stateless; any thread (each call opens its own bus connection).

#include <chrono>
#include <functional>
#include <string_view>

#include "kit/wire/bytes.h"

namespace velloro::KeychainBlob {

enum class ReadStatus { found, missing, unreadable };

struct ReadResult {
  ReadStatus status = ReadStatus::missing;
  Bytes bytes;  // only with found
  // Unreadable because the keyring is locked and stayed so: it could not ask the user, or the
  // user dismissed its prompt.
  bool locked = false;
  bool operator==(const ReadResult&) const = default;
};

struct Options {
  // The Secret Service may show its own prompt to unlock or create the keyring; only with a
  // person at the desktop.
  bool mayPrompt = false;
  // How long a Secret Service that holds the item may take to appear and answer.
  std::chrono::milliseconds wait = std::chrono::seconds(30);
  // Called once when waiting begins.
  std::function<void()> waiting;
};

// Updates the existing item, else adds one. False when nothing was stored, also when the user
// dismissed the keyring's prompt (never asked again within the same call).
bool save(BytesView bytes, std::string_view service, const Options& options = {});
// Stores the item in the file store and marks it so: from now on it is read and written there,
// whatever the Secret Service holds (an item there is left as it is). The user's choice when
// the keyring refuses.
bool saveInFile(BytesView bytes, std::string_view service);
// missing only when the store answered that no item exists; any other failure is unreadable.
// Temporary files that a crash left behind in the file store are removed first.
ReadResult load(std::string_view service, const Options& options = {});

}  // namespace velloro::KeychainBlob
