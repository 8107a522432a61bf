/*
 * Accepts phone connections on two TLS listeners, one for sessions and one for pairing, and
 * carries them from handshake to clean-up. A session connection waits in `pending` until its
 * opening is whole and admission has judged it; routeData then hands it to the side channels or
 * makes it the session. Pairing connections wait in `enrolling`, and a whole request ends in
 * handleEnrollment. Handlers hold the server weakly, so a callback may outlive it. Closing a
 * connection posts its removal from the shared tables instead of doing it inside the running
 * handler.
 */
#include "host/server/host_server.h"

#include <asio/post.hpp>
#include <utility>

#include "host/platform/log.h"
#include "host/server/send_path.h"
#include "kit/security/addresses.h"
#include "kit/security/device_proof.h"

namespace velloro {

namespace {

constexpr std::size_t maxPending = 24;
constexpr std::size_t maxEnrolling = 8;
constexpr auto drainPoll = std::chrono::milliseconds(20);
// The most a connection's opening is gathered before it is judged on what came (one receive's
// worth); an identify is far smaller.
constexpr std::size_t maxOpeningBytes = 65'536;

// Admission reads the first frame, or the one after a leading `side`, and the route follows
// from the first frame's type; both need those frames whole, and a phone's writes may reach us
// split anywhere. Complete also when they cannot be whole: a bad length (the parser refuses
// it) or a frame too large to be an identify.
bool openingComplete(BytesView bytes) {
  // A frame is a four-byte big-endian length followed by that many bytes, the first of them the
  // type. With a leading `side` of length 1 the first frame ends at 0 + 4 + 1 = 5; if the next
  // length is 20, the opening is whole at 5 + 4 + 20 = 29 bytes.
  std::size_t at = 0;
  while (true) {
    // Length and type take five bytes, so with fewer there is nothing to read yet. The size limit
    // matters after a very long `side`: if it ends at 65,533 and 65,536 bytes are in, the next
    // header is still cut off, but gathering stops here.
    if (bytes.size() < at + 5) return bytes.size() >= maxOpeningBytes;
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) |
                                 (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length == 0 || length > maxFrameLength) return true;
    const std::size_t end = at + 4 + length;
    if (end > maxOpeningBytes) return true;
    if (bytes.size() < end) return false;
    // At most two frames are looked at: a leading `side` leads on to the second, and there `at >
    // 0` ends the loop whatever its type is.
    if (at > 0 || bytes[4] != static_cast<std::uint8_t>(MessageType::side)) return true;
    at = end;
  }
}

// False for fewer than five bytes as well, so a caller that must tell "another type" from "not
// known yet" has to check the size itself.
bool beginsEnroll(BytesView bytes) {
  return bytes.size() >= 5 && bytes[4] == static_cast<std::uint8_t>(MessageType::enroll);
}

}  // namespace

// ---------------------------------------------------------------- construction

std::shared_ptr<HostServer> HostServer::create(asio::io_context& io, DeviceKeys keys,
                                               std::uint16_t port, std::string name,
                                               ServerServices services,
                                               ServerEnvironment environment,
                                               ServerTimings timings) {
  std::shared_ptr<HostServer> server(new HostServer(io, std::move(keys), port, std::move(name),
                                                    std::move(services), std::move(environment),
                                                    timings));
  // `self` cannot be set in the constructor, because no shared_ptr owns the server yet. It has to
  // be set before any listener or timer is started, since their handlers capture a copy of it.
  server->self = server;
  // The two lambdas hold a raw pointer because the server owns the session: a shared_ptr in them
  // would form a cycle and the destructor would never run. The destructor shuts the session down
  // and releases it while the server's members still exist.
  server->session = Session::create(
      io, server->timings, server->environment, server->services, server->fileQueue, server->name,
      {.keys = server->keys,
       .deviceNames = server->deviceNames,
       .push = server->push,
       .onStatus = server->onStatus,
       .onSession = server->onSession,
       .onForget = server->onForget,
       .listening = [raw = server.get()] { return raw->listener != nullptr; },
       .close = [raw = server.get()](
                    const Connection& connection) { raw->finishConnection(connection); }});
  return server;
}

