/*
 * Carries bytes over TLS on an asio socket. connect dials out and shakes hands by itself; a
 * TlsListener hands over accepted connections that still need start. Sends are queued and
 * writeNext writes them one at a time, while each receive delivers one chunk. cancel drops what is
 * waiting and finish writes it out first; both refuse new sends at once, and the linger timer
 * limits how long the socket stays open after that. The state has no lock, so calls and handlers
 * on one connection must not run at the same time.
 */
#include "kit/security/tls_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>
#include <utility>
#include <vector>

namespace velloro {
namespace {

constexpr std::size_t kReceiveSize = 65'536;
// How long a cancelled connection waits for the write in flight, and a finished one for its
// queue, before it closes regardless.
constexpr auto kCloseLinger = std::chrono::seconds(2);

// Small writes go out without delay. Keep-alive probes start after 10 idle seconds and repeat
// every 5, and 3 unanswered ones end the connection, so a vanished peer is noticed after about 10
// + 3 * 5 = 25 seconds. Errors are ignored because the connection works without these settings.
void tuneSocket(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(10), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(5), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
}

// A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; keep them plain IPv4.
asio::ip::tcp::endpoint plain(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

// A peer's TLS stack reads a FIN without close_notify as a truncated, failed stream rather than
// the end of the connection, so an established connection says goodbye before it closes. The
// alert is made into a buffer of our own (asio's engine only flushes from inside its operations)
// and sent without waiting: a peer that does not read just misses it.
void sendCloseNotify(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
  SSL* ssl = stream.native_handle();
  // SSL_shutdown fails while a handshake is still running, so such a connection closes without the
  // alert.
  if (!ssl || !SSL_is_init_finished(ssl)) return;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return;
  SSL_set0_wbio(ssl, out);  // owned by ssl now; asio's BIO stays on as the read side
  // A failure leaves an entry in the thread's OpenSSL error queue, where a later call could take
  // it for its own. A result of 0 is no failure: the alert was written and the peer's has not
  // come.
  if (SSL_shutdown(ssl) < 0) ERR_clear_error();
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size <= 0 || !data) return;
  auto& socket = stream.next_layer();
  std::error_code ignored;
  // With a full send buffer the send then returns an error instead of blocking the thread.
  socket.non_blocking(true, ignored);
  socket.send(asio::buffer(data, static_cast<std::size_t>(size)), 0, ignored);
}

}  // namespace

struct TlsConnection::Impl {
  Impl(asio::ip::tcp::socket socket, const SecureChannel::Parameters& p)
      : parameters(p),
        stream(std::move(socket), *p.tls),
        resolver(stream.get_executor()),
        linger(stream.get_executor()) {}

