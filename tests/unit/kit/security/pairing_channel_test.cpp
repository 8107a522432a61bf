// A pairing's channel parameters offer its device id (or the legacy id) with its key: checked by
// handshakes against a listener that holds exactly one identity.

#include <gtest/gtest.h>

#include "kit/security/pairing.h"
#include "kit/security/tls_connection.h"

namespace velloro {
namespace {

// True when a client built from `pairing` completes the handshake with a listener holding `keys`.
bool handshakes(const Pairing& pairing, const DeviceKeys& keys) {
  // Declared first so that it is destroyed last, after the listener and both ends of the
  // connection that run on it.
  asio::io_context io;
  std::vector<std::shared_ptr<TlsConnection>> accepted;
  // Port 0 lets the system pick a free port, which the client then reads from port(), so parallel
  // test runs do not collide.
  auto listener = TlsListener::open(
      io, 0, SecureChannel::listenerParameters(keys),
      [&](std::shared_ptr<TlsConnection> connection) {
        accepted.push_back(connection);
        connection->start([](std::error_code) {});
      },
      [](std::error_code) {});
  EXPECT_TRUE(listener);
  if (!listener) return false;
  // Stays empty if the client's callback never runs. That counts as no handshake, just as an error
  // does.
  std::optional<std::error_code> result;
  auto client = TlsConnection::connect(io, "127.0.0.1", (*listener)->port(),
                                       SecureChannel::connectionParameters(pairing),
                                       [&](std::error_code error) {
                                         result = error;
                                         io.stop();
                                       });
  // Returns as soon as the callback stops io; the five seconds only bound a handshake that never
  // reports.
  io.run_for(std::chrono::seconds(5));
  client->cancel();
  (*listener)->cancel();
  for (auto& connection : accepted) connection->cancel();
  return result && !*result;
}

TEST(PairingChannel, OffersTheDeviceOrTheLegacyIdentity) {
  Bytes key = SecureChannel::newKey();
  Bytes otherKey = SecureChannel::newKey();
  Pairing legacy{"H", "Mac", {"127.0.0.1"}, sessionPort, key, std::nullopt};
  // The three pairings share one key and differ only in the device, so where the keys match, the
  // outcome hangs on the identity offered.
  Pairing device = legacy;
  device.device = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  Pairing invitation = legacy;
  invitation.device = std::string(pairingDeviceLabel);

  struct Case {
    const char* what;
    Pairing pairing;
    DeviceKeys keys;
    bool connects;
  } cases[] = {
      {"no device: legacy id", legacy, {{"Velloro", key}}, true},
      {"no device, other key", legacy, {{"Velloro", otherKey}}, false},
      {"device id", device, {{*device.device, key}}, true},
      {"device id is not the legacy id", device, {{"Velloro", key}}, false},
      {"invitation on the pairing port", invitation, {{"Velloro-pair", key}}, true},
  };
  // A refusal needs only one mismatch: the second case has the right id with another key, the
  // fourth the right key under another id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handshakes(c.pairing, c.keys), c.connects);
  }
}

}  // namespace
}  // namespace velloro
