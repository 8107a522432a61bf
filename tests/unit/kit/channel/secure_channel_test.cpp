/*
 * Checks the TLS parameters that SecureChannel builds for both ends by asking OpenSSL what the
 * finished context would allow. The client and listener tests pass their parameters through one
 * helper, which pins the protocol to TLS 1.2 and the cipher list to a single pre-shared-key suite.
 * Key generation and the fixed ports and identities are tested separately.
 */
#include "kit/security/secure_channel.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>

namespace velloro {
namespace {

void expectSingleSuiteTls12(const SecureChannel::Parameters& parameters) {
  ASSERT_TRUE(parameters.tls);
  SSL_CTX* ctx = parameters.tls->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
  // A connection object inherits the context's settings, and the cipher queries below need one.
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
  ASSERT_NE(enabled, nullptr);
  ASSERT_EQ(sk_SSL_CIPHER_num(enabled), 1);
  const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(enabled, 0);
  // This is the suite's two-byte number as sent on the wire.
  EXPECT_EQ(SSL_CIPHER_get_protocol_id(cipher), 0x00A8);
  EXPECT_STREQ(SSL_CIPHER_get_name(cipher), "PSK-AES128-GCM-SHA256");
  // OpenSSL leaves PSK suites out of this list when no client PSK callback is set, so it also
  // proves that the key is hooked up.
  if (!SSL_is_server(ssl)) {
    // What a client hello would actually carry, not just what the context was told.
    STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(sk_SSL_CIPHER_num(offered), 1);
    // A get1 call hands over a list the caller must free; the one from SSL_get_ciphers still
    // belongs to OpenSSL.
    sk_SSL_CIPHER_free(offered);
  }
  SSL_free(ssl);
}

TEST(SecureChannel, NewKeyIsThirtyTwoFreshBytes) {
  Bytes a = SecureChannel::newKey();
  Bytes b = SecureChannel::newKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(SecureChannel, BothEndsOfferOnlyThePskSuiteOverTls12) {
  Bytes key = SecureChannel::newKey();
  {
    SCOPED_TRACE("client");
    auto client = SecureChannel::connectionParameters("DEVICE", key);
    EXPECT_FALSE(client.isListener);
    expectSingleSuiteTls12(client);
  }
  {
    SCOPED_TRACE("listener");
    auto listener = SecureChannel::listenerParameters({{"DEVICE", key}});
    EXPECT_TRUE(listener.isListener);
    expectSingleSuiteTls12(listener);
  }
  {
    SCOPED_TRACE("empty listener");
    // With no device known yet, the listener must be just as strict and not fall back to default
    // ciphers.
    expectSingleSuiteTls12(SecureChannel::listenerParameters({}));
  }
}

TEST(SecureChannel, PortsAndIdentities) {
  // Both ends rely on these values, so changing one would cut off peers that still use the old
  // one.
  EXPECT_EQ(sessionPort, 47811);
  EXPECT_EQ(pairingPort, 47812);
  EXPECT_EQ(legacyDeviceID, "Velloro");
  EXPECT_EQ(pairingDeviceLabel, "Velloro-pair");
}

}  // namespace
}  // namespace velloro
