/*
 * Feeds evaluateAdmission the first bytes of a connection, the known device keys, the set of
 * devices allowed from away and whether the connection itself comes from away, and compares the
 * whole Admission it returns. The device is filled in only when an identify message carries a
 * proof that matches its key, name and purpose. The away flag is set when either the connection or
 * the message says so, even if the proof fails. The last flag needs both a proven device and its
 * name in the allowed set.
 */
#include "kit/away/admission.h"

#include <gtest/gtest.h>

#include "kit/security/device_proof.h"
#include "kit/wire/control.h"
#include "kit/wire/message.h"

namespace velloro {
namespace {

// The proof is made over the device name, so a row can spoil just one ingredient: the key, the
// purpose or the name.
Bytes identify(const std::string& device, const Bytes& key, bool away,
               DeviceProof::Purpose purpose = DeviceProof::Purpose::session) {
  return encode(MessageType::command, encodeJSON(HostCommand{cmd::Identify{
                                          device, DeviceProof::make(purpose, key, device), away}}));
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Admission, FromTheFirstBytes) {
  Bytes key(32, 7);
  Bytes other(32, 8);
  DeviceKeys keys{{"d1", key}};
  std::set<std::string> allowed{"d1"};
  std::set<std::string> none;
  struct Case {
    const char* what;
    Bytes bytes;
    // Points at one of the two sets above, which outlive the table.
    const std::set<std::string>* remote;
    bool away;
    Admission expected;
  };
  std::vector<Case> cases{
      {"ping first", encode(MessageType::ping, {}), &allowed, false, {std::nullopt, false, false}},
      {"ping first, away",
       encode(MessageType::ping, {}),
       &allowed,
       true,
       {std::nullopt, true, false}},
      {"valid at home", identify("d1", key, false), &none, false, {"d1", false, false}},
      {"valid, allowed", identify("d1", key, false), &allowed, false, {"d1", false, true}},
      {"valid, away, not allowed", identify("d1", key, false), &none, true, {"d1", true, false}},
      {"claims away at home", identify("d1", key, true), &allowed, false, {"d1", true, true}},
      {"wrong proof claiming away",
       identify("d1", other, true),
       &allowed,
       false,
       {std::nullopt, true, false}},
      {"proof for another purpose",
       identify("d1", key, false, DeviceProof::Purpose::forget),
       &allowed,
       false,
       {std::nullopt, false, false}},
      {"unknown device", identify("d2", key, false), &allowed, false, {std::nullopt, false, false}},
      {"side then identify",
       encode(MessageType::side, {}) + identify("d1", key, false),
       &allowed,
       false,
       {"d1", false, true}},
      {"two sides",
       encode(MessageType::side, {}) + encode(MessageType::side, {}) + identify("d1", key, false),
       &allowed,
       false,
       {std::nullopt, false, false}},
      {"another command",
       encode(MessageType::command, encodeJSON(HostCommand{cmd::Wake{}})),
       &allowed,
       false,
       {std::nullopt, false, false}},
      {"truncated identify",
       [&] {
         // Without its last byte the message is incomplete, so no device is proven, while the away
         // flag of the connection still comes through.
         auto b = identify("d1", key, false);
         b.pop_back();
         return b;
       }(),
       &allowed,
       true,
       {std::nullopt, true, false}},
      {"bad length", Bytes{0, 0, 0, 0, 0x12}, &allowed, false, {std::nullopt, false, false}},
      {"empty", Bytes{}, &allowed, false, {std::nullopt, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateAdmission(c.bytes, keys, *c.remote, c.away), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velloro
