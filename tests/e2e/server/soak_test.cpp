// A thousand phones that connect, identify and leave must leave nothing behind.

#include <dirent.h>

#include "tests/unit/host/server/server_fixture.h"

namespace velloro::testing {
namespace {

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder)) ++count;
    ::closedir(folder);
  }
  return count;
}

class Soak : public ServerFixture {};

TEST_F(Soak, AThousandConnectIdentifyDisconnectCycles) {
  makeServer();
  // One cycle first, so that lazily opened descriptors (log file, random source) exist.
  {
    Phone phone(io);
    ASSERT_TRUE(phone.connect(port(), "phoneA", keys.at("phoneA")));
    phone.send(identifyFrame("phoneA", keys.at("phoneA")));
    ASSERT_TRUE(phone.nextReply());
  }
  runFor(io, 100ms);
  auto before = openDescriptors();
  for (int i = 0; i < 1000; ++i) {
    Phone phone(io);
    auto device = i % 2 ? "phoneA" : "phoneB";
    ASSERT_TRUE(phone.connect(port(), device, keys.at(device))) << i;
    phone.send(identifyFrame(device, keys.at(device)));
    ASSERT_TRUE(phone.nextReply()) << i;
    phone.close();
  }
  ASSERT_TRUE(runUntil(io, [&] { return !server->hasSession(); }));
  runFor(io, 300ms);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(statuses.back(), "listening");
}

}  // namespace
}  // namespace velloro::testing
