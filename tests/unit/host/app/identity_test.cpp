/*
 * Pins down how device names are shown and how an identity is written, read back and upgraded.
 * Names go in as raw UTF-8 bytes, so the cases cover broken encodings too; identities pass through
 * encodeJSON and decodeIdentity, and migrated turns a lone key into a device list. Each test
 * builds its own input, so they can run in any order.
 */
#include "host/app/identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velloro {
namespace {

TEST(IdentityTest, ShownNamesReplaceControlsAndDirectionOverrides) {
  // These three bytes are U+FFFD in UTF-8. One mark replaces each rejected character, not each
  // byte: the two bytes C2 85 give a single mark, and so does the lone FF.
  const std::string replaced = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann's phone \xE2\x9C\x93", "Ann's phone \xE2\x9C\x93"},
      {"\x1b]0;t\x07x", replaced + "]0;t" + replaced + "x"},
      {"a\nb\tc\x7f", "a" + replaced + "b" + replaced + "c" + replaced},
      {"\xC2\x85\xC2\x9B\xC2\xA0",
       replaced + replaced + "\xC2\xA0"},  // C1 gone, no-break space kept
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xA9", replaced + replaced + "\xE2\x80\xA9"},
      {"\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", replaced + replaced + "\xE2\x81\xAA"},
      {"bad \xFF byte", "bad " + replaced + " byte"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(shownName(name), shown) << name;
  // Here controls vanish instead of being marked: ESC, C1 9B and the newline go. The printable
  // "[31m" and the direction override stay, unlike in shownName.
  EXPECT_EQ(withoutControls("\x1b[31mred\xC2\x9B\n\xE2\x80\xAE"), "[31mred\xE2\x80\xAE");
}

TEST(IdentityTest, RoundTripLeavesOutWhatIsAbsent) {
  const Identity identity{
      "H", std::nullopt,
      std::vector<PairedDevice>{
          {"D1", "Anna", Bytes(32, 7), fromReferenceSeconds(12.5), std::nullopt},
          {"D2", "Ben", Bytes(32, 8), fromReferenceSeconds(13.0), true}}};
  const auto bytes = encodeJSON(identity);
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
  // An empty optional leaves its field out altogether; it is not written as null.
  EXPECT_FALSE(json.contains("key"));
  EXPECT_FALSE(json["devices"][0].contains("remote"));
  EXPECT_EQ(json["devices"][1]["remote"], true);
  EXPECT_EQ(json["devices"][0]["added"], 12.5);
  // Base64 of 32 bytes of 7: ten groups of three give "BwcH" each, and the last two bytes give
  // "Bwc=".
  EXPECT_EQ(json["devices"][0]["key"], "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=");
  EXPECT_EQ(decodeIdentity(bytes), identity);
}

TEST(IdentityTest, RecordsThatAreNotIdentities) {
  for (const std::string text :
       {"", "[]", "{}", R"({"id": 5})", R"({"id":"H","key":"%%%"})", R"({"id":"H","devices":{}})",
        R"({"id":"H","devices":[{"id":"D"}]})",
        R"({"id":"H","devices":[{"id":"D","name":"A","key":"AA==","added":"x"}]})",
        R"({"id":"H","devices":[{"id":"D","name":"A","key":"AA==","added":1,"remote":"y"}]})"}) {
    // One bad field, however deep, rejects the whole record.
    EXPECT_FALSE(decodeIdentity(toBytes(text)).has_value()) << text;
  }
  // Unknown fields are ignored, and both key and devices may be missing.
  EXPECT_TRUE(decodeIdentity(toBytes(R"({"id":"H","extra":1})")).has_value());
}

TEST(IdentityTest, MigrationOnlyTouchesTheOlderForm) {
  const auto now = fromReferenceSeconds(100.0);
  const Identity older{"H", Bytes(32, 1), std::nullopt};
  // The old key moves into the first device, added at now, and the top-level key is cleared.
  const auto result = migrated(older, now);
  EXPECT_EQ(result, (Identity{"H", std::nullopt,
                              std::vector<PairedDevice>{{"Velloro", "iPhone paired earlier",
                                                         Bytes(32, 1), now, std::nullopt}}}));
  EXPECT_EQ(migrated(Identity{"H", std::nullopt, std::nullopt}, now),
            (Identity{"H", std::nullopt, std::vector<PairedDevice>{}}));
  // A device list that is present, even an empty one, marks the current form, so migrating again
  // changes nothing.
  const Identity current{"H", std::nullopt, std::vector<PairedDevice>{}};
  EXPECT_EQ(migrated(current, now), current);
}

}  // namespace
}  // namespace velloro
