#pragma once

// Every thread and serial queue of velloro-host, with what it is for: the threading model in
// one place. Labels are spelled app.velloro.<queue>. The kernel keeps 15 bytes of a thread's
// name, so a thread shows (in top -H, ps -L, gdb) as its label without "app.".
//
// A service that starts a thread or queue names it here and takes its name from here.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <string>

namespace velloro {

struct HostThread {
  const char* label;
  const char* purpose;

  // What the kernel shows for the thread.
  constexpr const char* threadName() const { return label + 4; }
};

namespace threads {

// The process's own thread (not renamed: it keeps the program's name), or on a desktop a
// thread of its own. Runs the asio loop that owns the model, the terminal view, the server
// and its sessions, the D-Bus connections, the desktop services' X connections and the child
// processes' watchers.
inline constexpr HostThread main{"app.velloro.main", "the main loop: model, server, services"};
// On a desktop, the process's own thread (host/ui): Qt's event loop with the tray icon and
// the window, which see the model only as snapshots and post their actions to the main loop.
inline constexpr HostThread ui{"app.velloro.ui", "the tray icon and the window (Qt)"};
// LogWriter (host/platform/log.cpp): appends log lines in order and rotates the file.
inline constexpr HostThread log{"app.velloro.log", "writes the log file"};
// CaptureStreamer (host/capture): the capture source, the screen's damage and timers, and the
// video encoder's input.
inline constexpr HostThread capture{"app.velloro.capture", "captures and encodes the screen"};
// VideoEncoder (kit/media): codes the picture handed over (one more waits at most) and hands
// the encoded frames on; libx265's own worker pool (one thread per usable CPU) works for it. The
// kit is portable and names no threads, so this one shows the name of the thread that made the
// encoder.
inline constexpr HostThread encoder{"app.velloro.encoder", "codes video and delivers the frames"};
// AudioCapture (host/capture): PulseAudio's threaded main loop, recording and AAC encoding.
inline constexpr HostThread audio{"app.velloro.audio", "records and encodes sound"};
// HostServer (host/server): file receivers' disk work and the sender's reads, off the main loop.
inline constexpr HostThread files{"app.velloro.files", "reads and writes transferred files"};
// ProcessRunner (host/platform): reaps a child whose watcher could not be made, one thread each.
inline constexpr HostThread reaper{"app.velloro.reaper", "waits for an unwatched child"};

// HttpsPoster (host/away): looks up the push relay's name for curl, one lookup at a time.
inline constexpr HostThread lookup{"app.velloro.lookup", "looks up the push relay's address"};

inline constexpr HostThread all[] = {main, ui, log, capture, encoder, audio, files, reaper, lookup};

constexpr bool namesFit() {
  for (const HostThread& thread : all) {
    if (std::char_traits<char>::length(thread.threadName()) > 15) return false;
  }
  return true;
}
static_assert(namesFit(), "the kernel keeps 15 bytes of a thread's name");

}  // namespace threads

// Names the calling thread after `thread`.
void nameThisThread(const HostThread& thread);

// A serial queue: one thread, named after `thread`, running posted work in order; an
// asio::thread_pool in every other respect.
class SerialQueue : public asio::thread_pool {
 public:
  explicit SerialQueue(const HostThread& thread) : asio::thread_pool(1) {
    asio::post(*this, [thread] { nameThisThread(thread); });
  }
};

}  // namespace velloro
