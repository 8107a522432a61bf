/*
 * The fakes turn the server's commands into lines of text in a shared Journal and answer from
 * public fields that a test sets beforehand. makeFakeServices builds them, gives ownership to a
 * ServerServices and leaves raw pointers in Fakes, so a test can still steer a fake once the
 * server has it. The streamer and the virtual display post their completions to the io_context, so
 * these arrive only when the loop runs; the other fakes that call a completion do so before the
 * call returns. Journal and io_context are held by reference and must outlive the fakes.
 */
#pragma once

// Recording stand-ins for the server's desktop services (tests only). Every call is
// written to one journal so that tests can check exact calls and their order.

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/away/push_sender.h"
#include "host/server/host_server.h"

namespace velloro::testing {

// The mutex covers one call at a time, not a run of calls: between a has() and a later all(),
// another thread may add lines.
struct Journal {
  void add(std::string line) {
    std::lock_guard guard(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can walk it while more lines are added.
  std::vector<std::string> all() {
    std::lock_guard guard(mutex);
    return lines;
  }
  // Compares whole lines: "streamer: start 77" is not found when only "streamer: start 77 with
  // sound" was written. Use with() for beginnings.
  bool has(const std::string& line) {
    std::lock_guard guard(mutex);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  // Lines that begin with `prefix`, in order.
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard guard(mutex);
    std::vector<std::string> found;
    for (const auto& l : lines) {
      // With a start position of 0, rfind can match only at the very beginning, so this is a
      // "starts with" test. An empty prefix matches each line.
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    }
    return found;
  }
  // Called between two phases of a test, so that a later has() cannot be satisfied by a line from
  // the first phase.
  void clear() {
    std::lock_guard guard(mutex);
    lines.clear();
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A missing id stands for the main display and gives "main"; id 77 gives "77".
inline std::string displayText(std::optional<std::uint32_t> id) {
  return id ? std::to_string(*id) : std::string("main");
}

// Produces no frames, sound or stops by itself. The handlers are kept in public fields, through
// which a test can call them.
class FakeStreamer final : public ScreenStreamer {
 public:
  FakeStreamer(asio::io_context& io, Journal& journal) : io(io), journal(journal) {}
  void setOnFrame(FrameHandler handler) override { onFrame = std::move(handler); }
  void setOnAudio(AudioHandler handler) override { onAudio = std::move(handler); }
  void setOnStop(StopHandler handler) override { onStop = std::move(handler); }
  // Not journalled. The setting shows up as " with sound" in the line of the next start.
  void setCapturesAudio(bool on) override { audio = on; }
  bool capturesAudio() const override { return audio; }
  // The outcome is fixed during the call, not when done runs: changing fails, width or height
  // afterwards affects only a later start. With the defaults, display 77 gives 77 at 1280x800, and
  // no display gives mainDisplay, 1.
  void startStreaming(std::optional<std::uint32_t> display, StartCompletion done) override {
    journal.add("streamer: start " + displayText(display) + (audio ? " with sound" : ""));
    // Both arms name the full Expected type because the conditional operator needs one common
    // type.
    Expected<StreamInfo, StreamError> result =
        fails(display) ? Expected<StreamInfo, StreamError>(unexpected(StreamError::noDisplay()))
                       : Expected<StreamInfo, StreamError>(
                             StreamInfo{display.value_or(mainDisplay), width, height});
    // A failed start leaves info alone, so current() then still describes the last stream that did
    // start.
    if (result) info = *result;
    // Posted, so done does not run inside startStreaming. The lambda is mutable because result is
    // moved out of its capture.
    asio::post(io, [done = std::move(done), result]() mutable { done(std::move(result)); });
  }
  // Leaves info, audio and bitrate as they are; only the journal shows that the stream was
  // stopped.
  void stopStreaming(std::function<void()> done) override {
    journal.add("streamer: stop");
    asio::post(io, std::move(done));
  }
  void sendKeyframe() override { journal.add("streamer: keyframe"); }
  void setWantedBitrate(std::int64_t bits) override {
    bitrate = bits;
    journal.add("streamer: bitrate " + std::to_string(bits));
  }
  std::int64_t wantedBitrate() const override { return bitrate; }
  StreamInfo current() const override { return info; }

  asio::io_context& io;
  Journal& journal;
  FrameHandler onFrame;
  AudioHandler onAudio;
  StopHandler onStop;
  bool audio = false;
  std::atomic<std::int64_t> bitrate{defaultBitrate};
  StreamInfo info;
  std::uint32_t mainDisplay = 1;
  std::int64_t width = 1280;
  std::int64_t height = 800;
  // Decides whether a start fails with noDisplay. The default lets each start succeed; a
  // replacement sees the display as requested, so nullopt when the main one was meant.
  std::function<bool(std::optional<std::uint32_t>)> fails = [](auto) { return false; };
};

class FakeDisplays final : public DisplayList {
 public:
  explicit FakeDisplays(Journal& journal) : journal(journal) {}
  std::vector<DisplayInfo> listMonitors() override {
    journal.add("displays: list");
    return monitors;
  }
  // The id is put into x, so a position tells which display it came from: 77 gives 770000. It
  // answers for ids that are not in monitors too, and does not return nullopt.
  std::optional<DisplayBounds> bounds(std::uint32_t id) override {
    return DisplayBounds{static_cast<std::int64_t>(id) * 10000, 0, 100, 100};
  }
  Journal& journal;
  std::vector<DisplayInfo> monitors{{1, "Main", 1280, 800}, {2, "Side", 1920, 1080}};
};

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(Journal& journal) : journal(journal) {}
  // A chord is written with its character and modifier bits. Other events appear only as their
  // position in the InputEvent variant, so reordering its alternatives changes the lines that
  // tests compare.
  void handle(const InputEvent& event) override {
    if (auto chord = std::get_if<input::Chord>(&event)) {
      journal.add("injector: chord " + chord->character + " " +
                  std::to_string(chord->modifiers.rawValue));
    } else {
      journal.add("injector: event " + std::to_string(event.index()));
    }
  }
  void typeText(const std::string& text) override { journal.add("injector: type " + text); }
  void releaseAll() override { journal.add("injector: releaseAll"); }
  // x alone is enough, as FakeDisplays makes it different for each id.
  void setDisplayBounds(const DisplayBounds& bounds) override {
    journal.add("injector: bounds " + std::to_string(bounds.x));
  }
  void buildLayout() override { journal.add("injector: buildLayout"); }
  std::vector<KeyLabel> keyLabels() override { return {KeyLabel{0, "a", "A", "å", "Å"}}; }
  Journal& journal;
};

// madeID is what the next create will yield; id is what exists now. Clearing madeID makes create
// fail: done gets nullopt and lastOutcome() says "not made".
class FakeVirtualDisplay final : public VirtualDisplay {
 public:
  FakeVirtualDisplay(asio::io_context& io, Journal& journal) : io(io), journal(journal) {}
  void create(std::int64_t width, std::int64_t height, bool mirror,
              CreateCompletion done) override {
    journal.add("virtual: create " + std::to_string(width) + "x" + std::to_string(height) +
                (mirror ? " mirrored" : ""));
    // Set before the completion is posted, so displayID() already answers while done is still
    // waiting in the loop.
    id = madeID;
    asio::post(io, [done = std::move(done), made = madeID] { done(made); });
  }
  // The display is gone at once, though done comes later. A remove with nothing made is journalled
  // and completed just the same.
  void remove(std::function<void()> done) override {
    journal.add("virtual: remove");
    id.reset();
    asio::post(io, std::move(done));
  }
  std::optional<std::uint32_t> displayID() const override { return id; }
  std::optional<VirtualDisplayIdentity> identity() const override {
    if (!id) return std::nullopt;
    return VirtualDisplayIdentity{*id, *id, 0, virtualDisplayName};
  }
  std::string lastOutcome() const override { return id ? "made" : "not made"; }
  asio::io_context& io;
  Journal& journal;
  // Differs from the ids 1 and 2 in FakeDisplays, so a journal line with 77 can only mean the
  // virtual display.
  std::optional<std::uint32_t> madeID = 77;
  std::optional<std::uint32_t> id;
};

class FakeApps final : public AppTracker {
 public:
  explicit FakeApps(Journal& journal) : journal(journal) {}
  void setOnApps(AppsHandler handler) override { onApps = std::move(handler); }
  void setOnFront(FrontHandler handler) override { onFront = std::move(handler); }
  void start() override { journal.add("apps: start"); }
  void stop() override { journal.add("apps: stop"); }
  std::vector<AppInfo> currentApps() override {
    return {AppInfo{"org.example.Editor", "Editor", {}}};
  }
  std::optional<std::string> frontmost() override { return "org.example.Editor"; }
  // done runs before activate returns and gets 4242 whatever the bundle ID.
  void activate(const std::string& bundleID, ActivateCompletion done) override {
    journal.add("apps: activate " + bundleID);
    done(std::int64_t{4242});
  }
  // Sets the flag that restoreWindows clears and movedWindows reports. Tests may also set moved
  // directly to pretend that a window was moved.
  void fitWindow(std::int64_t pid, std::uint32_t display) override {
    journal.add("apps: fit " + std::to_string(pid) + " on " + std::to_string(display));
    moved = true;
  }
  void restoreWindows() override {
    journal.add("apps: restoreWindows");
    moved = false;
  }
  bool movedWindows() const override { return moved; }
  bool moved = false;
  Journal& journal;
  AppsHandler onApps;
  FrontHandler onFront;
};

class FakePasteboard final : public Pasteboard {
 public:
  explicit FakePasteboard(Journal& journal) : journal(journal) {}
  // Only setText raises the count. A test that assigns content directly must raise count itself if
  // the change is to show here.
  std::int64_t changeCount() override { return count; }
  // Answered at once, as an owner that answers before the next turn of the loop.
  void readConcealed(ConcealedDone done) override { done(concealed); }
  // Hands over at most `enough` bytes and whether that was the whole text. For "hello", a limit of
  // 3 gives "hel" and false, a limit of 5 gives "hello" and true.
  void readText(std::size_t enough, TextDone done) override {
    if (!content) return done(std::nullopt);
    done(Text{content->substr(0, enough), content->size() <= enough});
  }
  void setText(const std::string& text) override {
    journal.add("pasteboard: set " + text);
    content = text;
    ++count;
  }
  void readFiles(FilesDone done) override { done(paths); }
  // Tests whether content is set, not whether it holds characters, so an empty string counts as
  // content.
  bool hasContent() override { return content || !paths.empty(); }
  std::int64_t servedCount() override { return 0; }
  Journal& journal;
  std::int64_t count = 1;
  bool concealed = false;
  std::optional<std::string> content;
  std::vector<std::string> paths;
};

// Has no journal: reading the state leaves no trace, and a test simply flips locked.
class FakeLockState final : public LockState {
 public:
  bool isScreenLocked() override { return locked; }
  bool locked = false;
};

class FakeSystem final : public SystemActions {
 public:
  explicit FakeSystem(Journal& journal) : journal(journal) {}
  Notice missionControl() override { return record("system: missionControl"); }
  Notice appWindows() override { return record("system: appWindows"); }
  Notice showDesktop() override { return record("system: showDesktop"); }
  Notice spaceLeft() override { return record("system: spaceLeft"); }
  Notice spaceRight() override { return record("system: spaceRight"); }
  // Answers with its own lockNotice, so a test can make locking fail without touching the actions
  // that go through record().
  void lockScreen(LockDone done) override {
    journal.add("system: lockScreen");
    done(lockNotice);
  }
  std::optional<std::string> selectNextInputSource() override {
    journal.add("system: nextInputSource");
    return nextLayout;
  }
  std::optional<std::string> currentInputSource() override { return layoutNow; }
  void declareUserActivity() override { journal.add("system: userActivity"); }
  // Not journalled, so asking for the refusal leaves no line; "system: displaySleep" appears only
  // when displaySleepNow itself is called.
  Notice displaySleepRefusal() override { return displayOffRefusal; }
  void displaySleepNow() override { journal.add("system: displaySleep"); }
  void sleepNow() override { journal.add("system: sleep"); }
  void beginActivity(const std::string& reason) override { journal.add("system: begin " + reason); }
  void endActivity() override { journal.add("system: end activity"); }
  Notice darkenDisplays() override { return record("system: darken"); }
  void restoreDisplays() override { journal.add("system: restore displays"); }
  // Writes the line before answering, so the journal shows the attempt even when notice reports a
  // failure.
  Notice record(const std::string& line) {
    journal.add(line);
    return notice;
  }
  Journal& journal;
  std::optional<std::string> nextLayout;
  std::optional<std::string> layoutNow;  // nothing: as selected
  Notice lockNotice;
  Notice notice;  // what every action that can fail answers
  Notice displayOffRefusal;
};

class FakeTools final : public ToolRunner {
 public:
  explicit FakeTools(Journal& journal, bool starts = true) : journal(journal), starts(starts) {}
  // Path and arguments are joined by single blanks, so one argument with a blank in it looks like
  // two. The line is written even when starts is false.
  bool runTool(const std::string& path, const std::vector<std::string>& arguments) override {
    std::string line = "tool: " + path;
    for (const auto& a : arguments) line += " " + a;
    journal.add(line);
    return starts;
  }
  // The exit callback is dropped, so to the caller the program seems to run on without end. The
  // line is the same as that of runTool.
  bool runToolThen(const std::string& path, const std::vector<std::string>& arguments,
                   Exited) override {
    return runTool(path, arguments);
  }
  Journal& journal;
  bool starts;  // false: as if the program were not installed
};

class FakeFiles final : public FileReceiver {
 public:
  explicit FakeFiles(Journal& journal) : journal(journal) {}
  void start(const std::string& name) override { journal.add("files: start " + name); }
  // Only the size is kept: three bytes in one call give "files: write 3", whatever they are.
  void write(BytesView bytes) override {
    journal.add("files: write " + std::to_string(bytes.size()));
  }
  // Reports no result and saves nothing. Tests that need a file on disk replace makeFileReceiver
  // with a real one.
  std::optional<std::string> finish() override {
    journal.add("files: finish");
    return std::nullopt;
  }
  void abandon() override { journal.add("files: abandon"); }
  Journal& journal;
};

class FakePush final : public PushSender {
 public:
  explicit FakePush(Journal& journal) : journal(journal) {}
  void setKeys(const DeviceKeys&) override {}
  bool registerTarget(const std::string& device, const std::string& token, bool sandbox) override {
    journal.add("push: register " + device + " " + token + (sandbox ? " sandbox" : ""));
    return true;
  }
  void withdrawTarget(const std::string& device) override {
    journal.add("push: withdraw " + device);
  }
  // Not linked to registerTarget: a test that wants alerts pushed sets targets itself.
  bool hasTarget() override { return targets; }
  // done runs inside the call with the value of sent, where false stands for a failed push. The
  // alert's text is not journalled, only its title.
  void sendAlert(const std::string& title, const std::string&, SentCompletion done) override {
    journal.add("push: alert " + title);
    done(sent);
  }
  Journal& journal;
  bool targets = false;
  bool sent = false;
};

// Non-owning views of the fakes handed to one server.
struct Fakes {
  // Null until makeFakeServices fills them in, and dangling once the owner of the services is
  // destroyed. Tools and file receivers have no entry here.
  FakeStreamer* streamer = nullptr;
  FakeDisplays* displays = nullptr;
  FakeInjector* injector = nullptr;
  FakeVirtualDisplay* virtualDisplay = nullptr;
  FakeApps* apps = nullptr;
  FakePasteboard* pasteboard = nullptr;
  FakeLockState* lockState = nullptr;
  FakeSystem* system = nullptr;
};

inline ServerServices makeFakeServices(asio::io_context& io, Journal& journal, Fakes& fakes) {
  ServerServices services;
  auto streamer = std::make_unique<FakeStreamer>(io, journal);
  auto displays = std::make_unique<FakeDisplays>(journal);
  auto injector = std::make_unique<FakeInjector>(journal);
  auto virtualDisplay = std::make_unique<FakeVirtualDisplay>(io, journal);
  auto apps = std::make_unique<FakeApps>(journal);
  auto pasteboard = std::make_unique<FakePasteboard>(journal);
  auto lockState = std::make_unique<FakeLockState>();
  auto system = std::make_unique<FakeSystem>(journal);
  // Must come before the moves below, which leave the local pointers null. The values are matched
  // to the fields of Fakes by position.
  fakes = {streamer.get(), displays.get(),   injector.get(),  virtualDisplay.get(),
           apps.get(),     pasteboard.get(), lockState.get(), system.get()};
  services.streamer = std::move(streamer);
  services.displays = std::move(displays);
  services.injector = std::move(injector);
  services.virtualDisplay = std::move(virtualDisplay);
  services.apps = std::move(apps);
  services.pasteboard = std::move(pasteboard);
  services.lockState = std::move(lockState);
  services.system = std::move(system);
  services.tools = std::make_unique<FakeTools>(journal);
  // Each call makes a new receiver, but they write to the same journal, so lines from several
  // connections are mixed there.
  services.makeFileReceiver = [&journal] { return std::make_unique<FakeFiles>(journal); };
  return services;
}

}  // namespace velloro::testing
