/*
 * Checks the framing of messages on the byte stream: a four-byte length with the highest byte
 * first, a one-byte type code, then the payload. The length counts the code and the payload but
 * not itself. Frames are built by hand here and compared with what the encoder writes, then fed to
 * MessageParser whole, in pieces and with bad lengths. The parser keeps unfinished bytes between
 * calls to feed, so a test uses a new parser wherever it needs a clean start.
 */
#include <gtest/gtest.h>

#include <random>

#include "kit/wire/message.h"

namespace velloro {
namespace {

// Takes the length from the caller and does not derive it from the payload, so that tests can
// build frames that lie about their size. A truthful call passes the payload size plus one.
Bytes frame(std::uint32_t length, std::uint8_t code, BytesView payload = {}) {
  Bytes out;
  out.reserve(5 + payload.size());
  // Writes the highest byte first: 301 is 0x12D and becomes 0, 0, 1, 0x2D.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.push_back(code);
  for (std::uint8_t b : payload) out.push_back(b);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes step by 7 and wrap at 256, so pattern(3, 1) is 1, 8, 15. A lost or swapped piece then
// shows up in the comparison, which a constant fill would hide.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Feeds `stream` in pieces ending at `cuts` and collects every message.
std::vector<Message> feedInPieces(MessageParser& parser, BytesView stream,
                                  const std::vector<std::size_t>& cuts) {
  // The cuts must not decrease or pass the end of the stream, since each piece runs from the
  // previous cut to the next. Equal cuts give an empty piece, which the parser has to accept.
  std::vector<Message> all;
  std::size_t from = 0;
  auto take = [&](std::size_t to) {
    auto got = parser.feed(stream.subspan(from, to - from));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda sits in a
    // function that must return its messages.
    EXPECT_TRUE(got.has_value());
    if (got) all.insert(all.end(), got->begin(), got->end());
    from = to;
  };
  for (std::size_t cut : cuts) take(cut);
  take(stream.size());
  return all;
}

TEST(MessageEncode, EmptyPayloadIsFiveBytes) {
  EXPECT_EQ(encode(MessageType::ping, {}), (Bytes{0, 0, 0, 1, 0x14}));
}

TEST(MessageEncode, LengthCountsTypeAndPayload) {
  const Bytes payload = pattern(300, 1);
  EXPECT_EQ(encode(Message{MessageType::fileData, payload}), frame(301, 0x21, payload));
  // encodeInto appends, so several messages can share one buffer; the second must leave the first
  // untouched.
  Bytes both;
  encodeInto(both, MessageType::side, {});
  encodeInto(both, MessageType::command, payload);
  EXPECT_EQ(both, concat({frame(1, 0x13), frame(301, 0x12, payload)}));
}

TEST(MessageType, OnlyTheProtocolCodesAreTypes) {
  const std::vector<int> codes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11,
                                  0x12, 0x13, 0x14, 0x15, 0x20, 0x21, 0x22};
  // The counter is an int because a byte would wrap at 255 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    const bool known = std::find(codes.begin(), codes.end(), code) != codes.end();
    auto type = messageType(static_cast<std::uint8_t>(code));
    ASSERT_EQ(type.has_value(), known) << code;
    if (type) {
      EXPECT_EQ(static_cast<int>(*type), code);
    }
  }
}

// A stream with empty, small, unknown and larger frames.
Bytes mixedStream() {
  // The codes 0x07, 0xFF and 0x00 are not protocol types; their frames carry two, no and one
  // payload bytes, so skipping is tried with each.
  return concat({frame(1, 0x13), frame(4, 0x12, toBytes("abc")), frame(3, 0x07, toBytes("zz")),
                 frame(1, 0x14), frame(1, 0xFF), frame(201, 0x21, pattern(200, 9)),
                 frame(2, 0x00, toBytes("q")), frame(6, 0x10, toBytes("input"))});
}

// What mixedStream must yield: five messages from its eight frames. The two functions have to be
// changed together.
std::vector<Message> mixedMessages() {
  return {{MessageType::side, {}},
          {MessageType::command, toBytes("abc")},
          {MessageType::ping, {}},
          {MessageType::fileData, pattern(200, 9)},
          {MessageType::input, toBytes("input")}};
}

TEST(MessageParser, OneCallYieldsMessagesInStreamOrderAndSkipsUnknownTypes) {
  MessageParser parser;
  auto got = parser.feed(mixedStream());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mixedMessages());
  // Skipped frames must be consumed as well, or their bytes would remain here.
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(MessageParser, SplitAtAnyOneOrTwoBoundariesGivesTheSameMessages) {
  const Bytes stream = mixedStream();
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    // The first cut visits every position, while the second moves in steps of three to limit the
    // number of runs. Starting at i includes the empty piece between equal cuts.
    for (std::size_t j = i; j <= stream.size(); j += 3) {
      MessageParser parser;
      ASSERT_EQ(feedInPieces(parser, stream, {i, j}), mixedMessages()) << i << " " << j;
      ASSERT_EQ(parser.buffered(), 0u);
    }
  }
}

TEST(MessageParser, ByteByByteGivesTheSameMessages) {
  const Bytes stream = mixedStream();
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  MessageParser parser;
  EXPECT_EQ(feedInPieces(parser, stream, cuts), mixedMessages());
}

