#include "host/server/host_server.h"

#include "host/server/display_work.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "host/away/push_sender.h"
#include "host/platform/log.h"
#include "kit/security/addresses.h"
#include "kit/security/device_proof.h"

namespace velloro {

namespace {

constexpr std::size_t maxPending = 24;
constexpr std::size_t maxEnrolling = 8;
// Past this many bytes waiting to go to the session, no more input is read or carried out
// until they drain: TCP then holds the phone back, and nothing it sent is dropped.
constexpr std::size_t maxQueuedBytes = 32u << 20;
constexpr auto drainPoll = std::chrono::milliseconds(20);
constexpr std::size_t maxHeldAlerts = 20;
constexpr const char* sessionReason = "Velloro session";
// The most a connection's opening is gathered before it is judged on what came (one receive's
// worth); an identify is far smaller.
constexpr std::size_t maxOpeningBytes = 65'536;

// The JSON codecs throw on text that is not UTF-8; such a payload is dropped.
template <class T>
std::optional<Bytes> encodeSafely(const T& value) {
  try {
    return encodeJSON(value);
  } catch (...) {
    return std::nullopt;
  }
}

// Admission reads the first frame, or the one after a leading `side`, and the route follows
// from the first frame's type; both need those frames whole, and a phone's writes may reach us
// split anywhere. Complete also when they cannot be whole: a bad length (the parser refuses
// it) or a frame too large to be an identify.
bool openingComplete(BytesView bytes) {
  std::size_t at = 0;
  while (true) {
    if (bytes.size() < at + 5) return bytes.size() >= maxOpeningBytes;
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) |
                                 (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length == 0 || length > maxFrameLength) return true;
    const std::size_t end = at + 4 + length;
    if (end > maxOpeningBytes) return true;
    if (bytes.size() < end) return false;
    if (at > 0 || bytes[4] != static_cast<std::uint8_t>(MessageType::side)) return true;
    at = end;
  }
}

std::string lastPathComponent(const std::string& path) {
  auto trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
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
  server->self = server;
  server->wireServices();
  return server;
}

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
                [this](const Connection& connection) { cancelEnrollment(connection); }),
      pending(io, maxPending, timings.pendingLimit,
              [this](const Connection& connection) { cancelConnection(connection); }),
      side(io, fileQueue,
           {.makeFileReceiver = services.makeFileReceiver,
            .dispatch = [this](const HostCommand& command) { dispatchCommand(command); },
            .repliesBackedUp = [this] { return repliesBackedUp(); },
            .close = [this](const Connection& connection) { cancelConnection(connection); },
            .received =
                [this](const std::string& path) {
                  if (this->environment.fileReceived) this->environment.fileReceived(path);
                  revealInFinder(path);
                }}),
      services(std::move(services)) {
  if (this->services.makeFileReceiver) files = this->services.makeFileReceiver();
}

HostServer::~HostServer() {
  stopped = true;
  activeLink = nullptr;
  if (listener) listener->cancel();
  if (pairingListener) pairingListener->cancel();
  for (auto& link : pending.takeAll()) link->cancel();
  for (auto& link : side.connections()) link->cancel();
  for (auto& link : enrolling.takeAll()) link->cancel();
  if (active) active->cancel();
  fileQueue.join();
  // The streamer's threads call into this object until it is gone.
  services.streamer.reset();
}

void HostServer::wireServices() {
  // The streamer's callbacks may arrive on its own threads, and the streamer is
  // owned by this server and destroyed first, so they use the raw pointer.
  services.streamer->setOnFrame([this](EncodedFrame frame) { sendVideoFrame(std::move(frame)); });
  services.streamer->setOnAudio([this](Bytes packet) { sendAudioPacket(std::move(packet)); });
  services.streamer->setOnStop([weak = self, &io = io](std::optional<StreamError> error) {
    asio::post(io, [weak, error] {
      if (auto server = weak.lock()) {
        if (error) {
          server->endSession(error->description);
        } else {
          server->endSession();
        }
      }
    });
  });
  services.apps->setOnFront([weak = self](const std::string& bundleID) {
    auto server = weak.lock();
    if (server && server->active) server->sendReply(reply::FrontApp{bundleID});
  });
  services.apps->setOnApps([weak = self] {
    auto server = weak.lock();
    if (server && server->active && server->extrasSent) {
      server->sendReply(
          reply::Apps{server->services.apps->currentApps(), server->services.apps->frontmost()});
    }
  });
}

