// The phone's commands, one function per command.

#include <sys/stat.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cctype>
#include <cstdio>

#include "host/away/push_sender.h"
#include "host/platform/log.h"
#include "host/server/send_path.h"
#include "host/server/session.h"
#include "kit/security/device_proof.h"
#include "kit/security/graphemes.h"

namespace velloro {

namespace {

// Keeps the width within 640 to 3008 and even, rounding down: 1001 becomes 1000 and 641 becomes
// 640.
std::int64_t clampWidth(std::int64_t width) {
  if (width < 641) return 640;
  if (width > 3008) return 3008;
  return width - width % 2;
}

// As clampWidth, within 400 to 2400: 2399 becomes 2398, and 401 becomes 400.
std::int64_t clampHeight(std::int64_t height) {
  if (height < 401) return 400;
  if (height >= 2400) return 2400;
  return height - height % 2;
}

// Bits per second: a wish for 100,000 is raised to 500,000, one for 50,000,000 is cut to
// 30,000,000.
std::int64_t clampBitrate(std::int64_t bitrate) {
  return std::clamp<std::int64_t>(bitrate, 500'000, 30'000'000);
}

// Both limits count graphemes, not bytes. A synced text above its limit is not sent at all, while
// a requested one is cut to its limit.
constexpr std::size_t syncTextLimit = 100'000;
constexpr std::size_t requestTextLimit = 1'000'000;
// Bytes read from the clipboard for those: enough for the characters of nearly any text (a
// character of a few code points), without reading a huge copy whole.
constexpr std::size_t syncTextReadBytes = syncTextLimit * 32;
constexpr std::size_t requestTextReadBytes = requestTextLimit * 8;
constexpr std::int64_t largestFileSent = 2'000'000'000;
constexpr std::size_t fileChunkSize = 262'144;

// The web address with its scheme in lower case, when it is one.
std::optional<std::string> webAddress(const std::string& text) {
  // A NUL would end the parse early and let a different address through.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error) != URI_SUCCESS) return std::nullopt;
  std::string scheme;
  // A text without a scheme, such as "example.com", parses as a relative reference and leaves this
  // range null; the empty scheme is then turned away below.
  if (uri.scheme.first && uri.scheme.afterLast) {
    scheme.assign(uri.scheme.first, uri.scheme.afterLast);
  }
  uriFreeUriMembersA(&uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return scheme + text.substr(scheme.size());
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". A lone "/" is kept by the loop and
// gives an empty name.
std::string lastPathComponent(const std::string& path) {
  auto trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// An outgoing file, read on the main thread one chunk per completed send.
struct OutgoingFile {
  ~OutgoingFile() {
    if (handle) std::fclose(handle);
  }
  // Clearing the handle keeps the destructor from closing it a second time.
  void close() {
    if (handle) std::fclose(handle);
    handle = nullptr;
  }
  std::FILE* handle = nullptr;
  std::int64_t size = 0;
};

}  // namespace

// The type held by the command picks the run() overload, so a new command type does not compile
// until it has one.
void Session::dispatchCommand(const HostCommand& command) {
  owner.check("Session::dispatchCommand");
  std::visit([this](const auto& value) { run(value); }, command);
}

// The size is remembered even while a monitor is being streamed, but the stream is not restarted
// then; run(ShowDisplay) uses it when the phone goes back to its own size.
void Session::run(const cmd::Display& command) {
  wanted = Size{clampWidth(command.width), clampHeight(command.height)};
  if (!selectedDisplay || !streamStarted) startStream(wanted);
}

void Session::run(const cmd::SetClipboard& command) {
  hostLog(command.paste ? "clipboard: set from iPhone, pasted" : "clipboard: set from iPhone");
  services.pasteboard->setText(command.text);
  // Read after setText, so that pollClipboard takes the phone's own text as already seen and does
  // not send it back.
  clipboardCount = services.pasteboard->changeCount();
  if (command.paste) {
    services.injector->handle(input::Chord{"v", Modifiers{Modifiers::command}});
  }
}

void Session::run(const cmd::Quality& command) {
  services.streamer->setWantedBitrate(clampBitrate(command.bitrate));
  hostLog("quality: " + std::to_string(services.streamer->wantedBitrate() / 1000) + " kbit/s");
}

void Session::run(const cmd::ActivateApp& command) {
  services.apps->activate(command.bundleID, [weak = self](std::optional<std::int64_t> pid) {
    auto session = weak.lock();
    if (!session || !pid) return;
    // The app gets time before its window is fitted. The phone may have left or switched to
    // another display by then, so both flags are tested when the delay is over and not when it
    // starts.
    session->after(session->timings.fitWindowDelay, [pid](Session& s) {
      if (s.active && s.virtualActive) {
        s.services.apps->fitWindow(*pid, s.services.streamer->current().displayID);
      }
    });
  });
}

void Session::run(const cmd::Unlock& command) {
  if (!services.lockState->isScreenLocked()) {
    hostLog("command: unlock ignored, not locked");
    sendReply(reply::Notice{"The Mac is not locked."});
    return;
  }
  hostLog("command: unlock");
  services.system->declareUserActivity();
  after(timings.unlockDelay, [password = command.password](Session& session) mutable {
    // Tested again after the delay: if the screen was unlocked meanwhile, the password would be
    // typed into whatever has the focus.
    if (session.services.lockState->isScreenLocked()) {
      // Built in one buffer that is wiped after, not as a temporary.
      std::string line;
      // Room for the password and the newline, so that neither append nor push_back reallocates
      // and leaves an unwiped copy in freed memory.
      line.reserve(password.size() + 1);
      line.append(password).push_back('\n');
      session.services.injector->typeText(line);
      std::fill(line.begin(), line.end(), '\0');
    }
    std::fill(password.begin(), password.end(), '\0');
  });
}

void Session::run(const cmd::System& command) {
  performSystemAction(command.value);
}

// An id picks one of the listed monitors and no id means the display in the phone's size. An
// unknown id, or a choice already in effect, changes nothing and spares the stream a restart.
void Session::run(const cmd::ShowDisplay& command) {
  const char* label = nullptr;
  if (command.id) {
    bool listed = std::any_of(monitors.begin(), monitors.end(),
                              [&](const DisplayInfo& info) { return info.id == *command.id; });
    if (!listed || selectedDisplay == command.id) return;
    label = "monitor";
  } else {
    if (!selectedDisplay) return;
    label = "iPhone size";
  }
  selectedDisplay = command.id;
  hostLog(std::string("display: ") + label);
  startStream(wanted);
}

void Session::run(const cmd::Darken& command) {
  if (command.value == darkens) return;
  if (command.value) {
    // Nothing went black: say so rather than leave the phone believing the screens are dark.
    if (auto notice = services.system->darkenDisplays()) {
      sendReply(reply::Notice{*notice});
      return;
    }
  } else {
    services.system->restoreDisplays();
  }
  // Reached only when the change went through. After a refusal the old value stays, so the phone's
  // next try is not taken for a repeat by the first test.
  darkens = command.value;
  hostLog(darkens ? "monitors: dark" : "monitors: normal");
}

void Session::run(const cmd::Audio& command) {
  if (command.value == audioOn) return;
  audioOn = command.value;
  // Restarted at the same size to take up the new setting; with no stream running, the flag is
  // just stored.
  if (streamStarted) startStream(wanted);
}

void Session::run(const cmd::ClipboardSync& command) {
  // Reset in both cases, so switching sync on twice does not leave two polls running.
  clipboardTimer.reset();
  if (!command.value) return;
  // What is on the clipboard now counts as seen; only later changes go to the phone.
  clipboardCount = services.pasteboard->changeCount();
  repeat(clipboardTimer, timings.clipboardPollPeriod, &Session::pollClipboard);
}

void Session::pollClipboard() {
  auto count = services.pasteboard->changeCount();
  if (count == clipboardCount) return;
  // Stored before the text is read, so one change is handled once, even when it is then dropped as
  // concealed or too long.
  clipboardCount = count;
  // The owner answers later; by then the phone asking may be gone or replaced.
  services.pasteboard->readConcealed([weak = self, asked = std::weak_ptr(active)](bool concealed) {
    auto session = weak.lock();
    if (!session || concealed || session->active != asked.lock()) return;
    // Asked for only after the owner has said the content is not concealed, so a concealed text is
    // not read here at all. The phone is compared again inside, because this answer comes later
    // too.
    session->services.pasteboard->readText(
        syncTextReadBytes, [weak, asked](std::optional<Pasteboard::Text> text) {
          auto session = weak.lock();
          if (!session || session->active != asked.lock() || !text || !text->whole) return;
          // Counted in graphemes, so an emoji made of several code points is one. 100,000 of them
          // still pass; 100,001 are dropped, not cut.
          if (text->text.empty() || graphemeCount(text->text) > syncTextLimit) return;
          session->sendReply(reply::ClipboardSync{text->text});
        });
  });
}

void Session::run(const cmd::OpenURL& command) {
  auto address = webAddress(command.value);
  if (!address) return;
  // The address goes over as one argument with no shell between, and since it starts with http or
  // https, xdg-open cannot take it for an option. True means the program started, not that a page
  // opened.
  if (!services.tools->runTool("xdg-open", {*address})) {
    hostLog("command: web address not opened (xdg-open could not be started)");
    sendReply(reply::Notice{"Nothing on the Mac can open web addresses."});
    return;
  }
  hostLog("command: open web address");
}

void Session::run(const cmd::PushToken& command) {
  std::string device = command.device.value_or(std::string(legacyDeviceID));
  auto key = keys.find(device);
  // The order of the tests matters: key->second may be read only once the device has been found.
  // The proof is checked over the token here, and over the device id in run(Forget), each with its
  // own purpose.
  bool refused = key == keys.end() ||
                 (command.device && !DeviceProof::verify(command.proof, DeviceProof::Purpose::push,
                                                         key->second, command.token));
  if (refused) {
    hostLog("push: registration refused");
    return;
  }
  // A malformed token is dropped without a word: "registered" would claim what did not happen.
  if (push && !push->registerTarget(device, command.token, command.sandbox)) return;
  hostLog("push: device registered");
}

// An unknown device or a proof that does not verify ends the command without an answer. Otherwise
// the push target is withdrawn in both cases, while onForget is called only when the phone signs
// off its pairing as well.
void Session::run(const cmd::Forget& command) {
  auto key = keys.find(command.device);
  if (key == keys.end() || !DeviceProof::verify(command.proof, DeviceProof::Purpose::forget,
                                                key->second, command.device)) {
    return;
  }
  if (push) push->withdrawTarget(command.device);
  hostLog(command.pairing ? "pairing: iPhone signed off" : "push: device withdrawn");
  if (command.pairing && onForget) onForget(command.device);
}

void Session::run(const cmd::Identify&) {}

void Session::run(const cmd::SleepDisplay&) {
  // Ending the session for a display that stays on would leave the phone with nothing.
  if (auto notice = services.system->displaySleepRefusal()) {
    hostLog("command: display off refused, the screens cannot be turned off");
    sendReply(reply::Notice{*notice});
    return;
  }
  hostLog("command: display off");
  // The session ends first and the display is turned off later, through afterDisplayWork.
  endSession();
  afterDisplayWork(timings.displayOffDelay,
                   [](Session& session) { session.services.system->displaySleepNow(); });
}

void Session::run(const cmd::Wake&) {
  services.system->declareUserActivity();
}

void Session::run(const cmd::RequestText&) {
  hostLog("clipboard: requested, text only");
  sendText();
}

// Also the fallback of run(RequestClipboard) when no regular file was copied. The phone gets an
// answer even when there is no text, namely an empty one, and a text of more than 1,000,000
// graphemes is cut to that many.
void Session::sendText() {
  services.pasteboard->readText(requestTextReadBytes, [weak = self, asked = std::weak_ptr(active)](
                                                          std::optional<Pasteboard::Text> text) {
    auto session = weak.lock();
    if (!session || session->active != asked.lock()) return;
    std::string content = text ? std::move(text->text) : std::string();
    session->sendReply(reply::Clipboard{graphemePrefix(content, requestTextLimit)});
  });
}

void Session::run(const cmd::RequestClipboard&) {
  services.pasteboard->readFiles([weak = self](std::vector<std::string> paths) {
    auto session = weak.lock();
    if (!session) return;
    if (paths.empty() || !session->active) paths.clear();
    // Copied files win over text. Folders are filtered out here, so a clipboard holding nothing
    // but folders ends in sendText() like one without files.
    session->withRegularFiles(std::move(paths), [weak](std::vector<std::string> regular) {
      auto session = weak.lock();
      if (!session) return;
      if (regular.empty()) {
        hostLog("clipboard: requested, text");
        session->sendText();
        return;
      }
      hostLog("clipboard: requested, " + std::to_string(regular.size()) + " file(s)");
      session->sendFiles(std::move(regular));
    });
  });
}

void Session::run(const cmd::RequestFiles&) {
  services.pasteboard->readFiles([weak = self](std::vector<std::string> paths) {
    auto session = weak.lock();
    if (!session) return;
    if (!session->active) paths.clear();
    session->withRegularFiles(std::move(paths), [weak](std::vector<std::string> regular) {
      auto session = weak.lock();
      if (!session) return;
      // Unlike run(RequestClipboard), there is no falling back to text: the phone asked for files
      // and is told how to provide some.
      if (regular.empty()) {
        session->sendReply(reply::Notice{"Copy a file in Finder first (\u2318C)."});
        return;
      }
      session->sendFiles(std::move(regular));
    });
  });
}

// Passes on the paths that are regular files, in their order. stat can be slow, so it runs on
// fileQueue and `next` is posted back to io. An empty list skips the queue: `next` then runs
// before this function returns, so callers must be ready for both.
void Session::withRegularFiles(std::vector<std::string> paths,
                               std::function<void(std::vector<std::string>)> next) {
  if (paths.empty()) {
    next({});
    return;
  }
  asio::post(fileQueue, [paths = std::move(paths), next = std::move(next), &io = io]() mutable {
    std::vector<std::string> regular;
    for (auto& path : paths) {
      struct stat info {};
      // stat follows links, so a link to a regular file passes, while a folder or a path that is
      // gone does not.
      if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) regular.push_back(path);
    }
    asio::post(io, [regular = std::move(regular), next = std::move(next)]() mutable {
      next(std::move(regular));
    });
  });
}

void Session::sendFiles(std::vector<std::string> paths) {
  if (!active || paths.empty()) return;
  // The transfer is tied to the phone connected now; sendFileAt stops when another takes its
  // place.
  sendFileAt(active, std::make_shared<std::vector<std::string>>(std::move(paths)), 0);
}

// Sends one file and then calls itself with the next index, so files never mix on the connection.
// It opens the file on fileQueue, returns to io for the messages and ends when the index passes
// the last path or the phone has changed.
void Session::sendFileAt(Connection connection, std::shared_ptr<std::vector<std::string>> paths,
                         std::size_t index) {
  if (index >= paths->size() || active != connection) return;
  auto path = (*paths)[index];
  asio::post(fileQueue, [weak = self, connection, paths, index, path, &io = io] {
    auto file = std::make_shared<OutgoingFile>();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) file->size = info.st_size;
    // A file above 2,000,000,000 bytes is left unopened, and the null handle leads to the same
    // notice as a failed fopen. One of exactly that size is sent.
    if (file->size <= largestFileSent) file->handle = std::fopen(path.c_str(), "rb");
    asio::post(io, [weak, connection, paths, index, path, file] {
      auto session = weak.lock();
      // Nothing to close by hand here: the last reference to the OutgoingFile closes the handle.
      if (!session || session->active != connection) return;
      auto fileName = lastPathComponent(path);
      // Captures by reference, so it may be called only within this handler. The chunk function
      // runs later and makes the same call from its own copies.
      auto next = [&] { session->sendFileAt(connection, paths, index + 1); };
      if (!file->handle) {
        session->sendReply(reply::Notice{"\u201c" + fileName + "\u201d cannot be sent."});
        return next();
      }
      std::optional<Bytes> header;
      try {
        header = encodeJSON(FileHeader{fileName, file->size});
      } catch (...) {
      }
      // A header that could not be encoded costs just this file; the phone is told and the next
      // one is tried.
      if (!header) {
        file->close();
        session->sendReply(reply::Notice{"\u201c" + fileName + "\u201d cannot be sent."});
        return next();
      }
      hostLog("file: sending");
      sendMessage(connection, MessageType::fileStart, *header);
      // The function knows itself only weakly, since a strong reference would be a cycle that is
      // never freed. Between chunks, the `again` held by the pending send keeps it alive.
      auto chunk = std::make_shared<std::function<void()>>();
      *chunk = [weak, connection, paths, index, file, chunkRef = std::weak_ptr(chunk)] {
        auto session = weak.lock();
        auto self = chunkRef.lock();
        if (!session || !self) return;
        if (session->active != connection) {
          file->close();
          return;
        }
        Bytes bytes(fileChunkSize);
        // A file of 600,000 bytes is read as 262,144, 262,144 and 75,712; the fourth read gives 0,
        // which sends fileEnd and moves on to the next file.
        auto count = std::fread(bytes.data(), 1, bytes.size(), file->handle);
        if (count == 0) {
          file->close();
          sendMessage(connection, MessageType::fileEnd, {});
          session->sendFileAt(connection, paths, index + 1);
          return;
        }
        bytes.resize(count);
        // The next chunk is read only when this send has completed, so a large file does not pile
        // up in memory on a slow connection.
        connection->send(encode(MessageType::fileData, bytes),
                         [file, again = self](std::error_code error) {
                           if (error) {
                             file->close();
                             return;
                           }
                           (*again)();
                         });
      };
      (*chunk)();
    });
  });
}

void Session::performSystemAction(SystemAction action) {
  auto& system = *services.system;
  // An empty notice means there is nothing to tell, so the phone hears back only when an action
  // has something to say.
  auto tell = [this](const SystemActions::Notice& notice) {
    if (notice) sendReply(reply::Notice{*notice});
  };
  switch (action) {
    case SystemAction::missionControl:
      return tell(system.missionControl());
    case SystemAction::appWindows:
      return tell(system.appWindows());
    case SystemAction::showDesktop:
      return tell(system.showDesktop());
    case SystemAction::spaceLeft:
      return tell(system.spaceLeft());
    case SystemAction::spaceRight:
      return tell(system.spaceRight());
    case SystemAction::lock:
      // The answer comes through a callback, by when the session may be gone; hence the weak
      // reference in place of `tell`, which holds a plain `this`.
      system.lockScreen([weak = weak_from_this()](const SystemActions::Notice& notice) {
        auto session = weak.lock();
        if (session && notice) session->sendReply(reply::Notice{*notice});
      });
      return;
    case SystemAction::sleep:
      // A missing allowsSleep function counts as a no.
      if (!(environment.allowsSleep && environment.allowsSleep())) {
        hostLog("command: sleep refused, not allowed in the options");
        sendReply(reply::Notice{"Sleep is turned off in Velloro Host on the Mac."});
        return;
      }
      hostLog("command: sleep");
      // Ended before the machine sleeps, and after the refusal above, which still needs the phone
      // to send its notice to.
      endSession();
      afterDisplayWork(timings.sleepDelay,
                       [](Session& session) { session.services.system->sleepNow(); });
      return;
    case SystemAction::nextInputSource: {
      auto layout = system.selectNextInputSource();
      if (!layout) {
        sendReply(reply::Notice{"Only one keyboard layout is enabled on the Mac."});
        return;
      }
      // A desktop with a layout per window may have switched it back meanwhile: the labels
      // and the notice name the layout the phone now types with.
      after(timings.inputSourceDelay, [layout](Session& session) {
        session.sendKeyboard();
        auto now = session.services.system->currentInputSource();
        // When the current layout cannot be told, the one just selected is named instead.
        session.sendReply(reply::Notice{"Mac keyboard: " + now.value_or(*layout)});
      });
      return;
    }
  }
}

}  // namespace velloro
