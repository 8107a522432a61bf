// The command table: clamping, log lines, notices and the services each command drives.

#include <filesystem>
#include <fstream>

#include "kit/security/device_proof.h"
#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

// Gives each test a server with one connected phone. Tests send commands as the phone would, then
// look at three places: the journal the fake services write to, the log lines, and the replies
// that come back.
class Dispatch : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    makeServer();
    phone = &session();
  }
  // Sends the commands and waits until the server has read them.
  void send(std::initializer_list<HostCommand> commands) {
    // The commands are joined into one write, so later ones are already on their way while the
    // server handles the first. Tests about order and about the end of a session rely on this.
    Bytes all;
    for (const auto& command : commands) {
      auto bytes = commandFrame(command);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    phone->send(all);
    runFor(io, 60ms);
  }
  // Reads replies until none comes for 150 ms and keeps only the notices. Replies of other kinds
  // are used up and lost, so a test that needs them has its own loop.
  std::vector<std::string> notices() {
    std::vector<std::string> texts;
    while (auto reply = phone->nextReply(150ms)) {
      if (auto notice = std::get_if<reply::Notice>(&*reply)) texts.push_back(notice->text);
    }
    return texts;
  }
  // Belongs to the current server's session and must be fetched again after another makeServer().
  Phone* phone = nullptr;
};

TEST_F(Dispatch, DisplaySizesAreClamped) {
  struct Case {
    std::int64_t width, height;
    std::string created;
  };
  // Width is held to 640 to 3008 and height to 400 to 2400, and odd sizes go down to the next even
  // number: 1921 x 1081 becomes 1920 x 1080, and a height of 2399 becomes 2398.
  for (const auto& c : std::vector<Case>{{100, 100, "640x400"},
                                         {1921, 1081, "1920x1080"},
                                         {5000, 3000, "3008x2400"},
                                         {1170, 2532, "1170x2400"},
                                         {641, 401, "640x400"},
                                         {3008, 2399, "3008x2398"}}) {
    // Two cases expect 640x400, so a line left from the first would let the second pass without a
    // new display.
    journal.clear();
    send({cmd::Display{c.width, c.height}});
    EXPECT_TRUE(
        runUntil(io, [&] { return journal.has("virtual: create " + c.created + " mirrored"); }))
        << c.width << "x" << c.height;
  }
}

TEST_F(Dispatch, WithTheSettingOffTheMainDisplayIsStreamed) {
  // The server already exists here, so the setting has to be looked up when it is needed, not
  // copied when the server is made.
  usesVirtualDisplay = false;
  send({cmd::Display{1170, 2532}});
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("streamer: start main"); }));
  EXPECT_TRUE(journal.with("virtual: create").empty());
}

TEST_F(Dispatch, QualityIsClampedAndLogged) {
  // Lines already in the log are counted first, and only the increase is checked.
  auto low = countLines("quality: 500 kbit/s");
  auto high = countLines("quality: 30000 kbit/s");
  // The command carries bits per second and the log shows kbit/s: 100 is raised to 500,000, logged
  // as 500, and 50,000,000 is lowered to 30,000,000, logged as 30000.
  send({cmd::Quality{100}});
  EXPECT_EQ(countLines("quality: 500 kbit/s"), low + 1);
  send({cmd::Quality{50'000'000}});
  EXPECT_EQ(countLines("quality: 30000 kbit/s"), high + 1);
  EXPECT_TRUE(journal.has("streamer: bitrate 30000000"));
}

TEST_F(Dispatch, DarkeningTwiceWritesOneLine) {
  auto before = countLines("monitors: dark");
  // The second command finds the displays already dark, so it neither logs nor calls the service
  // again.
  send({cmd::Darken{true}, cmd::Darken{true}});
  EXPECT_EQ(countLines("monitors: dark"), before + 1);
  EXPECT_EQ(journal.with("system: darken").size(), 1u);
  send({cmd::Darken{false}});
  EXPECT_TRUE(journal.has("system: restore displays"));
}