  // Declared before stream and so destroyed after it.
  SecureChannel::Parameters parameters;  // keeps the context (and its keys) alive
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::endpoint local;
  asio::ip::tcp::endpoint remote;
  // Set by start once the handshake succeeds; it stays empty on a connection made by connect.
  std::string identity;
  asio::steady_timer linger;
  // Goes false in cancel or finish and never becomes true again.
  bool open = true;
  // Tells that the handshake succeeded, and stays true after the connection closes.
  bool secured = false;
  // True while an async_write is in flight; there is at most one, and it writes the front of
  // outgoing.
  bool writing = false;
  // Total size of the entries in outgoing, the one being written included.
  std::size_t queued = 0;
  bool closeAfterWrite = false;  // cancelled while a write was in flight
  bool draining = false;         // finished: the queue is still being written
  std::deque<std::pair<Bytes, SendHandler>> outgoing;
  // Asio writes into this buffer until the read completes, so receives must not overlap.
  std::vector<std::uint8_t> incoming;
};

TlsConnection::TlsConnection(asio::ip::tcp::socket socket,
                             const SecureChannel::Parameters& parameters)
    : impl_(std::make_unique<Impl>(std::move(socket), parameters)) {
  auto& socketRef = impl_->stream.next_layer();
  std::error_code ignored;
  // An accepted socket is open already. One from connect is not, and gets its tuning and endpoints
  // there after the TCP connection is made.
  if (socketRef.is_open()) {
    tuneSocket(socketRef);
    impl_->local = plain(socketRef.local_endpoint(ignored));
    impl_->remote = plain(socketRef.remote_endpoint(ignored));
  }
}

TlsConnection::~TlsConnection() = default;

// The steps are built last to first: connectTo leads to handshake, and handshake to finish. Each
// passes an earlier error straight on, so onReady is called once, whichever step failed. The
// returned connection may be cancelled while all this is under way.
std::shared_ptr<TlsConnection> TlsConnection::connect(asio::io_context& io, const std::string& host,
                                                      std::uint16_t port,
                                                      const SecureChannel::Parameters& parameters,
                                                      ReadyHandler onReady) {
  auto connection = std::make_shared<TlsConnection>(asio::ip::tcp::socket(io), parameters);
  Impl& impl = *connection->impl_;
  std::error_code parseError;
  auto finish = [connection, onReady = std::move(onReady)](std::error_code ec) {
    // A cancel wins over the step's own result: a handshake that succeeded just after it is still
    // reported as aborted.
    if (!connection->impl_->open) ec = asio::error::operation_aborted;
    if (ec) connection->cancel();
    connection->impl_->secured = !ec;
    if (onReady) onReady(ec);
  };
  auto handshake = [connection, finish](std::error_code ec) mutable {
    Impl& i = *connection->impl_;
    if (ec || !i.open) return finish(ec);
    auto& socket = i.stream.next_layer();
    tuneSocket(socket);
    std::error_code ignored;
    i.local = plain(socket.local_endpoint(ignored));
    i.remote = plain(socket.remote_endpoint(ignored));
    i.stream.async_handshake(
        asio::ssl::stream_base::client,
        [connection, finish](std::error_code error) mutable { finish(error); });
  };
  auto connectTo = [connection, handshake](std::error_code ec,
                                           asio::ip::tcp::resolver::results_type results) mutable {
    Impl& i = *connection->impl_;
    if (ec || !i.open) return handshake(ec ? ec : asio::error::operation_aborted);
    asio::async_connect(
        i.stream.next_layer(), results,
        [connection](const std::error_code&, const asio::ip::tcp::endpoint&) {
          // Asked before each address; after a cancel the remaining ones are skipped.
          return connection->impl_->open;
        },
        [handshake](std::error_code error, const asio::ip::tcp::endpoint&) mutable {
          handshake(error);
        });
  };
  auto address = asio::ip::make_address(host, parseError);
  if (!parseError) {
    auto results = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(address, port), host, std::to_string(port));
    // A literal address needs no lookup, but the step is still posted, so onReady never runs
    // inside this call.
    asio::post(io, [connectTo, results]() mutable { connectTo({}, results); });
  } else {
    impl.resolver.async_resolve(host, std::to_string(port), connectTo);
  }
  return connection;
}

void TlsConnection::start(ReadyHandler onReady) {
  auto self = shared_from_this();
  impl_->stream.async_handshake(
      asio::ssl::stream_base::server, [self, onReady = std::move(onReady)](std::error_code ec) {
        Impl& i = *self->impl_;
        if (!i.open) ec = asio::error::operation_aborted;
        if (!ec) {
          // The name under which serverCallback found the key, and the finished handshake shows
          // that the client holds that key.
          const char* offered = SSL_get_psk_identity(i.stream.native_handle());
          i.identity = offered ? offered : "";
          i.secured = true;
        } else {
          self->cancel();
        }
        if (onReady) onReady(ec);
      });
}

void TlsConnection::receive(ReceiveHandler handler) {
  if (!impl_->open) {
    // Posted, so the handler is not called from inside receive; send does the same.
    asio::post(impl_->stream.get_executor(),
               [handler = std::move(handler)] { handler(asio::error::operation_aborted, {}); });
    return;
  }
  readSome(std::move(handler));
}

void TlsConnection::readSome(ReceiveHandler handler) {
  auto self = shared_from_this();
  impl_->incoming.resize(kReceiveSize);
  impl_->stream.async_read_some(
      asio::buffer(impl_->incoming),
      [self, handler = std::move(handler)](std::error_code ec, std::size_t size) mutable {
        Impl& i = *self->impl_;
        // Data that arrives after cancel or finish is not handed over, even when the read itself
        // succeeded.
        if (size > 0 && i.open) {
          handler({}, Bytes(i.incoming.begin(), i.incoming.begin() + static_cast<long>(size)));
          return;
        }
        // Read on and drop while the queue drains: a socket closed with unread bytes resets
        // the connection, and the peer may then lose what it had not read yet.
        if (!ec && i.draining) return self->readSome(std::move(handler));
        // A read without an error gets here only on a closed connection, so the handler learns of
        // an abort rather than of an empty chunk.
        handler(ec ? ec : asio::error::operation_aborted, {});
      });
}

void TlsConnection::send(Bytes data, SendHandler done) {
  if (!impl_->open) {
    asio::post(impl_->stream.get_executor(), [done = std::move(done)] {
      if (done) done(asio::error::operation_aborted);
    });
    return;
  }
  impl_->queued += data.size();
  impl_->outgoing.emplace_back(std::move(data), std::move(done));
  // With a write in flight nothing more is needed: its completion handler calls writeNext again.
  if (!impl_->writing) writeNext();
}

