/*
 * Turns the session payload structs into bytes and back, in two families. Four structs travel as
 * JSON objects: encodeJSON builds a Value with toValue and dumps it, while the matching decode
 * function hands a reader to jsonconv::decode and reports failure as DecodeError. VideoFormat and
 * VideoFrame use binary layouts with big-endian integers, and their decoders report WireError. The
 * keys in each toValue must stay the same as in its reader, as nothing else ties the two together.
 */
#include "kit/wire/session.h"

#include <cstring>

#include "kit/wire/json.h"

namespace velloro {

namespace jsonconv {

Value toValue(const HostInfo& value) {
  Value o = Value::object();
  o["name"] = value.name;
  o["width"] = value.width;
  o["height"] = value.height;
  // An absent list leaves the key out, while a present but empty one still writes it, so the two
  // stay distinct.
  if (value.hosts) o["hosts"] = stringsValue(*value.hosts);
  putOptional(o, "version", value.version);
  return o;
}

Value toValue(const EnrollRequest& value) {
  Value o = Value::object();
  o["name"] = value.name;
  o["proof"] = bytesValue(value.proof);
  putOptional(o, "replaces", value.replaces);
  putOptional(o, "replacesProof", value.replacesProof);
  return o;
}

Value toValue(const EnrollReply& value) {
  Value o = Value::object();
  o["mac"] = value.mac;
  o["name"] = value.name;
  o["hosts"] = stringsValue(value.hosts);
  o["device"] = value.device;
  o["key"] = bytesValue(value.key);
  putOptional(o, "port", value.port);
  return o;
}

Value toValue(const FileHeader& value) {
  Value o = Value::object();
  o["name"] = value.name;
  o["size"] = value.size;
  return o;
}

HostInfo readHostInfo(const Value& value) {
  const Value& o = object(value);
  // The values fill the struct in the order its fields are declared. Width and height have the
  // same type, so swapping them would still compile.
  return {required(o, "name", readString), required(o, "width", readInt),
          required(o, "height", readInt), optional(o, "hosts", readStrings),
          optional(o, "version", readInt)};
}

EnrollRequest readEnrollRequest(const Value& value) {
  const Value& o = object(value);
  return {required(o, "name", readString), required(o, "proof", readBytes),
          optional(o, "replaces", readString), optional(o, "replacesProof", readBytes)};
}

EnrollReply readEnrollReply(const Value& value) {
  const Value& o = object(value);
  return {required(o, "mac", readString),    required(o, "name", readString),
          required(o, "hosts", readStrings), required(o, "device", readString),
          required(o, "key", readBytes),     optional(o, "port", readUInt16)};
}

FileHeader readFileHeader(const Value& value) {
  const Value& o = object(value);
  return {required(o, "name", readString), required(o, "size", readInt)};
}

}  // namespace jsonconv

Bytes encodeJSON(const HostInfo& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}
Bytes encodeJSON(const EnrollRequest& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}
Bytes encodeJSON(const EnrollReply& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}
Bytes encodeJSON(const FileHeader& value) {
  return jsonconv::dump(jsonconv::toValue(value));
}

Expected<HostInfo, DecodeError> decodeHostInfo(BytesView json) {
  return jsonconv::decode(json, jsonconv::readHostInfo);
}
Expected<EnrollRequest, DecodeError> decodeEnrollRequest(BytesView json) {
  return jsonconv::decode(json, jsonconv::readEnrollRequest);
}
Expected<EnrollReply, DecodeError> decodeEnrollReply(BytesView json) {
  return jsonconv::decode(json, jsonconv::readEnrollReply);
}
Expected<FileHeader, DecodeError> decodeFileHeader(BytesView json) {
  return jsonconv::decode(json, jsonconv::readFileHeader);
}

namespace {

constexpr std::uint8_t kCodecHEVC = 1;

// Fills `size` bytes from the last to the first, so the most significant ends up in front: 258 in
// 4 bytes gives 00 00 01 02. Higher bits that do not fit are dropped.
void putBigEndian(std::uint8_t* at, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// Each step moves the earlier bytes up by 8 bits: 00 00 01 02 gives 258. The caller checks that
// `size` bytes are there.
std::uint64_t readBigEndian(const std::uint8_t* at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

// Layout: codec, nalLengthSize and set count, one byte each, then every set behind a 4-byte
// length. Sets of 2 and 3 bytes take 3 + 6 + 7 = 16 bytes.
Bytes encode(const VideoFormat& format) {
  std::size_t size = 3;
  for (const auto& set : format.parameterSets) size += 4 + set.size();
  Bytes out(size);
  out[0] = kCodecHEVC;
  out[1] = static_cast<std::uint8_t>(format.nalLengthSize);
  // One byte holds the count, hence the limit of 255 sets: 256 would be stored as 0.
  out[2] = static_cast<std::uint8_t>(format.parameterSets.size());
  std::size_t at = 3;
  for (const auto& set : format.parameterSets) {
    putBigEndian(out.data() + at, set.size(), 4);
    at += 4;
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!set.empty()) std::memcpy(out.data() + at, set.data(), set.size());
    at += set.size();
  }
  return out;
}

Expected<VideoFormat, WireError> decodeVideoFormat(BytesView payload) {
  if (payload.empty()) return unexpected(WireError::truncated);
  // Checked before the full header length, so a single byte naming another codec is reported as
  // unsupported, not as truncated.
  if (payload[0] != kCodecHEVC) return unexpected(WireError::unsupportedCodec);
  if (payload.size() < 3) return unexpected(WireError::truncated);
  VideoFormat format;
  format.nalLengthSize = payload[1];
  const std::size_t count = payload[2];
  format.parameterSets.reserve(count);
  std::size_t at = 3;
  for (std::size_t i = 0; i < count; ++i) {
    // `at` never passes the payload's end, so this subtraction cannot wrap, whereas adding an
    // untested length to `at` could.
    if (payload.size() - at < 4) return unexpected(WireError::truncated);
    const std::uint64_t length = readBigEndian(payload.data() + at, 4);
    at += 4;
    if (payload.size() - at < length) return unexpected(WireError::truncated);
    const auto begin = payload.begin() + static_cast<std::ptrdiff_t>(at);
    format.parameterSets.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
    at += length;
  }
  return format;
}

Bytes encode(const VideoFrame& frame) {
  Bytes out(9 + frame.data.size());
  out[0] = frame.isKeyframe ? 1 : 0;
  // The cast keeps the bit pattern, so negative times survive the round trip: -1 travels as eight
  // FF bytes.
  putBigEndian(out.data() + 1, static_cast<std::uint64_t>(frame.ptsMicros), 8);
  if (!frame.data.empty()) std::memcpy(out.data() + 9, frame.data.data(), frame.data.size());
  return out;
}

Expected<VideoFrame, WireError> decodeVideoFrame(BytesView payload) {
  // Exactly 9 bytes is valid and gives a frame with empty data.
  if (payload.size() < 9) return unexpected(WireError::truncated);
  VideoFrame frame;
  // Only the lowest bit counts: 3 reads as a keyframe, 2 does not.
  frame.isKeyframe = (payload[0] & 1) != 0;
  frame.ptsMicros = static_cast<std::int64_t>(readBigEndian(payload.data() + 1, 8));
  frame.data.assign(payload.begin() + 9, payload.end());
  return frame;
}

}  // namespace velloro
