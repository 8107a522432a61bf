/*
 * Builds the OpenSSL contexts in which both ends prove themselves by a pre-shared key. makeContext
 * attaches a key map to a context; during a handshake serverCallback looks up the identity the
 * client sent, and clientCallback offers the single entry it was given. The callbacks read the map
 * through a raw pointer, so the parameters must outlive every connection made from them.
 */
#include "kit/security/secure_channel.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <cstring>
#include <stdexcept>

namespace velloro::SecureChannel {
namespace {

constexpr const char* kCipher = "PSK-AES128-GCM-SHA256";

// The keys a context answers with; freed (and wiped) together with the context.
struct KeyedContext {
  explicit KeyedContext(asio::ssl::context::method method) : context(method) {}
  ~KeyedContext() {
    // Runs before the members are destroyed. A plain memset on memory about to be freed could be
    // optimised away, OPENSSL_cleanse is not.
    for (auto& entry : keys) OPENSSL_cleanse(entry.second.data(), entry.second.size());
  }
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;

  asio::ssl::context context;
  DeviceKeys keys;
};

// One slot number for the whole process, registered on first use; makeContext and keysOf must use
// the same one.
int keysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const DeviceKeys* keysOf(SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  return ctx ? static_cast<const DeviceKeys*>(SSL_CTX_get_ex_data(ctx, keysIndex())) : nullptr;
}

// Returning 0 means no key and fails the handshake. The length test keeps the copy within
// OpenSSL's buffer.
unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk,
                            unsigned int maxPskLength) {
  const DeviceKeys* keys = keysOf(ssl);
  if (!keys || !identity) return 0;
  auto found = keys->find(std::string(identity));
  if (found == keys->end() || found->second.empty() || found->second.size() > maxPskLength) {
    return 0;
  }
  std::memcpy(psk, found->second.data(), found->second.size());
  return static_cast<unsigned int>(found->second.size());
}

unsigned int clientCallback(SSL* ssl, const char* /*hint*/, char* identity,
                            unsigned int maxIdentityLength, unsigned char* psk,
                            unsigned int maxPskLength) {
  const DeviceKeys* keys = keysOf(ssl);
  if (!keys || keys->empty()) return 0;
  const auto& [name, key] = *keys->begin();
  // The identity travels as a C string: it needs room for the terminator and no inner NUL.
  if (name.size() + 1 > maxIdentityLength || name.find('\0') != std::string::npos) return 0;
  if (key.empty() || key.size() > maxPskLength) return 0;
  std::memcpy(identity, name.c_str(), name.size() + 1);
  std::memcpy(psk, key.data(), key.size());
  return static_cast<unsigned int>(key.size());
}

std::shared_ptr<asio::ssl::context> makeContext(bool server, DeviceKeys keys) {
  auto holder = std::make_shared<KeyedContext>(server ? asio::ssl::context::tls_server
                                                      : asio::ssl::context::tls_client);
  holder->keys = std::move(keys);
  SSL_CTX* ctx = holder->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // No TLS 1.3 suites either, so the one PSK suite is all the context knows.
  if (SSL_CTX_set_cipher_list(ctx, kCipher) != 1 || SSL_CTX_set_ciphersuites(ctx, "") != 1) {
    throw std::runtime_error("the TLS library does not offer the pre-shared-key cipher suite");
  }
  // Every handshake must go through the key lookup: no resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The address stays valid because the holder lives on the heap and cannot be copied.
  SSL_CTX_set_ex_data(ctx, keysIndex(), &holder->keys);
  if (server) {
    SSL_CTX_set_psk_server_callback(ctx, serverCallback);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, clientCallback);
  }
  // Points at the context but owns the whole holder, so the keys are wiped only when the last copy
  // is gone.
  return std::shared_ptr<asio::ssl::context>(holder, &holder->context);
}

}  // namespace

Bytes newKey() {
  Bytes key(32);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("the system random source failed");
  }
  return key;
}

// The first entry is the first in map order: of "b" and "a" it is "a". An empty map still gives a
// context, but its handshakes fail in clientCallback.
Parameters connectionParameters(const DeviceKeys& keys) {
  DeviceKeys first;
  if (!keys.empty()) first.insert(*keys.begin());
  return Parameters{makeContext(false, std::move(first)), false};
}

Parameters connectionParameters(const std::string& identity, const Bytes& key) {
  return connectionParameters(DeviceKeys{{identity, key}});
}

Parameters listenerParameters(const DeviceKeys& keys) {
  // The made-up key stays inside this context, so the listener can run while no client completes a
  // handshake.
  DeviceKeys used = keys.empty() ? DeviceKeys{{"none", newKey()}} : keys;
  return Parameters{makeContext(true, std::move(used)), true};
}

}  // namespace velloro::SecureChannel