// Members are initialised in the order of their declaration, not of this list. `side` reads
// makeFileReceiver from the parameter, which works because the `services` member is declared after
// it and moves the parameter later. The callbacks use `session`, which is null until create() sets
// it, so they must not run before then. A connection that waits too long is simply cancelled in
// `pending`, while in `enrolling` it goes through closeEnrollment, which may report a refusal.
HostServer::HostServer(asio::io_context& io, DeviceKeys keys, std::uint16_t port, std::string name,
                       ServerServices services, ServerEnvironment environment,
                       ServerTimings timings)
    : io(io),
      timings(timings),
      environment(std::move(environment)),
      keys(std::move(keys)),
      port(port),
      name(std::move(name)),
      enrolling(io, maxEnrolling, timings.enrollLimit,
                [this](const Connection& connection) { closeEnrollment(connection); }),
      pending(io, maxPending, timings.pendingLimit,
              [this](const Connection& connection) { cancelConnection(connection); }),
      side(io, fileQueue,
           {.makeFileReceiver = services.makeFileReceiver,
            .dispatch = [this](const HostCommand& command) { session->dispatchCommand(command); },
            .repliesBackedUp = [this] { return session->repliesBackedUp(); },
            .close = [this](const Connection& connection) { cancelConnection(connection); },
            .received =
                [this](const std::string& path) {
                  // `this->` is needed: the plain names would mean the constructor's parameters,
                  // which are gone when a file arrives.
                  if (this->environment.fileReceived) this->environment.fileReceived(path);
                  if (this->services.revealInFinder) this->services.revealInFinder(path);
                }}),
      services(std::move(services)) {}

// Order matters here. The listeners go first so that no new connection comes in, then the
// connections, then the session, and the file queue is joined while session and services still
// exist. Connections are cancelled directly, as cancelConnection would post a clean-up whose weak
// `self` can no longer be locked.
HostServer::~HostServer() {
  stopped = true;
  if (listener) listener->cancel();
  if (pairingListener) pairingListener->cancel();
  for (auto& link : pending.takeAll()) link->cancel();
  for (auto& link : side.connections()) link->cancel();
  for (auto& link : enrolling.takeAll()) link->cancel();
  session->shutdown();
  fileQueue.join();
  // The streamer's threads call into the session until it is gone.
  services.streamer.reset();
  session.reset();
}

void HostServer::setOnStatus(StatusHandler handler) {
  owner.check("HostServer::setOnStatus");
  onStatus = std::move(handler);
}

void HostServer::setOnEnroll(EnrollHandler handler) {
  owner.check("HostServer::setOnEnroll");
  onEnroll = std::move(handler);
}

void HostServer::setOnForget(ForgetHandler handler) {
  owner.check("HostServer::setOnForget");
  onForget = std::move(handler);
}

void HostServer::setOnSession(SessionHandler handler) {
  owner.check("HostServer::setOnSession");
  onSession = std::move(handler);
}

void HostServer::setPush(std::shared_ptr<PushSender> sender) {
  owner.check("HostServer::setPush");
  push = std::move(sender);
}

bool HostServer::hasSession() const {
  owner.check("HostServer::hasSession");
  return session->isActive();
}

void HostServer::dispatchCommand(const HostCommand& command) {
  owner.check("HostServer::dispatchCommand");
  session->dispatchCommand(command);
}

void HostServer::handleSessionMessage(const Message& message) {
  owner.check("HostServer::handleSessionMessage");
  session->handleSessionMessage(message);
}

void HostServer::sendKeyboard() {
  owner.check("HostServer::sendKeyboard");
  session->sendKeyboard();
}

