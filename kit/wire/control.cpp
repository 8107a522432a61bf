/*
 * Turns input events, host commands and host replies into JSON bytes and back. Each message is a
 * variant, and each of its alternatives has a Case specialisation holding its JSON name, a writer
 * for its payload and a reader. Encoding visits the variant, has the matching Case build the
 * payload, pairs it with the name and dumps the result. Decoding goes the other way: the name
 * found in the JSON gives an index, and the index picks the reader. Writer and reader of a case
 * must agree on every key.
 */
#include "kit/wire/control.h"

#include <array>
#include <utility>

#include "kit/wire/json.h"

namespace velloro {

namespace {

// Indexed by the numeric value of SystemAction, so the order here must follow the enumerators: the
// action with value 3 is written as "spaceLeft". Inserting a name in the middle shifts the meaning
// of those after it.
constexpr std::array<const char*, 8> kSystemActionNames = {
    "missionControl", "appWindows", "showDesktop", "spaceLeft",
    "spaceRight",     "lock",       "sleep",       "nextInputSource",
};

}  // namespace

// The cast to an unsigned index lets one comparison cover both ends: a negative value becomes a
// huge index and fails the bound check just as one past the table does.
const char* name(SystemAction action) {
  const auto index = static_cast<std::size_t>(action);
  return index < kSystemActionNames.size() ? kSystemActionNames[index] : "";
}

// The reverse of name(): an exact, case-sensitive match whose position in the table becomes the
// enumerator. Text that matches no entry gives nothing, which readSystemAction turns into a
// ReadError.
std::optional<SystemAction> systemActionNamed(std::string_view text) {
  for (std::size_t i = 0; i < kSystemActionNames.size(); ++i) {
    if (text == kSystemActionNames[i]) return static_cast<SystemAction>(i);
  }
  return std::nullopt;
}

namespace jsonconv {

namespace {

// One specialisation per enumeration case: its JSON name, writer and reader.
template <class T>
struct Case;

// For a case without fields. The payload is written as an empty object and ignored on reading, so
// extra keys in it do no harm. The macro leaves out the final semicolon, which each use supplies.
#define VELLORO_EMPTY_CASE(Type, caseName)                      \
  template <>                                                   \
  struct Case<Type> {                                           \
    static constexpr const char* name = caseName;               \
    static Value write(const Type&) { return Value::object(); } \
    static Type read(const Value&) { return Type{}; }           \
  }

// A case holding one unlabelled value under "_0".
#define VELLORO_VALUE_CASE(Type, caseName, reader)                               \
  template <>                                                                    \
  struct Case<Type> {                                                            \
    static constexpr const char* name = caseName;                                \
    static Value write(const Type& c) {                                          \
      Value out = Value::object();                                               \
      out["_0"] = unlabelled(c.value);                                           \
      return out;                                                                \
    }                                                                            \
    static Type read(const Value& o) { return Type{required(o, "_0", reader)}; } \
  }

// The unlabelled overloads let VELLORO_VALUE_CASE pick the conversion from the type of c.value. A
// plain const char* would choose the bool overload, since that conversion is built in, so text has
// to arrive as std::string.
Value unlabelled(const std::string& s) {
  return Value(s);
}
Value unlabelled(bool b) {
  return Value(b);
}
// Writes the action by its name rather than its number, which is the form readSystemAction
// expects.
Value unlabelled(SystemAction action) {
  return Value(name(action));
}

// Both tables are expanded from the same index pack, so position i in names and in readers stands
// for alternative i of the variant. If readCase reports index 2, readers[2] builds the third
// alternative from the payload.
template <class Variant, std::size_t... I>
Variant readVariant(const Value& value, std::index_sequence<I...>) {
  static constexpr std::array<const char*, sizeof...(I)> names = {
      Case<std::variant_alternative_t<I, Variant>>::name...};
  using Reader = Variant (*)(const Value&);
  // The index is known only at run time and cannot be a template argument, hence a table of
  // functions. The lambdas capture nothing, so they convert to plain function pointers that share
  // one signature.
  static constexpr std::array<Reader, sizeof...(I)> readers = {[](const Value& payload) -> Variant {
    return Case<std::variant_alternative_t<I, Variant>>::read(payload);
  }...};
  const auto [index, payload] = readCase(value, names);
  return readers[index](*payload);
}

// Supplies the indices 0 to N-1 for a variant of N alternatives. An alternative added to the
// variant without a Case specialisation fails to compile here instead of being missed at run time.
template <class Variant>
Variant readVariant(const Value& value) {
  return readVariant<Variant>(value, std::make_index_sequence<std::variant_size_v<Variant>>());
}

template <class Variant>
Value writeVariant(const Variant& value) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The visitor receives a const reference; decay_t above strips it to the bare type,
        // because Case is specialised only for that.
        return caseValue(Case<C>::name, Case<C>::write(c));
      },
      value);
}

