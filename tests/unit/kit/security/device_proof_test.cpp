#include "kit/security/device_proof.h"

#include <gtest/gtest.h>

#include "command.h"

namespace velloro {
namespace {

using DeviceProof::Purpose;

Bytes keyOf(std::uint8_t seed, size_t size = 32) {
  Bytes key(size);
  for (size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

// HMAC-SHA256 as the openssl command computes it, over the exact message bytes.
std::string opensslHMAC(BytesView key, const std::string& message) {
  auto result =
      test::run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + test::hex(key) + " -r", message);
  EXPECT_EQ(result.status, 0);
  return result.out.substr(0, 64);
}

struct ProofCase {
  Purpose purpose;
  std::string purposeText;
  std::string subject;
};

TEST(DeviceProof, MatchesAnIndependentHMACOverTheLabelledMessage) {
  const ProofCase cases[] = {
      {Purpose::enroll, "enroll", "Anna's iPhone"},
      {Purpose::replace, "replace", "Velloro"},
      {Purpose::push, "push", "a1b2c3d4e5f60718293a4b5c6d7e8f90"},
      {Purpose::forget, "forget", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {Purpose::session, "session", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {Purpose::session, "session", ""},
      {Purpose::enroll, "enroll", "Zoë’s phone ✓\nsecond line"},
  };
  Bytes key = keyOf(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purposeText + " / " + c.subject);
    std::string message = "Velloro proof " + c.purposeText + " v1\n" + c.subject;
    EXPECT_EQ(DeviceProof::message(c.purpose, c.subject), message);
    Bytes proof = DeviceProof::make(c.purpose, key, c.subject);
    ASSERT_EQ(proof.size(), 32u);
    EXPECT_EQ(test::hex(proof), opensslHMAC(key, message));
    EXPECT_TRUE(DeviceProof::verify(proof, c.purpose, key, c.subject));
    EXPECT_EQ(DeviceProof::text(c.purpose), c.purposeText);
    EXPECT_EQ(DeviceProof::purposeNamed(c.purposeText), c.purpose);
  }
}

TEST(DeviceProof, KeysOfOtherLengthsAreUsedAsTheyAre) {
  for (size_t size : {1u, 16u, 64u, 100u}) {
    Bytes key = keyOf(9, size);
    EXPECT_EQ(test::hex(DeviceProof::make(Purpose::session, key, "D")),
              opensslHMAC(key, "Velloro proof session v1\nD"));
  }
  // The openssl command cannot take an empty key; python's hmac module judges that one.
  auto empty = test::run(
      "python3 -c 'import hashlib, hmac, sys; "
      "print(hmac.new(b\"\", sys.stdin.buffer.read(), hashlib.sha256).hexdigest(), end=\"\")'",
      "Velloro proof push v1\ntoken");
  EXPECT_EQ(test::hex(DeviceProof::make(Purpose::push, Bytes{}, "token")), empty.out);
}

TEST(DeviceProof, RefusesEverythingButTheExactRequest) {
  Bytes key = keyOf(1);
  const std::string device = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  Bytes proof = DeviceProof::make(Purpose::session, key, device);

  Bytes shorter(proof.begin(), proof.end() - 1);
  Bytes longer = proof;
  longer.push_back(0);
  Bytes flipped = proof;
  flipped[31] ^= 1;

  struct Case {
    const char* what;
    std::optional<Bytes> proof;
    Purpose purpose;
    Bytes key;
    std::string subject;
  } cases[] = {
      {"absent", std::nullopt, Purpose::session, key, device},
      {"empty", Bytes{}, Purpose::session, key, device},
      {"other purpose", proof, Purpose::forget, key, device},
      {"other key", proof, Purpose::session, keyOf(2), device},
      {"trailing space", proof, Purpose::session, key, device + " "},
      {"one byte short", shorter, Purpose::session, key, device},
      {"one byte long", longer, Purpose::session, key, device},
      {"last bit", flipped, Purpose::session, key, device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DeviceProof::verify(c.proof, c.purpose, c.key, c.subject));
  }
  EXPECT_FALSE(DeviceProof::purposeNamed("Session"));
}

TEST(DeviceProof, NameWithTrailingSpaceGivesAnotherProof) {
  Bytes code = keyOf(5);
  EXPECT_NE(DeviceProof::make(Purpose::enroll, code, "iPhone "),
            DeviceProof::make(Purpose::enroll, code, "iPhone"));
}

}  // namespace
}  // namespace velloro
