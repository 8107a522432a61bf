/*
 * Runs the one phone session on the main thread. Incoming bytes are parsed into a backlog, and
 * messages are carried out from it one at a time, pausing while too many replies wait to go out.
 * Commands go to dispatchCommand, input to the injector, file parts to the file queue. Beginning a
 * session ends any running one first; ending resets the per-session state at once, then queues the
 * slow display work as a coroutine that waits for the display work before it. Timers and service
 * callbacks hold the session weakly, except the streamer's frame and audio callbacks.
 */
#include "host/server/session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "host/away/push_sender.h"
#include "host/platform/log.h"
#include "host/server/display_work.h"
#include "host/server/send_path.h"

namespace velloro {

namespace {

// Past this many bytes waiting to go to the session, no more input is read or carried out
// until they drain: TCP then holds the phone back, and nothing it sent is dropped.
constexpr std::size_t maxQueuedBytes = 32u << 20;
constexpr std::size_t maxHeldAlerts = 20;
constexpr const char* sessionReason = "Velloro session";

// Trailing slashes are trimmed first, so "/a/b.txt/" gives "b.txt" and not an empty name. A lone
// "/" is left untrimmed and gives an empty string.
std::string lastPathComponent(const std::string& path) {
  auto trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

std::shared_ptr<Session> Session::create(asio::io_context& io, const ServerTimings& timings,
                                         const ServerEnvironment& environment,
                                         ServerServices& services, SerialQueue& fileQueue,
                                         const std::string& name, SessionLinks links) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<Session> session(
      new Session(io, timings, environment, services, fileQueue, name, std::move(links)));
  // Must come before wireServices, whose callbacks copy this weak pointer. The constructor cannot
  // set it, because no shared_ptr owns the object yet.
  session->self = session;
  session->wireServices();
  return session;
}

// The reference members bind to what the links refer to, not to the links object itself, so they
// stay valid after it is moved into its own member. That member is declared after them and is
// therefore moved last.
Session::Session(asio::io_context& io, const ServerTimings& timings,
                 const ServerEnvironment& environment, ServerServices& services,
                 SerialQueue& fileQueue, const std::string& name, SessionLinks links)
    : io(io),
      timings(timings),
      environment(environment),
      services(services),
      fileQueue(fileQueue),
      name(name),
      keys(links.keys),
      deviceNames(links.deviceNames),
      push(links.push),
      onStatus(links.onStatus),
      onSession(links.onSession),
      onForget(links.onForget),
      links(std::move(links)) {
  // Stays null when no factory is configured, which is why each file task tests it before use.
  if (services.makeFileReceiver) files = services.makeFileReceiver();
}

// ---------------------------------------------------------------- what the server calls

void Session::begin(const Connection& connection, std::optional<Admission> admission) {
  owner.check("Session::begin");
  beginSession(connection, std::move(admission));
}

void Session::end(std::optional<std::string> error) {
  owner.check("Session::end");
  endSession(std::move(error));
}

// The reply has to be queued while the connection is still active: endSession clears it and asks
// for the close, which lets queued data out first.
void Session::endReplaced() {
  owner.check("Session::endReplaced");
  if (!active) return;
  HostReply replaced = reply::Replaced{};
  if (auto json = encodeSafely(replaced)) sendMessage(active, MessageType::reply, *json);
  endSession();
}

bool Session::isActive() const {
  owner.check("Session::isActive");
  return active != nullptr;
}

// The test for an active session keeps a null connection from matching when there is none.
bool Session::isConnection(const Connection& connection) const {
  owner.check("Session::isConnection");
  return active && active == connection;
}

// Any data counts as a sign of life, not just pings. A framing error only asks for the close here;
// the session itself is not ended in this method.
Route Session::receive(const Connection& connection, const Bytes& data) {
  owner.check("Session::receive");
  lastHeard = Clock::now();
  auto messages = parser.feed(data);
  if (!messages) {
    links.close(connection);
    return Route::stop;
  }
  // New messages go behind those still waiting from a pause, so the phone's order is kept.
  for (auto& message : *messages) backlog.push_back(std::move(message));
  return runSessionBacklog(connection);
}

Route Session::resume(const Connection& connection) {
  owner.check("Session::resume");
  return runSessionBacklog(connection);
}

// Sessions from home are left alone. One from away that carries no device ends as well, since
// nothing can show it is allowed.
void Session::checkAccess(const std::set<std::string>& remoteAllowed) {
  owner.check("Session::checkAccess");
  if (!activeAdmission || !activeAdmission->away) return;
  if (activeAdmission->device && remoteAllowed.contains(*activeAdmission->device)) return;
  hostLog("session: ended, no longer allowed from away");
  endSession();
}

void Session::shutdown() {
  owner.check("Session::shutdown");
  activeLink = nullptr;
  helloLink = nullptr;
  if (active) active->cancel();
}

// ---------------------------------------------------------------- session life

void Session::wireServices() {
  // The streamer's callbacks may arrive on its own threads, and the server destroys the
  // streamer before this session, so they use the raw pointer.
  services.streamer->setOnFrame([this](EncodedFrame frame) { sendVideoFrame(std::move(frame)); });
  services.streamer->setOnAudio([this](Bytes packet) { sendAudioPacket(std::move(packet)); });
  // The session is only touched on its own thread, so the stop is posted there, with the error
  // copied into the task.
  services.streamer->setOnStop([weak = self, &io = io](std::optional<StreamError> error) {
    asio::post(io, [weak, error] {
      if (auto session = weak.lock()) {
        if (error) {
          session->endSession(error->description);
        } else {
          session->endSession();
        }
      }
    });
  });
  services.apps->setOnFront([weak = self](const std::string& bundleID) {
    auto session = weak.lock();
    if (session && session->active) session->sendReply(reply::FrontApp{bundleID});
  });
  // Held back until sendExtras has run, which sends the first full list itself. Changes of the
  // front application above do not wait for that.
  services.apps->setOnApps([weak = self] {
    auto session = weak.lock();
    if (session && session->active && session->extrasSent) {
      session->sendReply(
          reply::Apps{session->services.apps->currentApps(), session->services.apps->frontmost()});
    }
  });
}

std::shared_ptr<Session::DisplayTask> Session::newDisplayTask() {
  return std::make_shared<DisplayTask>(io);
}

// The handler holds its own timer, which keeps it alive until it fires. Nothing can cancel it from
// outside, so an action must check for itself that its reason still holds.
void Session::after(ServerTimings::Duration delay, std::function<void(Session&)> action) {
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  timer->async_wait([timer, weak = self, action = std::move(action)](std::error_code error) {
    if (error) return;
    if (auto session = weak.lock()) action(*session);
  });
}

// Filling the slot destroys an earlier timer in it, so a slot has one repetition at a time. The
// first run comes one full period from now.
void Session::repeat(std::unique_ptr<asio::steady_timer>& slot, ServerTimings::Duration period,
                     void (Session::*action)()) {
  slot = std::make_unique<asio::steady_timer>(io, period);
  armRepeating(slot.get(), &slot, period, action);
}

void Session::armRepeating(asio::steady_timer* timer, std::unique_ptr<asio::steady_timer>* slot,
                           ServerTimings::Duration period, void (Session::*action)()) {
  // Clearing the slot destroys the timer, which ends the repetition.
  timer->async_wait([timer, slot, period, action, weak = self](std::error_code error) {
    if (error) return;
    auto session = weak.lock();
    // The session is locked first because the slot lies inside it. A wait that had already
    // completed when its timer was replaced still arrives without an error, and the comparison
    // catches it.
    if (!session || slot->get() != timer) return;
    (session.get()->*action)();
    // The action may have cleared the slot, as checkHeartbeat does when it ends the session. The
    // timer is then gone and must not be touched.
    if (slot->get() != timer) return;
    // Counted from the last expiry and not from now, so late handlers add no drift: a 5 s period
    // stays at 5, 10, 15 s.
    timer->expires_at(timer->expiry() + period);
    session->armRepeating(timer, slot, period, action);
  });
}

std::vector<std::string> Session::hostAddresses() const {
  return velloro::hostAddresses(environment);
}

// An IPv4 address mapped into IPv6 is shown in its plain IPv4 form. A true IPv6 address gets
// brackets, which set its colons apart from the one before the port.
std::string Session::endpointText(const TlsConnection& connection) {
  const auto& endpoint = connection.remoteEndpoint();
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  auto text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(endpoint.port());
}

bool Session::repliesBackedUp() const {
  owner.check("Session::repliesBackedUp");
  return active && active->queuedBytes() > maxQueuedBytes;
}

// The limit is tested before each message, since any of them may queue large replies. On a pause
// the rest stays in the backlog until resume.
Route Session::runSessionBacklog(const Connection& connection) {
  while (!backlog.empty()) {
    if (repliesBackedUp()) return Route::paused;
    // Taken out before it is handled: a command that ends the session clears the backlog, and a
    // reference into it would dangle.
    auto message = std::move(backlog.front());
    backlog.pop_front();
    handleSessionMessage(message);
    // A command may have ended this session; what follows belongs to no session.
    if (active != connection) return Route::stop;
  }
  return Route::keepReceiving;
}

void Session::sendReply(const HostReply& reply) {
  owner.check("Session::sendReply");
  if (!active) return;
  auto json = encodeSafely(reply);
  if (!json) return;
  sendMessage(active, MessageType::reply, *json);
}

// The old session is told and ended before any field is set for the new one, because endSession
// resets those same fields. Without a running session that call does nothing.
void Session::beginSession(const Connection& connection, std::optional<Admission> admission) {
  auto* identity = connection.get();

  if (active) {
    HostReply replaced = reply::Replaced{};
    if (auto json = encodeSafely(replaced)) sendMessage(active, MessageType::reply, *json);
  }
  endSession();

  active = connection;
  activeLink = identity;
  activeAdmission = admission;
  // A fresh parser, so that half a message from the previous connection is not joined to the first
  // bytes of this one.
  parser = MessageParser{};
  backlog.clear();

  lastHeard = Clock::now();
  heartbeatSeen = false;
  repeat(heartbeatTimer, timings.heartbeatPeriod, &Session::checkHeartbeat);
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
  // A device without a known name is shown by its endpoint in the status, while onSession gets no
  // name but still the device.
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
  // Starts a stream without a requested size if none has started by then. The connection is
  // compared because another session may have begun meanwhile, and held weakly so the timer does
  // not keep a closed one alive.
  after(timings.defaultStreamDelay, [weakConnection](Session& session) {
    auto c = weakConnection.lock();
    if (c && session.active == c && !session.streamStarted) session.startStream(std::nullopt);
  });
}

// Does nothing without an active session, so repeated calls are harmless. The active connection is
// cleared first: replies attempted during the teardown are dropped, and runSessionBacklog sees the
// change and stops.
void Session::endSession(std::optional<std::string> error) {
  if (!active) return;
  auto old = std::move(active);
  active.reset();
  activeLink = nullptr;
  helloLink = nullptr;
  activeAdmission.reset();
  streamStarted = false;
  backlog.clear();
  links.close(old);
  services.injector->releaseAll();
  extrasSent = false;
  virtualActive = false;
  services.apps->stop();
  lockTimer.reset();
  heartbeatTimer.reset();
  // Goes through the file queue so that it runs after the writes already posted there. The
  // captured pointer keeps the receiver alive until then.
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
  // With displayGeneration at 4, both become 5 and this stop work carries 5. Another session end
  // raises stopGeneration further, and the work holding 5 then skips itself.
  stopGeneration = ++displayGeneration;

  // Each piece of display work gets its predecessor and takes its place in displayWork, forming a
  // chain in which the stop waits for what was queued earlier.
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
        // Reached after an exception too, since the catch swallows it. Work queued behind this one
        // waits for the finish.
        work->finish();
      },
      asio::detached);

