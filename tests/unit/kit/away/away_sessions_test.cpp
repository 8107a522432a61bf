/*
 * Checks the log of away sessions as plain values: adding and removing return a new list and leave
 * the given one alone, and a list can be turned into JSON text and back. The log runs from newest
 * to oldest and holds at most ten entries. An entry's device id is optional, and without one the
 * name decides whether two entries belong to the same phone.
 */
#include "kit/away/away_sessions.h"

#include <gtest/gtest.h>

namespace velloro {
namespace {

using namespace std::chrono_literals;

const auto t0 = fromReferenceSeconds(700'000'000.0);

TEST(AwaySessionsTest, QuickReconnectOfTheSamePhoneIsTheSameSession) {
  const std::vector<AwaySession> log = {{t0, "Anna", std::string("D1")}};
  EXPECT_FALSE(addAwaySession(log, {t0 + 30s, "Anna", std::string("D1")}).has_value());
  // Without an id the name is enough for a match. The window is open at its end: 59 seconds is
  // still the same session, 60 seconds is a new one.
  EXPECT_FALSE(addAwaySession(log, {t0 + 59s, "Anna", std::nullopt}).has_value());
  EXPECT_EQ(addAwaySession(log, {t0 + 60s, "Anna", std::string("D1")})->size(), 2u);
  EXPECT_EQ(addAwaySession(log, {t0 + 90s, "Anna", std::string("D1")})->size(), 2u);
  // A different name counts at once, even after one second, and the new entry goes to the front.
  EXPECT_EQ(addAwaySession(log, {t0 + 1s, "Ben", std::nullopt})->front().name, "Ben");
  EXPECT_EQ(addAwaySession({}, {t0, "Anna", std::nullopt})->size(), 1u);
}

TEST(AwaySessionsTest, TheEleventhEntryDropsTheOldest) {
  std::vector<AwaySession> log;
  for (int i = 0; i < 11; ++i) {
    // Names differ and times are a minute apart, so no entry is taken for a reconnect and the
    // result can be dereferenced.
    log = *addAwaySession(log, {t0 + std::chrono::minutes(i), "P" + std::to_string(i), {}});
  }
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log.front().name, "P10");
  EXPECT_EQ(log.back().name, "P1");
}

TEST(AwaySessionsTest, RemovalByIdOrByNameForEntriesWithoutId) {
  const std::vector<AwaySession> log = {{t0, "Anna", std::string("D1")},
                                        {t0, "Other", std::string("D1")},
                                        {t0, "Anna", std::nullopt},
                                        {t0, "Anna", std::string("D2")},
                                        {t0, "Ben", std::nullopt}};
  // The first two entries go by id whatever their name, the third by name because it has no id.
  // The Anna with D2 stays, since her own id outranks the name.
  EXPECT_EQ(removeSessionsOf(log, "D1", "Anna"),
            (std::vector<AwaySession>{{t0, "Anna", std::string("D2")}, {t0, "Ben", std::nullopt}}));
}

TEST(AwaySessionsTest, NotificationPrefix) {
  // The closing dot keeps D1 from also matching the notifications of a device D10.
  EXPECT_EQ(notificationPrefix(std::string("D1")), "away.D1.");
  EXPECT_EQ(notificationPrefix(std::nullopt), "away.-.");
}

TEST(AwaySessionsTest, StoredForm) {
  const std::vector<AwaySession> log = {{fromReferenceSeconds(10.25), "Anna", std::string("D1")},
                                        {fromReferenceSeconds(3.0), "An iPhone", std::nullopt}};
  const auto text = encodeAwaySessions(log);
  // Keys come in alphabetical order and a missing device is left out rather than written as null.
  EXPECT_EQ(text,
            R"([{"date":10.25,"device":"D1","name":"Anna"},{"date":3.0,"name":"An iPhone"}])");
  EXPECT_EQ(decodeAwaySessions(text), log);
  EXPECT_EQ(decodeAwaySessions("[]"), std::vector<AwaySession>{});
  // One bad entry fails the whole text: a wrong outer type, a missing date or name, or a field of
  // the wrong type.
  for (const std::string bad :
       {"", "{}", "[1]", R"([{"name":"A"}])", R"([{"date":1}])", R"([{"date":"1","name":"A"}])",
        R"([{"date":1,"name":"A","device":2}])"}) {
    EXPECT_FALSE(decodeAwaySessions(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velloro