std::shared_ptr<HostServer::DisplayTask> HostServer::newDisplayTask() {
  return std::make_shared<DisplayTask>(io);
}

void HostServer::after(ServerTimings::Duration delay, std::function<void(HostServer&)> action) {
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  timer->async_wait([timer, weak = self, action = std::move(action)](std::error_code error) {
    if (error) return;
    if (auto server = weak.lock()) action(*server);
  });
}

void HostServer::repeat(std::unique_ptr<asio::steady_timer>& slot, ServerTimings::Duration period,
                        void (HostServer::*action)()) {
  slot = std::make_unique<asio::steady_timer>(io, period);
  armRepeating(slot.get(), &slot, period, action);
}

void HostServer::armRepeating(asio::steady_timer* timer, std::unique_ptr<asio::steady_timer>* slot,
                              ServerTimings::Duration period, void (HostServer::*action)()) {
  // Clearing the slot destroys the timer, which ends the repetition.
  timer->async_wait([timer, slot, period, action, weak = self](std::error_code error) {
    if (error) return;
    auto server = weak.lock();
    if (!server || slot->get() != timer) return;
    (server.get()->*action)();
    if (slot->get() != timer) return;
    timer->expires_at(timer->expiry() + period);
    server->armRepeating(timer, slot, period, action);
  });
}

std::vector<std::string> HostServer::hostAddresses() const {
  return environment.hostAddresses ? environment.hostAddresses() : std::vector<std::string>{};
}

std::string HostServer::endpointText(const TlsConnection& connection) {
  const auto& endpoint = connection.remoteEndpoint();
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  auto text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(endpoint.port());
}

// ---------------------------------------------------------------- listeners

void HostServer::startListening(int retries) {
  openSessionListener(retries);
}