TEST_F(Dispatch, OnlyWebAddressesAreOpened) {
  // The scheme is matched without regard to case and passed on in lower case, while the rest of
  // the address keeps its spelling. An argument such as "-x" would look like an option to the
  // opening tool, so it must not get through.
  send({cmd::OpenURL{"HTTPS://Example.org/a?b=1"}, cmd::OpenURL{"mailto:a@example.org"},
        cmd::OpenURL{"file:///etc/passwd"}, cmd::OpenURL{"not a url"}, cmd::OpenURL{"-x"},
        cmd::OpenURL{"http://example.org/x"}});
  EXPECT_EQ(journal.with("tool:"),
            (std::vector<std::string>{"tool: xdg-open https://Example.org/a?b=1",
                                      "tool: xdg-open http://example.org/x"}));
}

TEST_F(Dispatch, AWebAddressNothingCanOpenIsNotLoggedAsOpened) {
  auto opened = countLines("command: open web address");
  // The hook must be set before makeServer(), because the tools are handed over when the server is
  // built. These fake tools report that nothing could be started.
  adjustServices = [this](ServerServices& services) {
    services.tools = std::make_unique<FakeTools>(journal, false);
  };
  makeServer();
  phone = &session();
  send({cmd::OpenURL{"https://example.org/"}});
  EXPECT_EQ(countLines("command: open web address"), opened);
  EXPECT_EQ(countLines("command: web address not opened (xdg-open could not be started)"), 1);
  EXPECT_EQ(notices(), std::vector<std::string>{"Nothing on the Mac can open web addresses."});
}

TEST_F(Dispatch, PushRegistrationNeedsAPairedDeviceAndItsProof) {
  auto push = std::make_shared<FakePush>(journal);
  server->setPush(push);
  std::string token(64, 'a');
  auto refusedBefore = countLines("push: registration refused");
  // The first request names no device and is registered as "Velloro" without a proof. The second
  // names phoneA but has no proof, and the fourth names a device without a key, so both are
  // refused. The third has a proof over the token made with phoneA's key and is registered. That
  // gives two registrations and two refusals.
  send({cmd::PushToken{token, true, std::nullopt, std::nullopt},
        cmd::PushToken{token, false, "phoneA", std::nullopt},
        cmd::PushToken{token, false, "phoneA",
                       DeviceProof::make(DeviceProof::Purpose::push, keys.at("phoneA"), token)},
        cmd::PushToken{token, false, "stranger",
                       DeviceProof::make(DeviceProof::Purpose::push, keys.at("phoneA"), token)}});
  EXPECT_EQ(journal.with("push: register"),
            (std::vector<std::string>{"push: register Velloro " + token + " sandbox",
                                      "push: register phoneA " + token}));
  EXPECT_EQ(countLines("push: registration refused"), refusedBefore + 2);
}

TEST_F(Dispatch, ForgetWithdrawsAndSignsOffOnlyWithAValidProof) {
  auto push = std::make_shared<FakePush>(journal);
  server->setPush(push);
  std::vector<std::string> forgotten;
  server->setOnForget([&](const std::string& device) { forgotten.push_back(device); });
  auto proof = DeviceProof::make(DeviceProof::Purpose::forget, keys.at("phoneB"), "phoneB");
  auto sessionProof = DeviceProof::make(DeviceProof::Purpose::session, keys.at("phoneB"), "phoneB");
  // The first command has a proof made for another purpose and does nothing, although its flag is
  // true. The second has the right proof but a false flag, so push is withdrawn and the forget
  // callback is not called.
  send({cmd::Forget{"phoneB", sessionProof, true}, cmd::Forget{"phoneB", proof, false}});
  EXPECT_EQ(journal.with("push: withdraw"), std::vector<std::string>{"push: withdraw phoneB"});
  EXPECT_TRUE(forgotten.empty());
  // With the right proof and a true flag the callback runs as well.
  send({cmd::Forget{"phoneB", proof, true}});
  EXPECT_EQ(forgotten, std::vector<std::string>{"phoneB"});
}

TEST_F(Dispatch, SleepNeedsTheOption) {
  send({cmd::System{SystemAction::sleep}});
  EXPECT_EQ(notices(), std::vector<std::string>{"Sleep is turned off in Velloro Host on the Mac."});
  EXPECT_TRUE(server->hasSession());
  EXPECT_FALSE(journal.has("system: sleep"));

  // Changed while the server is running; the next command must already see it.
  allowsSleep = true;
  send({cmd::System{SystemAction::sleep}});
  EXPECT_TRUE(phone->waitClosed());
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("system: sleep"); }));
  // The Mac sleeps only after the stop work.
  auto lines = journal.all();
  auto stop = std::find(lines.begin(), lines.end(), "streamer: stop");
  auto sleep = std::find(lines.begin(), lines.end(), "system: sleep");
  // If the stop line were missing, find would return the end, which lies behind the sleep line,
  // and the check would fail as it should.
  EXPECT_LT(stop, sleep);
}

TEST_F(Dispatch, DisplayOffEndsTheSessionThenSleepsTheDisplay) {
  // Both commands travel in one write, so Darken has been sent before the session ends.
  send({cmd::SleepDisplay{}, cmd::Darken{true}});
  EXPECT_TRUE(phone->waitClosed());
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("system: displaySleep"); }));
  // Nothing after the end of the session is carried out.
  EXPECT_FALSE(journal.has("system: darken"));
}

TEST_F(Dispatch, UnlockTypesThePasswordOnlyWhileLocked) {
  send({cmd::Unlock{"secret"}});
  EXPECT_EQ(notices(), std::vector<std::string>{"The Mac is not locked."});
  fakes.lockState->locked = true;
  send({cmd::Unlock{"secret"}});
  // The newline after the password confirms the entry. The journal of the fakes may show the
  // password, but the log must not.
  ASSERT_TRUE(runUntil(io, [&] { return journal.has("injector: type secret\n"); }));
  for (const auto& line : logLines()) EXPECT_EQ(line.find("secret"), std::string::npos);

  // Unlocking first wakes the Mac and types a moment later. The lock is released between these two
  // steps, so the state has to be checked again just before typing, or the password would land in
  // whatever window is in front.
  auto woken = journal.with("system: userActivity").size();
  // Sent directly, because the helper runs the context for 60 ms and could miss the moment between
  // waking and typing.
  phone->send(commandFrame(cmd::Unlock{"again"}));
  ASSERT_TRUE(runUntil(io, [&] { return journal.with("system: userActivity").size() > woken; }));
  fakes.lockState->locked = false;
  runFor(io, 100ms);
  EXPECT_FALSE(journal.has("injector: type again\n"));
}

TEST_F(Dispatch, ClipboardSetPasteAndSync) {
  // The true flag on SetClipboard asks for a paste too, so the text is set and the paste chord
  // follows.
  send({cmd::ClipboardSync{true}, cmd::SetClipboard{"from phone", true}});
  EXPECT_TRUE(journal.has("pasteboard: set from phone"));
  EXPECT_TRUE(journal.has("injector: chord v 1"));
  // What the phone set is not sent back; the next copy on the desktop is.
  fakes.pasteboard->content = std::string(100'001, 'x');
  ++fakes.pasteboard->count;
  // Gives the server time to notice the long text. Without the pause the next copy would replace
  // it unseen, and the length limit would not be tested.
  runFor(io, 120ms);
  fakes.pasteboard->content = "copied";
  ++fakes.pasteboard->count;
  std::vector<std::string> synced;
  while (auto reply = phone->nextReply(200ms)) {
    if (auto sync = std::get_if<reply::ClipboardSync>(&*reply)) synced.push_back(sync->value);
  }
  EXPECT_EQ(synced, std::vector<std::string>{"copied"});

  // Content the desktop marks as concealed, as password managers do, must not reach the phone even
  // while sync is on.
  fakes.pasteboard->concealed = true;
  fakes.pasteboard->content = "password";
  ++fakes.pasteboard->count;
  EXPECT_FALSE(phone->nextReply(200ms));
}

TEST_F(Dispatch, TextRequestsAnswerTheClipboard) {
  fakes.pasteboard->content = "hello";
  send({cmd::RequestText{}, cmd::RequestClipboard{}});
  std::vector<std::string> texts;
  while (auto reply = phone->nextReply(200ms)) {
    if (auto clip = std::get_if<reply::Clipboard>(&*reply)) texts.push_back(clip->value);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello"}));
}

TEST_F(Dispatch, RequestFilesWithoutCopiedFilesAnswersTheNotice) {
  // A missing path and a folder both do not count as files, so the answer is the same as with
  // nothing copied.
  fakes.pasteboard->paths = {"/nonexistent/file.txt", "/tmp"};
  send({cmd::RequestFiles{}});
  EXPECT_EQ(notices(), std::vector<std::string>{"Copy a file in Finder first (\u2318C)."});
}

TEST_F(Dispatch, CopiedFilesAreSentInChunksAndAnUnreadableOneGetsANotice) {
  auto folder = logFolder() + "/outgoing";
  std::filesystem::create_directories(folder);
  auto big = folder + "/big.bin";
  {
    std::ofstream file(big, std::ios::binary);
    file << std::string(600'000, 'z');
  }
  auto secret = folder + "/secret.txt";
  {
    std::ofstream file(secret);
    file << "x";
  }
  std::filesystem::permissions(secret, std::filesystem::perms::none);
  bool readable = static_cast<bool>(std::ifstream(secret));  // root reads anything
  // The folder is left out, which is why the log line checked below speaks of two files and not
  // three.
  fakes.pasteboard->paths = {big, secret, folder};
  send({cmd::RequestClipboard{}});
  std::vector<std::string> seen;
  // Records starts, chunk sizes, ends and notices in the order they arrive, so the final
  // comparison also shows that the files are not interleaved.
  while (auto message = phone->next(300ms)) {
    switch (message->type) {
      case MessageType::fileStart: {
        auto header = decodeFileHeader(message->payload);
        seen.push_back("start " +
                       (header ? header->name + " " + std::to_string(header->size) : "?"));
        break;
      }
      case MessageType::fileData:
        seen.push_back("data " + std::to_string(message->payload.size()));
        break;
      case MessageType::fileEnd:
        seen.push_back("end");
        break;
      case MessageType::reply:
        if (auto reply = decodeHostReply(message->payload)) {
          if (auto notice = std::get_if<reply::Notice>(&*reply)) seen.push_back(notice->text);
        }
        break;
      default:
        break;
    }
  }
  // 600,000 bytes make two full chunks of 262,144 and a rest of 75,712.
  std::vector<std::string> expected{"start big.bin 600000", "data 262144", "data 262144",
                                    "data 75712", "end"};
  if (readable) {
    expected.insert(expected.end(), {"start secret.txt 1", "data 1", "end"});
  } else {
    // The unreadable file gets a notice in its place and no start or end, and the file before it
    // is still sent whole.
    expected.push_back("\u201csecret.txt\u201d cannot be sent.");
  }
  EXPECT_EQ(seen, expected);
  EXPECT_GE(countLines("clipboard: requested, 2 file(s)"), 1u);
  std::filesystem::remove_all(folder);
}

TEST_F(Dispatch, NextKeyboardLayout) {
  // The fake has no next layout yet, so the phone only gets a notice.
  send({cmd::System{SystemAction::nextInputSource}});
  EXPECT_EQ(notices(), std::vector<std::string>{"Only one keyboard layout is enabled on the Mac."});
  fakes.system->nextLayout = "German";
  send({cmd::System{SystemAction::nextInputSource}});
  bool keyboard = false;
  std::vector<std::string> texts;
  while (auto reply = phone->nextReply(200ms)) {
    if (std::holds_alternative<reply::Keyboard>(*reply)) keyboard = true;
    if (auto notice = std::get_if<reply::Notice>(&*reply)) texts.push_back(notice->text);
  }
  // A real switch also sends the phone the new keyboard and has the injector rebuild its layout,
  // or typed characters would still follow the old one.
  EXPECT_TRUE(keyboard);
  EXPECT_EQ(texts, std::vector<std::string>{"Mac keyboard: German"});
  EXPECT_TRUE(journal.has("injector: buildLayout"));

  // A desktop that keeps a layout per window may have put another one back by then.
  fakes.system->layoutNow = "English (US)";
  send({cmd::System{SystemAction::nextInputSource}});
  texts.clear();
  while (auto reply = phone->nextReply(200ms)) {
    if (auto notice = std::get_if<reply::Notice>(&*reply)) texts.push_back(notice->text);
  }
  // The notice names the layout in force after the switch, not the one that was asked for.
  EXPECT_EQ(texts, std::vector<std::string>{"Mac keyboard: English (US)"});
}

TEST_F(Dispatch, SystemActionsReachTheirService) {
  send({cmd::System{SystemAction::missionControl}, cmd::System{SystemAction::appWindows},
        cmd::System{SystemAction::showDesktop}, cmd::System{SystemAction::spaceLeft},
        cmd::System{SystemAction::spaceRight}, cmd::System{SystemAction::lock}, cmd::Wake{}});
  auto lines = journal.with("system: ");
  // Starting the session may have written system lines too, so only the last seven are compared.
  // The size check keeps the iterator arithmetic below within the list.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 7, lines.end()),
      (std::vector<std::string>{"system: missionControl", "system: appWindows",
                                "system: showDesktop", "system: spaceLeft", "system: spaceRight",
                                "system: lockScreen", "system: userActivity"}));
}

TEST_F(Dispatch, WhatCannotBeDoneIsToldAndNotPretended) {
  // The fake gives this one text for both missionControl and darken, so it is expected twice
  // below, once for each command.
  fakes.system->notice = "This desktop has no overview.";
  fakes.system->displayOffRefusal = "This display cannot be turned off.";
  fakes.system->lockNotice = "Nothing on this computer could lock the screen.";
  auto dark = countLines("monitors: dark");
  send({cmd::System{SystemAction::missionControl}, cmd::Darken{true},
        cmd::System{SystemAction::lock}, cmd::SleepDisplay{}});
  EXPECT_EQ(notices(), (std::vector<std::string>{"This desktop has no overview.",
                                                 "This desktop has no overview.",
                                                 "Nothing on this computer could lock the screen.",
                                                 "This display cannot be turned off."}));
  EXPECT_EQ(countLines("monitors: dark"), dark);
  // A display that refuses to turn off leaves the session open, unlike a SleepDisplay that works.
  EXPECT_TRUE(server->hasSession());
  runFor(io, 200ms);
  EXPECT_FALSE(journal.has("system: displaySleep"));
  // Nothing went dark, so asking again tries again.
  send({cmd::Darken{true}});
  // One call from each attempt: a refused darken must not be remembered as dark, or the second
  // would be skipped.
  EXPECT_EQ(journal.with("system: darken").size(), 2u);
  EXPECT_FALSE(journal.has("system: restore displays"));
}

TEST_F(Dispatch, AnUndecodableCommandIsDroppedAndTheSessionGoesOn) {
  // An unknown command, input that is not valid JSON and a file end without a start come before a
  // good command in the same write. The good one can only take effect if the reader steps over
  // each bad frame at its proper length.
  phone->send(join({frame(MessageType::command, toBytes("{\"nope\":{}}")),
                    frame(MessageType::input, toBytes("[")), frame(MessageType::fileEnd),
                    commandFrame(cmd::Darken{true})}));
  EXPECT_TRUE(runUntil(io, [&] { return journal.has("system: darken"); }));
  EXPECT_TRUE(server->hasSession());
}

}  // namespace
}  // namespace velloro::testing
