#include "kit/security/keychain_blob.h"

#include <thread>

#include "kit/security/keychain_store.h"

namespace velloro::KeychainBlob {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryPause = std::chrono::milliseconds(500);

// Runs `attempt` until it gives an answer or `options.wait` has passed.
template <class Attempt>
auto retrying(const Options& options, Attempt attempt) -> decltype(attempt()) {
  const auto deadline = Clock::now() + options.wait;
  bool announced = false;
  for (;;) {
    auto answer = attempt();
    if (answer || Clock::now() >= deadline) return answer;
    if (!announced && options.waiting) options.waiting();
    announced = true;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

bool save(BytesView bytes, std::string_view service, const Options& options) {
  using detail::Place;
  using detail::SaveOutcome;
  const auto place = detail::markedPlace(service);
  if (place == Place::file) return detail::fileSave(bytes, service);
  if (place == Place::secretService) {
    auto outcome = retrying(options, [&]() -> std::optional<SaveOutcome> {
      auto attempt = detail::secretServiceSave(bytes, service, options.mayPrompt);
      if (attempt == SaveOutcome::failed) return std::nullopt;  // may be starting up still
      return attempt;
    });
    return outcome == SaveOutcome::stored;
  }
  // First save: a Secret Service that cannot store without asking counts as none when nobody
  // may be asked (a headless start with a fresh keyring that has no collection yet).
  const auto outcome = detail::secretServiceSave(bytes, service, options.mayPrompt);
  // A marker that cannot be written leaves the item stored; the next load finds it either way.
  if (outcome == SaveOutcome::stored) {
    detail::markPlace(service, Place::secretService);
    return true;
  }
  if (outcome == SaveOutcome::failed || outcome == SaveOutcome::refused) return false;
  if (outcome == SaveOutcome::needsPrompt && options.mayPrompt) return false;
  if (!detail::fileSave(bytes, service)) return false;
  detail::markPlace(service, Place::file);
  return true;
}

bool saveInFile(BytesView bytes, std::string_view service) {
  if (!detail::fileSave(bytes, service)) return false;
  return detail::markPlace(service, detail::Place::file);
}

ReadResult load(std::string_view service, const Options& options) {
  using detail::Place;
  detail::removeStaleTemporaries(service);
  const auto place = detail::markedPlace(service);
  if (place == Place::file) return detail::fileLoad(service);
  if (place == Place::secretService) {
    auto result = retrying(options, [&]() -> std::optional<ReadResult> {
      auto attempt = detail::secretServiceLoad(service, options.mayPrompt);
      if (attempt && attempt->status == ReadStatus::unreadable && !attempt->locked) {
        return std::nullopt;  // may be starting up still
      }
      return attempt;
    });
    return result.value_or(ReadResult{ReadStatus::unreadable, {}});
  }
  // Not marked yet (stored before markers existed, or never): whichever store has it.
  if (auto loaded = detail::secretServiceLoad(service, options.mayPrompt)) {
    if (loaded->status == ReadStatus::found) {
      detail::markPlace(service, Place::secretService);
      return *loaded;
    }
    if (loaded->status == ReadStatus::unreadable) return *loaded;
  }
  auto loaded = detail::fileLoad(service);
  if (loaded.status == ReadStatus::found) detail::markPlace(service, Place::file);
  return loaded;
}

}  // namespace velloro::KeychainBlob
