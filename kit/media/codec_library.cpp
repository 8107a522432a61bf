#include "kit/media/codec_library.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

namespace velloro {
namespace {

constexpr const char* kFile = "libvelloro_codecs.so";

// LeakSanitizer cannot see through an unloaded module: the codecs' own lasting allocations,
// held by its globals, would be reported as leaks. Sanitizer builds keep it mapped.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeep = RTLD_NODELETE;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kKeep = RTLD_NODELETE;
#else
constexpr int kKeep = 0;
#endif
#else
constexpr int kKeep = 0;
#endif

std::mutex lock;  // guards what follows
void* handle = nullptr;
const CodecLibrary* table = nullptr;
int holders = 0;
std::string whyNot;
// Mapped before the library was first loaded: what stays after an unload is not in it.
std::optional<std::set<std::string>> filesBefore;

// One mapping of /proc/self/smaps.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool writable = false;
  std::string path;
  std::int64_t changedKb = 0;  // pages of its own (copied on write), not the file's
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> list;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon) &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      Mapping mapping;
      mapping.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      mapping.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      mapping.writable = perms.size() > 1 && perms[1] == 'w';
      mapping.path = path;
      list.push_back(std::move(mapping));
    } else if (!list.empty() &&
               (line.rfind("Anonymous:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)) {
      list.back().changedKb += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return list;
}

std::set<std::string> mappedFiles() {
  std::set<std::string> files;
  for (const Mapping& mapping : mappings()) {
    if (mapping.path.rfind('/', 0) == 0) files.insert(mapping.path);
  }
  return files;
}

// libx265 stays mapped after the unload (its unique symbols pin it, and what it needs),
// holding the pages its sessions touched. Those of its code and constants are given back
// as an unload would give them: read from the file again when the next stream runs it.
// Only mappings that cannot be written and hold nothing but the file's own pages qualify,
// so no state and no relocation is lost.
void giveBackStayingPages() {
  for (const Mapping& mapping : mappings()) {
    if (mapping.writable || mapping.changedKb != 0 || mapping.path.rfind('/', 0) != 0 ||
        !filesBefore || filesBefore->count(mapping.path) != 0) {
      continue;
    }
    madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED);
  }
}

// Under `lock`.
bool load() {
  std::vector<std::string> candidates;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    candidates.push_back((self.parent_path() / kFile).string());
    candidates.push_back((self.parent_path().parent_path() / "lib" / "velloro" / kFile).string());
  }
  candidates.emplace_back(kFile);
  if (!kKeep && !filesBefore) filesBefore = mappedFiles();
  for (const std::string& path : candidates) {
    if (path.find('/') != std::string::npos && !std::filesystem::exists(path, error)) continue;
    void* opened = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kKeep);
    if (!opened) {
      const char* reason = dlerror();
      whyNot = reason ? reason : "cannot be loaded";
      continue;
    }
    using Entry = const CodecLibrary* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(opened, "velloro_codec_library"));
    if (!entry) {
      whyNot = path + " has no entry";
      dlclose(opened);
      continue;
    }
    handle = opened;
    table = entry();
    whyNot.clear();
    return true;
  }
  if (whyNot.empty()) whyNot = std::string(kFile) + " not found";
  return false;
}

void release() {
  std::lock_guard guard(lock);
  if (--holders > 0) return;
  dlclose(handle);
  handle = nullptr;
  table = nullptr;
  if (!kKeep) giveBackStayingPages();
}

}  // namespace

std::shared_ptr<const CodecLibrary> holdCodecLibrary() {
  std::lock_guard guard(lock);
  if (!table && !load()) return nullptr;
  ++holders;
  return std::shared_ptr<const CodecLibrary>(table, [](const CodecLibrary*) { release(); });
}

std::string codecLibraryError() {
  std::lock_guard guard(lock);
  return whyNot;
}

namespace {

// A backend made by the library, which it keeps loaded until the backend is gone.
class HeldBackend final : public VideoBackend {
 public:
  HeldBackend(std::shared_ptr<const CodecLibrary> library, std::unique_ptr<VideoBackend> inner)
      : library_(std::move(library)), inner_(std::move(inner)) {}
  ~HeldBackend() override { inner_.reset(); }

  std::string name() const override { return inner_->name(); }
  std::optional<std::string> open(int width, int height, std::int64_t bitrate) override {
    return inner_->open(width, height, bitrate);
  }
  void close() override { inner_->close(); }
  std::vector<Bytes> parameterSets() const override { return inner_->parameterSets(); }
  bool takesQuantizers() const override { return inner_->takesQuantizers(); }
  std::optional<std::string> encode(const VideoImage& image, std::int64_t pts, bool keyframe,
                                    int forcedQp, const PacketSink& out) override {
    return inner_->encode(image, pts, keyframe, forcedQp, out);
  }
  bool setBitrate(std::int64_t bitrate) override { return inner_->setBitrate(bitrate); }

 private:
  std::shared_ptr<const CodecLibrary> library_;
  std::unique_ptr<VideoBackend> inner_;
};

template <class Make>
std::unique_ptr<VideoBackend> held(Make make) {
  auto library = holdCodecLibrary();
  if (!library) return nullptr;
  auto inner = make(*library);
  if (!inner) return nullptr;
  return std::make_unique<HeldBackend>(std::move(library), std::move(inner));
}

}  // namespace

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::unique_ptr<VideoBackend> makeX265Backend() {
  return held([](const CodecLibrary& library) { return library.makeX265(); });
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
  return [kind, node] {
    return held([&](const CodecLibrary& library) { return library.makeHardware(kind, node); });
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
