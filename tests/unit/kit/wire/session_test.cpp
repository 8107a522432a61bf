/*
 * Checks the JSON and binary forms of the session messages by giving literal payloads to the
 * decoders and comparing whole values. Most JSON tables run through checkDecodes, where an absent
 * expectation means the payload has to be refused. The binary tables also check which WireError
 * comes back. Encoders are compared with fixed bytes or member names before their output is
 * decoded again, because a round trip alone would not notice both directions changing together.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/wire/session.h"

namespace velloro {
namespace {

// The text is a borrowed pointer, so the tables use literals. An empty `expected` means that
// decoding has to fail.
template <class T>
struct DecodeCase {
  const char* json;
  std::optional<T> expected;
};

// T cannot be deduced from a braced table, so callers name it, while Decode is deduced from the
// function passed.
template <class T, class Decode>
void checkDecodes(const std::vector<DecodeCase<T>>& cases, Decode decode) {
  for (const auto& c : cases) {
    auto got = decode(toBytes(c.json));
    if (c.expected) {
      // A failed ASSERT leaves this function before the dereference below and skips the rest of
      // the table. The error text is read only when the assertion fails.
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_TRUE(*got == *c.expected) << c.json;
    } else {
      EXPECT_FALSE(got.has_value()) << c.json;
    }
  }
}

// Null counts as absent for the optional members, and the unknown member "x" is ignored. A
// fractional width, a missing width, a version given as a string and an array at the top level are
// refused.
TEST(HostInfoJSON, Decodes) {
  checkDecodes<HostInfo>(
      {
          {R"({"name":"desk","width":1920,"height":1080})", HostInfo{"desk", 1920, 1080, {}, {}}},
          {R"({"name":"desk","width":1920,"height":1080,"hosts":null,"version":null})",
           HostInfo{"desk", 1920, 1080, {}, {}}},
          {R"({"name":"desk","width":1,"height":2,"hosts":["10.0.0.2"],"version":3,"x":0})",
           HostInfo{"desk", 1, 2, std::vector<std::string>{"10.0.0.2"}, 3}},
          {R"({"name":"desk","width":1920.5,"height":1080})", std::nullopt},
          {R"({"name":"desk","height":1080})", std::nullopt},
          {R"({"name":"desk","width":1,"height":2,"version":"3"})", std::nullopt},
          {R"(["desk",1,2])", std::nullopt},
      },
      decodeHostInfo);
}

// An optional member that is present but malformed fails the whole request: "/w=" lacks one
// padding character and is refused, while "/w==" gives the byte 0xff.
TEST(EnrollRequestJSON, Decodes) {
  checkDecodes<EnrollRequest>(
      {
          {R"({"name":"Phone","proof":"AAEC"})", EnrollRequest{"Phone", {0, 1, 2}, {}, {}}},
          {R"({"name":"Phone","proof":"AAEC","replaces":"D9","replacesProof":"/w=="})",
           EnrollRequest{"Phone", {0, 1, 2}, "D9", Bytes{0xff}}},
          {R"({"name":"Phone","proof":"AAEC","replaces":null,"replacesProof":null})",
           EnrollRequest{"Phone", {0, 1, 2}, {}, {}}},
          {R"({"name":"Phone","proof":"AAEC","replacesProof":"/w="})", std::nullopt},
          {R"({"name":"Phone","proof":"AAE"})", std::nullopt},
          {R"({"name":"Phone"})", std::nullopt},
          {R"({"proof":"AAEC"})", std::nullopt},
      },
      decodeEnrollRequest);
}

TEST(EnrollReplyJSON, Decodes) {
  // 32 bytes make 44 base64 characters: ten groups of three bytes give 40, and the two bytes left
  // give three characters and one "=".
  const Bytes key(32, 0x5A);
  const std::string keyText = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";
  // The object is left open here, so that each case can close it directly or add a port first.
  const std::string base =
      R"({"mac":"M","name":"desk","hosts":["a","b"],"device":"D","key":")" + keyText + "\"";
  // Ports run from 0 to 65535. 47811.0 is refused although its value is whole, because it is
  // written as a fraction. An absent port stays distinct from port 0.
  const std::vector<std::pair<std::string, std::optional<EnrollReply>>> cases = {
      {base + "}", EnrollReply{"M", "desk", {"a", "b"}, "D", key, {}}},
      {base + R"(,"port":47811})", EnrollReply{"M", "desk", {"a", "b"}, "D", key, 47811}},
      {base + R"(,"port":0})", EnrollReply{"M", "desk", {"a", "b"}, "D", key, 0}},
      {base + R"(,"port":65535})", EnrollReply{"M", "desk", {"a", "b"}, "D", key, 65535}},
      {base + R"(,"port":65536})", std::nullopt},
      {base + R"(,"port":-1})", std::nullopt},
      {base + R"(,"port":47811.0})", std::nullopt},
      {R"({"mac":"M","name":"desk","device":"D","key":"AA=="})", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    auto got = decodeEnrollReply(toBytes(json));
    // Stops at the first disagreement, so the dereference below happens only when both sides hold
    // a value.
    ASSERT_EQ(got.has_value(), expected.has_value()) << json;
    if (expected) {
      EXPECT_TRUE(*got == *expected) << json;
    }
  }
}

// The large size is 2^63 - 1, which a detour through a double would round, so this case shows that
// sizes are read as 64-bit integers.
TEST(FileHeaderJSON, Decodes) {
  checkDecodes<FileHeader>(
      {
          {R"({"name":"a b.txt","size":12})", FileHeader{"a b.txt", 12}},
          {R"({"name":"big","size":9223372036854775807})", FileHeader{"big", 9223372036854775807}},
          {R"({"name":"a","size":1.5})", std::nullopt},
          {R"({"name":"a"})", std::nullopt},
          {R"({"name":"a","size":null})", std::nullopt},
          {R"({"name":null,"size":1})", std::nullopt},
      },
      decodeFileHeader);
}

TEST(SessionJSON, EncodingLeavesAbsentMembersOutAndRoundTrips) {
  const auto members = [](const Bytes& json) {
    std::vector<std::string> keys;
    const auto object = nlohmann::json::parse(json);
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    // Sorting makes the comparison independent of the order in which members were written.
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  using Keys = std::vector<std::string>;
  // The decoder reads null like an absent member, so a round trip would not reveal a null being
  // written. Looking at the member names does.
  EXPECT_EQ(members(encodeJSON(HostInfo{"n", 1, 2, {}, {}})), (Keys{"height", "name", "width"}));
  EXPECT_EQ(members(encodeJSON(EnrollRequest{"n", {1}, {}, {}})), (Keys{"name", "proof"}));
  // The empty host list is still written, since hosts is a required member; only the absent port
  // is left out.
  EXPECT_EQ(members(encodeJSON(EnrollReply{"m", "n", {}, "d", {1}, {}})),
            (Keys{"device", "hosts", "key", "mac", "name"}));

  const HostInfo info{"host", 2560, 1440, std::vector<std::string>{"192.168.0.4", "100.100.1.1"},
                      3};
  EXPECT_EQ(decodeHostInfo(encodeJSON(info)).value(), info);
  const EnrollRequest request{"Phone \u2603", Bytes(32, 1), "D-old", Bytes(32, 2)};
  EXPECT_EQ(decodeEnrollRequest(encodeJSON(request)).value(), request);
  const EnrollReply reply{"M", "desk", {"10.1.1.1"}, "D", Bytes(32, 3), 47811};
  EXPECT_EQ(decodeEnrollReply(encodeJSON(reply)).value(), reply);
  // A size of -1 has to survive, so neither direction may clamp or refuse negative sizes.
  const FileHeader header{"\u00e9t\u00e9.pdf", -1};
  EXPECT_EQ(decodeFileHeader(encodeJSON(header)).value(), header);
}

// An empty `error` means the payload has to decode; the contents are compared separately after the
// loop.
struct FormatCase {
  Bytes payload;
  std::optional<WireError> error;
};

// The layout is a codec byte, one value byte, a count byte, then per item a four-byte big-endian
// length and its data. The codec is judged first, so {0} is unsupported rather than truncated. A
// length of 0xFFFFFFFF must not wrap round the bounds check.
TEST(VideoFormatBinary, DecodesOrFailsAsLaidOut) {
  const FormatCase cases[] = {
      {{}, WireError::truncated},
      {{1}, WireError::truncated},
      {{1, 4}, WireError::truncated},
      {{1, 4, 0}, std::nullopt},
      {{2, 4, 0}, WireError::unsupportedCodec},
      {{0}, WireError::unsupportedCodec},
      {{1, 4, 1}, WireError::truncated},
      {{1, 4, 1, 0, 0, 0}, WireError::truncated},
      {{1, 4, 1, 0, 0, 0, 2, 0xAA}, WireError::truncated},
      {{1, 4, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, WireError::truncated},
      {{1, 4, 1, 0, 0, 0, 2, 0xAA, 0xBB}, std::nullopt},
      {{1, 4, 1, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD}, std::nullopt},
      {{1, 4, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0xEE}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeVideoFormat(c.payload);
    ASSERT_EQ(got.has_value(), !c.error) << ::testing::PrintToString(c.payload);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error) << ::testing::PrintToString(c.payload);
    }
  }
  // The item has length 2, so 0xCC and 0xDD lie behind the last item and are ignored.
  EXPECT_EQ(decodeVideoFormat(Bytes{1, 4, 1, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD}).value(),
            (VideoFormat{4, {{0xAA, 0xBB}}}));
  // An item of length zero keeps its place in the list as an empty entry.
  EXPECT_EQ(decodeVideoFormat(Bytes{1, 4, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0xEE}).value(),
            (VideoFormat{4, {{}, {0xEE}}}));
}

TEST(VideoFormatBinary, EncodesAsLaidOutAndRoundTrips) {
  EXPECT_EQ(encode(VideoFormat{0, {}}), (Bytes{1, 0, 0}));
  EXPECT_EQ(encode(VideoFormat{255, {}}), (Bytes{1, 255, 0}));
  const VideoFormat format{4, {Bytes{0x40, 0x01}, Bytes(300, 0x42), Bytes{0x44}}};
  const Bytes encoded = encode(format);
  // Three header bytes plus items of 4 + 2, 4 + 300 and 4 + 1 bytes make 318.
  ASSERT_EQ(encoded.size(), 3u + 4 + 2 + 4 + 300 + 4 + 1);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 9), (Bytes{1, 4, 3, 0, 0, 0, 2, 0x40, 0x01}));
  // The second length starts at offset 9: 300 is 0x012C, hence 0, 0, 1, 0x2C.
  EXPECT_EQ(Bytes(encoded.begin() + 9, encoded.begin() + 13), (Bytes{0, 0, 1, 0x2C}));
  EXPECT_EQ(decodeVideoFormat(encoded).value(), format);
  // 255 is the largest count that fits the single count byte.
  VideoFormat many{4, std::vector<Bytes>(255, Bytes{7})};
  EXPECT_EQ(decodeVideoFormat(encode(many)).value(), many);
}

struct FrameCase {
  Bytes payload;
  std::optional<VideoFrame> expected;
};

// A flag byte, a signed eight-byte big-endian number and the data, so nine bytes are the minimum.
// Only the lowest flag bit counts: 0xFF reads as true and 0xFE as false.
TEST(VideoFrameBinary, DecodesOrFailsAsLaidOut) {
  const FrameCase cases[] = {
      {{}, std::nullopt},
      {{1}, std::nullopt},
      {{1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {{1, 0, 0, 0, 0, 0, 0, 0, 5}, VideoFrame{true, 5, {}}},
      {{0xFF, 0, 0, 0, 0, 0, 0, 1, 0}, VideoFrame{true, 256, {}}},
      {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB}, VideoFrame{false, -1, {0xAB}}},
      {{0, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2}, VideoFrame{false, INT64_MIN, {1, 2}}},
  };
  for (const auto& c : cases) {
    auto got = decodeVideoFrame(c.payload);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << ::testing::PrintToString(c.payload);
    if (c.expected) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), WireError::truncated);
    }
  }
}

TEST(VideoFrameBinary, EncodesAsLaidOut) {
  EXPECT_EQ(encode(VideoFrame{false, -1, {}}),
            (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encode(VideoFrame{true, 0x0102030405060708, {9, 10}}),
            (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const VideoFrame frame{true, 33'333, Bytes(100'000, 0x26)};
  const Bytes encoded = encode(frame);
  // For 100,000 data bytes the buffer holds 100,009. Spare capacity would suggest that it had
  // grown while being filled.
  EXPECT_EQ(encoded.capacity(), encoded.size()) << "one buffer of data size + 9";
  EXPECT_EQ(decodeVideoFrame(encoded).value(), frame);
}

}  // namespace
}  // namespace velloro