void TlsConnection::writeNext() {
  Impl& impl = *impl_;
  if (impl.outgoing.empty() || (!impl.open && !impl.draining)) {
    // Cleared before the cancel below, which then sends the goodbye at once instead of waiting for
    // a write.
    impl.writing = false;
    if (impl.draining) cancel();  // the queue is out: the stream ends as a cancel ends it
    return;
  }
  impl.writing = true;
  auto self = shared_from_this();
  // The entry stays in the queue until the write completes, because the socket reads from its
  // bytes. Adding to the end of a deque does not move it.
  asio::async_write(impl.stream, asio::buffer(impl.outgoing.front().first),
                    [self](std::error_code ec, std::size_t) {
                      Impl& i = *self->impl_;
                      if (i.closeAfterWrite) {
                        i.closeAfterWrite = false;
                        // After a failed write the record may be incomplete, so no goodbye follows
                        // it.
                        if (!ec) sendCloseNotify(i.stream);
                        self->closeSocket();
                      }
                      if (i.outgoing.empty()) return;  // flushed by cancel
                      SendHandler done = std::move(i.outgoing.front().second);
                      i.queued -= i.outgoing.front().first.size();
                      i.outgoing.pop_front();
                      // Data that went out in full after a cancel is still reported as aborted.
                      if (!i.open && !i.draining && !ec) ec = asio::error::operation_aborted;
                      if (ec) {
                        // Cleared first, so that cancel closes the socket now and does not wait
                        // for a write that is already over.
                        i.writing = false;
                        self->cancel();
                      } else {
                        self->writeNext();
                      }
                      // Comes last, when the queue and its byte count are up to date, so the
                      // handler may itself call send, cancel or finish.
                      if (done) done(ec);
                    });
}

void TlsConnection::cancel() {
  Impl& impl = *impl_;
  // A second cancel does nothing, but one after finish still works, since draining is set then.
  if (!impl.open && !impl.draining) return;
  impl.open = false;
  impl.draining = false;
  impl.resolver.cancel();
  if (impl.writing) {
    // The goodbye must not land inside the record being written: the write in flight finishes
    // first (see writeNext), or the socket closes without it once the linger runs out.
    impl.closeAfterWrite = true;
    impl.linger.expires_after(kCloseLinger);
    // Holds only a weak pointer, so the timer does not keep the connection alive. An error means
    // that closeSocket stopped it because the socket is closing already.
    impl.linger.async_wait([weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // Closing makes the write in flight complete, and its handler must not go through the close
      // again.
      self->impl_->closeAfterWrite = false;
      self->closeSocket();
    });
  } else {
    sendCloseNotify(impl.stream);
    closeSocket();
  }
  // Writes never handed to the socket still learn that they did not go out. The one in
  // flight (front) completes through its own handler.
  std::deque<std::pair<Bytes, SendHandler>> waiting;
  if (impl.writing && !impl.outgoing.empty()) {
    // With three entries queued and the first in flight, the other two are moved out and reported
    // as aborted.
    waiting.assign(std::make_move_iterator(impl.outgoing.begin() + 1),
                   std::make_move_iterator(impl.outgoing.end()));
    // Erasing at the end of a deque leaves the front where it is, and the socket is still reading
    // from it.
    impl.outgoing.erase(impl.outgoing.begin() + 1, impl.outgoing.end());
  } else {
    waiting.swap(impl.outgoing);
  }
  for (const auto& entry : waiting) impl.queued -= entry.first.size();
  if (!waiting.empty()) {
    // Posted, so no send handler runs in the middle of the caller's cancel.
    asio::post(impl.stream.get_executor(), [waiting = std::move(waiting)]() mutable {
      for (auto& entry : waiting) {
        if (entry.second) entry.second(asio::error::operation_aborted);
      }
    });
  }
}

void TlsConnection::finish() {
  Impl& impl = *impl_;
  if (!impl.open) return;
  // While the connection is open, no write in flight means an empty queue, because send starts
  // writing at once.
  if (!impl.writing) return cancel();
  impl.open = false;
  impl.draining = true;
  impl.resolver.cancel();
  impl.linger.expires_after(kCloseLinger);
  impl.linger.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->cancel();
    // With a write still in flight, cancel would give it another linger. Closing right away keeps
    // the whole wait at 2 seconds rather than 4.
    self->closeSocket();
  });
}

// May be called more than once: later calls find the socket closed and return. Closing also ends a
// pending read or write, whose handlers then let go of the connection.
void TlsConnection::closeSocket() {
  Impl& impl = *impl_;
  std::error_code ignored;
  impl.linger.cancel();
  if (!impl.stream.next_layer().is_open()) return;
  impl.stream.next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  impl.stream.next_layer().close(ignored);
}

