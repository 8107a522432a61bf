// The parser next to two references timed in the same iteration, so all three see the same
// machine state:
// - memcpy: the same bytes copied in the same 64 KiB chunks into a buffer the size of one
//   frame (at least one chunk), so its destination stays as warm as the parser's, with
//   source and destination in the alignment glibc copies fastest;
// - floor: each payload copied once into its own Bytes straight from the stream, the least
//   any parser handing out Bytes payloads must do.
// "ratio" is memcpy time / parser time, "floor_ratio" floor time / parser time (1.0: as fast).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "kit/wire/message.h"

namespace velloro {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

Bytes makeStream(std::size_t frameSize, std::size_t totalSize, MessageType type) {
  Bytes payload(frameSize - 5);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  Bytes stream;
  stream.reserve(totalSize + frameSize);
  while (stream.size() < totalSize) encodeInto(stream, type, payload);
  return stream;
}

void parseAgainstReferences(benchmark::State& state, std::size_t frameSize, std::size_t totalSize,
                            MessageType type) {
  const Bytes stream = makeStream(frameSize, totalSize, type);
  // Whole chunks, so the plain copy keeps source and destination equally aligned, shifted by
  // one cache line so they never alias within a page (glibc's string move is several times
  // slower on this CPU in either case, and the reference should be the fast case).
  const std::size_t span = (std::max(kChunk, frameSize) + kChunk - 1) / kChunk * kChunk;
  Bytes copy(span + 64 + 4096);
  const std::size_t shift = (4096 + 64 + (reinterpret_cast<std::uintptr_t>(stream.data()) & 4095) -
                             (reinterpret_cast<std::uintptr_t>(copy.data()) & 4095)) %
                            4096;
  using Clock = std::chrono::steady_clock;
  Clock::duration parsing{}, copying{}, floor{};
  std::size_t messages = 0;
  auto parse = [&] {
    MessageParser parser;
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, stream.size() - at);
      auto out = parser.feed(BytesView(stream).subspan(at, n));
      messages += out->size();
      benchmark::DoNotOptimize(out->data());
    }
  };
  auto plainCopy = [&] {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, stream.size() - at);
      std::memcpy(copy.data() + shift + at % span, stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  };
  auto floorCopy = [&] {
    std::vector<Bytes> payloads;
    for (std::size_t at = 0; at < stream.size(); at += frameSize) {
      if (payloads.size() * frameSize >= kChunk) payloads = {};
      payloads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 5),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + frameSize));
      benchmark::DoNotOptimize(payloads.back().data());
    }
  };
  // The order rotates so that no phase always runs on the cache the same neighbour left.
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t phase = (round + k) % 3;
      const auto t0 = Clock::now();
      if (phase == 0) parse();
      if (phase == 1) plainCopy();
      if (phase == 2) floorCopy();
      const auto spent = Clock::now() - t0;
      (phase == 0 ? parsing : phase == 1 ? copying : floor) += spent;
    }
    ++round;
  }
  const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  const double parseSeconds = std::chrono::duration<double>(parsing).count();
  const double copySeconds = std::chrono::duration<double>(copying).count();
  const double floorSeconds = std::chrono::duration<double>(floor).count();
  state.counters["parser_GBps"] = bytes / parseSeconds / 1e9;
  state.counters["memcpy_GBps"] = bytes / copySeconds / 1e9;
  state.counters["floor_GBps"] = bytes / floorSeconds / 1e9;
  state.counters["ratio"] = copySeconds / parseSeconds;
  state.counters["floor_ratio"] = floorSeconds / parseSeconds;
  if (messages == 0) state.SkipWithError("no messages parsed");
}

// Video-frame-sized messages: 16 frames of 1 MiB payload.
void BM_WireParser_1MiBFrames_64KiBChunks(benchmark::State& state) {
  parseAgainstReferences(state, (1 << 20) + 5, 16u << 20, MessageType::videoFrame);
}
BENCHMARK(BM_WireParser_1MiBFrames_64KiBChunks)->Unit(benchmark::kMillisecond);

// Input events: 60-byte frames, 4 MiB of them.
void BM_WireParser_60ByteFrames_64KiBChunks(benchmark::State& state) {
  parseAgainstReferences(state, 60, 4u << 20, MessageType::input);
}
BENCHMARK(BM_WireParser_60ByteFrames_64KiBChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velloro

BENCHMARK_MAIN();
