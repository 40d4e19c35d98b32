// IEC 104 decoding rates: whole APDUs cut from a stream and their ASDUs
// decoded (items per second = ASDUs), for the report shapes a controlled
// station sends: 26 short floats (SQ 0), 16 short floats with CP56Time2a
// (the most that fit), 127 single points in sequence, and one command.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iec104/apci.h"
#include "iec104/asdu.h"

namespace {

using namespace vb::iec104;

std::vector<uint8_t> report(uint8_t type, int count, bool sequence) {
  AsduBuilder b(type, kCotInterrogatedByStation, 1, 0, sequence);
  InfoObject o;
  o.time = Cp56Time::from_epoch_ms(1'767'225'600'000);
  for (int i = 0; i < count; ++i) {
    o.ioa = 1000u + static_cast<uint32_t>(i);
    o.fvalue = 0.5f * static_cast<float>(i);
    o.on = (i & 1) != 0;
    b.add(o);
  }
  return b.take();
}

std::vector<uint8_t> asdu_of(int shape) {
  switch (shape) {
    case 0: return report(M_ME_NC_1, 26, false);
    case 1: return report(M_ME_TF_1, 16, false);
    case 2: return report(M_SP_NA_1, 127, true);
    default: return setpoint_float(1, 5, 12.5f);
  }
}

const char *shape_name(int shape) {
  static const char *names[] = {"M_ME_NC_1 x26", "M_ME_TF_1 x16", "M_SP_NA_1 SQ x127", "C_SE_NC_1 x1"};
  return names[shape];
}

void BM_ParseAsdu(benchmark::State &state) {
  const int shape = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = asdu_of(shape);
  Asdu a;
  std::string err;
  for (auto _ : state) {
    if (!parse_asdu(bytes, a, err)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(a.objects.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(shape_name(shape));
}
BENCHMARK(BM_ParseAsdu)->DenseRange(0, 3);

// 64 I-frames in one read, cut and decoded.
void BM_StreamApdus(benchmark::State &state) {
  const int shape = static_cast<int>(state.range(0));
  const std::vector<uint8_t> asdu = asdu_of(shape);
  std::vector<uint8_t> stream;
  for (uint16_t i = 0; i < 64; ++i) {
    const std::vector<uint8_t> f = encode_i(i, 0, asdu);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  Asdu a;
  std::string err;
  for (auto _ : state) {
    ApduParser p;
    p.feed(stream);
    Apdu apdu;
    while (p.next(apdu) == ApduParser::Status::Frame) {
      parse_asdu(apdu.asdu, a, err);
      benchmark::DoNotOptimize(a.objects.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.SetLabel(shape_name(shape));
}
BENCHMARK(BM_StreamApdus)->DenseRange(0, 3);

}  // namespace
