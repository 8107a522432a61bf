// The pasteboard against a real X server, with another X client as the other side of the
// CLIPBOARD selection.

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "host/clipboard/pasteboard.h"
#include "tests/support/process.h"
#include "tests/support/x_server.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;

// Exercises the pasteboard over the X selection protocol, with a second client that can own the
// CLIPBOARD selection or read from it. The fixture starts a private server, creates the pasteboard
// on an asio loop and turns its callbacks into return values by running that loop until an answer
// comes. The second client serves from a thread of its own, so the test's thread is free to run
// the loop. When the pasteboard has to serve, the reader blocks on another thread or in a child
// process instead. Tests wait for changeCount to move before they read what a new owner offers.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  auto atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Another application: its own connection and window, served from its own thread.
class Peer {
 public:
  // A null display name makes xcb read DISPLAY, so the private server has to be selected before a
  // peer is built.
  Peer() {
    c = xcb_connect(nullptr, nullptr);
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The window is never mapped: the protocol only needs an id that can own a selection and hold
    // properties.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard = intern(c, "CLIPBOARD");
    xcb_flush(c);
  }
  // The serving thread uses the connection, so it is joined before the disconnect; a peer that
  // never called `own` has no thread to join. Closing the connection makes the server destroy the
  // window, which also leaves any selection it owned without an owner.
  ~Peer() {
    stop = true;
    if (thread.joinable()) thread.join();
    xcb_disconnect(c);
  }

