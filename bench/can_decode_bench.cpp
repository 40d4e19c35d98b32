// The CAN field codec on the channel thread's hot path. Figure: CPU time per
// 1,000 received frames, each decoded into the 8 tags of its block (mixed
// types and orders, half of them behind a mask/target gate), with the
// stores into the tags.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fieldbus/can_codec.h"
#include "tagdb/tagdb.h"

namespace {

constexpr int kTagsPerFrame = 8;
constexpr int kBlocks = 16;
constexpr int kFrames = 1000;

struct Site {
  channel_t *chan = nullptr;
  std::deque<can_parser_info_t> rules;
  std::vector<std::unique_ptr<proto_can_poll>> blocks;
  std::vector<uint64_t> frames;  // frame data, data byte 0 least significant
};

// 16 blocks of 8 tags: two 16-bit values, a signed byte, two bit fields, a
// Boolean, a 32-bit float and an unsigned 32-bit value, the even ones gated
// on data byte 7.
Site &site() {
  static Site s = [] {
    Site st;
    vantor_bridge_t *var = vb::tagdb::make_root();
    st.chan = vb::tagdb::add_channel(var, "CAN_BENCH", PROTOCOL_TYPE_NONE);
    device_t *dev = vb::tagdb::add_device(st.chan, "BMS1", "BMS");
    struct shape {
      uint16_t index;
      DATA_TYPE type;
      DATA_ORDER order;
      uint16_t bit_pos, bit_len;
    };
    const shape shapes[kTagsPerFrame] = {
        {0, TYPE_UINT, ORDER_AB, 0, 0},  {2, TYPE_INT, ORDER_BA, 0, 0},    {4, TYPE_INT, ORDER_A, 0, 0},
        {5, TYPE_BITS, ORDER_A, 2, 3},   {5, TYPE_BITS, ORDER_AB, 7, 6},   {7, TYPE_BOOL, ORDER_ERROR, 0, 0},
        {0, TYPE_FLOAT, ORDER_CDAB, 0, 0}, {4, TYPE_UINT, ORDER_BADC, 0, 0},
    };
    for (int b = 0; b < kBlocks; ++b) {
      auto &blk = st.blocks.emplace_back(std::make_unique<proto_can_poll>());
      blk->id = (0x18FF0000u + static_cast<uint32_t>(b)) | CAN_EXT_FRAME_FLAG;
      blk->data = 0;
      blk->dlc = 8;
      blk->remote_len = -1;
      vb::tagdb::add_interv_block(st.chan, dev, 1000, blk.get());
      for (int k = 0; k < kTagsPerFrame; ++k) {
        can_parser_info_t r{};
        r.id = blk->id;
        r.byte_index = shapes[k].index;
        r.data_type = shapes[k].type;
        r.data_order = shapes[k].order;
        r.bit_pos = shapes[k].bit_pos;
        r.bit_len = shapes[k].bit_len;
        r.data_mask = k % 2 == 0 ? 0xFF00000000000000ull : 0;
        r.data_target = 0x0100000000000000ull;
        r.send_id = CAN_NO_SEND_ID;
        st.rules.push_back(r);
        char name[24];
        std::snprintf(name, sizeof name, "B%dT%d", b, k);
        tag_t *t = vb::tagdb::add_tag(dev, name, shapes[k].type == TYPE_FLOAT ? TYPE_TAG_FLOAT : TYPE_TAG_INT);
        t->proto_ptr = &st.rules.back();
        t->scale = k % 3 == 0 ? 0.1 : 1.0;
        blk->p_tag.push_back(t);
      }
    }
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int f = 0; f < kFrames; ++f) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Byte 7 is 0x01 (the gate passes) in three frames of four.
      st.frames.push_back((x & 0x00FFFFFFFFFFFFFFull) | (f % 4 == 3 ? 0x0200000000000000ull : 0x0100000000000000ull));
    }
    return st;
  }();
  return s;
}

void BM_ReceiveAndDecode1000Frames(benchmark::State &state) {
  Site &s = site();
  uint64_t now = 1;
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) {
      proto_can_poll *blk = s.blocks[static_cast<std::size_t>(f % kBlocks)].get();
      std::memcpy(blk->buff, &s.frames[static_cast<std::size_t>(f)], 8);
      extract_can_data(blk, ++now, s.chan);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["tags_per_frame"] = kTagsPerFrame;
}
BENCHMARK(BM_ReceiveAndDecode1000Frames);

}  // namespace
