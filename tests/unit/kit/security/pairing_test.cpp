/*
 * Checks that a pairing survives each of its text forms: the bare key as URL-safe Base64, the
 * invitation URL, manual entry and JSON. Where the written form matters, a Python one-liner reads
 * what the C++ code produced, so an encoder and a decoder with the same mistake cannot pass by
 * agreeing with each other. The rules for input are tables of cases, run under SCOPED_TRACE so
 * that a failure names its row. The tests share only the fixed key and invitation built by the
 * helpers, and they need python3 on the path.
 */
#include "kit/security/pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "command.h"
#include "kit/security/uuid.h"

namespace velloro {
namespace {

// The bytes wrap past 255 (0xF0, 0xFD, 0x0A, ...) and so cover high and low values. The twelfth is
// 0x7F, whose low six bits are all ones, so the encoded text holds a "_" and the two Base64
// alphabets really differ for this key.
Bytes sampleKey() {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i * 13);
  return key;
}

// The name carries characters with a meaning in a query (&, =, +), a space, an apostrophe and a
// non-ASCII letter; two hosts exercise the comma-separated list. The device label is what makes
// isInvitation true.
Pairing hostInvitation() {
  return Pairing{"7D444840-9DC0-11D1-B245-5FFDCE74FAD2",
                 "Anna's Mac & Co = 1 +ü",
                 {"192.168.1.20", "100.101.102.103"},
                 pairingPort,
                 sampleKey(),
                 std::string(pairingDeviceLabel)};
}

// The program is placed between single quotes in the command, so it must use double quotes
// throughout. The input goes through stdin and may hold any character.
std::string python(const std::string& program, const std::string& input) {
  auto result = test::run("python3 -c '" + program + "'", input);
  EXPECT_EQ(result.status, 0);
  return result.out;
}

TEST(CodeText, IsUrlSafeBase64WithoutPadding) {
  Bytes key = sampleKey();
  std::string text = codeText(key);
  // 32 bytes are 256 bits; 43 characters of 6 bits hold 258, so the last one carries only 4 bits
  // of the key. Standard Base64 would add one "=".
  EXPECT_EQ(text.size(), 43u);
  std::string independent = python(
      "import base64,sys; "
      "print(base64.urlsafe_b64encode(bytes.fromhex(sys.stdin.read())).decode().rstrip(\"=\"), "
      "end=\"\")",
      test::hex(key));
  EXPECT_EQ(text, independent);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  // All ones give 42 times the value 63, "_"; the last 4 bits padded with two zeros are 111100, or
  // 60, which is "8".
  EXPECT_EQ(codeText(Bytes(32, 0xFF)), std::string(42, '_') + "8");
}

TEST(CodeText, ReadingAcceptsPaddingAndNeedsExactly32Bytes) {
  Bytes key = sampleKey();
  std::string text = codeText(key);
  std::string standard = text;
  // Rewrites the text in the standard alphabet, which the reader must take as well.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // 42 characters carry 252 bits, too few for a key, while 43 + 4 = 47 characters decode to 35
  // bytes, too many. The "!!!" row has the right length but characters outside both alphabets.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {text, true},
      {text + "=", true},
      {standard + "=", true},
      {text.substr(0, 42), false},
      {text + "AAAA", false},
      {text.substr(0, 40) + "!!!", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readCodeText(c.text);
    EXPECT_EQ(read.has_value(), c.accepted);
    if (read) {
      EXPECT_EQ(*read, key);
    }
  }
}

TEST(InvitationURL, ListsTheItemsInOrderForAnIndependentReader) {
  Pairing invitation = hostInvitation();
  std::string url = invitationURL(invitation);
  EXPECT_TRUE(url.starts_with("velloro://pair?id=")) << url;
  // Python's reader decodes form-style, so "+" must already be percent-encoded here.
  std::string items = python(
      "import sys, urllib.parse as u; s = u.urlsplit(sys.stdin.read()); "
      "print(s.scheme, s.netloc, repr(s.path)); "
      "[print(k + \"=\" + v) for k, v in u.parse_qsl(s.query, keep_blank_values=True)]",
      url);
  // The items must come in this order: id, n, h, p, k, d. Hosts are joined by commas into one
  // item, and the '' shows that the URL has no path.
  std::string expected =
      "velloro pair ''\nid=" + invitation.id + "\nn=" + invitation.name +
      "\nh=192.168.1.20,100.101.102.103\np=47812\nk=" + codeText(invitation.key) + "\nd=pair\n";
  EXPECT_EQ(items, expected);
}

TEST(InvitationURL, ReadsBackToTheSamePairing) {
  Pairing invitation = hostInvitation();
  EXPECT_EQ(Pairing::fromURL(invitationURL(invitation)), invitation);

  // A device id other than the invitation label is not written to the URL, so such a pairing does
  // not read back equal: it returns without a device.
  Pairing enrolled = invitation;
  enrolled.device = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::string url = invitationURL(enrolled);
  EXPECT_EQ(url.find("&d="), std::string::npos);
  auto read = Pairing::fromURL(url);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->device);
  EXPECT_FALSE(isInvitation(*read));
}