void HostServer::openSessionListener(int retries) {
  // A second start replaces the listener instead of competing with it for the port.
  if (listener) listener->cancel();
  listener.reset();
  auto identity = std::make_shared<TlsListener*>(nullptr);
  auto failed = [weak = self, identity, retries](std::error_code error) {
    auto server = weak.lock();
    if (!server) return;
    if (*identity && server->listener.get() != *identity) return;
    if (server->listener) server->listener->cancel();
    server->listener.reset();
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
  if (!active && onStatus) onStatus(Status::listening());
}

void HostServer::updateKeys(const DeviceKeys& newKeys, const std::optional<Bytes>& newCode) {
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

void HostServer::openPairingListener(int retries) {
  if (pairingListener) pairingListener->cancel();
  pairingListener.reset();
  if (!pairingCode || stopped) return;
  auto identity = std::make_shared<TlsListener*>(nullptr);
  auto failed = [weak = self, identity, retries](std::error_code) {
    auto server = weak.lock();
    if (!server) return;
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
  if (listener) return listener->port();
  // Between a key change and the reopening: the port it reopens on.
  if (reopening && port != 0) return port;
  return std::nullopt;
}

std::optional<std::uint16_t> HostServer::pairingListenerPort() const {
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
      if (server->pending.contains(connection.get()) && server->active != connection &&
          error != asio::error::operation_aborted && server->noteFailure()) {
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
    if (!chunk.empty()) {
      Route route = Route::stop;
      try {
        route = server->routeData(connection, chunk);
      } catch (...) {
        server->cancelConnection(connection);
      }
      if (route == Route::stop) return;
      if (route == Route::paused) {
        server->resumeWhenDrained(connection);
        return;
      }
    }
    if (error || !connection->isOpen()) {
      server->cancelConnection(connection);
      return;
    }
    server->receiveNext(connection);
  });
}

void HostServer::cancelConnection(const Connection& connection) {
  connection->cancel();
  // As the state change of a cancelled connection, the clean-up comes later.
  asio::post(io, [weak = self, connection] {
    if (auto server = weak.lock()) server->cleanUp(connection);
  });
}

void HostServer::cleanUp(const Connection& connection) {
  auto* identity = connection.get();
  pending.remove(identity);
  admissions.erase(identity);
  side.remove(identity);
  if (active == connection) endSession();
}

Route HostServer::routeData(const Connection& connection, const Bytes& chunk) {
  auto* identity = connection.get();
  const Bytes* received = &chunk;
  Bytes opening;
  if (!admissions.contains(identity) && active != connection) {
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
  if (active != connection) {
    bool announcesSide =
        data.size() >= 5 && data[4] == static_cast<std::uint8_t>(MessageType::side);
    if (side.contains(identity) || announcesSide) {
      // A side channel leaves the pending connections: it is limited per phone instead.
      if (!side.contains(identity)) pending.remove(identity);
      auto route = side.handle(connection, data);
      if (route == Route::stop) {
        cancelConnection(connection);
        return Route::stop;
      }
      return connection->isOpen() ? route : Route::stop;
    }
    beginSession(connection);
  }
  lastHeard = Clock::now();
  auto messages = parser.feed(data);
  if (!messages) {
    cancelConnection(connection);
    return Route::stop;
  }
  for (auto& message : *messages) backlog.push_back(std::move(message));
  return runSessionBacklog(connection);
}

bool HostServer::repliesBackedUp() const {
  return active && active->queuedBytes() > maxQueuedBytes;
}

Route HostServer::runSessionBacklog(const Connection& connection) {
  while (!backlog.empty()) {
    if (repliesBackedUp()) return Route::paused;
    auto message = std::move(backlog.front());
    backlog.pop_front();
    handleSessionMessage(message);
    // A command may have ended this session; what follows belongs to no session.
    if (active != connection) return Route::stop;
  }
  return Route::keepReceiving;
}

// Polled rather than signalled: a side channel waits for the session's queue, and the session
// may change (a takeover) or end while it waits.
void HostServer::resumeWhenDrained(const Connection& connection) {
  std::weak_ptr<TlsConnection> weakConnection = connection;
  after(drainPoll, [weakConnection](HostServer& server) {
    auto connection = weakConnection.lock();
    if (!connection || !connection->isOpen()) return;
    Route route = Route::stop;
    try {
      if (server.active == connection) {
        route = server.runSessionBacklog(connection);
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

void HostServer::sendMessage(const Connection& connection, MessageType type, BytesView payload) {
  if (!connection) return;
  connection->send(encode(type, payload));
}

void HostServer::sendReply(const HostReply& reply) {
  if (!active) return;
  auto json = encodeSafely(reply);
  if (!json) return;
  sendMessage(active, MessageType::reply, *json);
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
    connection->receive([weak, weakConnection](std::error_code, Bytes data) {
      auto server = weak.lock();
      auto connection = weakConnection.lock();
      if (!server || !connection) return;
      if (data.size() >= 5 && data[4] == static_cast<std::uint8_t>(MessageType::enroll)) {
        try {
          server->handleEnrollment(connection, data);
        } catch (...) {
          hostLog("pairing: refused");
          if (server->environment.pairingRefused) server->environment.pairingRefused();
          server->cancelEnrollment(connection);
        }
      } else {
        server->cancelEnrollment(connection);
      }
    });
  });
}

void HostServer::cancelEnrollment(const Connection& connection) {
  connection->cancel();
  asio::post(io, [weak = self, connection] {
    if (auto server = weak.lock()) server->enrolling.remove(connection.get());
  });
}

void HostServer::handleEnrollment(const Connection& connection, const Bytes& data) {
  auto refuse = [&] {
    hostLog("pairing: refused");
    if (environment.pairingRefused) environment.pairingRefused();
    cancelEnrollment(connection);
  };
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
        server->after(server->timings.enrollCloseDelay, [weakConnection](HostServer& s) {
          if (auto c = weakConnection.lock()) s.cancelEnrollment(c);
        });
      });
}

// ---------------------------------------------------------------- admission

bool HostServer::admitConnection(const Connection& connection, const Bytes& data) {
  bool home =
      environment.isHomeConnection
          ? environment.isHomeConnection(*connection)
          : HostKind::isHomeConnection(connection->localEndpoint(), connection->remoteEndpoint());
  auto admission = evaluateAdmission(data, keys, remoteAllowed, !home);
  admissions[connection.get()] = admission;
  bool refused = admission.away && !admission.remote;
  if (admission.device || refused) {
    HostReply access = reply::Access{admission.remote, refused, hostAddresses()};
    if (auto json = encodeSafely(access)) sendMessage(connection, MessageType::reply, *json);
  }
  if (!refused) return true;
  if (noteFailure()) hostLog("incoming: refused, this iPhone is not allowed from away");
  std::weak_ptr<TlsConnection> weakConnection = connection;
  after(timings.refusalCloseDelay, [weakConnection](HostServer& server) {
    if (auto c = weakConnection.lock()) server.cancelConnection(c);
  });
  return false;
}

void HostServer::updateAccess(const std::set<std::string>& allowed,
                              const std::map<std::string, std::string>& names) {
  remoteAllowed = allowed;
  deviceNames = names;
  if (!activeAdmission || !activeAdmission->away) return;
  if (activeAdmission->device && remoteAllowed.contains(*activeAdmission->device)) return;
  hostLog("session: ended, no longer allowed from away");
  endSession();
}

// ---------------------------------------------------------------- session life

void HostServer::beginSession(const Connection& connection) {
  auto* identity = connection.get();
  pending.remove(identity);
  std::optional<Admission> admission;
  if (auto found = admissions.find(identity); found != admissions.end()) admission = found->second;

  if (active) {
    HostReply replaced = reply::Replaced{};
    if (auto json = encodeSafely(replaced)) sendMessage(active, MessageType::reply, *json);
  }
  endSession();

  active = connection;
  activeLink = identity;
  activeAdmission = admission;
  parser = MessageParser{};
  backlog.clear();

  lastHeard = Clock::now();
  heartbeatSeen = false;
  repeat(heartbeatTimer, timings.heartbeatPeriod, &HostServer::checkHeartbeat);
  monitorsStale = true;
  {
    std::lock_guard guard(lock);
    inFlight = 0;
    skipping = false;
    awaitingKeyframe = false;
  }
  services.system->beginActivity(sessionReason);
  activityHeld = true;

  bool away = admission && admission->away;
  std::optional<std::string> deviceName;
  if (admission && admission->device) {
    if (auto found = deviceNames.find(*admission->device); found != deviceNames.end()) {
      deviceName = found->second;
    }
  }
  if (onStatus) {
    auto text = deviceName ? *deviceName : endpointText(*connection);
    if (away) text += ", away from home";
    onStatus(Status::connected(text));
  }
  if (onSession) onSession(deviceName, admission ? admission->device : std::nullopt, away);
  hostLog(away ? "session: started, from away" : "session: started");
  monitors = services.displays->listMonitors();
  services.system->declareUserActivity();

  std::weak_ptr<TlsConnection> weakConnection = connection;
  after(timings.defaultStreamDelay, [weakConnection](HostServer& server) {
    auto c = weakConnection.lock();
    if (c && server.active == c && !server.streamStarted) server.startStream(std::nullopt);
  });
}

void HostServer::endSession(std::optional<std::string> error) {
  if (!active) return;
  auto old = std::move(active);
  active.reset();
  activeLink = nullptr;
  activeAdmission.reset();
  streamStarted = false;
  backlog.clear();
  cancelConnection(old);
  services.injector->releaseAll();
  extrasSent = false;
  virtualActive = false;
  services.apps->stop();
  lockTimer.reset();
  heartbeatTimer.reset();
  asio::post(fileQueue, [files = files] {
    if (files) files->abandon();
  });
  if (darkens) services.system->restoreDisplays();
  darkens = false;
  audioOn = false;
  selectedDisplay.reset();
  wanted.reset();
  clipboardTimer.reset();
  services.streamer->setWantedBitrate(ScreenStreamer::defaultBitrate);
  stopGeneration = ++displayGeneration;

  auto previous = displayWork;
  displayWork = newDisplayTask();
  asio::co_spawn(
      io,
      [weak = self, previous, work = displayWork,
       generation = stopGeneration]() -> asio::awaitable<void> {
        try {
          co_await displaywork::later();
          co_await stopTask(weak, generation, previous);
        } catch (...) {
        }
        work->finish();
      },
      asio::detached);

  hostLog(error ? "session: ended (" + *error + ")" : std::string("session: ended"));
  if (activityHeld) {
    services.system->endActivity();
    activityHeld = false;
  }
  if (error) {
    if (onStatus) onStatus(Status::error(*error));
  } else if (listener && onStatus) {
    onStatus(Status::listening());
  }
}

asio::awaitable<void> HostServer::stopTask(std::weak_ptr<HostServer> weak, std::uint64_t generation,
                                           std::shared_ptr<DisplayTask> previous) {
  co_await displaywork::waitFor(std::move(previous));
  // A newer session end queued the same work after this one (and after any stream start in
  // between), so this one is skipped: a storm of short sessions costs one pause, not one each.
  if (auto server = weak.lock(); server && server->stopGeneration != generation) co_return;
  if (auto server = weak.lock()) {
    auto* streamer = server->services.streamer.get();
    server.reset();
    co_await displaywork::awaitCallback<>(
        [streamer](std::function<void()> done) { streamer->stopStreaming(std::move(done)); });
  }
  if (auto server = weak.lock()) {
    auto* display = server->services.virtualDisplay.get();
    server.reset();
    co_await displaywork::awaitCallback<>(
        [display](std::function<void()> done) { display->remove(std::move(done)); });
  }
  auto server = weak.lock();
  if (!server) co_return;
  auto delay = server->timings.windowRestorePause;
  server.reset();
  co_await displaywork::pause(delay);
  if (auto again = weak.lock()) again->services.apps->restoreWindows();
}

void HostServer::endActiveSession() {
  if (!active) return;
  HostReply replaced = reply::Replaced{};
  if (auto json = encodeSafely(replaced)) sendMessage(active, MessageType::reply, *json);
  endSession();
}

void HostServer::disconnectAll() {
  for (auto& link : pending.takeAll()) cancelConnection(link);
  for (auto& link : side.connections()) cancelConnection(link);
  endSession();
}

void HostServer::checkHeartbeat() {
  if (heartbeatSeen && Clock::now() - lastHeard > timings.silenceLimit) {
    hostLog("session: no sign of life");
    endSession();
  }
}

void HostServer::sendKeyboard() {
  services.injector->buildLayout();
  sendReply(reply::Keyboard{services.injector->keyLabels()});
}

void HostServer::sendExtras() {
  if (extrasSent) return;
  extrasSent = true;
  services.apps->start();
  if (active) sendReply(reply::Apps{services.apps->currentApps(), services.apps->frontmost()});
  sendReply(reply::Keyboard{services.injector->keyLabels()});
  lastLocked.reset();
  pollLock();
  repeat(lockTimer, timings.lockPollPeriod, &HostServer::pollLock);
  for (const auto& [title, text] : pendingAlerts) {
    if (active) sendReply(reply::Alert{title, text});
  }
  pendingAlerts.clear();
}

void HostServer::pollLock() {
  bool locked = services.lockState->isScreenLocked();
  if (!lastLocked || *lastLocked != locked) {
    lastLocked = locked;
    sendReply(reply::Lock{locked});
  }
}

void HostServer::holdAlert(const std::string& title, const std::string& text) {
  if (pendingAlerts.size() >= maxHeldAlerts) pendingAlerts.pop_front();
  pendingAlerts.emplace_back(title, text);
}

void HostServer::deliverAlert(const std::string& title, const std::string& text) {
  if (active && extrasSent) {
    sendReply(reply::Alert{title, text});
    return;
  }
  if (push && push->hasTarget()) {
    push->sendAlert(title, text, [weak = self, title, text](bool sent) {
      auto server = weak.lock();
      if (server && !sent) server->holdAlert(title, text);
    });
    return;
  }
  holdAlert(title, text);
}

void HostServer::revealInFinder(const std::string& path) {
  if (services.revealInFinder) services.revealInFinder(path);
}

void HostServer::handleSessionMessage(const Message& message) {
  switch (message.type) {
    case MessageType::input:
      if (auto event = decodeInputEvent(message.payload)) services.injector->handle(*event);
      break;
    case MessageType::keyframeRequest:
      services.streamer->sendKeyframe();
      break;
    case MessageType::command:
      if (auto command = decodeHostCommand(message.payload)) dispatchCommand(*command);
      break;
    case MessageType::ping:
      heartbeatSeen = true;
      break;
    case MessageType::fileStart:
      if (auto header = decodeFileHeader(message.payload)) {
        asio::post(fileQueue, [files = files, fileName = header->name] {
          if (files) files->start(fileName);
        });
      }
      break;
    case MessageType::fileData:
      asio::post(fileQueue, [files = files, payload = message.payload] {
        if (files) files->write(payload);
      });
      break;
    case MessageType::fileEnd:
      asio::post(fileQueue, [files = files, weak = self, &io = io] {
        auto location = files ? files->finish() : std::nullopt;
        asio::post(io, [weak, location] {
          auto server = weak.lock();
          if (!server) return;
          if (!location) {
            server->sendReply(reply::Notice{"The Mac could not save the file."});
            return;
          }
          hostLog("file: received");
          server->sendReply(reply::Notice{"Saved \u201c" + lastPathComponent(*location) +
                                          "\u201d to Downloads/Velloro."});
          if (server->environment.fileReceived) server->environment.fileReceived(*location);
          server->revealInFinder(*location);
        });
      });
      break;
    default:
      break;
  }
}

}  // namespace velloro
