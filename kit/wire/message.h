#pragma once

// Framing: 4-byte big-endian length (1 + payload size), 1-byte type, payload.

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/expected.h"

namespace velloro {

enum class MessageType : std::uint8_t {
  hello = 0x01,
  videoFormat = 0x02,
  videoFrame = 0x03,
  reply = 0x04,
  audio = 0x05,
  enrolled = 0x06,
  input = 0x10,
  keyframeRequest = 0x11,
  command = 0x12,
  side = 0x13,
  ping = 0x14,
  enroll = 0x15,
  fileStart = 0x20,
  fileData = 0x21,
  fileEnd = 0x22,
};

// The type for a code of the protocol, or nothing for any other byte.
std::optional<MessageType> messageType(std::uint8_t code);

enum class WireError { badLength, truncated, unsupportedCodec };

const char* describe(WireError error);

inline constexpr std::uint32_t maxFrameLength = 33'554'432;

struct Message {
  MessageType type;
  Bytes payload;
  bool operator==(const Message&) const = default;
};

// One allocation of payload + 5 bytes. Payload size + 1 must fit in 32 bits.
Bytes encode(MessageType type, BytesView payload);
inline Bytes encode(const Message& message) {
  return encode(message.type, message.payload);
}
// Appends one frame to `out` (for sending several messages in one write).
void encodeInto(Bytes& out, MessageType type, BytesView payload);

// One per connection; used only by that connection's receive path, so it has no lock.
// Complete frames are cut straight from the incoming bytes; a frame that is still arriving
// gets its payload allocated once and filled as the bytes come, so every payload is copied
// exactly once.
class MessageParser {
 public:
  // Takes `bytes` and returns the complete messages now available in stream order.
  // On badLength nothing is returned or consumed; the stream is then unusable and every
  // later call fails the same way.
  Expected<std::vector<Message>, WireError> feed(BytesView bytes);

  // Bytes received and not yet handed out as messages (or skipped).
  std::size_t buffered() const;

 private:
  void startFrame(std::uint32_t length, std::uint8_t code);
  // Feeds the frame in progress; true once it is complete.
  bool continueFrame(BytesView& in);

  std::uint8_t header_[5] = {};
  std::size_t headerFill_ = 0;
  bool inFrame_ = false;
  std::optional<MessageType> frameType_;  // nothing: an unknown type, skipped
  std::size_t frameLength_ = 0;           // payload bytes of the frame in progress
  std::size_t frameFill_ = 0;
  Bytes framePayload_;
  bool failed_ = false;
  std::size_t failedBuffered_ = 0;
};

}  // namespace velloro
