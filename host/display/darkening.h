#pragma once

// Blacking out the physical screens through their CRTC gamma ramps, and always bringing
// them back: on request, at session end, at exit, and at the next start after a crash.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/owner_thread.h"

namespace velloro {

struct GammaRamp {
  std::vector<std::uint16_t> red;
  std::vector<std::uint16_t> green;
  std::vector<std::uint16_t> blue;
  bool operator==(const GammaRamp&) const = default;
};

// The X server's CRTC gamma. Owned by the main thread.
class GammaControl {
 public:
  // RandR on $DISPLAY; nothing without an X server or RandR.
  static std::unique_ptr<GammaControl> create();

  GammaControl() = default;
  virtual ~GammaControl() = default;
  GammaControl(const GammaControl&) = delete;
  GammaControl& operator=(const GammaControl&) = delete;

  // Which X server this is, so a saved copy is only put back where it came from.
  virtual std::string displayName() = 0;
  // CRTCs that show something (they have a mode).
  virtual std::vector<std::uint32_t> activeCrtcs() = 0;
  // Nothing when the CRTC is gone or its driver has no gamma (size 0).
  virtual std::optional<GammaRamp> gamma(std::uint32_t crtc) = 0;
  virtual bool setGamma(std::uint32_t crtc, const GammaRamp& ramp) = 0;
};

// Owned by the main thread. Destroying it puts every saved ramp back.
class Darkening {
 public:
  struct Result {
    int black = 0;         // CRTCs now showing black
    int withoutGamma = 0;  // CRTCs that cannot be darkened
    bool operator==(const Result&) const = default;
  };

  // `copy` keeps the ramps on disk while the screens are dark; `spared` names the CRTC of
  // our own virtual display, which stays as it is.
  Darkening(GammaControl& gamma, std::filesystem::path copy,
            std::function<std::optional<std::uint32_t>()> spared);
  ~Darkening();
  Darkening(const Darkening&) = delete;
  Darkening& operator=(const Darkening&) = delete;

  // $XDG_STATE_HOME/velloro/gamma.json (default ~/.local/state).
  static std::filesystem::path standardCopy();

  // Puts back the ramps a run that ended without restoring them left on disk; true when it
  // restored any.
  bool recover();
  // Black on every active CRTC but the spared one. Again while dark: CRTCs that came up
  // since are darkened too, and one that became the spared CRTC gets its ramp back.
  Result darken();
  void restore();
  bool dark() const {
    owner_.check("Darkening::dark");
    return !saved_.empty();
  }

 private:
  bool writeCopy();

  GammaControl& gamma_;
  std::filesystem::path copy_;
  std::function<std::optional<std::uint32_t>()> spared_;
  std::map<std::uint32_t, GammaRamp> saved_;
  OwnerThread owner_;
};

}  // namespace velloro
