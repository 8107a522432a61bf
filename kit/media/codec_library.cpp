#include "kit/media/codec_library.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace velloro {
namespace {

constexpr const char* kFile = "libvelloro_codecs.so";

std::once_flag loading;
const CodecLibrary* loaded = nullptr;
std::string whyNot;

void load() {
  std::vector<std::string> candidates;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    candidates.push_back((self.parent_path() / kFile).string());
    candidates.push_back((self.parent_path().parent_path() / "lib" / "velloro" / kFile).string());
  }
  candidates.emplace_back(kFile);
  for (const std::string& path : candidates) {
    if (path.find('/') != std::string::npos && !std::filesystem::exists(path, error)) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* reason = dlerror();
      whyNot = reason ? reason : "cannot be loaded";
      continue;
    }
    using Entry = const CodecLibrary* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "velloro_codec_library"));
    if (!entry) {
      whyNot = path + " has no entry";
      dlclose(handle);
      continue;
    }
    // Kept for the process's life: codec state lives on in the libraries it maps.
    loaded = entry();
    return;
  }
  if (whyNot.empty()) whyNot = std::string(kFile) + " not found";
}

}  // namespace

const CodecLibrary* codecLibrary() {
  std::call_once(loading, load);
  return loaded;
}

std::string codecLibraryError() {
  std::call_once(loading, load);
  return whyNot;
}

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::unique_ptr<VideoBackend> makeX265Backend() {
  const CodecLibrary* library = codecLibrary();
  return library ? library->makeX265() : nullptr;
}

namespace {

std::vector<std::string> renderNodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::function<std::unique_ptr<VideoBackend>()> hardware(HardwareEncoder kind, std::string node) {
  return [kind, node]() -> std::unique_ptr<VideoBackend> {
    const CodecLibrary* library = codecLibrary();
    return library ? library->makeHardware(kind, node) : nullptr;
  };
}

}  // namespace

std::vector<VideoBackendMaker> hardwareBackends() {
  std::vector<VideoBackendMaker> order;
  for (const std::string& node : renderNodes())
    order.push_back({"hevc_vaapi on " + node, hardware(HardwareEncoder::vaapi, node)});
  order.push_back({"hevc_nvenc", hardware(HardwareEncoder::nvenc, {})});
  order.push_back({"hevc_qsv", hardware(HardwareEncoder::qsv, {})});
  return order;
}

std::vector<VideoBackendMaker> backendOrder(bool hardware) {
  std::vector<VideoBackendMaker> order;
  if (hardware) order = hardwareBackends();
  order.push_back({"libx265", makeX265Backend});
  return order;
}

}  // namespace velloro
