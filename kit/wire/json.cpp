#include "kit/wire/json.h"

#include <cmath>
#include <limits>

#include "kit/wire/base64.h"

namespace velloro::jsonconv {

const Value& object(const Value& value) {
  if (!value.is_object()) throw ReadError("expected an object");
  return value;
}

const Value& member(const Value& object, const char* key) {
  const Value* found = optionalMember(object, key);
  if (!found) throw ReadError(std::string("missing member \"") + key + "\"");
  return *found;
}

const Value* optionalMember(const Value& object, const char* key) {
  if (!object.is_object()) throw ReadError("expected an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string readString(const Value& value) {
  if (!value.is_string()) throw ReadError("expected a string");
  return value.get_ref<const std::string&>();
}

bool readBool(const Value& value) {
  if (!value.is_boolean()) throw ReadError("expected a bool");
  return value.get<bool>();
}

std::int64_t readInt(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ReadError("integer out of range");
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw ReadError("expected an integer");
}

namespace {

template <class T>
T readUnsigned(const Value& value) {
  const std::int64_t n = readInt(value);
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
    throw ReadError("integer out of range");
  }
  return static_cast<T>(n);
}

}  // namespace

std::uint8_t readUInt8(const Value& value) {
  return readUnsigned<std::uint8_t>(value);
}
std::uint16_t readUInt16(const Value& value) {
  return readUnsigned<std::uint16_t>(value);
}
std::uint32_t readUInt32(const Value& value) {
  return readUnsigned<std::uint32_t>(value);
}

double readDouble(const Value& value) {
  if (!value.is_number()) throw ReadError("expected a number");
  const double d = value.get<double>();
  if (!std::isfinite(d)) throw ReadError("number not finite");
  return d;
}

Bytes readBytes(const Value& value) {
  if (!value.is_string()) throw ReadError("expected a Base64 string");
  auto bytes = base64Decode(value.get_ref<const std::string&>());
  if (!bytes) throw ReadError("invalid Base64");
  return std::move(*bytes);
}

std::vector<std::string> readStrings(const Value& value) {
  return readArray(value, readString);
}

Value bytesValue(BytesView bytes) {
  return Value(base64Encode(bytes));
}

Value stringsValue(const std::vector<std::string>& strings) {
  Value array = Value::array();
  for (const auto& s : strings) array.push_back(s);
  return array;
}

void putOptional(Value& object, const char* key, const std::optional<Bytes>& value) {
  if (value) object[key] = bytesValue(*value);
}

std::pair<std::size_t, const Value*> readCase(const Value& value,
                                              std::span<const char* const> caseNames) {
  if (!value.is_object()) throw ReadError("expected an object");
  std::size_t index = 0;
  const Value* payload = nullptr;
  int found = 0;
  for (std::size_t i = 0; i < caseNames.size(); ++i) {
    auto it = value.find(caseNames[i]);
    if (it == value.end()) continue;
    ++found;
    index = i;
    payload = &*it;
  }
  if (found != 1) throw ReadError(kInvalidCaseCount);
  if (!payload->is_object()) throw ReadError("expected an object for the case payload");
  return {index, payload};
}

Value caseValue(const char* name, Value payload) {
  Value out = Value::object();
  out[name] = std::move(payload);
  return out;
}

std::string dumpString(const Value& value) {
  try {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

Bytes dump(const Value& value) {
  return toBytes(dumpString(value));
}

}  // namespace velloro::jsonconv