// InputEvent

template <>
struct Case<input::PointerMove> {
  static constexpr const char* name = "pointerMove";
  static Value write(const input::PointerMove& c) {
    Value o = Value::object();
    o["x"] = c.x;
    o["y"] = c.y;
    return o;
  }
  static input::PointerMove read(const Value& o) {
    // The values fill the struct by position, not by key. Both are doubles, so swapping them would
    // still compile and silently exchange the axes.
    return {required(o, "x", readDouble), required(o, "y", readDouble)};
  }
};

template <>
struct Case<input::Button> {
  static constexpr const char* name = "button";
  static Value write(const input::Button& c) {
    Value o = Value::object();
    o["button"] = c.button;
    o["down"] = c.down;
    o["clicks"] = c.clicks;
    return o;
  }
  static input::Button read(const Value& o) {
    return {required(o, "button", readInt), required(o, "down", readBool),
            required(o, "clicks", readInt)};
  }
};

template <>
struct Case<input::Scroll> {
  static constexpr const char* name = "scroll";
  static Value write(const input::Scroll& c) {
    Value o = Value::object();
    o["dx"] = c.dx;
    o["dy"] = c.dy;
    return o;
  }
  static input::Scroll read(const Value& o) {
    return {required(o, "dx", readDouble), required(o, "dy", readDouble)};
  }
};

// The payload is an object with the single key "_0", so the text "hi" is written as {"_0":"hi"}.
VELLORO_VALUE_CASE(input::Text, "text", readString);

template <>
struct Case<input::Key> {
  static constexpr const char* name = "key";
  static Value write(const input::Key& c) {
    Value o = Value::object();
    o["code"] = c.code;
    o["down"] = c.down;
    // Modifiers travel as their raw number, and readModifiers takes them back through readUInt8,
    // so what is written has to fit in 8 bits.
    o["modifiers"] = toValue(c.modifiers);
    return o;
  }
  static input::Key read(const Value& o) {
    return {required(o, "code", readUInt16), required(o, "down", readBool),
            required(o, "modifiers", readModifiers)};
  }
};

// Unlike input::Key, this names its key by a character string instead of a numeric code and has no
// down flag, so one event stands for the whole chord.
template <>
struct Case<input::Chord> {
  static constexpr const char* name = "chord";
  static Value write(const input::Chord& c) {
    Value o = Value::object();
    o["character"] = c.character;
    o["modifiers"] = toValue(c.modifiers);
    return o;
  }
  static input::Chord read(const Value& o) {
    return {required(o, "character", readString), required(o, "modifiers", readModifiers)};
  }
};

// HostCommand

template <>
struct Case<cmd::Display> {
  static constexpr const char* name = "display";
  static Value write(const cmd::Display& c) {
    Value o = Value::object();
    o["width"] = c.width;
    o["height"] = c.height;
    return o;
  }
  static cmd::Display read(const Value& o) {
    return {required(o, "width", readInt), required(o, "height", readInt)};
  }
};

VELLORO_EMPTY_CASE(cmd::SleepDisplay, "sleepDisplay");

template <>
struct Case<cmd::SetClipboard> {
  static constexpr const char* name = "setClipboard";
  static Value write(const cmd::SetClipboard& c) {
    Value o = Value::object();
    o["text"] = c.text;
    o["paste"] = c.paste;
    return o;
  }
  static cmd::SetClipboard read(const Value& o) {
    return {required(o, "text", readString), required(o, "paste", readBool)};
  }
};

VELLORO_EMPTY_CASE(cmd::RequestClipboard, "requestClipboard");
VELLORO_EMPTY_CASE(cmd::Wake, "wake");

