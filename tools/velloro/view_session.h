#pragma once

// `velloro view`'s connection to the host: the session, the video decoder and the sound
// player. Owned by the network thread (the one running `io`); the window talks to it only by
// posting into `io`, and it talks to the window only through `ViewEvents`, whose callbacks it
// calls on the network thread (they must hand over to the window's thread themselves).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/security/pairing.h"
#include "kit/security/tls_connection.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"
#include "kit/wire/session.h"

namespace velloro::tool {

// One decoded picture, 32-bit BGRX rows (what QImage calls RGB32).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::int64_t ptsMicros = 0;
};

// The newest picture only: a newer one replaces one the window has not shown yet, so the
// window never works through a queue of stale pictures.
class PictureSlot {
 public:
  // True when the slot was empty, i.e. the window must be told to look.
  bool put(Picture picture);
  std::optional<Picture> take();

 private:
  std::mutex lock_;
  std::optional<Picture> picture_;
};

struct ViewFigures {
  int frames = 0;         // in the last second
  double megabits = 0;    // in the last second
  double latencyMs = -1;  // median time stamp → decoded, in the last second; -1 unknown
  int dropped = 0;        // pictures decoded but replaced before they were shown
};

struct ViewEvents {
  std::function<void()> pictureReady;      // PictureSlot went from empty to full
  std::function<void(std::string)> state;  // "Connecting", "Connected to …", …
  // The stream started: the host's name for itself and the picture's size.
  std::function<void(std::string, std::int64_t, std::int64_t)> hello;
  std::function<void(ViewFigures)> figures;        // once a second
  std::function<void(std::string)> clipboard;      // the host's clipboard text
  std::function<void(std::string)> notice;         // a notice or alert for the user
  std::function<void(std::vector<AppInfo>)> apps;  // running applications
  std::function<void(std::vector<KeyLabel>)> keyboard;
  std::function<void(std::vector<DisplayInfo>, std::optional<std::uint32_t>)> displays;
  std::function<void(std::string, std::uintmax_t, std::uintmax_t)>
      fileProgress;                             // name, done, size
  std::function<void(int, std::string)> ended;  // exit code, reason
};

class ViewSession : public std::enable_shared_from_this<ViewSession> {
 public:
  struct Options {
    Pairing pairing;
    double timeout = 10;
    std::int64_t width = 1280;
    std::int64_t height = 800;
    bool audio = false;
    std::optional<std::uint32_t> display;  // a display chosen earlier, shown again
    std::filesystem::path downloads;       // where files the host sends are saved
  };

  ViewSession(asio::io_context& io, Options options, PictureSlot& slot, ViewEvents events);
  ~ViewSession();
  ViewSession(const ViewSession&) = delete;
  ViewSession& operator=(const ViewSession&) = delete;

  void start();
  void stop();

  // Network thread only (post into the io_context from elsewhere).
  void sendInput(const InputEvent& event);
  void sendCommand(const HostCommand& command);
  void sendFiles(std::vector<std::filesystem::path> files);

 private:
  struct Decoder;
  struct Sound;
  struct Download;

  void onReady(std::shared_ptr<TlsConnection> connection);
  void receiveNext();
  void handle(const Message& message);
  void handleReply(const HostReply& reply);
  void decodeFrame(const VideoFrame& frame);
  void tick();
  void finish(int code, std::string reason);

  asio::io_context& io_;
  Options options_;
  PictureSlot& slot_;
  ViewEvents events_;
  std::shared_ptr<TlsConnection> connection_;
  MessageParser parser_;
  asio::steady_timer tickTimer_;
  int ticks_ = 0;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<Sound> sound_;
  std::unique_ptr<Download> download_;
  std::optional<VideoFormat> format_;
  bool waitingForKeyframe_ = true;
  bool soundHeard_ = false;
  bool saidNoSound_ = false;
  int streamSeconds_ = -1;  // since the stream started; -1 before
  bool finished_ = false;
  int frames_ = 0;
  std::int64_t bytes_ = 0;
  int dropped_ = 0;
  std::vector<double> latencies_;
};

}  // namespace velloro::tool
