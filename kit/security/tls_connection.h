#pragma once

// A TLS-PSK stream on the main io_context, and a listener that hands out such streams.
// Owned by the main thread: every method is called there, every handler runs there.

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "kit/security/secure_channel.h"
#include "kit/wire/bytes.h"
#include "kit/wire/expected.h"

namespace velloro {

class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  using ReadyHandler = std::function<void(std::error_code)>;
  using ReceiveHandler = std::function<void(std::error_code, Bytes chunk)>;
  using SendHandler = std::function<void(std::error_code)>;

  // Client side: resolves `host` numerically or by name, connects, then handshakes.
  static std::shared_ptr<TlsConnection> connect(asio::io_context& io, const std::string& host,
                                                std::uint16_t port,
                                                const SecureChannel::Parameters& parameters,
                                                ReadyHandler onReady);

  // Server side (called by TlsListener): wraps an accepted TCP socket; no handshake yet.
  TlsConnection(asio::ip::tcp::socket socket, const SecureChannel::Parameters& parameters);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Server side: runs the handshake; onReady(error) once.
  void start(ReadyHandler onReady);

  // One receive of 1 to 65,536 bytes. End of stream or failure gives an error and no bytes.
  void receive(ReceiveHandler handler);
  // Queued in order; `done` runs when the bytes were written to the socket (or failed).
  void send(Bytes data, SendHandler done = {});
  // Ends the connection at once: pending handlers run with asio::error::operation_aborted and
  // nothing more is sent or delivered. An established stream ends with a TLS close_notify;
  // a write in flight is finished first (for at most two seconds).
  void cancel();
  // Ends the connection once what is queued has been written, so that a last word reaches the
  // peer: from now on nothing more is sent or delivered and isOpen() is false; the stream then
  // ends as with cancel(). A peer that does not read is given up on after two seconds.
  void finish();

  bool isOpen() const;
  // Server side: the handshake has completed. Client side: ready was reported without error.
  bool isSecured() const;
  // Server side: the peer has sent something (its handshake has begun, or bytes wait to be
  // read). A socket that never speaks TLS stays silent.
  bool hasSpoken() const;
  // Bytes handed to send() and not yet written to the socket (the write in flight included).
  std::size_t queuedBytes() const;
  // Endpoints as seen at connect/accept time (still valid after cancel); IPv4-mapped IPv6
  // addresses are given as IPv4.
  const asio::ip::tcp::endpoint& localEndpoint() const;
  const asio::ip::tcp::endpoint& remoteEndpoint() const;
  // Server side: the PSK identity the peer offered, once the handshake succeeded.
  // Client side: empty.
  const std::string& pskIdentity() const;

 private:
  void readSome(ReceiveHandler handler);
  void writeNext();
  void closeSocket();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class TlsListener;
};

class TlsListener : public std::enable_shared_from_this<TlsListener> {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<TlsConnection>)>;
  using FailureHandler = std::function<void(std::error_code)>;

  // Binds and listens on all addresses (IPv6 with IPv4 mapped, else IPv4) at `port`
  // (0 picks a free port). Accepted connections are handed over before their handshake.
  static Expected<std::shared_ptr<TlsListener>, std::error_code> open(
      asio::io_context& io, std::uint16_t port, const SecureChannel::Parameters& parameters,
      ConnectionHandler onConnection, FailureHandler onFailure);

  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  std::uint16_t port() const;
  void cancel();

 private:
  TlsListener() = default;
  void acceptNext();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloro
