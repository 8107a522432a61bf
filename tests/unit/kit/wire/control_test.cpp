/*
 * Checks how host commands, input events and host replies are read from JSON and written to it.
 * Decoding tables pair a text with the value it must give, or with nothing when it must be
 * refused, and checkDecodes runs each table through the decoder handed to it. Encoding is judged
 * against fixed texts, then encoder and decoder together by round trips. Smaller tests cover the
 * modifier bits, the names of system actions and text that is not valid UTF-8. The tests share
 * constants and helpers but no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/wire/control.h"

namespace velloro {
namespace {

// Compared word for word, so a new wording in the decoders must be made here too. Only keys that
// name a case are counted: {"extra":1} has none and {"wake":{},"sleepDisplay":{}} has two, so both
// fail with this text, while {"wake":{},"extra":1} has one and decodes.
constexpr const char* kCaseCount = "Invalid number of keys found, expected one.";

// One row of a decoding table. A row may stop after expected; error then stays null and whatever
// text the failure carries is accepted.
template <class T>
struct DecodeCase {
  // Ends at its first zero byte, so a row cannot carry one inside the text.
  const char* json;
  std::optional<T> expected;    // nothing: decoding fails
  const char* error = nullptr;  // exact error text, when it matters
};

// Callers name T because a braced table gives the compiler nothing to deduce it from; Decode
// follows from the argument. An ASSERT in here leaves only this helper, so the rows after a failed
// one are skipped while the calling test goes on.
template <class T, class Decode>
void checkDecodes(const std::vector<DecodeCase<T>>& cases, Decode decode) {
  for (const auto& c : cases) {
    auto got = decode(toBytes(c.json));
    if (c.expected) {
      // Must come before the dereference below, since a refused text leaves no value to compare.
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_TRUE(*got == *c.expected) << c.json << " -> " << toString(encodeJSON(*got));
    } else {
      // When a text is wrongly accepted, the value is encoded again for the message, which shows
      // what the decoder made of it.
      ASSERT_FALSE(got.has_value()) << c.json << " decoded to " << toString(encodeJSON(*got));
      // The exact text is checked only for rows that give one, so the wording of other failures
      // can change freely.
      if (c.error) {
        EXPECT_EQ(got.error(), c.error) << c.json;
      }
    }
  }
}

// Comparing parsed documents instead of bytes leaves member order and spacing out of the verdict.
// Output that is not JSON makes parse throw, which fails the test.
nlohmann::json parsed(const Bytes& bytes) {
  return nlohmann::json::parse(bytes);
}

// Covers the envelope as well as the members. The outer object needs exactly one known key,
// spelled in the same case ("Wake" is not "wake"), and that key must hold an object: 1 and null
// are refused. Unknown members are ignored at both levels, however deeply nested. A null counts as
// absent for an optional member such as id, but is refused for a required one such as height.
TEST(HostCommandJSON, Decodes) {
  // The bytes behind "AQID" in the rows below: 1, 2, 3 written as 24 bits and cut into sixes give
  // 0, 16, 8, 3, the letters A, Q, I, D.
  const Bytes proof = {1, 2, 3};
  // Whole numbers must be written as such: 2.0 and 1e2 are refused for width although their values
  // are whole. Range is checked as well: id takes 4294967295 but neither 4294967296 nor -1, and
  // height takes 9223372036854775807 while a width one higher is refused. A 1 does not pass for
  // true, nor true for a number. A proof must be strict base64, so missing padding, a stray "!",
  // joined blocks, a trailing line break or an array of numbers all fail, while an empty string
  // gives empty bytes.
  checkDecodes<HostCommand>(
      {
          {R"({"showDisplay":{}})", cmd::ShowDisplay{}},
          {R"({"showDisplay":{"id":null}})", cmd::ShowDisplay{}},
          {R"({"showDisplay":{"id":4294967295}})", cmd::ShowDisplay{4294967295u}},
          {R"({"showDisplay":{"id":4294967296}})", std::nullopt},
          {R"({"showDisplay":{"id":-1}})", std::nullopt},
          {R"({"wake":{}})", cmd::Wake{}},
          {R"({"wake":{},"extra":1})", cmd::Wake{}},
          {R"({"extra":[1,{"deep":null}],"wake":{"inner":"ignored"}})", cmd::Wake{}},
          {R"({})", std::nullopt, kCaseCount},
          {R"({"extra":1})", std::nullopt, kCaseCount},
          {R"({"wake":{},"sleepDisplay":{}})", std::nullopt, kCaseCount},
          {R"({"wake":1})", std::nullopt},
          {R"({"wake":null})", std::nullopt},
          {R"({"Wake":{}})", std::nullopt, kCaseCount},
          {R"([{"wake":{}}])", std::nullopt},
          {R"("wake")", std::nullopt},
          {R"({"wake":{})", std::nullopt},
          {"", std::nullopt},
          {R"({"display":{"width":390,"height":844}})", cmd::Display{390, 844}},
          {R"({"display":{"width":-5,"height":9223372036854775807}})",
           cmd::Display{-5, 9223372036854775807}},
          {R"({"display":{"width":1.5,"height":844}})", std::nullopt},
          {R"({"display":{"width":2.0,"height":844}})", std::nullopt},
          {R"({"display":{"width":1e2,"height":844}})", std::nullopt},
          {R"({"display":{"width":9223372036854775808,"height":844}})", std::nullopt},
          {R"({"display":{"width":"390","height":844}})", std::nullopt},
          {R"({"display":{"width":true,"height":844}})", std::nullopt},
          {R"({"display":{"width":390}})", std::nullopt},
          {R"({"display":{"width":390,"height":null}})", std::nullopt},
          {R"({"sleepDisplay":{}})", cmd::SleepDisplay{}},
          {R"({"setClipboard":{"text":"h\u00e9llo\n","paste":true}})",
           cmd::SetClipboard{"h\xc3\xa9llo\n", true}},
          {R"({"setClipboard":{"text":"x","paste":1}})", std::nullopt},
          {R"({"requestClipboard":{}})", cmd::RequestClipboard{}},
          {R"({"quality":{"bitrate":8000000}})", cmd::Quality{8000000}},
          {R"({"activateApp":{"bundleID":"org.gnome.Terminal"}})",
           cmd::ActivateApp{"org.gnome.Terminal"}},
          {R"({"unlock":{"password":"p w"}})", cmd::Unlock{"p w"}},
          {R"({"requestFiles":{}})", cmd::RequestFiles{}},
          {R"({"system":{"_0":"lock"}})", cmd::System{SystemAction::lock}},
          {R"({"system":{"_0":"nextInputSource"}})", cmd::System{SystemAction::nextInputSource}},
          {R"({"system":{"_0":"reboot"}})", std::nullopt},
          {R"({"system":{"_0":5}})", std::nullopt},
          {R"({"system":{}})", std::nullopt},
          {R"({"darken":{"_0":true}})", cmd::Darken{true}},
          {R"({"darken":{"_0":1}})", std::nullopt},
          {R"({"audio":{"_0":false}})", cmd::Audio{false}},
          {R"({"clipboardSync":{"_0":true}})", cmd::ClipboardSync{true}},
          {R"({"openURL":{"_0":"https://example.org/a b"}})",
           cmd::OpenURL{"https://example.org/a b"}},
          {R"({"requestText":{}})", cmd::RequestText{}},
          {R"({"pushToken":{"token":"abc","sandbox":true}})", cmd::PushToken{"abc", true, {}, {}}},
          {R"({"pushToken":{"token":"abc","sandbox":true,"device":null,"proof":null}})",
           cmd::PushToken{"abc", true, {}, {}}},
          {R"({"pushToken":{"token":"abc","sandbox":false,"device":"D1","proof":"AQID"}})",
           cmd::PushToken{"abc", false, "D1", proof}},
          {R"({"pushToken":{"token":"abc","sandbox":false,"proof":"AQI"}})", std::nullopt},
          {R"({"pushToken":{"sandbox":false}})", std::nullopt},
          {R"({"forget":{"device":"D1","proof":"AQID","pairing":true}})",
           cmd::Forget{"D1", proof, true}},
          {R"({"forget":{"device":"D1","pairing":true}})", std::nullopt},
          {R"({"identify":{"device":"D1","proof":"AQID","away":false}})",
           cmd::Identify{"D1", proof, false}},
          {R"({"identify":{"device":"D1","proof":"","away":true}})", cmd::Identify{"D1", {}, true}},
          {R"({"identify":{"device":"D1","proof":"AQI!","away":false}})", std::nullopt},
          {R"({"identify":{"device":"D1","proof":"AQ==AQ==","away":false}})", std::nullopt},
          {R"({"identify":{"device":"D1","proof":"AQID\n","away":false}})", std::nullopt},
          {R"({"identify":{"device":"D1","proof":[1,2,3],"away":false}})", std::nullopt},
      },
      decodeHostCommand);
}

// Both sides of each limit are tried: a key code fits 16 bits, so 65535 passes and 65536 fails,
// and modifiers fit 8 bits, so 255 passes and 256 fails. A command key such as "wake" is unknown
// to this decoder, which therefore counts no case and gives the same error as for an empty object.
TEST(InputEventJSON, Decodes) {
  checkDecodes<InputEvent>(
      {
          {R"({"key":{"code":0,"down":true,"modifiers":1}})", input::Key{0, true, Modifiers{1}}},
          {R"({"key":{"code":65535,"down":false,"modifiers":255}})",
           input::Key{65535, false, Modifiers{255}}},
          {R"({"key":{"code":65536,"down":false,"modifiers":0}})", std::nullopt},
          {R"({"key":{"code":1,"down":false,"modifiers":256}})", std::nullopt},
          {R"({"key":{"code":1,"down":false,"modifiers":-1}})", std::nullopt},
          {R"({"key":{"code":1,"down":"yes","modifiers":0}})", std::nullopt},
          {R"({"pointerMove":{"x":100,"y":-2.5}})", input::PointerMove{100, -2.5}},
          {R"({"pointerMove":{"x":1e308,"y":0}})", input::PointerMove{1e308, 0}},
          {R"({"pointerMove":{"x":1e400,"y":0}})", std::nullopt},
          {R"({"pointerMove":{"x":"1","y":0}})", std::nullopt},
          {R"({"pointerMove":{"x":true,"y":0}})", std::nullopt},
          {R"({"button":{"button":0,"down":true,"clicks":2}})", input::Button{0, true, 2}},
          {R"({"button":{"button":0,"down":true,"clicks":2.5}})", std::nullopt},
          {R"({"scroll":{"dx":0.5,"dy":-3}})", input::Scroll{0.5, -3}},
          {R"({"text":{"_0":"h\u00e9 \ud83d\ude00"}})", input::Text{"h\xc3\xa9 \xf0\x9f\x98\x80"}},
          {R"({"text":{"value":"x"}})", std::nullopt},
          {R"({"chord":{"character":"c","modifiers":9}})", input::Chord{"c", Modifiers{9}}},
          {R"({"chord":{"character":"c"}})", std::nullopt},
          {R"({"key":{"code":0,"down":true,"modifiers":1},"text":{"_0":"a"}})", std::nullopt,
           kCaseCount},
          {R"({"wake":{}})", std::nullopt, kCaseCount},
      },
      decodeInputEvent);
}

// One bad element refuses the whole reply: an app without a name, an icon that is not base64, a
// host that is a number, or a key code of 70000. An absent front, icon, current or hosts is
// accepted, but list is required, so {"apps":{"list":[]}} decodes and {"apps":{}} does not.
TEST(HostReplyJSON, Decodes) {
  checkDecodes<HostReply>(
      {
          {R"({"clipboard":{"_0":"text"}})", reply::Clipboard{"text"}},
          {R"({"apps":{"list":[{"bundleID":"a.b","name":"A","icon":"iVBO"},{"bundleID":"c","name":"C","icon":null}],"front":"a.b"}})",
           reply::Apps{{AppInfo{"a.b", "A", Bytes{0x89, 0x50, 0x4e}}, AppInfo{"c", "C", {}}},
                       "a.b"}},
          {R"({"apps":{"list":[]}})", reply::Apps{}},
          {R"({"apps":{"list":[{"bundleID":"c"}]}})", std::nullopt},
          {R"({"apps":{"list":[{"bundleID":"c","name":"C","icon":"***="}]}})", std::nullopt},
          {R"({"apps":{"list":{}}})", std::nullopt},
          {R"({"apps":{}})", std::nullopt},
          {R"({"frontApp":{"bundleID":"a.b"}})", reply::FrontApp{"a.b"}},
          {R"({"keyboard":{"labels":[{"code":12,"plain":"q","shift":"Q","option":"@","optionShift":"Ω"}]}})",
           reply::Keyboard{{KeyLabel{12, "q", "Q", "@", "Ω"}}}},
          {R"({"keyboard":{"labels":[{"code":70000,"plain":"q","shift":"Q","option":"@","optionShift":"Ω"}]}})",
           std::nullopt},
          {R"({"lock":{"locked":true}})", reply::Lock{true}},
          {R"({"notice":{"text":"The Mac is not locked."}})",
           reply::Notice{"The Mac is not locked."}},
          {R"({"alert":{"title":"T","text":"x"}})", reply::Alert{"T", "x"}},
          {R"({"alert":{"title":"T"}})", std::nullopt},
          {R"({"displays":{"list":[{"id":1,"name":"eDP-1","width":1920,"height":1080}],"current":1}})",
           reply::Displays{{DisplayInfo{1, "eDP-1", 1920, 1080}}, 1u}},
          {R"({"displays":{"list":[{"id":-1,"name":"x","width":1,"height":1}]}})", std::nullopt},
          {R"({"displays":{"list":[{"id":1,"name":"x","width":1,"height":1.5}]}})", std::nullopt},
          {R"({"clipboardSync":{"_0":"new"}})", reply::ClipboardSync{"new"}},
          {R"({"replaced":{}})", reply::Replaced{}},
          {R"({"access":{"remote":true,"refused":false}})", reply::Access{true, false, {}}},
          {R"({"access":{"remote":true,"refused":false,"hosts":null}})",
           reply::Access{true, false, {}}},
          {R"({"access":{"remote":false,"refused":true,"hosts":["192.168.1.2","100.64.0.1"]}})",
           reply::Access{false, true, std::vector<std::string>{"192.168.1.2", "100.64.0.1"}}},
          {R"({"access":{"remote":false,"refused":true,"hosts":["a",1]}})", std::nullopt},
      },
      decodeHostReply);
}

// The raw byte is kept as given, including bits that belong to no member, so a value with further
// bits set survives being read and written again.
TEST(ModifiersValue, KeepsUnknownBitsAndTestsMembers) {
  const Modifiers all{255};
  for (auto member :
       {Modifiers::command, Modifiers::shift, Modifiers::option, Modifiers::control}) {
    EXPECT_TRUE(all.contains(member));
  }
  // command is bit value 1 and control is 8, so the union is 9 and the shift bit stays clear.
  const Modifiers some = Modifiers{Modifiers::command} | Modifiers{Modifiers::control};
  EXPECT_EQ(some.rawValue, 9);
  EXPECT_TRUE(some.contains(Modifiers::command));
  EXPECT_FALSE(some.contains(Modifiers::shift));
  // Building from a list must equal joining with the operator, and an empty list must give the
  // default value.
  EXPECT_EQ(Modifiers::of({Modifiers::command, Modifiers::control}), some);
  EXPECT_EQ(Modifiers::of({}), Modifiers{});
  // The argument here is two members joined, so contains has to accept a combined mask as well as
  // a single bit.
  EXPECT_TRUE(Modifiers::of({Modifiers::shift, Modifiers::option})
                  .contains(Modifiers::shift | Modifiers::option));
}

// Ties each enumerator's number to its name, so reordering the enumeration fails here even if the
// names are unchanged.
TEST(SystemActionName, RoundTripsInOrder) {
  // The position in this table is the enumerator's number: lock must be 5, for example. A new
  // action goes in at its own number, and the loop bound below grows with the table.
  const char* names[] = {"missionControl", "appWindows", "showDesktop", "spaceLeft",
                         "spaceRight",     "lock",       "sleep",       "nextInputSource"};
  for (int i = 0; i < 8; ++i) {
    // Compares the characters; a plain equality on C strings would compare addresses.
    EXPECT_STREQ(name(static_cast<SystemAction>(i)), names[i]);
    EXPECT_EQ(systemActionNamed(names[i]), static_cast<SystemAction>(i));
  }
  // Lookup is exact about case and gives nothing for an unknown name.
  EXPECT_FALSE(systemActionNamed("Lock"));
}

// Holds the finished bytes, not the value, so that commands, events and replies can share one
// table despite their different types.
struct FormCase {
  Bytes encoded;
  const char* json;
};

// Pins the written form itself, which round trips cannot do. Optional members that are unset must
// be left out and not written as null: ShowDisplay without an id gives {"showDisplay":{}}, and an
// app without an icon has no icon member.
TEST(ControlJSON, EncodesTheProtocolForms) {
  // Each case is wrapped in HostCommand, InputEvent or HostReply, since the outer key comes from
  // encoding the whole message. The proof 0xfb 0xff splits into 62, 63 and 60, which gives "+/8"
  // and one "=" of padding, so the row also pins the standard alphabet.
  const FormCase cases[] = {
      {encodeJSON(HostCommand{cmd::ShowDisplay{}}), R"({"showDisplay":{}})"},
      {encodeJSON(HostCommand{cmd::ShowDisplay{7}}), R"({"showDisplay":{"id":7}})"},
      {encodeJSON(HostCommand{cmd::Wake{}}), R"({"wake":{}})"},
      {encodeJSON(HostCommand{cmd::System{SystemAction::lock}}), R"({"system":{"_0":"lock"}})"},
      {encodeJSON(HostCommand{cmd::PushToken{"t", false, {}, {}}}),
       R"({"pushToken":{"token":"t","sandbox":false}})"},
      {encodeJSON(HostCommand{cmd::Identify{"D", {0xfb, 0xff}, true}}),
       R"({"identify":{"device":"D","proof":"+/8=","away":true}})"},
      {encodeJSON(InputEvent{input::Key{0, true, Modifiers{Modifiers::command}}}),
       R"({"key":{"code":0,"down":true,"modifiers":1}})"},
      {encodeJSON(InputEvent{input::Text{"a\"b"}}), R"({"text":{"_0":"a\"b"}})"},
      {encodeJSON(HostReply{reply::Apps{{AppInfo{"b", "B", {}}}, {}}}),
       R"({"apps":{"list":[{"bundleID":"b","name":"B"}]}})"},
      {encodeJSON(HostReply{reply::Displays{{}, {}}}), R"({"displays":{"list":[]}})"},
      {encodeJSON(HostReply{reply::Access{true, false, {}}}),
       R"({"access":{"remote":true,"refused":false}})"},
      {encodeJSON(HostReply{reply::Replaced{}}), R"({"replaced":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.encoded), nlohmann::json::parse(c.json)) << toString(c.encoded);
  }
}

// Shows only that the two directions agree. A member misnamed in the same way by both would pass
// here, which is why the fixed texts above are needed too.
template <class T, class Decode>
void checkRoundTrips(const std::vector<T>& values, Decode decode) {
  for (const auto& value : values) {
    const Bytes json = encodeJSON(value);
    auto back = decode(json);
    ASSERT_TRUE(back.has_value()) << toString(json) << ": " << back.error();
    EXPECT_TRUE(*back == value) << toString(json);
  }
}

TEST(ControlJSON, EveryCaseRoundTrips) {
  // The comparison is exact, so doubles must be written with enough digits for 0.25 and 1e-300 to
  // come back unchanged. 0xF0 sets only the upper four modifier bits, and the empty text must stay
  // a text event.
  checkRoundTrips<InputEvent>(
      {input::PointerMove{0.25, 1e-300}, input::Button{1, false, 3}, input::Scroll{-1, 2},
       input::Text{""}, input::Key{65535, true, Modifiers{0xF0}}, input::Chord{"é", Modifiers{6}}},
      decodeInputEvent);
  // The proofs of 33, 32 and 1 bytes leave 0, 2 and 1 bytes over after groups of three, so base64
  // is tried with no, one and two padding signs. ShowDisplay appears with id 0 and with no id,
  // because a display numbered 0 must still come back as asked for.
  checkRoundTrips<HostCommand>({cmd::Display{1170, 2532},
                                cmd::SleepDisplay{},
                                cmd::SetClipboard{"x\n\ty", true},
                                cmd::RequestClipboard{},
                                cmd::Wake{},
                                cmd::Quality{-1},
                                cmd::ActivateApp{"a"},
                                cmd::Unlock{"\u00fc"},
                                cmd::RequestFiles{},
                                cmd::System{SystemAction::sleep},
                                cmd::ShowDisplay{0},
                                cmd::ShowDisplay{},
                                cmd::Darken{true},
                                cmd::Audio{true},
                                cmd::ClipboardSync{false},
                                cmd::OpenURL{"u"},
                                cmd::RequestText{},
                                cmd::PushToken{"t", true, "d", Bytes(33, 0xAB)},
                                cmd::Forget{"d", Bytes{0}, false},
                                cmd::Identify{"d", Bytes(32, 7), true}},
                               decodeHostCommand);
  // 4294967295 is the largest display id that fits 32 bits. A width of -1 and a height of 0 also
  // pass, so the codec does not judge whether a size makes sense.
  checkRoundTrips<HostReply>(
      {reply::Clipboard{"c"}, reply::Apps{{AppInfo{"a", "A", Bytes{1, 2}}}, "a"},
       reply::FrontApp{"f"}, reply::Keyboard{{KeyLabel{1, "a", "A", "", ""}}}, reply::Lock{false},
       reply::Notice{"n."}, reply::Alert{"t", "x"},
       reply::Displays{{DisplayInfo{4294967295u, "n", -1, 0}}, 4294967295u},
       reply::ClipboardSync{"s"}, reply::Replaced{},
       reply::Access{false, false, std::vector<std::string>{}}},
      decodeHostReply);
}

// The one case that does not come back as it went in: byte 0xff never occurs in UTF-8, so it is
// replaced on encoding and the rest of the text is kept.
TEST(ControlJSON, InvalidUtf8TextStillEncodesToValidJSON) {
  const Bytes json = encodeJSON(HostReply{reply::Clipboard{"ok\xff"}});
  auto back = decodeHostReply(json);
  ASSERT_TRUE(back.has_value()) << toString(json);
  // The replacement is U+FFFD, whose UTF-8 form is ef bf bd. std::get throws if another kind of
  // reply came back, which also fails the test.
  EXPECT_EQ(std::get<reply::Clipboard>(*back).value, "ok\xef\xbf\xbd");
}

}  // namespace
}  // namespace velloro