bool TlsConnection::isOpen() const {
  return impl_->open;
}

bool TlsConnection::isSecured() const {
  return impl_->secured;
}

// Tells whether the client has sent anything yet. The last test finds bytes that have arrived but
// that no handshake has read, for instance before start.
bool TlsConnection::hasSpoken() const {
  if (impl_->secured) return true;
  SSL* ssl = impl_->stream.native_handle();
  // The state leaves "before" once the client's hello has been read.
  if (ssl && SSL_get_state(ssl) != TLS_ST_BEFORE) return true;
  std::error_code error;
  const std::size_t waiting = impl_->stream.next_layer().available(error);
  return !error && waiting > 0;
}

std::size_t TlsConnection::queuedBytes() const {
  return impl_->queued;
}

const asio::ip::tcp::endpoint& TlsConnection::localEndpoint() const {
  return impl_->local;
}

const asio::ip::tcp::endpoint& TlsConnection::remoteEndpoint() const {
  return impl_->remote;
}

const std::string& TlsConnection::pskIdentity() const {
  return impl_->identity;
}

// ---------------------------------------------------------------------------

struct TlsListener::Impl {
  Impl(asio::io_context& io, const SecureChannel::Parameters& p)
      : io(io), parameters(p), acceptor(io) {}
  asio::io_context& io;
  // Every accepted connection gets a copy, so it can outlive the listener.
  SecureChannel::Parameters parameters;
  asio::ip::tcp::acceptor acceptor;
  ConnectionHandler onConnection;
  FailureHandler onFailure;
  std::uint16_t port = 0;
  bool open = true;
};

namespace {

// The first error skips the remaining steps. The acceptor is closed on failure so that the next
// attempt can open it again with another protocol.
std::error_code bindAcceptor(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at) {
  std::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (ec) return ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Lets the IPv6 socket take IPv4 peers as well; it has to be set before bind.
  if (!ec && at.protocol() == asio::ip::tcp::v6())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Expected<std::shared_ptr<TlsListener>, std::error_code> TlsListener::open(
    asio::io_context& io, std::uint16_t port, const SecureChannel::Parameters& parameters,
    ConnectionHandler onConnection, FailureHandler onFailure) {
  auto listener = std::shared_ptr<TlsListener>(new TlsListener());
  listener->impl_ = std::make_unique<Impl>(io, parameters);
  Impl& impl = *listener->impl_;
  impl.onConnection = std::move(onConnection);
  impl.onFailure = std::move(onFailure);
  std::error_code ec = bindAcceptor(impl.acceptor, {asio::ip::tcp::v6(), port});
  // The fallback for a system without usable IPv6. If it fails too, its error is the one returned.
  if (ec) ec = bindAcceptor(impl.acceptor, {asio::ip::tcp::v4(), port});
  if (ec) return unexpected(ec);
  // Asked of the socket, because a requested port of 0 lets the system choose one.
  impl.port = impl.acceptor.local_endpoint(ec).port();
  if (ec) return unexpected(ec);
  listener->acceptNext();
  return listener;
}

void TlsListener::acceptNext() {
  // A weak pointer, so the pending accept does not keep the listener alive: whoever called open
  // must hold on to it.
  std::weak_ptr<TlsListener> weak = shared_from_this();
  impl_->acceptor.async_accept([weak](std::error_code ec, asio::ip::tcp::socket socket) {
    auto self = weak.lock();
    // Cancelling closes the acceptor, which ends the pending accept with an error; that is not
    // reported as a failure.
    if (!self || !self->impl_->open) return;
    Impl& impl = *self->impl_;
    if (ec) {
      // A peer that gave up before we took it is no reason to stop listening.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::try_again) {
        self->acceptNext();
        return;
      }
      // Closed before the report, so onFailure finds the listener already stopped.
      self->cancel();
      if (impl.onFailure) impl.onFailure(ec);
      return;
    }
    auto connection = std::make_shared<TlsConnection>(std::move(socket), impl.parameters);
    // Accepting goes on before the handler runs, so a cancel from within the handler stops the new
    // accept too.
    self->acceptNext();
    if (impl.onConnection) impl.onConnection(std::move(connection));
  });
}

TlsListener::~TlsListener() {
  // impl_ is filled in by open after construction, so it can still be null if that step throws.
  if (impl_) {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
  }
}

std::uint16_t TlsListener::port() const {
  return impl_->port;
}

// Connections already handed over are not touched; they have sockets of their own.
void TlsListener::cancel() {
  if (!impl_->open) return;
  impl_->open = false;
  std::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace velloro
