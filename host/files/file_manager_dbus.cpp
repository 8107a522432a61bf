// The freedesktop file manager interface: ShowItems(file URIs, startup id).

#include <uriparser/Uri.h>

#include <sdbus-c++/sdbus-c++.h>
#include <memory>
#include <vector>

#include "host/files/file_manager.h"
#include "host/platform/dbus.h"

namespace velloro {
namespace {

std::optional<std::string> fileURI(const std::string& path) {
  // uriparser needs up to 3 bytes per byte of the path plus "file://" and the terminator.
  std::vector<char> text(path.size() * 3 + 8);
  if (path.empty() || path.front() != '/' ||
      uriUnixFilenameToUriStringA(path.c_str(), text.data()) != URI_SUCCESS) {
    return std::nullopt;
  }
  return std::string(text.data());
}

struct FileManager {
  std::unique_ptr<BusConnection> bus;
  std::unique_ptr<sdbus::IProxy> proxy;
};

}  // namespace

std::function<void(const std::string& path)> makeFileManagerReveal(asio::io_context& main) {
  auto manager = std::make_shared<FileManager>();
  manager->bus = BusConnection::open(main, BusConnection::Bus::session);
  if (!manager->bus) return {};
  try {
    manager->proxy = sdbus::createProxy(manager->bus->connection(), "org.freedesktop.FileManager1",
                                        "/org/freedesktop/FileManager1");
  } catch (const sdbus::Error&) {
    return {};
  }
  return [manager](const std::string& path) {
    auto uri = fileURI(path);
    if (!uri) return;
    try {
      // The file manager may first have to be started; its answer is not needed.
      manager->proxy->callMethodAsync("ShowItems")
          .onInterface("org.freedesktop.FileManager1")
          .withArguments(std::vector<std::string>{*uri}, std::string())
          .uponReplyInvoke([](const sdbus::Error*) {});
    } catch (const sdbus::Error&) {
    }
  };
}

}  // namespace velloro