  // Takes the selection and offers `contents` (target name → bytes) until destroyed.
  void own(const std::map<std::string, std::string>& contents) {
    // Filled before the thread starts and not changed afterwards, so the thread can read the map
    // without a lock.
    for (const auto& [name, bytes] : contents) offered[intern(c, name)] = bytes;
    auto targets = intern(c, "TARGETS");
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
    thread = std::thread([this, targets] {
      while (!stop) {
        // The 20 ms limit bounds how long `stop` goes unnoticed. It also picks up events that xcb
        // already took off the socket while waiting for a reply, for which the descriptor would
        // not become readable again.
        pollfd waiting{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&waiting, 1, 20);
        while (auto* event = xcb_poll_for_event(c)) {
          // The top bit of response_type marks an event sent by another client, so it is masked
          // off before each comparison. A request for TARGETS goes to the branch below and uses up
          // no entry of `script`.
          if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST && !script.empty() &&
              reinterpret_cast<xcb_selection_request_event_t*>(event)->target != targets) {
            // A slow application: this answer comes late, with the text it had then.
            auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            auto [delay, text] = script.front();
            script.erase(script.begin());
            // This holds up the whole thread: requests that arrive meanwhile stay queued and are
            // answered afterwards, in order.
            std::this_thread::sleep_for(delay);
            // The property is written before the notification goes out, because the requestor
            // fetches it as soon as it is told.
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                request->target, 8, static_cast<std::uint32_t>(text.size()),
                                text.data());
            xcb_selection_notify_event_t answer{};
            answer.response_type = XCB_SELECTION_NOTIFY;
            answer.requestor = request->requestor;
            answer.selection = request->selection;
            answer.target = request->target;
            answer.time = request->time;
            answer.property = request->property;
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&answer));
            xcb_flush(c);
          } else if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
            auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_selection_notify_event_t answer{};
            answer.response_type = XCB_SELECTION_NOTIFY;
            answer.requestor = request->requestor;
            answer.selection = request->selection;
            answer.target = request->target;
            answer.time = request->time;
            answer.property = request->property;
            if (request->target == targets) {
              // TARGETS is listed along with the offered formats. The property has format 32, so
              // its length counts atoms, not bytes.
              std::vector<xcb_atom_t> list{targets};
              for (const auto& [atom, bytes] : offered) list.push_back(atom);
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                  XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()),
                                  list.data());
            } else if (auto found = offered.find(request->target);
                       found != offered.end() && found->second.size() > incrementalAbove) {
              // The bytes are copied and nothing is sent yet; the PropertyNotify branch below
              // sends the pieces. There is room for one transfer, so a second large request would
              // replace the first.
              incremental = {request->requestor, request->property, request->target, found->second,
                             0};
              std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
              // Selected before INCR is written, so that the requestor's first deletion cannot be
              // missed. Event masks are kept per client, so the requestor's own choice of events
              // on its window stays as it was.
              xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &events);
              // INCR carries the size as a hint, not the data. The notification sent further down
              // announces this property like any other.
              auto size = static_cast<std::uint32_t>(found->second.size());
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property,
                                  intern(c, "INCR"), 32, 1, &size);
            } else if (found != offered.end()) {
              xcb_change_property(
                  c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, request->target,
                  8, static_cast<std::uint32_t>(found->second.size()), found->second.data());
            } else {
              // A property of None is how a selection owner refuses a target; `read` below tells a
              // refusal by the same value.
              answer.property = XCB_NONE;
            }
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&answer));
            xcb_flush(c);
          }
          if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && incremental) {
            // Each deletion by the reader asks for the next piece; an empty piece ends it.
            auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
            auto& piece = *incremental;
            // The peer's own writes to this property are reported here too, as new values. Only a
            // deletion means that the reader has taken the last piece.
            if (change->window == piece.requestor && change->atom == piece.property &&
                change->state == XCB_PROPERTY_DELETE) {
              // With a limit of 65,536 and a text of a little over 300,000 bytes this gives four
              // full pieces (262,144 bytes), one with the rest, and then a length of 0.
              auto length =
                  std::min<std::size_t>(incrementalAbove, piece.bytes.size() - piece.sent);
              xcb_change_property(c, XCB_PROP_MODE_REPLACE, piece.requestor, piece.property,
                                  piece.target, 8, static_cast<std::uint32_t>(length),
                                  piece.bytes.data() + piece.sent);
              piece.sent += length;
              // The empty piece has been written by now, so the reader sees the end, and its
              // deletion of that piece finds no transfer to continue.
              if (length == 0) incremental.reset();
              xcb_flush(c);
            }
          }
          std::free(event);
        }
      }
    });
  }

  // The transfer in progress: who reads it and where, and how many of the bytes have gone out.
  struct Incremental {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t target;
    std::string bytes;
    std::size_t sent;
  };
  // Both the size above which a value is sent incrementally and the size of one piece. Tests lower
  // it before `own`, since the serving thread reads it without a lock.
  std::size_t incrementalAbove = 1 << 20;
  // Set before `own`: the next text requests are answered after a delay with these texts.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> script;
  std::optional<Incremental> incremental;

  // What the selection's owner answers for UTF8_STRING (run while the other side serves).
  std::optional<std::string> read() {
    auto utf8 = intern(c, "UTF8_STRING");
    auto property = intern(c, "PEER_SELECTION");
    xcb_convert_selection(c, window, clipboard, utf8, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&waiting, 1, 20);
      while (auto* event = xcb_poll_for_event(c)) {
        bool answered = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        bool refused = answered &&
                       reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_NONE;
        // What is needed from the event has been copied into the two flags, so it can be freed
        // before any of the exits below.
        std::free(event);
        if (refused) return std::nullopt;
        if (!answered) continue;
        // The 1 after the connection deletes the property once it is read. The length is in units
        // of four bytes, so up to 4 MiB fit in this one fetch; there is no handling of INCR here.
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
            nullptr);
        if (!reply) return std::nullopt;
        std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return text;
      }
    }
    return std::nullopt;
  }

  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0;
  std::map<xcb_atom_t, std::string> offered;
  // Written by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread thread;
};

class PasteboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.running());
    x.select();
    board = Pasteboard::create(io);
  }
  // Alternates between checking `done` and running the loop for up to 10 ms, so conditions are
  // checked on the thread that runs the handlers. `done` comes first: a condition that already
  // holds succeeds without running the loop.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(10ms);
    }
    return true;
  }

  // Each read answers from the loop, never inside the call.
  std::optional<Pasteboard::Text> text(std::size_t enough = 1 << 24) {
    // The outer optional tells whether the callback ran, the inner one whether there was text.
    // Without the two levels, "no text" could not be told from "no answer yet".
    std::optional<std::optional<Pasteboard::Text>> answer;
    board->readText(enough, [&](std::optional<Pasteboard::Text> text) { answer = text; });
    // The loop has not run since the call, so an answer here would mean that the callback was
    // called from inside readText.
    EXPECT_FALSE(answer);
    EXPECT_TRUE(runUntil([&] { return answer.has_value(); }, 10s));
    return answer.value_or(std::nullopt);
  }
  bool concealed() {
    std::optional<bool> answer;
    board->readConcealed([&](bool concealed) { answer = concealed; });
    EXPECT_TRUE(runUntil([&] { return answer.has_value(); }, 10s));
    return answer.value_or(false);
  }
  std::vector<std::string> files() {
    std::optional<std::vector<std::string>> answer;
    board->readFiles([&](std::vector<std::string> paths) { answer = paths; });
    EXPECT_TRUE(runUntil([&] { return answer.has_value(); }, 10s));
    return answer.value_or(std::vector<std::string>{});
  }
  // Runs the loop on another thread while `work` runs here (for programs that read from us).
  void whileServing(const std::function<void()>& work) {
    // Keeps run() from returning when the loop is idle before the first request arrives.
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    work();
    guard.reset();
    // Dropping the guard is not enough while the pasteboard still has operations pending, so the
    // loop is stopped outright.
    io.stop();
    loop.join();
    // A stopped context returns from every run at once; without this, later calls of runUntil
    // would handle nothing.
    io.restart();
  }
  // Child programs get this environment, so the private server's name has to be passed to them
  // explicitly.
  std::vector<std::string> environment() const {
    return {"DISPLAY=" + x.name(), "PATH=/usr/bin:/bin"};
  }

  // Members are destroyed in reverse order: the pasteboard goes while the loop it was created on
  // and the X server still exist.
  test::PrivateX x{"640x480x24"};
  asio::io_context io;
  std::unique_ptr<Pasteboard> board;
  test::TempFolder folder{"pasteboard"};
};

// The expected value for a text that was read to its end.
Pasteboard::Text whole(const std::string& text) {
  return {text, true};
}