void HostServer::deliverAlert(const std::string& title, const std::string& text) {
  owner.check("HostServer::deliverAlert");
  session->deliverAlert(title, text);
}

// No owner check here or in sendAudioPacket, as both are called off the main thread. They may
// touch nothing of the server but `session`.
void HostServer::sendVideoFrame(EncodedFrame frame) {
  session->sendVideoFrame(std::move(frame));
}

void HostServer::sendAudioPacket(Bytes packet) {
  session->sendAudioPacket(std::move(packet));
}

// Runs an action on the server once, after the delay. The handler captures its own timer, because
// destroying the timer at the end of this method would cancel the wait. If the server is gone by
// then, the action is dropped.
void HostServer::after(ServerTimings::Duration delay, std::function<void(HostServer&)> action) {
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  timer->async_wait([timer, weak = self, action = std::move(action)](std::error_code error) {
    if (error) return;
    if (auto server = weak.lock()) action(*server);
  });
}

// ---------------------------------------------------------------- listeners

void HostServer::startListening(int retries) {
  owner.check("HostServer::startListening");
  openSessionListener(retries);
}

void HostServer::openSessionListener(int retries) {
  // A second start replaces the listener instead of competing with it for the port.
  if (listener) listener->cancel();
  listener.reset();
  // Lets the failure handler tell which listener it belongs to. It stays null until the open has
  // succeeded, so an immediate failure passes the check below, while a late error from a replaced
  // listener is ignored and cannot close its successor.
  auto identity = std::make_shared<TlsListener*>(nullptr);
  auto failed = [weak = self, identity, retries](std::error_code error) {
    auto server = weak.lock();
    if (!server) return;
    if (*identity && server->listener.get() != *identity) return;
    if (server->listener) server->listener->cancel();
    server->listener.reset();
    // `retries` counts the attempts after the first. Starting with 5, the port is tried with 5, 4,
    // 3, 2, 1 and 0 left, six times in all, and the error status is reported only after the last.
    if (retries < 1) {
      if (server->onStatus) server->onStatus(Status::error(error.message()));
      return;
    }
    server->after(server->timings.listenerRetryDelay, [retries](HostServer& s) {
      if (!s.listener && !s.stopped) s.openSessionListener(retries - 1);
    });
  };
  auto opened = TlsListener::open(
      io, port, SecureChannel::listenerParameters(keys),
      [weak = self](std::shared_ptr<TlsConnection> connection) {
        if (auto server = weak.lock()) {
          server->acceptConnection(std::move(connection));
        } else {
          connection->cancel();
        }
      },
      failed);
  if (!opened) {
    failed(opened.error());
    return;
  }
  listener = *opened;
  // A configured 0 picks a free port once; phones were told that one, so reopenings keep it.
  if (port == 0) port = listener->port();
  *identity = listener.get();
  // A listener can reopen for new keys while a session runs; reporting "listening" then would
  // replace the status of that session.
  if (!session->isActive() && onStatus) onStatus(Status::listening());
}

// The pairing code is handled before the early return, so a new code takes effect even when the
// keys are the same. Changed keys need a new session listener, because the TLS parameters are
// built from the keys when it opens. If none is open, the keys are just stored for the next
// opening.
void HostServer::updateKeys(const DeviceKeys& newKeys, const std::optional<Bytes>& newCode) {
  owner.check("HostServer::updateKeys");
  if (newCode != pairingCode) {
    pairingCode = newCode;
    openPairingListener(5);
  }
  if (newKeys == keys) return;
  keys = newKeys;
  if (listener) {
    auto old = std::move(listener);
    listener.reset();
    old->cancel();
    reopening = true;
    // Established connections keep their own parameters: a running session survives.
    asio::post(io, [weak = self] {
      auto server = weak.lock();
      if (!server) return;
      server->reopening = false;
      if (!server->listener && !server->stopped) server->startListening(5);
    });
  }
}