TEST(MessageParser, IncompleteFourthFrameStaysBuffered) {
  const Bytes fourth = frame(11, 0x01, toBytes("0123456789"));
  const Bytes stream = concat(
      {frame(2, 0x04, toBytes("a")), frame(2, 0x04, toBytes("b")), frame(2, 0x04, toBytes("c"))});
  // The fourth frame is 15 bytes long. These cuts stop inside the length, after it, after the
  // code, after one payload byte and one byte short of the end.
  for (std::size_t partial : {1, 4, 5, 6, 14}) {
    MessageParser parser;
    Bytes chunk = stream;
    chunk.insert(chunk.end(), fourth.begin(), fourth.begin() + static_cast<long>(partial));
    auto got = parser.feed(chunk);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[2], (Message{MessageType::reply, toBytes("c")}));
    // Only the unfinished frame remains; the three complete ones no longer count.
    EXPECT_EQ(parser.buffered(), partial);
    auto rest = parser.feed(BytesView(fourth).subspan(partial));
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, (std::vector<Message>{{MessageType::hello, toBytes("0123456789")}}));
  }
}

TEST(MessageParser, LargeFrameInUnevenChunksArrivesIntact) {
  const Bytes payload = pattern(1'000'003, 3);
  // Code 0x30 is unknown, so a large frame has to be skipped across several pieces without
  // disturbing the ping behind it.
  const Bytes stream = concat({frame(1, 0x11), encode(MessageType::videoFrame, payload),
                               frame(100'001, 0x30, pattern(100'000, 1)), frame(1, 0x14)});
  // The fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    at += 1 + random() % 70'000;
    if (at >= stream.size()) break;
    cuts.push_back(at);
  }
  MessageParser parser;
  const std::vector<Message> expected = {{MessageType::keyframeRequest, {}},
                                         {MessageType::videoFrame, payload},
                                         {MessageType::ping, {}}};
  EXPECT_EQ(feedInPieces(parser, stream, cuts), expected);
}

struct LengthCase {
  std::uint32_t length;
  bool accepted;
};

// A length may run from 1, the code alone, to maxFrameLength. It is not judged at four bytes: even
// 0xFFFFFFFF gives no error until the code byte arrives.
TEST(MessageParser, LengthIsCheckedOnceFiveBytesOfTheFrameArePresent) {
  const LengthCase cases[] = {{0, false},
                              {1, true},
                              {maxFrameLength, true},
                              {maxFrameLength + 1, false},
                              {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    const Bytes header = frame(c.length, 0x21);
    MessageParser parser;
    auto first = parser.feed(BytesView(header).first(4));
    ASSERT_TRUE(first) << c.length;
    EXPECT_TRUE(first->empty());
    auto fifth = parser.feed(BytesView(header).subspan(4));
    EXPECT_EQ(fifth.has_value(), c.accepted) << c.length;
    if (!fifth) {
      // A length of 1 is accepted but skips the check below, because its frame is complete with
      // the fifth byte and yields a message at once.
      EXPECT_EQ(fifth.error(), WireError::badLength);
    } else if (c.length > 1) {
      EXPECT_TRUE(fifth->empty()) << "waits for the payload";
    }
  }
}

TEST(MessageParser, LargestFrameIsDelivered) {
  // One less than the limit, because the type code takes up one byte of the length.
  const Bytes payload = pattern(maxFrameLength - 1, 5);
  const Bytes stream = encode(MessageType::fileData, payload);
  MessageParser parser;
  std::vector<Message> got;
  // Feeds pieces of 1 MiB; the last is cut to what is left.
  for (std::size_t at = 0; at < stream.size(); at += 1 << 20) {
    auto part = parser.feed(
        BytesView(stream).subspan(at, std::min<std::size_t>(1 << 20, stream.size() - at)));
    ASSERT_TRUE(part);
    got.insert(got.end(), part->begin(), part->end());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].payload == payload);
}

// The second call completes two good messages before it meets the bad length, yet the caller
// receives only the error.
TEST(MessageParser, BadLengthDropsEarlierMessagesOfTheSameCallAndEndsTheStream) {
  const Bytes good = concat({frame(2, 0x12, toBytes("x")), frame(1, 0x14)});
  const Bytes bad = frame(0, 0x12);
  MessageParser parser;
  ASSERT_TRUE(parser.feed(BytesView(good).first(3)));
  auto failed = parser.feed(concat({Bytes(good.begin() + 3, good.end()), bad}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), WireError::badLength);
  // 11 good bytes and 5 bad ones make 16, counting the 3 from the earlier call.
  EXPECT_EQ(parser.buffered(), good.size() + bad.size()) << "nothing consumed";
  // A valid ping is refused as well, so after a bad length the parser cannot be used for further
  // input.
  auto after = parser.feed(frame(1, 0x14));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), WireError::badLength);
}

TEST(MessageParser, BadLengthSplitAcrossCallsIsReportedWithTheFifthByte) {
  const Bytes stream = concat({frame(1, 0x14), frame(maxFrameLength + 1, 0x21)});
  MessageParser parser;
  // Seven bytes are the whole ping and two bytes of the next length. The next call brings that
  // length to four bytes, still without an error, and the last one adds the code.
  auto first = parser.feed(BytesView(stream).first(7));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  ASSERT_TRUE(parser.feed(BytesView(stream).subspan(7, 2)));
  EXPECT_FALSE(parser.feed(BytesView(stream).subspan(9)));
}

// Zero is a bad length, but with no fifth byte the parser only waits.
TEST(MessageParser, FourZeroBytesAloneAreNoErrorAndNoMessage) {
  MessageParser parser;
  auto got = parser.feed(Bytes{0, 0, 0, 0});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(parser.buffered(), 4u);
}

}  // namespace
}  // namespace velloro