template <>
struct Case<cmd::Quality> {
  static constexpr const char* name = "quality";
  static Value write(const cmd::Quality& c) {
    Value o = Value::object();
    o["bitrate"] = c.bitrate;
    return o;
  }
  static cmd::Quality read(const Value& o) { return {required(o, "bitrate", readInt)}; }
};

template <>
struct Case<cmd::ActivateApp> {
  static constexpr const char* name = "activateApp";
  static Value write(const cmd::ActivateApp& c) {
    Value o = Value::object();
    o["bundleID"] = c.bundleID;
    return o;
  }
  static cmd::ActivateApp read(const Value& o) { return {required(o, "bundleID", readString)}; }
};

template <>
struct Case<cmd::Unlock> {
  static constexpr const char* name = "unlock";
  static Value write(const cmd::Unlock& c) {
    Value o = Value::object();
    o["password"] = c.password;
    return o;
  }
  static cmd::Unlock read(const Value& o) { return {required(o, "password", readString)}; }
};

VELLORO_EMPTY_CASE(cmd::RequestFiles, "requestFiles");
// The payload holds the action's name, as in {"_0":"lock"}. A name missing from kSystemActionNames
// makes the read throw, so the whole command is rejected.
VELLORO_VALUE_CASE(cmd::System, "system", readSystemAction);

template <>
struct Case<cmd::ShowDisplay> {
  static constexpr const char* name = "showDisplay";
  static Value write(const cmd::ShowDisplay& c) {
    Value o = Value::object();
    // The id may be absent. It is written with putOptional and read with optional, and the two
    // have to stay paired: reading with required would reject a command that carries no id.
    putOptional(o, "id", c.id);
    return o;
  }
  static cmd::ShowDisplay read(const Value& o) { return {optional(o, "id", readUInt32)}; }
};

VELLORO_VALUE_CASE(cmd::Darken, "darken", readBool);
VELLORO_VALUE_CASE(cmd::Audio, "audio", readBool);
VELLORO_VALUE_CASE(cmd::ClipboardSync, "clipboardSync", readBool);
VELLORO_VALUE_CASE(cmd::OpenURL, "openURL", readString);
VELLORO_EMPTY_CASE(cmd::RequestText, "requestText");

template <>
struct Case<cmd::PushToken> {
  static constexpr const char* name = "pushToken";
  static Value write(const cmd::PushToken& c) {
    Value o = Value::object();
    o["token"] = c.token;
    o["sandbox"] = c.sandbox;
    // Here device and proof may both be missing, while Forget and Identify require them. A reader
    // of this command must therefore check each one before using it.
    putOptional(o, "device", c.device);
    putOptional(o, "proof", c.proof);
    return o;
  }
  static cmd::PushToken read(const Value& o) {
    return {required(o, "token", readString), required(o, "sandbox", readBool),
            optional(o, "device", readString), optional(o, "proof", readBytes)};
  }
};

template <>
struct Case<cmd::Forget> {
  static constexpr const char* name = "forget";
  static Value write(const cmd::Forget& c) {
    Value o = Value::object();
    o["device"] = c.device;
    // Goes through bytesValue so that the text matches what readBytes expects on the other side;
    // Identify does the same with its proof.
    o["proof"] = bytesValue(c.proof);
    o["pairing"] = c.pairing;
    return o;
  }
  static cmd::Forget read(const Value& o) {
    return {required(o, "device", readString), required(o, "proof", readBytes),
            required(o, "pairing", readBool)};
  }
};

template <>
struct Case<cmd::Identify> {
  static constexpr const char* name = "identify";
  static Value write(const cmd::Identify& c) {
    Value o = Value::object();
    o["device"] = c.device;
    o["proof"] = bytesValue(c.proof);
    o["away"] = c.away;
    return o;
  }
  static cmd::Identify read(const Value& o) {
    return {required(o, "device", readString), required(o, "proof", readBytes),
            required(o, "away", readBool)};
  }
};

// HostReply

VELLORO_VALUE_CASE(reply::Clipboard, "clipboard", readString);