// Also the way to stop pairing: without a code the old listener is closed and none is opened. The
// retries count down as for the session listener, but running out of them is only logged and does
// not change the status.
void HostServer::openPairingListener(int retries) {
  if (pairingListener) pairingListener->cancel();
  pairingListener.reset();
  if (!pairingCode || stopped) return;
  auto identity = std::make_shared<TlsListener*>(nullptr);
  auto failed = [weak = self, identity, retries](std::error_code) {
    auto server = weak.lock();
    if (!server) return;
    // As for the session listener, an error from a listener that has since been replaced must not
    // close the current one.
    if (*identity && server->pairingListener.get() != *identity) return;
    if (server->pairingListener) server->pairingListener->cancel();
    server->pairingListener.reset();
    if (retries > 0) {
      server->after(server->timings.listenerRetryDelay, [retries](HostServer& s) {
        if (!s.pairingListener) s.openPairingListener(retries - 1);
      });
    } else {
      hostLog("pairing: could not open the pairing port");
    }
  };
  DeviceKeys pairingKeys{{std::string(pairingDeviceLabel), *pairingCode}};
  auto opened = TlsListener::open(
      io, environment.pairingPort, SecureChannel::listenerParameters(pairingKeys),
      [weak = self](std::shared_ptr<TlsConnection> connection) {
        if (auto server = weak.lock()) {
          server->acceptEnrollment(std::move(connection));
        } else {
          connection->cancel();
        }
      },
      failed);
  if (!opened) {
    failed(opened.error());
    return;
  }
  pairingListener = *opened;
  *identity = pairingListener.get();
}

std::optional<std::uint16_t> HostServer::sessionListenerPort() const {
  owner.check("HostServer::sessionListenerPort");
  if (listener) return listener->port();
  // Between a key change and the reopening: the port it reopens on.
  if (reopening && port != 0) return port;
  return std::nullopt;
}

std::optional<std::uint16_t> HostServer::pairingListenerPort() const {
  owner.check("HostServer::pairingListenerPort");
  if (!pairingListener) return std::nullopt;
  return pairingListener->port();
}

// ---------------------------------------------------------------- intake

bool HostServer::noteFailure() {
  auto now = Clock::now();
  while (!failureLog.empty() && now - failureLog.front() > timings.failureWindow) {
    failureLog.pop_front();
  }
  if (failureLog.size() >= 10) return false;
  failureLog.push_back(now);
  return true;
}

void HostServer::acceptConnection(Connection connection) {
  if (!pending.add(connection)) return;
  std::weak_ptr<TlsConnection> weakConnection = connection;
  connection->start([weak = self, weakConnection](std::error_code error) {
    auto server = weak.lock();
    auto connection = weakConnection.lock();
    if (!server || !connection) return;
    if (error) {
      // Logged only for a connection that failed while still waiting. An aborted operation is what
      // cancelling produces, so it is left out and does not use up the failure budget.
      if (server->pending.contains(connection.get()) &&
          !server->session->isConnection(connection) && error != asio::error::operation_aborted &&
          server->noteFailure()) {
        hostLog("incoming: closed before use (" + error.message() + ")");
      }
      server->cancelConnection(connection);
      return;
    }
    server->receiveNext(connection);
  });
}

void HostServer::receiveNext(const Connection& connection) {
  std::weak_ptr<TlsConnection> weakConnection = connection;
  connection->receive([weak = self, weakConnection](std::error_code error, Bytes chunk) {
    auto server = weak.lock();
    auto connection = weakConnection.lock();
    if (!server || !connection) return;
    // Data is handled before the error, since the last bytes can arrive together with the end of
    // the connection. An exception leaves the route at `stop`, so nothing more is read.
    if (!chunk.empty()) {
      Route route = Route::stop;
      try {
        route = server->routeData(connection, chunk);
      } catch (...) {
        server->cancelConnection(connection);
      }
      if (route == Route::stop) return;
      // No receive is started while paused, which holds the sender back; resumeWhenDrained starts
      // the next one.
      if (route == Route::paused) {
        server->resumeWhenDrained(connection);
        return;
      }
    }
    if (error) {
      server->cancelConnection(connection);
      return;
    }
    // Closed by what it said: whoever closed it cleans up (and may still be sending to it).
    if (!connection->isOpen()) return;
    server->receiveNext(connection);
  });
}

