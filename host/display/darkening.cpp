/*
 * Swaps the ramp of each active CRTC for zeros and holds the ramp to return to in saved_, so an
 * empty saved_ means nothing is dark. Data flows from the GammaControl into saved_, from there
 * into a JSON file, and only then do the black ramps go out. Restoring drains saved_ and drops the
 * file; recovery works from a file that an earlier run left. Recovery has to come before the first
 * darkening, because writing the copy replaces whatever file is there.
 */
#include "host/display/darkening.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace velloro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An empty channel counts as zero too, since all_of is true on no elements; darken() sorts out
// ramps with no entries before it asks.
bool allZero(const GammaRamp& ramp) {
  auto zero = [](const std::vector<std::uint16_t>& channel) {
    return std::all_of(channel.begin(), channel.end(), [](std::uint16_t v) { return v == 0; });
  };
  return zero(ramp.red) && zero(ramp.green) && zero(ramp.blue);
}

// What a screen shows with no correction at all.
GammaRamp linearRamp(std::size_t size) {
  GammaRamp ramp;
  std::vector<std::uint16_t> channel(size);
  for (std::size_t i = 0; i < size; ++i) {
    // With 256 entries the step is 65535 / 255 = 257, so entry 1 is 257 and entry 255 is 65535. A
    // single entry would divide by zero and gets full brightness instead.
    channel[i] = size > 1 ? static_cast<std::uint16_t>(i * 65535 / (size - 1)) : 65535;
  }
  ramp.red = ramp.green = ramp.blue = channel;
  return ramp;
}

// Keeps the length of each channel, because a CRTC takes only a ramp of its own size.
GammaRamp blackRamp(const GammaRamp& like) {
  GammaRamp ramp;
  ramp.red.assign(like.red.size(), 0);
  ramp.green.assign(like.green.size(), 0);
  ramp.blue.assign(like.blue.size(), 0);
  return ramp;
}

// One bad entry rejects the whole channel: a negative number, a fraction or 65536 gives nothing,
// so no shortened or wrapped ramp can reach a screen.
std::optional<std::vector<std::uint16_t>> channelFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint16_t> out;
  out.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_number_unsigned() || entry.get<std::uint64_t>() > 65535) return std::nullopt;
    out.push_back(static_cast<std::uint16_t>(entry.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

Darkening::Darkening(GammaControl& gamma, fs::path copy,
                     std::function<std::optional<std::uint32_t>()> spared)
    : gamma_(gamma), copy_(std::move(copy)), spared_(std::move(spared)) {}

// restore() uses gamma_, which is only a reference, so the GammaControl must outlive this object.
Darkening::~Darkening() {
  restore();
}

fs::path Darkening::standardCopy() {
  fs::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    state = fs::path(home) / ".local" / "state";
  } else {
    // With no absolute folder to build on the path is empty, which turns the copy off: writeCopy()
    // and recover() both return at once.
    return {};
  }
  return state / "velloro" / "gamma.json";
}

bool Darkening::recover() {
  owner_.check("Darkening::recover");
  std::error_code error;
  if (copy_.empty() || !fs::exists(copy_, error)) return false;
  json stored;
  {
    std::ifstream in(copy_);
    // Parsing without exceptions yields a discarded value on broken text, which fails the
    // is_object test below. The block closes the file before it may be removed.
    stored = json::parse(in, nullptr, false);
  }
  if (!stored.is_object() || !stored["crtcs"].is_object()) {
    fs::remove(copy_, error);
    return false;
  }
  // A copy from another X server waits until we run on that one again.
  if (stored.value("display", std::string()) != gamma_.displayName()) return false;
  bool restored = false;
  for (const auto& [key, entry] : stored["crtcs"].items()) {
    std::uint32_t crtc = 0;
    try {
      crtc = static_cast<std::uint32_t>(std::stoul(key));
    } catch (const std::exception&) {
      continue;
    }
    auto red = channelFrom(entry["red"]);
    auto green = channelFrom(entry["green"]);
    auto blue = channelFrom(entry["blue"]);
    auto current = gamma_.gamma(crtc);
    // A CRTC that is gone, or whose ramp length differs from the stored one, is passed over.
    if (!red || !green || !blue || !current || red->size() != current->red.size() ||
        green->size() != current->green.size() || blue->size() != current->blue.size()) {
      continue;
    }
    restored |= gamma_.setGamma(crtc, GammaRamp{*red, *green, *blue});
  }
  fs::remove(copy_, error);
  return restored;
}

Darkening::Result Darkening::darken() {
  owner_.check("Darkening::darken");
  Result result;
  const auto spared = spared_ ? spared_() : std::nullopt;
  if (spared) {
    // Leaving saved_ here also keeps the spared CRTC out of the copy written below.
    if (auto found = saved_.find(*spared); found != saved_.end()) {
      gamma_.setGamma(found->first, found->second);
      saved_.erase(found);
    }
  }
  std::map<std::uint32_t, GammaRamp> black;
  for (auto crtc : gamma_.activeCrtcs()) {
    // An empty `spared` equals no CRTC, so then none is skipped.
    if (crtc == spared) continue;
    if (saved_.count(crtc)) {
      // The server already holds black for this CRTC, so the saved ramp must not be read again;
      // only its lengths are needed.
      black[crtc] = blackRamp(saved_[crtc]);
      continue;
    }
    auto ramp = gamma_.gamma(crtc);
    if (!ramp || ramp->red.empty()) {
      ++result.withoutGamma;
      continue;
    }
    // A black ramp found here was left by a run that lost its copy: never keep black as
    // the ramp to return to.
    if (allZero(*ramp)) ramp = linearRamp(ramp->red.size());
    // Must come before the move, which empties the ramp whose sizes are read here.
    black[crtc] = blackRamp(*ramp);
    saved_[crtc] = std::move(*ramp);
  }
  // The copy is on disk before any screen goes black, so a crash cannot lose the ramps.
  writeCopy();
  for (const auto& [crtc, ramp] : black) {
    if (gamma_.setGamma(crtc, ramp)) ++result.black;
  }
  return result;
}

void Darkening::restore() {
  owner_.check("Darkening::restore");
  // Returning here also leaves the file alone, so a copy kept for another X server survives a run
  // that never went dark.
  if (saved_.empty()) return;
  bool all = true;
  // &= does not short-circuit, so one refused ramp does not stop the others from being put back.
  for (const auto& [crtc, ramp] : saved_) all &= gamma_.setGamma(crtc, ramp);
  saved_.clear();
  // Kept when the server did not take a ramp back (it went away first): the next start
  // tries again.
  std::error_code error;
  if (all && !copy_.empty()) fs::remove(copy_, error);
}

// Writes all of saved_ to a temporary file and renames it over the copy, so a reader finds the old
// text or the new one, never half of it.
bool Darkening::writeCopy() {
  if (copy_.empty()) return false;
  json crtcs = json::object();
  for (const auto& [crtc, ramp] : saved_) {
    crtcs[std::to_string(crtc)] = {{"red", ramp.red}, {"green", ramp.green}, {"blue", ramp.blue}};
  }
  const json stored = {{"display", gamma_.displayName()}, {"crtcs", crtcs}};
  std::error_code error;
  fs::create_directories(copy_.parent_path(), error);
  const auto temporary = copy_.string() + ".tmp";
  const auto text = stored.dump();
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write() may take fewer bytes than offered, so the loop goes on from the offset; a stop part
  // way leaves `written` short and fails the check below.
  while (written < text.size()) {
    auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name does not come to stand for data still on its way
  // to the disk.
  bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(temporary.c_str(), copy_.c_str()) != 0) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace velloro
