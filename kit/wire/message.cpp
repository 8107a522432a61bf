#include "kit/wire/message.h"

#include <algorithm>
#include <cstring>

namespace velloro {

std::optional<MessageType> messageType(std::uint8_t code) {
  switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x20:
    case 0x21:
    case 0x22:
      return static_cast<MessageType>(code);
    default:
      return std::nullopt;
  }
}

const char* describe(WireError error) {
  switch (error) {
    case WireError::badLength:
      return "bad frame length";
    case WireError::truncated:
      return "truncated payload";
    case WireError::unsupportedCodec:
      return "unsupported codec";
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
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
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

namespace {

// A frame announcing more than this gets its payload buffer grown as bytes arrive instead of
// all at once, so a header alone cannot make a connection hold the largest frame's memory.
constexpr std::size_t kEagerReserve = 8u << 20;

bool validLength(std::uint32_t length) {
  return length != 0 && length <= maxFrameLength;
}

// Payload bytes sit at any offset in the stream. glibc's string-move path for mid-sized
// copies runs several times slower when source and destination are misaligned to each other
// (measured on AMD Zen: 2.7 against 18 GB/s); pieces below its threshold take the vector
// loop, which keeps its speed at any alignment.
constexpr std::size_t kCopyPiece = 2048;

void append(Bytes& to, const std::uint8_t* from, std::size_t n) {
  for (; n > kCopyPiece; n -= kCopyPiece, from += kCopyPiece) {
    to.insert(to.end(), from, from + kCopyPiece);
  }
  to.insert(to.end(), from, from + n);
}

}  // namespace

std::size_t MessageParser::buffered() const {
  if (failed_) return failedBuffered_;
  return headerFill_ + (inFrame_ ? 5 + frameFill_ : 0);
}

void MessageParser::startFrame(std::uint32_t length, std::uint8_t code) {
  inFrame_ = true;
  frameType_ = messageType(code);
  frameLength_ = std::size_t{length} - 1;
  frameFill_ = 0;
  framePayload_ = Bytes();
  if (frameType_) framePayload_.reserve(std::min(frameLength_, kEagerReserve));
}

bool MessageParser::continueFrame(BytesView& in) {
  const std::size_t take = std::min(frameLength_ - frameFill_, in.size());
  if (frameType_ && take > 0) {
    const std::size_t needed = framePayload_.size() + take;
    if (needed > framePayload_.capacity()) {
      framePayload_.reserve(std::min(frameLength_, std::max(needed, 2 * framePayload_.capacity())));
    }
    append(framePayload_, in.data(), take);
  }
  frameFill_ += take;
  in = in.subspan(take);
  return frameFill_ == frameLength_;
}

Expected<std::vector<Message>, WireError> MessageParser::feed(BytesView bytes) {
  if (failed_) {
    failedBuffered_ += bytes.size();
    return unexpected(WireError::badLength);
  }
  const std::size_t before = buffered();
  auto fail = [&] {
    failed_ = true;
    failedBuffered_ = before + bytes.size();
    inFrame_ = false;
    framePayload_ = Bytes();
    return unexpected(WireError::badLength);
  };

  std::vector<Message> out;
  BytesView in = bytes;

  // Finish what the previous calls left: a partial header, then a frame in progress.
  if (headerFill_ > 0) {
    const std::size_t take = std::min(5 - headerFill_, in.size());
    if (take > 0) std::memcpy(header_ + headerFill_, in.data(), take);
    headerFill_ += take;
    in = in.subspan(take);
    if (headerFill_ < 5) return out;
    headerFill_ = 0;
    const std::uint32_t length = readLength(header_);
    if (!validLength(length)) return fail();
    startFrame(length, header_[4]);
  }
  if (inFrame_) {
    if (!continueFrame(in)) return out;
    inFrame_ = false;
    if (frameType_) out.push_back(Message{*frameType_, std::move(framePayload_)});
    framePayload_ = Bytes();
  }

  // Whole frames straight from the incoming bytes. Frames of a burst tend to be alike, so
  // the first one sizes the list.
  if (in.size() >= 5) {
    const std::size_t estimate = in.size() / (std::size_t{readLength(in.data())} + 4) + 1;
    out.reserve(out.size() + std::min<std::size_t>(estimate, 4096));
  }
  while (in.size() >= 5) {
    const std::uint8_t* at = in.data();
    const std::uint32_t length = readLength(at);
    if (!validLength(length)) return fail();
    if (in.size() - 4 < length) {
      startFrame(length, at[4]);
      in = in.subspan(5);
      continueFrame(in);
      return out;
    }
    if (auto type = messageType(at[4])) {
      if (length - 1 <= kCopyPiece) {
        out.push_back(Message{*type, Bytes(at + 5, at + 4 + length)});
      } else {
        Bytes payload;
        payload.reserve(length - 1);
        append(payload, at + 5, length - 1);
        out.push_back(Message{*type, std::move(payload)});
      }
    }
    in = in.subspan(std::size_t{length} + 4);
  }
  if (!in.empty()) std::memcpy(header_, in.data(), in.size());
  headerFill_ = in.size();
  return out;
}

}  // namespace velloro
