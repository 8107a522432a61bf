#include "host/platform/mutter_session.h"

#include <asio/post.hpp>
#include <future>
#include <map>

#include "host/platform/log.h"

namespace velloro {
namespace {

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kRemoteSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// Mutter's cursor mode "embedded": the pointer is in the frames.
constexpr std::uint32_t kCursorEmbedded = 1;
constexpr std::uint32_t kLeftShift = 42;
constexpr auto kStreamWait = std::chrono::seconds(10);

using Properties = std::map<std::string, sdbus::Variant>;
using MonitorSpec = sdbus::Struct<std::string, std::string, std::string, std::string>;
using Mode = sdbus::Struct<std::string, std::int32_t, std::int32_t, double, double,
                           std::vector<double>, Properties>;
using Monitor = sdbus::Struct<MonitorSpec, std::vector<Mode>, Properties>;
using LogicalMonitor = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool,
                                     std::vector<MonitorSpec>, Properties>;

template <class T>
std::optional<T> property(const Properties& properties, const std::string& key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  try {
    return found->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint32_t MutterMonitor::id() const {
  // FNV-1a of the connector: the same monitor keeps its id across sessions and restarts.
  std::uint32_t hash = 2166136261u;
  for (const char c : connector) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

Expected<std::vector<MutterMonitor>, std::string> readMutterMonitors(sdbus::IConnection& connection,
                                                                     std::uint32_t* serialOut) {
  std::uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<LogicalMonitor> logical;
  Properties properties;
  try {
    auto proxy = sdbus::createProxy(connection, kMutterDisplayConfig, kDisplayConfigPath);
    proxy->callMethod("GetCurrentState")
        .onInterface(kMutterDisplayConfig)
        .storeResultsTo(serial, monitors, logical, properties);
  } catch (const sdbus::Error& error) {
    return unexpected(std::string("Mutter's display configuration cannot be read (") +
                      error.getName() + ")");
  }
  if (serialOut) *serialOut = serial;
  // Layout mode 1 ("logical") divides the mode by the scale; 2 ("physical") does not.
  const bool logicalLayout = property<std::uint32_t>(properties, "layout-mode").value_or(1) == 1;
  std::vector<MutterMonitor> out;
  for (const auto& entry : logical) {
    const auto& members = entry.get<5>();
    for (const auto& member : members) {
      MutterMonitor monitor;
      monitor.connector = member.get<0>();
      monitor.x = entry.get<0>();
      monitor.y = entry.get<1>();
      monitor.primary = entry.get<4>();
      const double scale = entry.get<2>() > 0 ? entry.get<2>() : 1;
      const bool turned = entry.get<3>() % 2 == 1;  // 90 and 270 degrees, flipped or not
      for (const auto& physical : monitors) {
        if (physical.get<0>().get<0>() != monitor.connector) continue;
        const auto& extra = physical.get<2>();
        monitor.displayName =
            property<std::string>(extra, "display-name").value_or(monitor.connector);
        // A screen cast's monitor; those of `mutter --virtual-monitor` stand for real ones.
        monitor.isVirtual = physical.get<0>().get<2>() == "Virtual remote monitor";
        for (const auto& mode : physical.get<1>()) {
          monitor.modes.emplace_back(mode.get<1>(), mode.get<2>());
          if (!property<bool>(mode.get<6>(), "is-current").value_or(false)) continue;
          monitor.modeId = mode.get<0>();
          monitor.modeWidth = mode.get<1>();
          monitor.modeHeight = mode.get<2>();
        }
      }
      if (monitor.modeWidth <= 0 || monitor.modeHeight <= 0) continue;
      auto w = static_cast<double>(turned ? monitor.modeHeight : monitor.modeWidth);
      auto h = static_cast<double>(turned ? monitor.modeWidth : monitor.modeHeight);
      if (logicalLayout) {
        w /= scale;
        h /= scale;
      }
      monitor.width = static_cast<std::int64_t>(w + 0.5);
      monitor.height = static_cast<std::int64_t>(h + 0.5);
      out.push_back(std::move(monitor));
      break;  // a mirrored group shows one picture: its first monitor stands for it
    }
  }
  return out;
}

std::optional<std::string> applyOnlyMonitor(sdbus::IConnection& connection, std::uint32_t serial,
                                            const MutterMonitor& monitor) {
  constexpr std::uint32_t kTemporary = 1;
  using Member = sdbus::Struct<std::string, std::string, Properties>;
  using Logical =
      sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool, std::vector<Member>>;
  const std::vector<Logical> layout{
      Logical{0, 0, 1.0, 0u, true, std::vector<Member>{{monitor.connector, monitor.modeId, {}}}}};
  try {
    auto proxy = sdbus::createProxy(connection, kMutterDisplayConfig, kDisplayConfigPath);
    proxy->callMethod("ApplyMonitorsConfig")
        .onInterface(kMutterDisplayConfig)
        .withArguments(serial, kTemporary, layout, Properties{});
  } catch (const sdbus::Error& error) {
    return error.getName() + ": " + error.getMessage();
  }
  return std::nullopt;
}

bool mutterServesRemoteDesktop(BusConnection& bus) {
  return bus.hasService(kMutterScreenCast) && bus.hasService(kMutterRemoteDesktop);
}

struct MutterRemoteDesktop::Recording {
  std::uint64_t serial = 0;
  Done done;
  std::unique_ptr<sdbus::IProxy> remote;
  std::unique_ptr<sdbus::IProxy> cast;
  std::unique_ptr<sdbus::IProxy> stream;
  std::string streamPath;
  std::optional<asio::steady_timer> timer;
  bool closedByMutter = false;
};

MutterRemoteDesktop::MutterRemoteDesktop(asio::io_context& io, BusConnection& bus)
    : io_(io), bus_(bus) {}

MutterRemoteDesktop::~MutterRemoteDesktop() {
  *alive_ = false;
  if (recording_) end(std::move(recording_));
  current_.reset();
  graveyard_.clear();
}

void MutterRemoteDesktop::recordMonitor(const std::string& connector, Done done) {
  record(connector, std::move(done));
}

void MutterRemoteDesktop::recordVirtual(Done done) {
  record(std::nullopt, std::move(done));
}

void MutterRemoteDesktop::place(std::uint64_t serial, std::int64_t x, std::int64_t y,
                                std::int64_t width, std::int64_t height) {
  if (!current_ || current_->serial != serial) return;
  current_->x = x;
  current_->y = y;
  current_->width = width;
  current_->height = height;
}

void MutterRemoteDesktop::record(const std::optional<std::string>& connector, Done done) {
  stop();
  auto recording = std::make_unique<Recording>();
  recording->serial = ++serials_;
  recording->done = std::move(done);
  const auto serial = recording->serial;
  try {
    auto& connection = bus_.connection();
    auto service = sdbus::createProxy(connection, kMutterRemoteDesktop, kRemoteDesktopPath);
    sdbus::ObjectPath remotePath;
    service->callMethod("CreateSession")
        .onInterface(kMutterRemoteDesktop)
        .storeResultsTo(remotePath);
    recording->remote = sdbus::createProxy(connection, kMutterRemoteDesktop, remotePath);
    recording->remote->uponSignal("Closed").onInterface(kRemoteSession).call([this, serial] {
      closed(serial, "the GNOME session ended the screen cast");
    });
    recording->remote->uponSignal("SelectionOwnerChanged")
        .onInterface(kRemoteSession)
        .call([this, serial](const Properties& options) {
          if (!current_ || current_->serial != serial || !clipboard_.ownerChanged) return;
          // Mutter 43 sends the types wrapped in a structure, "(as)".
          auto types = property<sdbus::Struct<std::vector<std::string>>>(options, "mime-types");
          clipboard_.ownerChanged(types ? types->get<0>()
                                        : property<std::vector<std::string>>(options, "mime-types")
                                              .value_or(std::vector<std::string>{}),
                                  property<bool>(options, "session-is-owner").value_or(false));
        });
    recording->remote->uponSignal("SelectionTransfer")
        .onInterface(kRemoteSession)
        .call([this, serial](const std::string& mimeType, std::uint32_t transfer) {
          if (!current_ || current_->serial != serial) return;
          if (clipboard_.transfer) {
            clipboard_.transfer(mimeType, transfer);
          } else {
            selectionWriteDone(transfer, false);
          }
        });
    recording->remote->finishRegistration();
    const std::string sessionId =
        recording->remote->getProperty("SessionId").onInterface(kRemoteSession).get<std::string>();

    auto casts = sdbus::createProxy(connection, kMutterScreenCast, kScreenCastPath);
    sdbus::ObjectPath castPath;
    Properties options{{"remote-desktop-session-id", sdbus::Variant(sessionId)}};
    casts->callMethod("CreateSession")
        .onInterface(kMutterScreenCast)
        .withArguments(options)
        .storeResultsTo(castPath);
    recording->cast = sdbus::createProxy(connection, kMutterScreenCast, castPath);
    sdbus::ObjectPath streamPath;
    Properties record{{"cursor-mode", sdbus::Variant(kCursorEmbedded)}};
    if (connector) {
      recording->cast->callMethod("RecordMonitor")
          .onInterface(kCastSession)
          .withArguments(*connector, record)
          .storeResultsTo(streamPath);
    } else {
      recording->cast->callMethod("RecordVirtual")
          .onInterface(kCastSession)
          .withArguments(record)
          .storeResultsTo(streamPath);
    }
    recording->streamPath = streamPath;
    recording->stream = sdbus::createProxy(connection, kMutterScreenCast, streamPath);
    recording->stream->uponSignal("PipeWireStreamAdded")
        .onInterface(kCastStream)
        .call([this, serial](std::uint32_t node) {
          if (!recording_ || recording_->serial != serial || !recording_->timer) return;
          MutterStream stream;
          stream.serial = serial;
          stream.path = recording_->streamPath;
          stream.node = node;
          try {
            const Properties parameters = recording_->stream->getProperty("Parameters")
                                              .onInterface(kCastStream)
                                              .get<Properties>();
            if (auto at =
                    property<sdbus::Struct<std::int32_t, std::int32_t>>(parameters, "position")) {
              stream.x = at->get<0>();
              stream.y = at->get<1>();
            }
            if (auto size =
                    property<sdbus::Struct<std::int32_t, std::int32_t>>(parameters, "size")) {
              stream.width = size->get<0>();
              stream.height = size->get<1>();
            }
          } catch (const sdbus::Error&) {
            // Without parameters the stream is taken to start at the desktop's origin.
          }
          finish(*recording_, stream);
        });
    recording->stream->finishRegistration();
    recording->remote->callMethod("Start").onInterface(kRemoteSession);
  } catch (const sdbus::Error& error) {
    recording_ = std::move(recording);
    finish(*recording_, unexpected(std::string("Mutter refused the screen cast (") +
                                   error.getName() + ": " + error.getMessage() + ")"));
    return;
  }
  recording->timer.emplace(io_);
  recording->timer->expires_after(kStreamWait);
  recording->timer->async_wait([this, serial, alive = alive_](const std::error_code& error) {
    if (error || !*alive || !recording_ || recording_->serial != serial || !recording_->timer) {
      return;
    }
    finish(*recording_, unexpected(std::string("Mutter started no stream for the screen cast")));
  });
  recording_ = std::move(recording);
}

void MutterRemoteDesktop::finish(Recording& recording, Expected<MutterStream, std::string> result) {
  Done done = std::move(recording.done);
  if (recording.timer) {
    recording.timer->cancel();
    recording.timer.reset();
  }
  if (result) {
    current_ = *result;
    // The seat has no keyboard until a session types, and the first key of a fresh session
    // is lost: a Shift tap now makes the phone's first key arrive.
    keyboardKeycode(kLeftShift, true);
    keyboardKeycode(kLeftShift, false);
    // Likewise the pointer: a motion by nothing, so that clients have it before a click.
    notify("NotifyPointerMotionRelative", 0.0, 0.0);
    notify("EnableClipboard", Properties{});
    if (clipboard_.started)
      asio::post(io_, [this, alive = alive_, serial = result->serial] {
        if (*alive && current_ && current_->serial == serial && clipboard_.started) {
          clipboard_.started();
        }
      });
  } else {
    stop(recording.serial);
  }
  if (done) done(std::move(result));
}

void MutterRemoteDesktop::stop(std::uint64_t serial) {
  if (!recording_ || (serial != 0 && recording_->serial != serial)) return;
  auto recording = std::move(recording_);
  current_.reset();
  Done done = std::move(recording->done);
  end(std::move(recording));
  // This may run inside one of the recording's signal handlers: its proxies go later.
  if (done) done(unexpected(std::string("the screen cast was stopped")));
}

void MutterRemoteDesktop::end(std::unique_ptr<Recording> recording) {
  if (recording->timer) recording->timer->cancel();
  if (recording->remote && !recording->closedByMutter) {
    try {
      recording->remote->callMethod("Stop").onInterface(kRemoteSession).dontExpectReply();
    } catch (const sdbus::Error&) {
      // Mutter is gone, and the session with it.
    }
  }
  graveyard_.push_back(std::move(recording));
  asio::post(io_, [this, alive = alive_] {
    if (*alive) graveyard_.clear();
  });
}

void MutterRemoteDesktop::closed(std::uint64_t serial, const std::string& reason) {
  if (!recording_ || recording_->serial != serial) return;
  recording_->closedByMutter = true;  // nothing left to stop
  const bool waiting = static_cast<bool>(recording_->done);
  if (waiting) {
    finish(*recording_, unexpected(reason));
    return;
  }
  stop(serial);
  hostLog("screen: " + reason);
  if (onClosed_) onClosed_(serial, reason);
}

template <class... Args>
void MutterRemoteDesktop::notify(const char* method, Args... args) {
  if (!current_ || !recording_) return;
  try {
    recording_->remote->callMethod(method)
        .onInterface(kRemoteSession)
        .withArguments(args...)
        .dontExpectReply();
  } catch (const sdbus::Error&) {
    // Mutter is gone; its stream's end stops the session.
  }
}

void MutterRemoteDesktop::pointerMotion(double x, double y) {
  if (current_) notify("NotifyPointerMotionAbsolute", current_->path, x, y);
}

void MutterRemoteDesktop::pointerButton(std::int32_t button, bool down) {
  notify("NotifyPointerButton", button, down);
}

void MutterRemoteDesktop::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
  notify("NotifyPointerAxisDiscrete", axis, steps);
}

void MutterRemoteDesktop::keyboardKeycode(std::uint32_t keycode, bool down) {
  notify("NotifyKeyboardKeycode", keycode, down);
}

std::optional<sdbus::UnixFd> MutterRemoteDesktop::selectionRead(const std::string& mimeType) {
  if (!current_ || !recording_) return std::nullopt;
  try {
    sdbus::UnixFd fd;
    recording_->remote->callMethod("SelectionRead")
        .onInterface(kRemoteSession)
        .withArguments(mimeType)
        .storeResultsTo(fd);
    if (fd.isValid()) return fd;
  } catch (const sdbus::Error&) {
    // No owner, or not that type.
  }
  return std::nullopt;
}

bool MutterRemoteDesktop::setSelection(const std::vector<std::string>& mimeTypes) {
  if (!current_ || !recording_) return false;
  try {
    recording_->remote->callMethod("SetSelection")
        .onInterface(kRemoteSession)
        .withArguments(Properties{{"mime-types", sdbus::Variant(mimeTypes)}});
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

std::optional<sdbus::UnixFd> MutterRemoteDesktop::selectionWrite(std::uint32_t serial) {
  if (!current_ || !recording_) return std::nullopt;
  try {
    sdbus::UnixFd fd;
    recording_->remote->callMethod("SelectionWrite")
        .onInterface(kRemoteSession)
        .withArguments(serial)
        .storeResultsTo(fd);
    if (fd.isValid()) return fd;
  } catch (const sdbus::Error&) {
  }
  return std::nullopt;
}

void MutterRemoteDesktop::selectionWriteDone(std::uint32_t serial, bool success) {
  notify("SelectionWriteDone", serial, success);
}

Expected<MutterStream, std::string> MutterRecorder::recordMonitor(const std::string& connector,
                                                                  std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Expected<MutterStream, std::string>>>();
  auto future = promise->get_future();
  asio::post(main_, [session = session_, connector, promise] {
    auto live = session.lock();
    if (!live) {
      promise->set_value(unexpected(std::string("the GNOME session is not served")));
      return;
    }
    live->recordMonitor(connector, [promise](Expected<MutterStream, std::string> result) {
      promise->set_value(std::move(result));
    });
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    return unexpected(std::string("Mutter did not answer in time"));
  }
  return future.get();
}

void MutterRecorder::stop(std::uint64_t serial) {
  asio::post(main_, [session = session_, serial] {
    if (auto live = session.lock()) live->stop(serial);
  });
}

}  // namespace velloro
