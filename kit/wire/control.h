#pragma once

// Control payloads: InputEvent (input), HostCommand (command), HostReply (reply).
// Each enumeration is a std::variant of one struct per case, in declaration order;
// a case with a single unlabelled value keeps it in `value` (JSON key "_0").

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/expected.h"

namespace velloro {

struct Modifiers {
  std::uint8_t rawValue = 0;

  static constexpr std::uint8_t command = 1;
  static constexpr std::uint8_t shift = 2;
  static constexpr std::uint8_t option = 4;
  static constexpr std::uint8_t control = 8;

  // The union of a list of members, e.g. Modifiers::of({Modifiers::command, Modifiers::shift}).
  static constexpr Modifiers of(std::initializer_list<std::uint8_t> members) {
    Modifiers out;
    for (std::uint8_t member : members)
      out.rawValue = static_cast<std::uint8_t>(out.rawValue | member);
    return out;
  }

  constexpr bool contains(std::uint8_t member) const { return (rawValue & member) == member; }
  constexpr Modifiers operator|(Modifiers other) const {
    return Modifiers{static_cast<std::uint8_t>(rawValue | other.rawValue)};
  }
  bool operator==(const Modifiers&) const = default;
};

enum class SystemAction {
  missionControl,
  appWindows,
  showDesktop,
  spaceLeft,
  spaceRight,
  lock,
  sleep,
  nextInputSource,
};

const char* name(SystemAction action);
std::optional<SystemAction> systemActionNamed(std::string_view name);

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const DisplayInfo&) const = default;
};

struct AppInfo {
  std::string bundleID;
  std::string name;
  std::optional<Bytes> icon;
  bool operator==(const AppInfo&) const = default;
};

struct KeyLabel {
  std::uint16_t code = 0;
  std::string plain;
  std::string shift;
  std::string option;
  std::string optionShift;
  bool operator==(const KeyLabel&) const = default;
};

namespace input {
struct PointerMove {
  double x = 0;
  double y = 0;
  bool operator==(const PointerMove&) const = default;
};
struct Button {
  std::int64_t button = 0;
  bool down = false;
  std::int64_t clicks = 0;
  bool operator==(const Button&) const = default;
};
struct Scroll {
  double dx = 0;
  double dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Text {
  std::string value;
  bool operator==(const Text&) const = default;
};
struct Key {
  std::uint16_t code = 0;
  bool down = false;
  Modifiers modifiers;
  bool operator==(const Key&) const = default;
};
struct Chord {
  std::string character;
  Modifiers modifiers;
  bool operator==(const Chord&) const = default;
};
}  // namespace input

using InputEvent = std::variant<input::PointerMove, input::Button, input::Scroll, input::Text,
                                input::Key, input::Chord>;

namespace cmd {
struct Display {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Display&) const = default;
};
struct SleepDisplay {
  bool operator==(const SleepDisplay&) const = default;
};
struct SetClipboard {
  std::string text;
  bool paste = false;
  bool operator==(const SetClipboard&) const = default;
};
struct RequestClipboard {
  bool operator==(const RequestClipboard&) const = default;
};
struct Wake {
  bool operator==(const Wake&) const = default;
};
struct Quality {
  std::int64_t bitrate = 0;
  bool operator==(const Quality&) const = default;
};
struct ActivateApp {
  std::string bundleID;
  bool operator==(const ActivateApp&) const = default;
};
struct Unlock {
  std::string password;
  bool operator==(const Unlock&) const = default;
};
struct RequestFiles {
  bool operator==(const RequestFiles&) const = default;
};
struct System {
  SystemAction value = SystemAction::missionControl;
  bool operator==(const System&) const = default;
};
struct ShowDisplay {
  std::optional<std::uint32_t> id;
  bool operator==(const ShowDisplay&) const = default;
};
struct Darken {
  bool value = false;
  bool operator==(const Darken&) const = default;
};
struct Audio {
  bool value = false;
  bool operator==(const Audio&) const = default;
};
struct ClipboardSync {
  bool value = false;
  bool operator==(const ClipboardSync&) const = default;
};
struct OpenURL {
  std::string value;
  bool operator==(const OpenURL&) const = default;
};
struct RequestText {
  bool operator==(const RequestText&) const = default;
};
struct PushToken {
  std::string token;
  bool sandbox = false;
  std::optional<std::string> device;
  std::optional<Bytes> proof;
  bool operator==(const PushToken&) const = default;
};
struct Forget {
  std::string device;
  Bytes proof;
  bool pairing = false;
  bool operator==(const Forget&) const = default;
};
struct Identify {
  std::string device;
  Bytes proof;
  bool away = false;
  bool operator==(const Identify&) const = default;
};
}  // namespace cmd

using HostCommand =
    std::variant<cmd::Display, cmd::SleepDisplay, cmd::SetClipboard, cmd::RequestClipboard,
                 cmd::Wake, cmd::Quality, cmd::ActivateApp, cmd::Unlock, cmd::RequestFiles,
                 cmd::System, cmd::ShowDisplay, cmd::Darken, cmd::Audio, cmd::ClipboardSync,
                 cmd::OpenURL, cmd::RequestText, cmd::PushToken, cmd::Forget, cmd::Identify>;

namespace reply {
struct Clipboard {
  std::string value;
  bool operator==(const Clipboard&) const = default;
};
struct Apps {
  std::vector<AppInfo> list;
  std::optional<std::string> front;
  bool operator==(const Apps&) const = default;
};
struct FrontApp {
  std::string bundleID;
  bool operator==(const FrontApp&) const = default;
};
struct Keyboard {
  std::vector<KeyLabel> labels;
  bool operator==(const Keyboard&) const = default;
};
struct Lock {
  bool locked = false;
  bool operator==(const Lock&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Alert {
  std::string title;
  std::string text;
  bool operator==(const Alert&) const = default;
};
struct Displays {
  std::vector<DisplayInfo> list;
  std::optional<std::uint32_t> current;
  bool operator==(const Displays&) const = default;
};
struct ClipboardSync {
  std::string value;
  bool operator==(const ClipboardSync&) const = default;
};
struct Replaced {
  bool operator==(const Replaced&) const = default;
};
struct Access {
  bool remote = false;
  bool refused = false;
  std::optional<std::vector<std::string>> hosts;
  bool operator==(const Access&) const = default;
};
}  // namespace reply

using HostReply = std::variant<reply::Clipboard, reply::Apps, reply::FrontApp, reply::Keyboard,
                               reply::Lock, reply::Notice, reply::Alert, reply::Displays,
                               reply::ClipboardSync, reply::Replaced, reply::Access>;

// Decoding never throws; the error text says what was wrong.
using DecodeError = std::string;

Bytes encodeJSON(const InputEvent& value);
Bytes encodeJSON(const HostCommand& value);
Bytes encodeJSON(const HostReply& value);

Expected<InputEvent, DecodeError> decodeInputEvent(BytesView json);
Expected<HostCommand, DecodeError> decodeHostCommand(BytesView json);
// The commands a host carries out when they come on a side channel; it ignores all others there.
bool carriedOnSideChannel(const HostCommand& command);
Expected<HostReply, DecodeError> decodeHostReply(BytesView json);

}  // namespace velloro