void HostServer::cancelConnection(const Connection& connection) {
  connection->cancel();
  cleanUpLater(connection);
}

void HostServer::finishConnection(const Connection& connection) {
  connection->finish();
  cleanUpLater(connection);
}

// As the state change of a closed connection, the clean-up comes later.
void HostServer::cleanUpLater(const Connection& connection) {
  // The posted handler holds the connection itself, not a weak pointer. The tables are keyed by
  // its address, which therefore cannot be reused by a new connection before the old entries are
  // removed.
  asio::post(io, [weak = self, connection] {
    if (auto server = weak.lock()) server->cleanUp(connection);
  });
}

void HostServer::cleanUp(const Connection& connection) {
  auto* identity = connection.get();
  pending.remove(identity);
  admissions.erase(identity);
  side.remove(identity);
  // Asked only now, not when the close was requested: another connection may have become the
  // session in between, and that one must not be ended.
  if (session->isConnection(connection)) session->end();
}

// Takes one received chunk to its destination. Until admission has decided, chunks are gathered
// and the answer is `keepReceiving`; the whole opening is then passed on in one piece, so the side
// channel or session also gets the bytes that admission read. Later chunks skip both steps. `stop`
// means that no further receive may be started.
Route HostServer::routeData(const Connection& connection, const Bytes& chunk) {
  auto* identity = connection.get();
  const Bytes* received = &chunk;
  Bytes opening;
  if (!admissions.contains(identity) && !session->isConnection(connection)) {
    // Judged on a split opening, a side channel would become the session and an identify
    // would go unseen; it waits in `pending` (and its deadline) until whole.
    if (auto* gathered = pending.opening(identity)) {
      gathered->insert(gathered->end(), chunk.begin(), chunk.end());
      if (!openingComplete(*gathered)) return Route::keepReceiving;
      opening = std::exchange(*gathered, {});
      received = &opening;
    }
    if (!admitConnection(connection, *received)) return Route::stop;
  }
  const Bytes& data = *received;
  if (!session->isConnection(connection)) {
    bool announcesSide =
        data.size() >= 5 && data[4] == static_cast<std::uint8_t>(MessageType::side);
    // `contains` is asked first because only the opening is sure to start at a frame boundary. In
    // a later chunk the fifth byte may lie in the middle of a payload.
    if (side.contains(identity) || announcesSide) {
      // A side channel leaves the pending connections: it is limited per phone instead.
      if (!side.contains(identity)) pending.remove(identity);
      auto route = side.handle(connection, data);
      if (route == Route::stop) {
        cancelConnection(connection);
        return Route::stop;
      }
      // Handling the data may itself have closed the connection, and then no receive may follow.
      return connection->isOpen() ? route : Route::stop;
    }
    pending.remove(identity);
    std::optional<Admission> admission;
    if (auto found = admissions.find(identity); found != admissions.end()) {
      admission = found->second;
    }
    session->begin(connection, admission);
  }
  return session->receive(connection, data);
}