  hostLog(error ? "session: ended (" + *error + ")" : std::string("session: ended"));
  if (activityHeld) {
    services.system->endActivity();
    activityHeld = false;
  }
  // An error is reported even while the listener is open. Without one, nothing is reported if the
  // listener is closed.
  if (error) {
    if (onStatus) onStatus(Status::error(*error));
  } else if (links.listening() && onStatus) {
    onStatus(Status::listening());
  }
}

// Stops the stream, removes the virtual display, then puts the windows back. It is static and
// locks the session only between waits, so a long wait does not keep the session alive; the raw
// service pointers used meanwhile belong to the server.
asio::awaitable<void> Session::stopTask(std::weak_ptr<Session> weak, std::uint64_t generation,
                                        std::shared_ptr<DisplayTask> previous) {
  co_await displaywork::waitFor(std::move(previous));
  // A newer session end queued the same work after this one (and after any stream start in
  // between), so this one is skipped: a storm of short sessions costs one pause, not one each.
  if (auto session = weak.lock(); session && session->stopGeneration != generation) co_return;
  if (auto session = weak.lock()) {
    auto* streamer = session->services.streamer.get();
    session.reset();
    co_await displaywork::awaitCallback<>(
        [streamer](std::function<void()> done) { streamer->stopStreaming(std::move(done)); });
  }
  if (auto session = weak.lock()) {
    auto* display = session->services.virtualDisplay.get();
    session.reset();
    co_await displaywork::awaitCallback<>(
        [display](std::function<void()> done) { display->remove(std::move(done)); });
  }
  auto session = weak.lock();
  if (!session) co_return;
  auto delay = session->timings.windowRestorePause;
  // The pause lets the window manager finish with the screen's change before the windows
  // the phone moved go back; with none moved nothing waits for it.
  const bool moved = session->services.apps->movedWindows();
  session.reset();
  if (moved) co_await displaywork::pause(delay);
  if (auto again = weak.lock()) again->services.apps->restoreWindows();
}

