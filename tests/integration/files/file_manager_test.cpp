// Received files are shown through the file manager interface of a real session bus.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/files/file_manager.h"
#include "tests/support/bus.h"

namespace velloro {
namespace {

TEST(FileManager, ShowItemsGetsTheFileURIOfTheSavedFile) {
  char pattern[] = "/tmp/velloro-reveal-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  std::filesystem::path root = pattern;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  {
    test::PrivateBus bus(root, "session");
    ASSERT_FALSE(bus.address.empty());
    std::mutex guard;
    std::vector<std::string> shown;
    std::string startup = "-";
    auto& manager = bus.serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    manager.registerMethod("ShowItems")
        .onInterface("org.freedesktop.FileManager1")
        .implementedAs([&](const std::vector<std::string>& uris, const std::string& id) {
          std::lock_guard lock(guard);
          shown.insert(shown.end(), uris.begin(), uris.end());
          startup = id;
        });
    manager.finishRegistration();
    bus.run();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

    asio::io_context io;
    auto reveal = makeFileManagerReveal(io);
    ASSERT_TRUE(reveal);
    reveal("/home/ann/Downloads/Velloro/report 2#.pdf");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(10));
      // Taken after the loop has run and released each round, so the handler can get in.
      std::lock_guard lock(guard);
      if (!shown.empty()) break;
    }
    std::lock_guard lock(guard);
    // The space becomes %20 and the # becomes %23; a bare # would start a fragment and cut the
    // name short.
    EXPECT_EQ(shown,
              std::vector<std::string>{"file:///home/ann/Downloads/Velloro/report%202%23.pdf"});
    EXPECT_EQ(startup, "");
  }
  if (kept) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kept->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velloro