// Polled rather than signalled: a side channel waits for the session's queue, and the session
// may change (a takeover) or end while it waits.
void HostServer::resumeWhenDrained(const Connection& connection) {
  std::weak_ptr<TlsConnection> weakConnection = connection;
  // A queue that drains after 50 ms is noticed at the third poll, at about 60 ms. A connection
  // that is neither the session nor a side channel by then keeps `stop`, which ends the polling.
  after(drainPoll, [weakConnection](HostServer& server) {
    auto connection = weakConnection.lock();
    if (!connection || !connection->isOpen()) return;
    Route route = Route::stop;
    try {
      if (server.session->isConnection(connection)) {
        route = server.session->resume(connection);
      } else if (server.side.contains(connection.get())) {
        route = server.side.resume(connection);
      }
    } catch (...) {
      server.cancelConnection(connection);
      return;
    }
    if (route == Route::paused) {
      server.resumeWhenDrained(connection);
    } else if (route == Route::keepReceiving && connection->isOpen()) {
      server.receiveNext(connection);
    }
  });
}

// ---------------------------------------------------------------- enrollment

void HostServer::acceptEnrollment(Connection connection) {
  if (!enrolling.add(connection)) return;
  std::weak_ptr<TlsConnection> weakConnection = connection;
  connection->start([weak = self, weakConnection](std::error_code error) {
    auto server = weak.lock();
    auto connection = weakConnection.lock();
    if (!server || !connection) return;
    if (error) {
      // A phone holding a wrong or outdated code fails here, in the TLS layer itself.
      if (error.category() == asio::error::get_ssl_category() && server->noteFailure()) {
        hostLog("pairing: wrong code (" + error.message() + ")");
        if (server->environment.pairingRefused) server->environment.pairingRefused();
      }
      server->cancelEnrollment(connection);
      return;
    }
    server->receiveEnrollment(connection);
  });
}

// Like a session's opening, the request may come in pieces: it is gathered until whole.
void HostServer::receiveEnrollment(const Connection& connection) {
  std::weak_ptr<TlsConnection> weakConnection = connection;
  connection->receive([weak = self, weakConnection](std::error_code error, Bytes chunk) {
    auto server = weak.lock();
    auto connection = weakConnection.lock();
    // Closed here already (a deadline, a refusal): nothing more to say.
    if (!server || !connection || !connection->isOpen()) return;
    auto* gathered = server->enrolling.opening(connection.get());
    if (!gathered) return server->cancelEnrollment(connection);
    gathered->insert(gathered->end(), chunk.begin(), chunk.end());
    // With five bytes the type is known, and anything but an enroll request is dropped at once
    // instead of being gathered further.
    if (gathered->size() >= 5 && !beginsEnroll(*gathered)) {
      return server->cancelEnrollment(connection);
    }
    if (beginsEnroll(*gathered) && openingComplete(*gathered)) {
      // Taking the bytes out also empties the buffer. If the deadline passes while the answer is
      // being sent, closeEnrollment finds no begun request and closes quietly instead of reporting
      // a refusal.
      auto data = std::exchange(*gathered, {});
      try {
        server->handleEnrollment(connection, data);
      } catch (...) {
        server->refuseEnrollment(connection);
      }
      return;
    }
    if (error || chunk.empty()) {
      // Closed by the phone before the request was whole.
      return server->closeEnrollment(connection);
    }
    server->receiveEnrollment(connection);
  });
}

// A request begun and never finished is refused; anything else closes without a word.
void HostServer::closeEnrollment(const Connection& connection) {
  const auto* gathered = enrolling.opening(connection.get());
  if (gathered && beginsEnroll(*gathered)) return refuseEnrollment(connection);
  cancelEnrollment(connection);
}

void HostServer::refuseEnrollment(const Connection& connection) {
  hostLog("pairing: refused");
  if (environment.pairingRefused) environment.pairingRefused();
  cancelEnrollment(connection);
}

void HostServer::cancelEnrollment(const Connection& connection) {
  connection->cancel();
  asio::post(io, [weak = self, connection] {
    if (auto server = weak.lock()) server->enrolling.remove(connection.get());
  });
}