// A phone that has never sent a ping is not ended for silence. With the default 5 s period and 20
// s limit, the end comes roughly 20 to 25 s after the last data.
void Session::checkHeartbeat() {
  if (heartbeatSeen && Clock::now() - lastHeard > timings.silenceLimit) {
    hostLog("session: no sign of life");
    endSession();
  }
}

void Session::sendKeyboard() {
  owner.check("Session::sendKeyboard");
  services.injector->buildLayout();
  sendReply(reply::Keyboard{services.injector->keyLabels()});
}

// Runs once per session. The flag is set before the tracker starts, so a change it reports from
// then on is passed to the phone.
void Session::sendExtras() {
  if (extrasSent) return;
  extrasSent = true;
  services.apps->start();
  if (active) sendReply(reply::Apps{services.apps->currentApps(), services.apps->frontmost()});
  sendReply(reply::Keyboard{services.injector->keyLabels()});
  // Forgetting the last state makes the poll below send the lock state at once, even if it has not
  // changed since the previous session.
  lastLocked.reset();
  pollLock();
  repeat(lockTimer, timings.lockPollPeriod, &Session::pollLock);
  for (const auto& [title, text] : pendingAlerts) {
    if (active) sendReply(reply::Alert{title, text});
  }
  pendingAlerts.clear();
}

