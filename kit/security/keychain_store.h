#pragma once

// The two backends behind KeychainBlob; not for use elsewhere.

#include <optional>
#include <string_view>

#include "kit/security/keychain_blob.h"

namespace velloro::KeychainBlob::detail {

// Nothing when no Secret Service is reachable on the session bus (the file store applies then).
std::optional<bool> secretServiceSave(BytesView bytes, std::string_view service);
std::optional<ReadResult> secretServiceLoad(std::string_view service);

bool fileSave(BytesView bytes, std::string_view service);
ReadResult fileLoad(std::string_view service);

}  // namespace velloro::KeychainBlob::detail
