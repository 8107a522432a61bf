/*
 * Checks the helpers beneath the wire formats: base64 in both directions, dates as seconds from
 * the start of 2001, and the readers for JSON members. Each test calls the helpers directly and
 * keeps no state for the next. Much of the weight is on refusals and extreme input: malformed
 * base64, doubles beyond what a time can hold, and numbers of the wrong kind or size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/wire/base64.h"
#include "kit/wire/date.h"
#include "kit/wire/json.h"

namespace velloro {
namespace {

struct Base64Case {
  const char* text;
  // A string serves as the byte holder. An empty string means accepted with no bytes, which
  // differs from nothing.
  std::optional<std::string> bytes;  // nothing: rejected
};

// Accepted text comes in whole groups of four, with "=" only as the last one or two characters,
// and without spaces, line breaks or the "-_" alphabet.
TEST(Base64, DecodesOnlyTheStrictStandardForm) {
  const Base64Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "f"},  // unused low bits set: still the same byte
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"-_8=", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.text);
    // Once both sides agree on having a value, the dereference of the expected bytes below is
    // valid too.
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(toString(*got), *c.bytes) << c.text;
    }
  }
  // The length is given because a plain C string would end after "Zm9v" and be accepted. Eight
  // characters make two whole groups, so only the zero bytes can cause the refusal.
  EXPECT_FALSE(base64Decode(std::string_view("Zm9v\0\0\0\0", 8)));
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64Encode(toBytes(bytes)), text);
  Bytes large(5'000'000);
  // The factor 31 is odd, so the low byte runs through all 256 values before repeating.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);
  EXPECT_EQ(base64Decode(base64Encode(large)), large);
}

TEST(ReferenceDate, CountsSecondsFrom2001) {
  // 978307200 is midnight UTC on 1 January 2001 in Unix time: 11323 days of 86400 seconds.
  const auto reference = Clock::from_time_t(978'307'200);
  EXPECT_DOUBLE_EQ(toReferenceSeconds(reference), 0.0);
  EXPECT_DOUBLE_EQ(toReferenceSeconds(reference + std::chrono::milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(toReferenceSeconds(Clock::from_time_t(0)), -978'307'200.0);
  EXPECT_EQ(fromReferenceSeconds(1.5), reference + std::chrono::milliseconds(1500));
  const auto now = Clock::now();
  // A present-day count is near 8e8, where neighbouring doubles lie about 0.12 microseconds apart,
  // so equality would be too strict.
  EXPECT_LT(std::chrono::abs(fromReferenceSeconds(toReferenceSeconds(now)) - now),
            std::chrono::microseconds(1));
}

// Converting a double outside an integer's range is undefined in C++, so these values need
// handling before any conversion.
TEST(ReferenceDate, AnyDoubleGivesSomeTime) {
  const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300, -1e300};
  for (double seconds : odd) (void)fromReferenceSeconds(seconds);
  // Huge values must stay on their own side of the present and not wrap round.
  EXPECT_GT(fromReferenceSeconds(1e300), Clock::now());
  EXPECT_LT(fromReferenceSeconds(-1e300), Clock::from_time_t(0));
}

// The shared helpers that stored records use.
TEST(JsonConventions, OptionalMembersAndStrictNumbers) {
  using jsonconv::Value;
  // 4294967296 is one more than 32 bits hold, and 2.0 is whole in value but not written as an
  // integer.
  const Value record =
      Value::parse(R"({"a":null,"n":3,"big":4294967296,"f":2.0,"b":false,"s":"x"})");
  // A null member and a missing one look the same to the caller.
  EXPECT_EQ(jsonconv::optionalMember(record, "a"), nullptr);
  EXPECT_EQ(jsonconv::optionalMember(record, "missing"), nullptr);
  EXPECT_EQ(jsonconv::optional(record, "n", jsonconv::readUInt8), std::optional<std::uint8_t>(3));
  EXPECT_THROW(jsonconv::required(record, "a", jsonconv::readString), jsonconv::ReadError);
  EXPECT_THROW(jsonconv::required(record, "big", jsonconv::readUInt32), jsonconv::ReadError);
  EXPECT_THROW(jsonconv::required(record, "f", jsonconv::readInt), jsonconv::ReadError);
  EXPECT_DOUBLE_EQ(jsonconv::required(record, "f", jsonconv::readDouble), 2.0);
  EXPECT_THROW(jsonconv::required(record, "b", jsonconv::readInt), jsonconv::ReadError);
  EXPECT_THROW(jsonconv::required(record, "b", jsonconv::readDouble), jsonconv::ReadError);
  EXPECT_THROW(jsonconv::required(record, "s", jsonconv::readBool), jsonconv::ReadError);

  auto decoded = jsonconv::decode(toBytes(R"({"list":[{"id":1,"name":"d","width":2,"height":3}]})"),
                                  [](const Value& v) {
                                    return jsonconv::required(v, "list", [](const Value& list) {
                                      return jsonconv::readArray(list, jsonconv::readDisplayInfo);
                                    });
                                  });
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<DisplayInfo>{{1, "d", 2, 3}}));
  // Broken JSON and a missing member both come back as a failed result; an escaping exception
  // would fail the test.
  EXPECT_FALSE(jsonconv::decode(toBytes("{"), jsonconv::readDisplayInfo));
  EXPECT_FALSE(jsonconv::decode(toBytes("{}"), jsonconv::readDisplayInfo));
}

}  // namespace
}  // namespace velloro