TEST_F(PasteboardX11, AnotherApplicationsTextFilesAndSecretsAreRead) {
  auto start = board->changeCount();
  {
    Peer editor;
    editor.own({{"UTF8_STRING", "copied on the desktop \xE2\x9C\x93"}});
    ASSERT_TRUE(runUntil([&] { return board->changeCount() == start + 1; }));
    EXPECT_EQ(text(), whole("copied on the desktop \xE2\x9C\x93"));
    EXPECT_FALSE(concealed());
    EXPECT_TRUE(files().empty());
  }
  {
    Peer vault;
    vault.own({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    // Each owner can add two changes, one when the previous owner's connection closes and one when
    // the new owner takes over. That makes 1 for the first, 3 for the second and 5 for the third.
    ASSERT_TRUE(runUntil([&] { return board->changeCount() >= start + 3; }));
    EXPECT_TRUE(concealed());
  }
  {
    Peer fileManager;
    // Covers a comment line, an escaped space (%20), a URI that names localhost and one that is
    // not a file. The first and the last of these must not become paths.
    fileManager.own({{"text/uri-list",
                      "# copied\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/tmp/c\r\n"
                      "https://example.org/\r\n"}});
    ASSERT_TRUE(runUntil([&] { return board->changeCount() >= start + 5; }));
    EXPECT_EQ(files(), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
    EXPECT_EQ(text(), std::nullopt);  // no text offered
  }
}

TEST_F(PasteboardX11, ALargeTextArrivesInPieces) {
  std::string large;
  for (int i = 0; large.size() < 300'000; ++i) large += std::to_string(i) + " ";
  Peer editor;
  editor.incrementalAbove = 65'536;
  editor.own({{"UTF8_STRING", large}});
  ASSERT_TRUE(runUntil([&] { return board->changeCount() > 0; }));
  EXPECT_EQ(text(), whole(large));
  // Only the beginning is read when no more is wanted, cut on a whole character.
  const auto before = board->changeCount();
  Peer accented;
  accented.incrementalAbove = 65'536;
  accented.own({{"UTF8_STRING", "\xC3\xA9" + large}});
  // Another connection: its ownership may reach the server after our next request.
  ASSERT_TRUE(runUntil([&] { return board->changeCount() > before; }));
  // The accented letter takes two bytes in UTF-8, so 100,001 bytes are that letter and 99,999 of
  // the digits and spaces. The false says that more text was left unread.
  EXPECT_EQ(text(100'001), (Pasteboard::Text{"\xC3\xA9" + large.substr(0, 99'999), false}));
}

TEST_F(PasteboardX11, TextSetHereIsServedAndCountedOnce) {
  auto start = board->changeCount();
  board->setText("from the phone");
  // Checked before the loop runs again: the count has to move inside setText itself.
  EXPECT_EQ(board->changeCount(), start + 1);
  Peer reader;
  std::optional<std::string> read;
  std::atomic<bool> done{false};
  // read() blocks until it is answered, and the answer comes from the loop, so the two cannot
  // share a thread. `read` is looked at only after the join.
  std::thread asking([&] {
    read = reader.read();
    done = true;
  });
  EXPECT_TRUE(runUntil([&] { return done.load(); }));
  asking.join();
  EXPECT_EQ(read, "from the phone");
  EXPECT_EQ(text(), whole("from the phone"));
  // Gives the server's notice of our own takeover time to arrive, so that a second count would
  // show up below.
  io.run_for(100ms);
  EXPECT_EQ(board->changeCount(), start + 1);  // our own ownership is not a second change

  // Another application taking the selection over ends ours.
  reader.own({{"UTF8_STRING", "theirs"}});
  ASSERT_TRUE(runUntil([&] { return board->changeCount() == start + 2; }));
  EXPECT_EQ(text(), whole("theirs"));
}

// An answer that comes after the read gave up is never taken for the next read's.
TEST_F(PasteboardX11, ASlowOwnerGetsItsOwnAnswerAndALateOneIsDropped) {
  Peer slow;
  // One entry for each of the three reads. The third request arrives while the peer still sleeps
  // over the second, so "too late" reaches the pasteboard when it is already waiting for "the new
  // copy".
  slow.script = {{2s, "after two seconds"}, {7s, "too late"}, {0ms, "the new copy"}};
  slow.own({{"UTF8_STRING", "unused"}});
  ASSERT_TRUE(runUntil([&] { return board->changeCount() > 0; }));
  EXPECT_EQ(text(), whole("after two seconds"));
  EXPECT_EQ(text(), std::nullopt);  // gave up before the answer came
  EXPECT_EQ(text(), whole("the new copy"));
}

// More than one request may carry goes in pieces, and a requestor that vanishes in the middle
// of a transfer harms nobody.
TEST_F(PasteboardX11, AHugeTextSetHereReachesOtherApplicationsWhole) {
  std::string huge;
  for (int i = 0; huge.size() < 20 * 1024 * 1024; ++i) huge += "line " + std::to_string(i) + "\n";
  board->setText(huge);
  {
    Peer quitter;
    auto incr = intern(quitter.c, "INCR");
    auto property = intern(quitter.c, "PEER_SELECTION");
    xcb_convert_selection(quitter.c, quitter.window, quitter.clipboard,
                          intern(quitter.c, "UTF8_STRING"), property, XCB_CURRENT_TIME);
    xcb_flush(quitter.c);
    bool announced = false;
    ASSERT_TRUE(runUntil([&] {
      // Looks at the type without deleting the property (the 0 after the connection). A deletion
      // would ask for the first piece, and the transfer has to stay stuck at its announcement when
      // the peer goes.
      auto* reply = xcb_get_property_reply(
          quitter.c,
          xcb_get_property(quitter.c, 0, quitter.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
          nullptr);
      announced = reply && reply->type == incr;
      std::free(reply);
      return announced;
    }));
  }  // gone without taking a piece
  test::Child xclip;
  const auto copy = folder.path() / "pasted";
  whileServing([&] {
    EXPECT_EQ(
        xclip.run({"/bin/sh", "-c", "xclip -o -selection clipboard > '" + copy.string() + "'"},
                  environment(), folder.path() / "xclip.log", 60s),
        0);
  });
  // Compared inside EXPECT_TRUE so that a mismatch prints a size instead of two texts of 20 MiB.
  EXPECT_TRUE(test::readFile(copy) == huge) << test::readFile(copy).size() << " bytes pasted";

  // The connection lives on: a copy made here afterwards is seen.
  std::string copied(100'000, 'c');
  std::ofstream(folder.path() / "copied") << copied;
  test::Child copying;
  ASSERT_TRUE(copying.start(
      {"/usr/bin/xclip", "-i", "-selection", "clipboard", (folder.path() / "copied").string()},
      environment(), folder.path() / "copying.log"));
  // setText was the first change; xclip taking the selection is the second.
  ASSERT_TRUE(runUntil([&] { return board->changeCount() >= 2; }, 10s));
  EXPECT_EQ(text(), whole(copied));
}

// A copy far larger than anything asked for: its beginning, without holding the loop.
TEST_F(PasteboardX11, OnlyTheBeginningOfAHugeCopyIsRead) {
  std::string huge;
  for (int i = 0; huge.size() < 64 * 1024 * 1024; ++i) huge += std::to_string(i) + " ";
  std::ofstream(folder.path() / "huge") << huge;
  test::Child copying;
  ASSERT_TRUE(copying.start(
      {"/usr/bin/xclip", "-i", "-selection", "clipboard", (folder.path() / "huge").string()},
      environment(), folder.path() / "copying.log"));
  ASSERT_TRUE(runUntil([&] { return board->changeCount() >= 1; }, 10s));
  int turns = 0;
  asio::steady_timer tick(io);
  // Re-arms a 1 ms timer for as long as the loop gets to run it. If the pasteboard read everything
  // within one handler, `turns` would stay at 0.
  std::function<void()> again = [&] {
    tick.expires_after(1ms);
    tick.async_wait([&](std::error_code error) {
      if (error) return;
      ++turns;
      again();
    });
  };
  again();
  std::optional<std::optional<Pasteboard::Text>> answer;
  board->readText(8'000'000, [&](std::optional<Pasteboard::Text> text) {
    answer = text;
    // The cancelled wait completes with an error, which ends the chain instead of re-arming the
    // timer.
    tick.cancel();
  });
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 20s));
  EXPECT_GT(turns, 0);  // the loop ran while the pieces came
  ASSERT_TRUE(*answer);
  EXPECT_FALSE((*answer)->whole);
  // The text is plain ASCII, so a cut at 8,000,000 bytes falls between characters and the prefix
  // is exact.
  EXPECT_TRUE((*answer)->text == huge.substr(0, 8'000'000));
}

// A clipboard manager that runs takes the text before the host goes.
TEST_F(PasteboardX11, TheTextOutlivesTheHostThroughTheClipboardManager) {
  Peer manager;
  auto managerSelection = intern(manager.c, "CLIPBOARD_MANAGER");
  auto saveTargets = intern(manager.c, "SAVE_TARGETS");
  auto utf8 = intern(manager.c, "UTF8_STRING");
  auto saved = intern(manager.c, "MANAGER_SAVED");
  xcb_set_selection_owner(manager.c, manager.window, managerSelection, XCB_CURRENT_TIME);
  // A round trip: the manager owns its selection before the pasteboard looks for it.
  std::free(xcb_get_selection_owner_reply(
      manager.c, xcb_get_selection_owner(manager.c, managerSelection), nullptr));
  board->setText("from the phone, kept");
  std::optional<std::string> kept;
  // Destroying the pasteboard below occupies the test's thread, so the manager has to serve from
  // another one. The loop ends when the text is kept, or after 10 s if nobody asks.
  std::thread managing([&] {
    // Asked to save: fetch the text from the clipboard's owner, then say it is done.
    std::optional<xcb_selection_request_event_t> asked;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !kept) {
      pollfd waiting{xcb_get_file_descriptor(manager.c), POLLIN, 0};
      ::poll(&waiting, 1, 20);
      while (auto* event = xcb_poll_for_event(manager.c)) {
        auto type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
          // Copied, because the event is freed before the later notification needs the requestor
          // and the property.
          asked = *reinterpret_cast<xcb_selection_request_event_t*>(event);
          if (asked->target == saveTargets) {
            xcb_convert_selection(manager.c, manager.window, manager.clipboard, utf8, saved,
                                  XCB_CURRENT_TIME);
            xcb_flush(manager.c);
          }
        } else if (type == XCB_SELECTION_NOTIFY && asked) {
          auto* reply =
              xcb_get_property_reply(manager.c,
                                     xcb_get_property(manager.c, 1, manager.window, saved,
                                                      XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
                                     nullptr);
          if (reply) {
            kept = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                               static_cast<std::size_t>(xcb_get_property_value_length(reply)));
          }
          std::free(reply);
          // Sent only after the text has been fetched: this notification tells the host that
          // saving is finished, and the host may go as soon as it arrives.
          xcb_selection_notify_event_t done{};
          done.response_type = XCB_SELECTION_NOTIFY;
          done.requestor = asked->requestor;
          done.selection = asked->selection;
          done.target = asked->target;
          done.property = asked->property;
          xcb_send_event(manager.c, 0, asked->requestor, XCB_EVENT_MASK_NO_EVENT,
                         reinterpret_cast<const char*>(&done));
          xcb_flush(manager.c);
        }
        std::free(event);
      }
    }
  });
  board.reset();  // quitting hands the text over
  // The join comes before the check because the other thread writes `kept`.
  managing.join();
  EXPECT_EQ(kept, "from the phone, kept");
}

}  // namespace
}  // namespace velloro