void Session::pollLock() {
  bool locked = services.lockState->isScreenLocked();
  if (!lastLocked || *lastLocked != locked) {
    lastLocked = locked;
    sendReply(reply::Lock{locked});
  }
}

void Session::holdAlert(const std::string& title, const std::string& text) {
  // When 20 alerts are held, the oldest gives way to the new one.
  if (pendingAlerts.size() >= maxHeldAlerts) pendingAlerts.pop_front();
  pendingAlerts.emplace_back(title, text);
}

// An active session that has not had its extras yet does not count as reachable: the alert goes
// out as a push, or is held when no push target exists. A failed push is held too, and held alerts
// go out with the next sendExtras.
void Session::deliverAlert(const std::string& title, const std::string& text) {
  owner.check("Session::deliverAlert");
  if (active && extrasSent) {
    sendReply(reply::Alert{title, text});
    return;
  }
  if (push && push->hasTarget()) {
    push->sendAlert(title, text, [weak = self, title, text](bool sent) {
      auto session = weak.lock();
      if (session && !sent) session->holdAlert(title, text);
    });
    return;
  }
  holdAlert(title, text);
}

void Session::revealInFinder(const std::string& path) {
  if (services.revealInFinder) services.revealInFinder(path);
}

void Session::handleSessionMessage(const Message& message) {
  owner.check("Session::handleSessionMessage");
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
      // receive has already noted the time; the ping only switches on the silence check for this
      // session.
      heartbeatSeen = true;
      break;
    case MessageType::fileStart:
      if (auto header = decodeFileHeader(message.payload)) {
        // The three file messages post to the same queue in arrival order, so start, data and end
        // keep their sequence while the main thread stays free of file work.
        asio::post(fileQueue, [files = files, fileName = header->name] {
          if (files) files->start(fileName);
        });
      }
      break;
    case MessageType::fileData:
      // The payload is copied because the message is gone by the time the queue gets to it.
      asio::post(fileQueue, [files = files, payload = message.payload] {
        if (files) files->write(payload);
      });
      break;
    case MessageType::fileEnd:
      asio::post(fileQueue, [files = files, weak = self, &io = io] {
        auto location = files ? files->finish() : std::nullopt;
        // The result returns to the main thread, which owns the session. If the phone has left by
        // then, the notice is dropped, but a saved file is still reported and revealed on this
        // computer.
        asio::post(io, [weak, location] {
          auto session = weak.lock();
          if (!session) return;
          if (!location) {
            session->sendReply(reply::Notice{"The Mac could not save the file."});
            return;
          }
          hostLog("file: received");
          session->sendReply(reply::Notice{"Saved \u201c" + lastPathComponent(*location) +
                                           "\u201d to Downloads/Velloro."});
          if (session->environment.fileReceived) session->environment.fileReceived(*location);
          session->revealInFinder(*location);
        });
      });
      break;
    default:
      break;
  }
}

}  // namespace velloro
