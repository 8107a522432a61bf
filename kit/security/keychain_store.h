#pragma once

// The two backends behind KeychainBlob and the marker of where an item lives; not for use
// elsewhere.

#include <optional>
#include <string_view>

#include "kit/security/keychain_blob.h"

namespace velloro::KeychainBlob::detail {

// needsPrompt: storing needs the user at a prompt, and none may be shown; refused: the prompt
// was shown and dismissed (or the keyring stayed locked).
enum class SaveOutcome { stored, needsPrompt, refused, failed };

// Nothing when no Secret Service is reachable on the session bus.
std::optional<SaveOutcome> secretServiceSave(BytesView bytes, std::string_view service,
                                             bool mayPrompt);
std::optional<ReadResult> secretServiceLoad(std::string_view service, bool mayPrompt);

bool fileSave(BytesView bytes, std::string_view service);
ReadResult fileLoad(std::string_view service);
// Removes the service's temporary files (item and marker) that an interrupted write left.
void removeStaleTemporaries(std::string_view service);

enum class Place { secretService, file };
std::optional<Place> markedPlace(std::string_view service);
bool markPlace(std::string_view service, Place place);

}  // namespace velloro::KeychainBlob::detail