template <>
struct Case<reply::Apps> {
  static constexpr const char* name = "apps";
  static Value write(const reply::Apps& c) {
    Value o = Value::object();
    // Starting from an array value means that an empty list is still written as [], which matters
    // because the reader requires the "list" key.
    Value list = Value::array();
    for (const auto& app : c.list) list.push_back(toValue(app));
    o["list"] = std::move(list);
    putOptional(o, "front", c.front);
    return o;
  }
  static reply::Apps read(const Value& o) {
    // required wants a reader taking just the value, while readArray also needs the reader for one
    // element; the lambda binds that second argument.
    return {required(o, "list", [](const Value& v) { return readArray(v, readAppInfo); }),
            optional(o, "front", readString)};
  }
};

template <>
struct Case<reply::FrontApp> {
  static constexpr const char* name = "frontApp";
  static Value write(const reply::FrontApp& c) {
    Value o = Value::object();
    o["bundleID"] = c.bundleID;
    return o;
  }
  static reply::FrontApp read(const Value& o) { return {required(o, "bundleID", readString)}; }
};

template <>
struct Case<reply::Keyboard> {
  static constexpr const char* name = "keyboard";
  static Value write(const reply::Keyboard& c) {
    Value o = Value::object();
    Value labels = Value::array();
    for (const auto& label : c.labels) labels.push_back(toValue(label));
    o["labels"] = std::move(labels);
    return o;
  }
  static reply::Keyboard read(const Value& o) {
    return {required(o, "labels", [](const Value& v) { return readArray(v, readKeyLabel); })};
  }
};

template <>
struct Case<reply::Lock> {
  static constexpr const char* name = "lock";
  static Value write(const reply::Lock& c) {
    Value o = Value::object();
    o["locked"] = c.locked;
    return o;
  }
  static reply::Lock read(const Value& o) { return {required(o, "locked", readBool)}; }
};

template <>
struct Case<reply::Notice> {
  static constexpr const char* name = "notice";
  static Value write(const reply::Notice& c) {
    Value o = Value::object();
    o["text"] = c.text;
    return o;
  }
  static reply::Notice read(const Value& o) { return {required(o, "text", readString)}; }
};

template <>
struct Case<reply::Alert> {
  static constexpr const char* name = "alert";
  static Value write(const reply::Alert& c) {
    Value o = Value::object();
    o["title"] = c.title;
    o["text"] = c.text;
    return o;
  }
  static reply::Alert read(const Value& o) {
    return {required(o, "title", readString), required(o, "text", readString)};
  }
};

template <>
struct Case<reply::Displays> {
  static constexpr const char* name = "displays";
  static Value write(const reply::Displays& c) {
    Value o = Value::object();
    Value list = Value::array();
    for (const auto& display : c.list) list.push_back(toValue(display));
    o["list"] = std::move(list);
    // Only the current display may be left out; the list itself is required, even when it is
    // empty.
    putOptional(o, "current", c.current);
    return o;
  }
  static reply::Displays read(const Value& o) {
    return {required(o, "list", [](const Value& v) { return readArray(v, readDisplayInfo); }),
            optional(o, "current", readUInt32)};
  }
};

// HostCommand has a case of the same name that carries a bool, while this one carries text. They
// do not clash, because names are looked up within one variant type at a time.
VELLORO_VALUE_CASE(reply::ClipboardSync, "clipboardSync", readString);
VELLORO_EMPTY_CASE(reply::Replaced, "replaced");

template <>
struct Case<reply::Access> {
  static constexpr const char* name = "access";
  static Value write(const reply::Access& c) {
    Value o = Value::object();
    o["remote"] = c.remote;
    o["refused"] = c.refused;
    // Keeps "no list" apart from "an empty list": without a value the key is left out, while an
    // empty list still writes it, and the optional read restores the difference.
    if (c.hosts) o["hosts"] = stringsValue(*c.hosts);
    return o;
  }
  static reply::Access read(const Value& o) {
    return {required(o, "remote", readBool), required(o, "refused", readBool),
            optional(o, "hosts", readStrings)};
  }
};

#undef VELLORO_EMPTY_CASE
#undef VELLORO_VALUE_CASE

}  // namespace

Value toValue(Modifiers value) {
  return Value(value.rawValue);
}
Value toValue(SystemAction value) {
  return Value(name(value));
}

