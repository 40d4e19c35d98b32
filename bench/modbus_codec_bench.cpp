// The Modbus register codec on the channel thread's hot path. Figures: CPU
// time per 1,000 point decodes, as a block of 100 mixed points over 125
// registers decoded 10 times (with the stores into the tags, and the decode
// alone), and per 1,000 write encodings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include "meter/modbus_codec.h"
#include "tagdb/tagdb.h"

namespace {

// The three sizes depend on each other: 75 points of one register and 25 of two fill exactly 75 +
// 50 = 125 registers, so a change to kPoints or to the mix in block() needs a matching kRegisters.
constexpr int kPoints = 100;
constexpr int kRegisters = 125;
constexpr int kPasses = 10;
constexpr std::size_t kPerIteration = kPoints * kPasses;  // 1,000

struct Block {
  // A deque because each tag's proto_ptr points into it: push_back leaves existing elements where
  // they are, while a growing vector would move them.
  std::deque<modbus_reg_info_t> rules;
  modbus_poll_info_t poll{};
  std::vector<uint16_t> registers;
};

// 75 one-register points (signed, byte-swapped unsigned, bit fields) and 25
// two-register points (floats, word-swapped unsigned), packed from register 0x100.
Block &block() {
  // Built on first use and shared by the benchmarks below, so values stored in its tags by one are
  // still there for the next.
  static Block b = [] {
    Block bl;
    vantor_bridge_t *var = vb::tagdb::make_root();
    channel_t *chan = vb::tagdb::add_channel(var, "CODEC_BENCH", PROTOCOL_TYPE_MODBUS_TCP);
    device_t *dev = vb::tagdb::add_device(chan, "PCS1", "PCS");
    bl.poll.func_code = 3;
    bl.poll.reg_addr = 0x100;
    bl.poll.size = kRegisters;
    int reg = 0;
    for (int i = 0; i < kPoints; ++i) {
      modbus_reg_info_t r{};
      r.head = 1;
      r.func_code = 3;
      r.reg_addr = static_cast<uint16_t>(0x100 + reg);
      // Every fourth point is wide, alternating by i % 8: point 3 is an ABCD float, point 7 a CDAB
      // unsigned.
      const bool wide = i % 4 == 3;
      if (wide) {
        r.data_type = i % 8 == 3 ? TYPE_FLOAT : TYPE_UINT;
        r.data_order = i % 8 == 3 ? ORDER_ABCD : ORDER_CDAB;
      } else {
        const int k = i % 3;
        r.data_type = k == 0 ? TYPE_INT : k == 1 ? TYPE_UINT : TYPE_BITS;
        r.data_order = k == 1 ? ORDER_BA : ORDER_AB;
        r.bit_st = 4;
        r.bit_len = 6;
      }
      // Points 0 to 2 take 0x100 to 0x102, wide point 3 takes 0x103 and 0x104, and point 4 starts
      // at 0x105.
      reg += wide ? 2 : 1;
      bl.rules.push_back(r);
      char name[16];
      std::snprintf(name, sizeof name, "P%d", i);
      tag_t *t = vb::tagdb::add_tag(dev, name, r.data_type == TYPE_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
      t->proto_ptr = &bl.rules.back();
      t->scale = i % 2 ? 0.1 : 1.0;
      bl.poll.p_tag.push_back(t);
    }
    bl.registers.resize(kRegisters);
    // The cast keeps the low 16 bits, giving varied register values: i = 2 gives 0x13C6E, stored
    // as 0x3C6E.
    for (int i = 0; i < kRegisters; ++i) bl.registers[static_cast<std::size_t>(i)] = static_cast<uint16_t>(i * 0x9E37);
    return bl;
  }();
  return b;
}

const uint8_t *data_of(const Block &b) { return reinterpret_cast<const uint8_t *>(b.registers.data()); }

void BM_DecodeAndStore1000(benchmark::State &state) {
  Block &b = block();
  const uint8_t *data = data_of(b);
  for (auto _ : state) {
    for (int p = 0; p < kPasses; ++p) modbus_update_tags_new(&b.poll, data, kRegisters * 2);
    // Makes the compiler treat the tag stores as observed, so they cannot be dropped as dead.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPerIteration));
}
BENCHMARK(BM_DecodeAndStore1000);

void BM_DecodeOnly1000(benchmark::State &state) {
  Block &b = block();
  const uint8_t *data = data_of(b);
  for (auto _ : state) {
    for (int p = 0; p < kPasses; ++p) {
      for (const modbus_reg_info_t &r : b.rules) {
        tag_value_t v;
        // Both the result and the decoded value are kept alive; otherwise the decode could be
        // optimized away, since nothing reads v.
        benchmark::DoNotOptimize(modbus_decode_point(&r, true, data, kRegisters * 2, b.poll.reg_addr, &v));
        benchmark::DoNotOptimize(v);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPerIteration));
}
BENCHMARK(BM_DecodeOnly1000);

void BM_Encode1000(benchmark::State &state) {
  Block &b = block();
  // The writable points of the block (bit fields are read-only).
  std::vector<std::size_t> writable;
  for (std::size_t i = 0; i < b.rules.size(); ++i) {
    tag_t *t = b.poll.p_tag[i];
    if (t->data_type == TYPE_TAG_FLOAT)
      t->write_cache.set_float(12.3);
    else
      t->write_cache.set_int(1234);
    // Bit fields are 25 of the 100 points, which leaves 75 indices. They serve both p_tag and
    // rules, as block() fills the two in step.
    if (b.rules[i].data_type != TYPE_BITS) writable.push_back(i);
  }
  for (auto _ : state) {
    for (std::size_t k = 0; k < kPerIteration; ++k) {
      // Wraps round the 75 writable points: 1,000 encodings are 13 full rounds and 25 more.
      const std::size_t i = writable[k % writable.size()];
      uint16_t out[4];
      benchmark::DoNotOptimize(tag_2_modbus_data(b.poll.p_tag[i], &b.rules[i], out));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPerIteration));
}
BENCHMARK(BM_Encode1000);

}  // namespace
