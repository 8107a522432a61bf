#pragma once

// Session and media payloads: HostInfo (hello), EnrollRequest (enroll),
// EnrollReply (enrolled), FileHeader (fileStart), VideoFormat, VideoFrame.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/bytes.h"
#include "kit/wire/control.h"
#include "kit/wire/expected.h"
#include "kit/wire/message.h"

namespace velloro {

struct HostInfo {
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::vector<std::string>> hosts;
  std::optional<std::int64_t> version;
  bool operator==(const HostInfo&) const = default;
};

struct EnrollRequest {
  std::string name;
  Bytes proof;
  std::optional<std::string> replaces;
  std::optional<Bytes> replacesProof;
  bool operator==(const EnrollRequest&) const = default;
};

struct EnrollReply {
  std::string mac;
  std::string name;
  std::vector<std::string> hosts;
  std::string device;
  Bytes key;
  std::optional<std::uint16_t> port;
  bool operator==(const EnrollReply&) const = default;
};

struct FileHeader {
  std::string name;
  std::int64_t size = 0;
  bool operator==(const FileHeader&) const = default;
};

Bytes encodeJSON(const HostInfo& value);
Bytes encodeJSON(const EnrollRequest& value);
Bytes encodeJSON(const EnrollReply& value);
Bytes encodeJSON(const FileHeader& value);

Expected<HostInfo, DecodeError> decodeHostInfo(BytesView json);
Expected<EnrollRequest, DecodeError> decodeEnrollRequest(BytesView json);
Expected<EnrollReply, DecodeError> decodeEnrollReply(BytesView json);
Expected<FileHeader, DecodeError> decodeFileHeader(BytesView json);

struct VideoFormat {
  std::int64_t nalLengthSize = 4;
  std::vector<Bytes> parameterSets;  // VPS, SPS, PPS
  bool operator==(const VideoFormat&) const = default;
};

struct VideoFrame {
  bool isKeyframe = false;
  std::int64_t ptsMicros = 0;
  Bytes data;  // NAL units, each behind a big-endian length of nalLengthSize bytes
  bool operator==(const VideoFrame&) const = default;
};

// Precondition: nalLengthSize 0..255, at most 255 sets, each shorter than 2^32 bytes.
Bytes encode(const VideoFormat& format);
Expected<VideoFormat, WireError> decodeVideoFormat(BytesView payload);

// One buffer of data size + 9.
Bytes encode(const VideoFrame& frame);
Expected<VideoFrame, WireError> decodeVideoFrame(BytesView payload);

}  // namespace velloro
