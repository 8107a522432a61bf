/*
 * Checks the sealed push message from its primitives up: HKDF-SHA256 and ChaCha20-Poly1305 against
 * published vectors, then the envelope built on them. An envelope is Base64 of a 12-byte nonce,
 * the encrypted JSON with title and text, and a 16-byte tag, under a key derived from the device
 * key. Node's crypto module opens envelopes independently, and open() reads them back to show how
 * long titles and texts were shortened. Each envelope test takes its own device key from a seed,
 * so none depends on another; node must be on the path.
 */
#include "kit/security/push_envelope.h"

#include <gtest/gtest.h>

#include "command.h"
#include "kit/security/crypto.h"
#include "kit/security/graphemes.h"
#include "kit/wire/base64.h"

namespace velloro {
namespace {

// A lone last digit is left out, and an empty string gives empty bytes, which the second HKDF case
// uses for salt and info.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Seed 1 gives bytes 31 to 62, seed 2 gives 62 to 93; the sums wrap at 256. Different seeds below
// give different keys.
Bytes deviceKey(std::uint8_t seed) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return key;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The phone's side, written against node's crypto module: prints the hex of the title's and the
// text's UTF-8, or "FAIL".
std::string nodeOpen(const std::string& envelope, BytesView key) {
  // A space parts the envelope from the key, since neither Base64 nor hex contains one. final()
  // throws when the tag does not match, and the catch turns that, or JSON without the two strings,
  // into "FAIL" with exit status 0. The results are printed as hex so that spaces and newlines in
  // the content cannot blur the boundary between title and text.
  const std::string program =
      "const c = require(\"crypto\");"
      "const [env, hex] = require(\"fs\").readFileSync(0, \"utf8\").split(\" \");"
      "const k = Buffer.from(c.hkdfSync(\"sha256\", Buffer.from(hex, \"hex\"), Buffer.alloc(0),"
      "  Buffer.from(\"Velloro push key v1\"), 32));"
      "const box = Buffer.from(env, \"base64\");"
      "try {"
      "  const d = c.createDecipheriv(\"chacha20-poly1305\", k, box.subarray(0, 12), "
      "{authTagLength: 16});"
      "  d.setAuthTag(box.subarray(box.length - 16));"
      "  const text = Buffer.concat([d.update(box.subarray(12, box.length - 16)), d.final()]);"
      "  const o = JSON.parse(text.toString(\"utf8\"));"
      "  process.stdout.write(Buffer.from(o.title).toString(\"hex\") + \" \" + "
      "Buffer.from(o.text).toString(\"hex\"));"
      "} catch (e) { process.stdout.write(\"FAIL\"); }";
  auto result = test::run("node -e '" + program + "'", envelope + " " + test::hex(key));
  EXPECT_EQ(result.status, 0);
  return result.out;
}

TEST(Crypto, HKDFMatchesRFC5869) {
  struct Case {
    std::string ikm, salt, info, okm;
  } cases[] = {
      {repeat("0b", 22), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {repeat("0b", 22), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // 42 bytes need a second round of expansion, as one SHA-256 output gives only 32, so the
    // chaining between rounds is checked as well.
    auto okm = Crypto::hkdfSHA256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(test::hex(*okm), c.okm);
  }
}

TEST(Crypto, ChaChaPolyMatchesRFC8439) {
  // Section 2.8.2.
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = fromHex("070000004041424344454647");
  Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  // The first three rows are the ciphertext, 114 bytes like the plaintext; the last row is the
  // 16-byte tag that chachaPolySeal appends.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto sealed = Crypto::chachaPolySeal(key, nonce, toBytes(plaintext), aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(test::hex(*sealed), expected);
  auto opened = Crypto::chachaPolyOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(toString(*opened), plaintext);
  Bytes tampered = *sealed;
  // One flipped bit must fail the open, and so must leaving out the additional data, which the tag
  // covers although it is not part of the sealed bytes.
  tampered[0] ^= 1;
  EXPECT_FALSE(Crypto::chachaPolyOpen(key, nonce, tampered, aad));
  EXPECT_FALSE(Crypto::chachaPolyOpen(key, nonce, *sealed));
}

TEST(PushEnvelope, PushKeyIsHKDFOfTheDeviceKeyWithTheLabel) {
  Bytes key = deviceKey(1);
  auto result = test::run(
      "node -e 'const c = require(\"crypto\"); const k = require(\"fs\").readFileSync(0, \"utf8\");"
      "process.stdout.write(Buffer.from(c.hkdfSync(\"sha256\", Buffer.from(k, \"hex\"), "
      "Buffer.alloc(0),"
      "Buffer.from(\"Velloro push key v1\"), 32)).toString(\"hex\"))'",
      test::hex(key));
  EXPECT_EQ(test::hex(PushEnvelope::pushKey(key)), result.out);
  EXPECT_NE(PushEnvelope::pushKey(key), PushEnvelope::pushKey(deviceKey(2)));
}

TEST(PushEnvelope, AnIndependentOpenerReadsWhatWasSealed) {
  Bytes key = deviceKey(3);
  struct Case {
    std::string title, text;
  } cases[] = {
      {"Alert", "The build finished."},
      {"", ""},
      {"Quote \" and \\ slash /", "Line\nbreak and tab\t, Zoë ✓ 🇩🇪"},
  };
  for (const auto& c : cases) {
    auto envelope = PushEnvelope::seal(c.title, c.text, key);
    ASSERT_TRUE(envelope);
    // The Base64 is padded, so its length is a multiple of four. The empty case still makes a full
    // envelope, as the JSON has its member names.
    EXPECT_EQ(envelope->size() % 4, 0u);
    EXPECT_EQ(nodeOpen(*envelope, key), test::hex(c.title) + " " + test::hex(c.text));
    EXPECT_EQ(PushEnvelope::open(*envelope, key), (PushEnvelope::Content{c.title, c.text}));
  }
}

// Envelope length for a JSON of `jsonBytes` bytes: Base64 of nonce + ciphertext + tag.
size_t envelopeLength(size_t jsonBytes) {
  // Adding 2 before dividing rounds up to whole groups of three bytes. The limit of 2,900
  // characters thus allows 2,147 bytes of JSON: 2,175 / 3 = 725 groups; one byte more gives 2,904.
  return 4 * ((12 + jsonBytes + 16 + 2) / 3);
}
size_t contentJSONBytes(size_t titleBytes, size_t textBytes) {
  // The bare JSON is 22 bytes. Title and text are counted as they are, so this holds only for
  // content that needs no escaping in JSON.
  return std::string("{\"title\":\"\",\"text\":\"\"}").size() + titleBytes + textBytes;
}

// The limits are 80 characters for the title and 300 for the text. "\r\n" counts as one, so 299
// letters and a line break are kept whole. Even the flags and accents stay at 640 + 900 bytes,
// below the envelope's limit, so nothing but the character counts acts here.
TEST(PushEnvelope, CutsTitleAndTextToUserPerceivedCharacters) {
  Bytes key = deviceKey(4);
  const std::string accented = "e\xCC\x81";  // e + combining acute: one character, two code points
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag, two code points
  struct Case {
    std::string title, text, expectedTitle, expectedText;
  } cases[] = {
      {repeat("T", 100), "x", repeat("T", 80), "x"},
      {repeat("T", 80), "x", repeat("T", 80), "x"},
      {repeat(flag, 81), repeat(accented, 301), repeat(flag, 80), repeat(accented, 300)},
      {"t", repeat("a", 299) + "\r\n", "t", repeat("a", 299) + "\r\n"},
      {"t", repeat("a", 300) + "b", "t", repeat("a", 300)},
  };
  for (const auto& c : cases) {
    auto envelope = PushEnvelope::seal(c.title, c.text, key);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(PushEnvelope::open(*envelope, key),
              (PushEnvelope::Content{c.expectedTitle, c.expectedText}));
  }
}

TEST(PushEnvelope, ShortensTheTextUntilTheEnvelopeFits) {
  Bytes key = deviceKey(5);
  // A family emoji is one character of 25 UTF-8 bytes.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0"
      "\x9F\x91\xA6";
  // The arithmetic below counts families as characters; if the library split them, the later
  // failures would mislead.
  ASSERT_EQ(graphemeCount(family), 1u);
  const std::string title = "Title";
  auto envelope = PushEnvelope::seal(title, repeat(family, 300), key);
  ASSERT_TRUE(envelope);
  EXPECT_LE(envelope->size(), 2900u);
  auto content = PushEnvelope::open(*envelope, key);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->title, title);
  // 300 -> 225 -> 168 -> 126 -> 94 -> 70: 94 characters still give more than 2,900.
  EXPECT_GT(envelopeLength(contentJSONBytes(title.size(), 94 * family.size())), 2900u);
  EXPECT_LE(envelopeLength(contentJSONBytes(title.size(), 70 * family.size())), 2900u);
  // Each step keeps three quarters, rounded down: 94 gives 70.5, so 70. As many as 84 families
  // would fit, so the exact count pins the steps and not just the limit.
  EXPECT_EQ(content->text, repeat(family, 70));
}

TEST(PushEnvelope, ShortensTheTitleOnceTheTextIsEmpty) {
  Bytes key = deviceKey(6);
  // One character of 61 bytes: a letter with 30 combining marks.
  const std::string heavy = "a" + repeat("\xCC\x81", 30);
  ASSERT_EQ(graphemeCount(heavy), 1u);
  auto envelope = PushEnvelope::seal(repeat(heavy, 90), "", key);
  ASSERT_TRUE(envelope);
  auto content = PushEnvelope::open(*envelope, key);
  ASSERT_TRUE(content);
  // 80 -> 40 -> 20.
  EXPECT_GT(envelopeLength(contentJSONBytes(40 * heavy.size(), 0)), 2900u);
  // The 90 characters are first cut to 80 and then halved. 40 of them are 2,440 bytes, over the
  // 2,147 that fit; 34 would fit, but halving goes straight to 20.
  EXPECT_EQ(content->title, repeat(heavy, 20));
  EXPECT_EQ(content->text, "");

  // Text goes first: a short text is emptied before the title is touched.
  envelope = PushEnvelope::seal(repeat(heavy, 80), "abcd", key);
  ASSERT_TRUE(envelope);
  content = PushEnvelope::open(*envelope, key);
  ASSERT_TRUE(content);
  // The title alone is 4,880 bytes, so giving up the text cannot be enough: the text is lost and
  // the title is still halved twice.
  EXPECT_EQ(content->text, "");
  EXPECT_EQ(content->title, repeat(heavy, 20));
}

TEST(PushEnvelope, EverySealIsFreshAndOpensTheSame) {
  Bytes key = deviceKey(7);
  auto a = PushEnvelope::seal("Same", "content", key);
  auto b = PushEnvelope::seal("Same", "content", key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The 12 nonce bytes fill exactly 16 Base64 characters, so this compares the nonces alone.
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));  // the nonce differs
  EXPECT_EQ(PushEnvelope::open(*a, key), PushEnvelope::open(*b, key));
  // Without this, two failed opens would compare equal above and pass.
  EXPECT_TRUE(PushEnvelope::open(*a, key));
}

TEST(PushEnvelope, OpensNothingButAnAuthenticEnvelopeForThisKey) {
  Bytes key = deviceKey(8);
  auto envelope = PushEnvelope::seal("Hello", "World", key);
  ASSERT_TRUE(envelope);
  Bytes box = *base64Decode(*envelope);
  // Flips one bit of the decoded bytes and encodes them again, so the envelope stays valid Base64
  // and can fail only when it is authenticated.
  auto changed = [&](size_t at) {
    Bytes copy = box;
    copy[at] ^= 0x01;
    return base64Encode(copy);
  };
  Bytes pushKey = PushEnvelope::pushKey(key);
  Bytes nonce(12, 7);
  // Seals any JSON under the real push key. The tag is then right, and a refusal must come from
  // the checks on the content.
  auto sealedJSON = [&](const std::string& json) {
    Bytes sealed = nonce;
    auto body = *Crypto::chachaPolySeal(pushKey, nonce, toBytes(json));
    sealed.insert(sealed.end(), body.begin(), body.end());
    return base64Encode(sealed);
  };
  // Proves that sealedJSON makes envelopes that open, in either member order; otherwise its
  // refused rows would show nothing.
  ASSERT_TRUE(PushEnvelope::open(sealedJSON("{\"text\":\"b\",\"title\":\"a\"}"), key));
  // Offsets 0, 12 and the last byte fall in the nonce, the ciphertext and the tag. 27 bytes are
  // one short of nonce and tag; 28 hold both but no ciphertext.
  struct Case {
    const char* what;
    std::string envelope;
    Bytes key;
  } cases[] = {
      {"nonce byte", changed(0), key},
      {"ciphertext byte", changed(12), key},
      {"tag byte", changed(box.size() - 1), key},
      {"other phone's key", *envelope, deviceKey(9)},
      {"not Base64", "***" + *envelope, key},
      {"shorter than nonce and tag", base64Encode(Bytes(27, 0)), key},
      {"nonce and tag only", base64Encode(Bytes(28, 0)), key},
      {"not an object", sealedJSON("[1]"), key},
      {"title missing", sealedJSON("{\"text\":\"b\"}"), key},
      {"title not text", sealedJSON("{\"title\":1,\"text\":\"b\"}"), key},
      {"not JSON", sealedJSON("title"), key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PushEnvelope::open(c.envelope, c.key));
  }
  EXPECT_EQ(nodeOpen(changed(20), key), "FAIL");
}

}  // namespace
}  // namespace velloro