Value toValue(const DisplayInfo& value) {
  Value o = Value::object();
  o["id"] = value.id;
  o["name"] = value.name;
  o["width"] = value.width;
  o["height"] = value.height;
  return o;
}

Value toValue(const AppInfo& value) {
  Value o = Value::object();
  o["bundleID"] = value.bundleID;
  o["name"] = value.name;
  // An app without an icon is still valid: readAppInfo requires bundleID and name but reads the
  // icon as optional.
  putOptional(o, "icon", value.icon);
  return o;
}

Value toValue(const KeyLabel& value) {
  Value o = Value::object();
  o["code"] = value.code;
  o["plain"] = value.plain;
  o["shift"] = value.shift;
  o["option"] = value.option;
  o["optionShift"] = value.optionShift;
  return o;
}

// This overload and the two below differ only in the variant type, which selects the Case
// specialisations that writeVariant uses.
Value toValue(const InputEvent& value) {
  return writeVariant(value);
}
Value toValue(const HostCommand& value) {
  return writeVariant(value);
}
Value toValue(const HostReply& value) {
  return writeVariant(value);
}

Modifiers readModifiers(const Value& value) {
  return Modifiers{readUInt8(value)};
}

// Returns a plain action, so an unknown name has to leave by exception; there is no fallback
// action.
SystemAction readSystemAction(const Value& value) {
  auto action = systemActionNamed(readString(value));
  if (!action) throw ReadError("unknown system action");
  return *action;
}

DisplayInfo readDisplayInfo(const Value& value) {
  // The value comes straight from an array element or a caller, not from readCase, so it passes
  // through object() before its keys are looked up. The other two readers of plain structs do
  // likewise.
  const Value& o = object(value);
  return {required(o, "id", readUInt32), required(o, "name", readString),
          required(o, "width", readInt), required(o, "height", readInt)};
}

AppInfo readAppInfo(const Value& value) {
  const Value& o = object(value);
  return {required(o, "bundleID", readString), required(o, "name", readString),
          optional(o, "icon", readBytes)};
}

KeyLabel readKeyLabel(const Value& value) {
  const Value& o = object(value);
  // Four of the five values are strings filled in by position, so this order must follow the order
  // of the fields in KeyLabel; the compiler would not notice a swap.
  return {required(o, "code", readUInt16), required(o, "plain", readString),
          required(o, "shift", readString), required(o, "option", readString),
          required(o, "optionShift", readString)};
}

InputEvent readInputEvent(const Value& value) {
  return readVariant<InputEvent>(value);
}
HostCommand readHostCommand(const Value& value) {
  return readVariant<HostCommand>(value);
}
HostReply readHostReply(const Value& value) {
  return readVariant<HostReply>(value);
}

}  // namespace jsonconv

Bytes encodeJSON(const InputEvent& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}
Bytes encodeJSON(const HostCommand& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}
Bytes encodeJSON(const HostReply& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}

// The decoders hand jsonconv::decode the reader for their variant and give back either the message
// or a DecodeError. The caller must know which of the three kinds the bytes hold, since the JSON
// is matched only against that variant's names.
Expected<InputEvent, DecodeError> decodeInputEvent(BytesView json) {
  return jsonconv::decode(json, jsonconv::readInputEvent);
}
Expected<HostCommand, DecodeError> decodeHostCommand(BytesView json) {
  return jsonconv::decode(json, jsonconv::readHostCommand);
}
Expected<HostReply, DecodeError> decodeHostReply(BytesView json) {
  return jsonconv::decode(json, jsonconv::readHostReply);
}

// Looks only at which alternative the command holds, never at its contents: cmd::System gives true
// whatever the action, cmd::Identify gives false. A newly added command gives false until it is
// listed here.
bool carriedOnSideChannel(const HostCommand& command) {
  return std::holds_alternative<cmd::SetClipboard>(command) ||
         std::holds_alternative<cmd::Unlock>(command) ||
         std::holds_alternative<cmd::System>(command) ||
         std::holds_alternative<cmd::OpenURL>(command) ||
         std::holds_alternative<cmd::Forget>(command) ||
         std::holds_alternative<cmd::SleepDisplay>(command) ||
         std::holds_alternative<cmd::Wake>(command);
}

}  // namespace velloro
