#include "kit/security/keychain_blob.h"

#include "kit/security/keychain_store.h"

namespace velloro::KeychainBlob {

bool save(BytesView bytes, std::string_view service) {
  if (auto saved = detail::secretServiceSave(bytes, service)) return *saved;
  return detail::fileSave(bytes, service);
}

ReadResult load(std::string_view service) {
  if (auto loaded = detail::secretServiceLoad(service)) return *loaded;
  return detail::fileLoad(service);
}

}  // namespace velloro::KeychainBlob
