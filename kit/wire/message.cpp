#include "kit/wire/message.h"

#include <cstring>

namespace velloro {

std::optional<MessageType> messageType(std::uint8_t code) {
  switch (code) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
    case 0x20: case 0x21: case 0x22:
      return static_cast<MessageType>(code);
    default:
      return std::nullopt;
  }
}

const char* describe(WireError error) {
  switch (error) {
    case WireError::badLength: return "bad frame length";
    case WireError::truncated: return "truncated payload";
    case WireError::unsupportedCodec: return "unsupported codec";
  }
  return "wire error";
}

namespace {

void putHeader(std::uint8_t* at, std::uint32_t length, MessageType type) {
  at[0] = static_cast<std::uint8_t>(length >> 24);
  at[1] = static_cast<std::uint8_t>(length >> 16);
  at[2] = static_cast<std::uint8_t>(length >> 8);
  at[3] = static_cast<std::uint8_t>(length);
  at[4] = static_cast<std::uint8_t>(type);
}

std::uint32_t readLength(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
         (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
}

}  // namespace

void encodeInto(Bytes& out, MessageType type, BytesView payload) {
  const std::size_t start = out.size();
  out.resize(start + 5 + payload.size());
  putHeader(out.data() + start, static_cast<std::uint32_t>(payload.size() + 1), type);
  if (!payload.empty()) std::memcpy(out.data() + start + 5, payload.data(), payload.size());
}

Bytes encode(MessageType type, BytesView payload) {
  Bytes out;
  out.reserve(payload.size() + 5);
  encodeInto(out, type, payload);
  return out;
}

Expected<std::vector<Message>, WireError> MessageParser::feed(BytesView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<Message> out;
  std::size_t pos = 0;
  const std::size_t size = buffer_.size();
  while (size - pos >= 5) {
    const std::uint8_t* at = buffer_.data() + pos;
    const std::uint32_t length = readLength(at);
    if (length == 0 || length > maxFrameLength) return unexpected(WireError::badLength);
    if (size - pos - 4 < length) break;
    if (auto type = messageType(at[4])) {
      out.push_back(Message{*type, Bytes(at + 5, at + 4 + length)});
    }
    pos += std::size_t{length} + 4;
  }
  if (pos == size) {
    buffer_.clear();
  } else if (pos > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return out;
}

}  // namespace velloro