TEST(PairingFromURL, FollowsTheFieldRules) {
  const std::string k = codeText(sampleKey());
  // Has no h item, so each row built on it must add its own hosts; the row with base alone shows
  // that a missing h is refused.
  const std::string base = "velloro://pair?id=H1&p=47812&k=" + k;
  // Percent escapes are decoded before the hosts are split, so "a%2Cb" is two hosts, and empty
  // entries are dropped; at least one must remain. A plus sign stays a plus, unlike in form
  // decoding. Of a repeated item the first counts. An absent n, or one without "=", gives "Mac",
  // but "n=" gives an empty name. The device is set only when d is exactly "pair". Scheme and host
  // are compared with case, and a fragment is ignored.
  struct Case {
    std::string url;
    bool accepted;
    std::string name;
    std::vector<std::string> hosts;
    bool invitation;
  } cases[] = {
      {base + "&n=Mini&h=10.0.0.2&d=pair", true, "Mini", {"10.0.0.2"}, true},
      {base + "&h=,,10.0.0.2,", true, "Mac", {"10.0.0.2"}, false},
      {base + "&h=,,,", false, "", {}, false},
      {base + "&h=", false, "", {}, false},
      {base, false, "", {}, false},
      {base + "&h=a&n=", true, "", {"a"}, false},
      {base + "&h=a&n", true, "Mac", {"a"}, false},
      {base + "&h=a&n=My%20Mac%2B1+2%26", true, "My Mac+1+2&", {"a"}, false},
      {base + "&h=a%2Cb&n=First&n=Second", true, "First", {"a", "b"}, false},
      {base + "&h=a&d=Pair", true, "Mac", {"a"}, false},
      {base + "&h=a&d=pair&d=x", true, "Mac", {"a"}, true},
      {base + "&h=a&d=", true, "Mac", {"a"}, false},
      {"velloro://pair?id=&h=a&p=1&k=" + k, false, "", {}, false},
      {"velloro://pair?h=a&p=1&k=" + k, false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=65535&k=" + k, true, "Mac", {"a"}, false},
      {"velloro://pair?id=H&h=a&p=65536&k=" + k, false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=-1&k=" + k, false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=12ab&k=" + k, false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=&k=" + k, false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=1&k=" + k.substr(0, 42), false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=1&k=" + k + "%3D", true, "Mac", {"a"}, false},
      {"velloro://pair?id=H&h=a&p=1", false, "", {}, false},
      {"Velloro://pair?id=H&h=a&p=1&k=" + k, false, "", {}, false},
      {"velloro://Pair?id=H&h=a&p=1&k=" + k, false, "", {}, false},
      {"https://pair?id=H&h=a&p=1&k=" + k, false, "", {}, false},
      {"velloro:pair?id=H&h=a&p=1&k=" + k, false, "", {}, false},
      {"velloro://pair?id=H&h=a&p=1&k=" + k + "#frag", true, "Mac", {"a"}, false},
      {"not a url at all", false, "", {}, false},
      {"", false, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto pairing = Pairing::fromURL(c.url);
    // ASSERT rather than EXPECT: the checks below dereference the pairing, and a refused row has
    // none.
    ASSERT_EQ(pairing.has_value(), c.accepted);
    if (!pairing) continue;
    EXPECT_EQ(pairing->name, c.name);
    EXPECT_EQ(pairing->hosts, c.hosts);
    EXPECT_EQ(isInvitation(*pairing), c.invitation);
    // A device is present exactly when the row is an invitation: "Pair" and an empty d leave it
    // unset instead of storing the text.
    EXPECT_EQ(pairing->device.has_value(), c.invitation);
    EXPECT_EQ(pairing->key, sampleKey());
  }
  EXPECT_EQ(Pairing::fromURL(cases[0].url)->port, 47812);
  EXPECT_EQ(Pairing::fromURL(cases[0].url)->id, "H1");
}

// Typed fields follow other rules than the URL: an empty name becomes "Mac" here, and every
// accepted pairing is an invitation.
TEST(PairingManual, TrimsAndFillsInTheInvitation) {
  const std::string k = codeText(sampleKey());
  // Hosts lose surrounding spaces, tabs and Unicode spaces such as U+00A0 and U+2003, and are
  // dropped if nothing is left, but a newline stays: "a\n" is kept whole. The code does lose
  // newlines at its ends, while a space inside it is refused. A name that is not empty keeps its
  // spaces.
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::string code;
    bool accepted;
    std::string expectedName;
    std::vector<std::string> expectedHosts;
  } cases[] = {
      {"Studio", {" 192.168.1.4 ", "\t"}, k, true, "Studio", {"192.168.1.4"}},
      {"", {"10.0.0.1"}, " \n" + k + "\r\n ", true, "Mac", {"10.0.0.1"}},
      {" Mac mini ", {"host\u00a0", "\u2003b"}, k + "=", true, " Mac mini ", {"host", "b"}},
      {"X", {"a\n"}, k, true, "X", {"a\n"}},
      {"X", {" ", ""}, k, false, "", {}},
      {"X", {}, k, false, "", {}},
      {"X", {"a"}, k.substr(1), false, "", {}},
      {"X", {"a"}, k.substr(0, 20) + " " + k.substr(20), false, "", {}},
  };
  // The id is "manual-" and a version 4 UUID in upper case; regex_match must cover the whole
  // string, so nothing may follow it.
  static const std::regex manualID(
      "manual-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.code);
    auto pairing = Pairing::manual(c.name, c.hosts, 47812, c.code);
    ASSERT_EQ(pairing.has_value(), c.accepted);
    if (!pairing) continue;
    EXPECT_EQ(pairing->name, c.expectedName);
    EXPECT_EQ(pairing->hosts, c.expectedHosts);
    EXPECT_EQ(pairing->key, sampleKey());
    EXPECT_EQ(pairing->port, 47812);
    EXPECT_TRUE(isInvitation(*pairing));
    EXPECT_TRUE(std::regex_match(pairing->id, manualID)) << pairing->id;
  }
  // The id is made anew on each call, so typing the same details twice gives two distinct
  // pairings.
  EXPECT_NE(Pairing::manual("", {"a"}, 1, k)->id, Pairing::manual("", {"a"}, 1, k)->id);
}

// The third group starts with the version, 4; the fourth starts with 8, 9, A or B because its top
// two bits are 10. Python's uuid module confirms both fields separately.
TEST(UUID, IsUpperCaseVersion4) {
  std::string id = newUUID();
  static const std::regex form(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(python("import sys, uuid; u = uuid.UUID(sys.stdin.read()); print(u.version, u.variant "
                   "== uuid.RFC_4122)",
                   id),
            "4 True\n");
  EXPECT_NE(newUUID(), id);
}

TEST(PairingJSON, KeepsTheMemberNamesAndLeavesOutAnAbsentDevice) {
  Pairing pairing = hostInvitation();
  pairing.hosts = {"10.0.0.2", "fd00::2"};
  // Unlike in the URL, the key is standard Base64 here: validate=True makes Python refuse
  // characters outside that alphabet instead of skipping them. Sorting the member names keeps the
  // check independent of their order.
  const std::string reader =
      "import base64, json, sys; d = json.load(sys.stdin); "
      "print(sorted(d), d[\"id\"], d[\"name\"], d[\"hosts\"], d[\"port\"], "
      "base64.b64decode(d[\"key\"], validate=True).hex(), d.get(\"device\"))";
  // \x27 is the single quote that Python prints around list items. The literals are split after it
  // because a hex escape takes in every hex digit that follows: "\x27device" would swallow the
  // "de".
  std::string expected =
      "[" +
      std::string(
          "\x27"
          "device\x27, \x27hosts\x27, \x27id\x27, \x27key\x27, \x27name\x27, \x27port\x27") +
      "] " + pairing.id + " " + pairing.name +
      " [\x27"
      "10.0.0.2\x27, \x27"
      "fd00::2\x27] 47812 " +
      test::hex(pairing.key) + " Velloro-pair\n";
  EXPECT_EQ(python(reader, toString(encodeJSON(pairing))), expected);
  auto back = decodePairing(encodeJSON(pairing));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pairing);

  // An absent device is left out altogether, not written as null, although the reader takes null
  // too.
  pairing.device.reset();
  EXPECT_EQ(toString(encodeJSON(pairing)).find("device"), std::string::npos);
  back = decodePairing(encodeJSON(pairing));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pairing);
}

TEST(PairingJSON, DecodesNullAsAbsentAndRefusesBadMembers) {
  const std::string key = "\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"";
  // An empty host list is accepted here, though a URL or manual entry without hosts is refused,
  // and an unknown member is ignored. A wrong type, a missing member or a port outside 16 bits
  // refuses the whole document.
  struct Case {
    std::string json;
    bool accepted;
  } cases[] = {
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[],\"port\":47811," + key + ",\"device\":null}",
       true},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[\"a\"],\"port\":47811," + key + ",\"extra\":1}",
       true},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[\"a\"],\"port\":47811}", false},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[\"a\"],\"port\":65536," + key + "}", false},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[\"a\"],\"port\":-1," + key + "}", false},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[1],\"port\":1," + key + "}", false},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":\"a\",\"port\":1," + key + "}", false},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[],\"port\":1,\"key\":\"not base64!\"}", false},
      {"{\"id\":\"I\",\"name\":\"N\",\"hosts\":[],\"port\":1," + key + ",\"device\":5}", false},
      {"{\"name\":\"N\",\"hosts\":[],\"port\":1," + key + "}", false},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto pairing = decodePairing(toBytes(c.json));
    EXPECT_EQ(pairing.has_value(), c.accepted);
    if (pairing) {
      EXPECT_FALSE(pairing->device);
      EXPECT_EQ(pairing->key.size(), 32u);
      // The last byte is checked to show that the key came through to its end.
      EXPECT_EQ(pairing->key[31], 31);
    }
  }
}

}  // namespace
}  // namespace velloro