// Each check must pass before onEnroll is asked, and any failure ends in the same refusal, so the
// phone is not told which one it was. The code is looked up again because updateKeys may have
// changed or removed it since the handshake. An exception is caught in receiveEnrollment and
// refuses too.
void HostServer::handleEnrollment(const Connection& connection, const Bytes& data) {
  auto refuse = [&] { refuseEnrollment(connection); };
  if (!pairingCode) return refuse();
  MessageParser fresh;
  auto messages = fresh.feed(data);
  if (!messages || messages->empty() || messages->front().type != MessageType::enroll) {
    return refuse();
  }
  auto request = decodeEnrollRequest(messages->front().payload);
  if (!request) return refuse();
  if (!DeviceProof::verify(request->proof, DeviceProof::Purpose::enroll, *pairingCode,
                           request->name)) {
    return refuse();
  }
  if (!onEnroll) return refuse();
  auto answer = onEnroll(*request);
  if (!answer) return refuse();
  auto json = encodeSafely(*answer);
  if (!json) return refuse();
  hostLog("pairing: iPhone added");
  std::weak_ptr<TlsConnection> weakConnection = connection;
  connection->send(
      encode(MessageType::enrolled, *json), [weak = self, weakConnection](std::error_code) {
        auto server = weak.lock();
        if (!server) return;
        // The wait starts when the send has completed, and the connection is closed after it
        // whether or not the send succeeded.
        server->after(server->timings.enrollCloseDelay, [weakConnection](HostServer& s) {
          if (auto c = weakConnection.lock()) s.cancelEnrollment(c);
        });
      });
}

// ---------------------------------------------------------------- admission

bool HostServer::admitConnection(const Connection& connection, const Bytes& data) {
  // The environment's own test, if set, replaces the default comparison of the two endpoints.
  bool home =
      environment.isHomeConnection
          ? environment.isHomeConnection(*connection)
          : HostKind::isHomeConnection(connection->localEndpoint(), connection->remoteEndpoint());
  auto admission = evaluateAdmission(data, keys, remoteAllowed, !home);
  admissions[connection.get()] = admission;
  // With `away` true and `remote` false the connection is refused, and the phone is told so even
  // if no device was recognised. One that is neither refused nor recognised gets no reply and goes
  // on.
  bool refused = admission.away && !admission.remote;
  if (admission.device || refused) {
    HostReply access = reply::Access{admission.remote, refused, hostAddresses(environment)};
    if (auto json = encodeSafely(access)) sendMessage(connection, MessageType::reply, *json);
  }
  if (!refused) return true;
  if (noteFailure()) hostLog("incoming: refused, this iPhone is not allowed from away");
  std::weak_ptr<TlsConnection> weakConnection = connection;
  // Closing is delayed so that the reply above can still go out. Meanwhile the false returned here
  // becomes `stop` in routeData, so nothing more is read from the phone.
  after(timings.refusalCloseDelay, [weakConnection](HostServer& server) {
    if (auto c = weakConnection.lock()) server.cancelConnection(c);
  });
  return false;
}

// Later openings are judged by the new set in admitConnection; the running session is checked
// against it right away instead of at its next connection.
void HostServer::updateAccess(const std::set<std::string>& allowed,
                              const std::map<std::string, std::string>& names) {
  owner.check("HostServer::updateAccess");
  remoteAllowed = allowed;
  deviceNames = names;
  session->checkAccess(remoteAllowed);
}

void HostServer::endActiveSession() {
  owner.check("HostServer::endActiveSession");
  session->endReplaced();
}

// Both listeners stay open and pairing connections are left alone, so phones can connect again at
// once. The session is ended directly, without waiting for a posted clean-up.
void HostServer::disconnectAll() {
  owner.check("HostServer::disconnectAll");
  for (auto& link : pending.takeAll()) cancelConnection(link);
  for (auto& link : side.connections()) cancelConnection(link);
  session->end();
}

}  // namespace velloro
