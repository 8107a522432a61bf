#pragma once

// The JSON conventions of every payload and stored record, in one place:
// - a missing member and a null member both mean "absent"; absent optionals are not written;
// - integers must be JSON integers (2.0 and 1.5 are not) and in range for their type;
// - floating-point values must be finite; a bool is never a number;
// - byte strings are standard Base64 with padding, strictly checked;
// - an enumeration with payloads is an object with exactly one member named after a case;
//   members with other names are ignored.
//
// The read* helpers throw ReadError; decode() catches every failure and returns it as a
// DecodeError, so the public decoders never throw.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/wire/bytes.h"
#include "kit/wire/control.h"
#include "kit/wire/expected.h"
#include "kit/wire/session.h"

namespace velloro::jsonconv {

using Value = nlohmann::json;

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidCaseCount = "Invalid number of keys found, expected one.";

// Requires an object.
const Value& object(const Value& value);
// Required member: present and not null.
const Value& member(const Value& object, const char* key);
// nullptr when the member is missing or null.
const Value* optionalMember(const Value& object, const char* key);

std::string readString(const Value& value);
bool readBool(const Value& value);
std::int64_t readInt(const Value& value);
std::uint8_t readUInt8(const Value& value);
std::uint16_t readUInt16(const Value& value);
std::uint32_t readUInt32(const Value& value);
double readDouble(const Value& value);
Bytes readBytes(const Value& value);
std::vector<std::string> readStrings(const Value& value);

template <class Read>
auto readArray(const Value& value, Read read) {
  using T = std::decay_t<decltype(read(value))>;
  if (!value.is_array()) throw ReadError("expected an array");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(read(element));
  return out;
}

template <class Read>
auto required(const Value& object, const char* key, Read read) {
  return read(member(object, key));
}

template <class Read>
auto optional(const Value& object, const char* key, Read read) {
  using T = std::decay_t<decltype(read(object))>;
  const Value* found = optionalMember(object, key);
  return found ? std::optional<T>(read(*found)) : std::optional<T>();
}

Value bytesValue(BytesView bytes);
Value stringsValue(const std::vector<std::string>& strings);

template <class T>
void putOptional(Value& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}
void putOptional(Value& object, const char* key, const std::optional<Bytes>& value);

// The index in `caseNames` of the one case member of `value`, and that member's object.
std::pair<std::size_t, const Value*> readCase(const Value& value,
                                              std::span<const char* const> caseNames);
// {"name": payload}
Value caseValue(const char* name, Value payload);

// Never throws; invalid UTF-8 in strings is replaced.
Bytes dump(const Value& value);
std::string dumpString(const Value& value);

template <class Read>
auto decode(BytesView bytes, Read read)
    -> Expected<std::decay_t<decltype(read(std::declval<const Value&>()))>, DecodeError> {
  try {
    Value parsed = Value::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded()) return unexpected(DecodeError("malformed JSON"));
    return read(parsed);
  } catch (const std::exception& e) {
    return unexpected(DecodeError(e.what()));
  }
}

// Value-level codecs of the protocol types, for records and payloads that embed them.
// The read functions throw ReadError.
Value toValue(Modifiers value);
Value toValue(SystemAction value);
Value toValue(const DisplayInfo& value);
Value toValue(const AppInfo& value);
Value toValue(const KeyLabel& value);
Value toValue(const InputEvent& value);
Value toValue(const HostCommand& value);
Value toValue(const HostReply& value);
Value toValue(const HostInfo& value);
Value toValue(const EnrollRequest& value);
Value toValue(const EnrollReply& value);
Value toValue(const FileHeader& value);

Modifiers readModifiers(const Value& value);
SystemAction readSystemAction(const Value& value);
DisplayInfo readDisplayInfo(const Value& value);
AppInfo readAppInfo(const Value& value);
KeyLabel readKeyLabel(const Value& value);
InputEvent readInputEvent(const Value& value);
HostCommand readHostCommand(const Value& value);
HostReply readHostReply(const Value& value);
HostInfo readHostInfo(const Value& value);
EnrollRequest readEnrollRequest(const Value& value);
EnrollReply readEnrollReply(const Value& value);
FileHeader readFileHeader(const Value& value);

}  // namespace velloro::jsonconv
