// The byte FIFO carries every received datagram of the UDP transports: one
// push of a datagram and the protocol's piecewise pops, wrapping the ring.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "common/fifo.h"
#include "platform/utils.h"

static void BM_FifoDatagramThroughRing(benchmark::State &state) {
  std::array<uint8_t, 2048> ring{};
  custom_fifo f{};
  fifo_init(&f, ring.data(), static_cast<uint16_t>(ring.size()));
  std::array<uint8_t, 256> datagram{};
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 256> out{};
  const auto len = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    fifo_push_buff(&f, datagram.data(), len);
    uint16_t got = fifo_pop_buff(&f, out.data(), 7);  // header first, then the rest
    got += fifo_pop_buff(&f, out.data() + 7, static_cast<uint16_t>(len - 7));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_FifoDatagramThroughRing)->Arg(8)->Arg(64)->Arg(256);

static void BM_Crc16(benchmark::State &state) {
  std::array<uint8_t, 256> frame{};
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31);
  const int len = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc16(frame.data(), len));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_Crc16)->Arg(8)->Arg(256);
