// The binary-flow packet: whole packets only, block walks that stop at an
// overrun, and packets built within the 16-bit payload length.
#include "fieldbus/bmser_pack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Shared fixture: both blocks hold two-byte items, so the counts 2 and 3 go with 4 and 6 content
// bytes; the tests below rely on these sizes.
std::vector<uint8_t> two_blocks() {
  const uint8_t a[4] = {1, 2, 3, 4}, b[6] = {5, 6, 7, 8, 9, 10};
  bmser_pack_info info;
  info.trans_id = 0x01020304;
  info.dev = {'d'};
  return new_bmser_proto_pack(info, {new_block_data(0x100, 1, a, 2, 4), new_block_data(0x200, 3, b, 3, 6)});
}

}  // namespace

TEST(BmserPack, OnlyWholePacketsParse) {
  const std::vector<uint8_t> p = two_blocks();
  bmser_bin_pack h;
  ASSERT_EQ(bms_extract_pack(p.data(), p.size(), &h), 0);
  EXPECT_EQ(h.trans_id, 0x01020304u);
  EXPECT_EQ(h.dev_len, 1);
  // One block-count byte, then each block as 10 header bytes plus its content: 10 + 4 and 10 + 6.
  EXPECT_EQ(h.payload_len, 1 + 14 + 16);
  std::vector<uint8_t> longer = p;
  longer.push_back(0);
  // Seven bytes is one short of the 8 that a packet needs even with empty dev and cmd.
  for (std::size_t len : {p.size() - 1, std::size_t{7}, std::size_t{0}})
    EXPECT_EQ(bms_extract_pack(p.data(), len, &h), -1) << len;
  EXPECT_EQ(bms_extract_pack(longer.data(), longer.size(), &h), -1);
  // Byte 4 is the dev length: it claims 200 bytes in a packet of 8.
  const uint8_t dev_past_end[8] = {0, 0, 0, 0, 200, 0, 0, 0};
  EXPECT_EQ(bms_extract_pack(dev_past_end, sizeof dev_past_end, &h), -1);
}

TEST(BmserPack, SecondBlockAtOffsetFifteenAndOverrunKeepsThoseBefore) {
  const std::vector<uint8_t> p = two_blocks();
  bmser_bin_pack h;
  ASSERT_EQ(bms_extract_pack(p.data(), p.size(), &h), 0);
  std::vector<block_data> blocks;
  ASSERT_EQ(bmser_walk_blocks(h.payload, h.payload_len, 255, &blocks), bmser_walk_t::whole);
  ASSERT_EQ(blocks.size(), 2u);
  // The count byte and the 14-byte first block come before it: 1 + 14 = 15.
  EXPECT_EQ(blocks[1].offset, 15u);
  EXPECT_EQ(blocks[1].block_id, 0x200u);
  EXPECT_EQ(blocks[1].bytes, 6);
  EXPECT_EQ(blocks[1].content[5], 10);
  // The last content byte missing: the first block stays.
  EXPECT_EQ(bmser_walk_blocks(h.payload, h.payload_len - 1, 255, &blocks), bmser_walk_t::overrun);
  // The vector held two blocks before this walk, so each walk replaces earlier results instead of
  // appending.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].block_id, 0x100u);
  // A count larger than the blocks there.
  std::vector<uint8_t> payload(h.payload, h.payload + h.payload_len);
  // The payload's first byte is the block count; it now promises a third block where the data
  // ends.
  payload[0] = 3;
  EXPECT_EQ(bmser_walk_blocks(payload.data(), payload.size(), 255, &blocks), bmser_walk_t::overrun);
  EXPECT_EQ(blocks.size(), 2u);
}

TEST(BmserPack, PayloadBeyondSixteenBitsIsNotBuilt) {
  const std::vector<uint8_t> content(2048, 0xAB);
  std::vector<std::vector<uint8_t>> blocks(31, new_block_data(1, 1, content.data(), 512, 2048));
  bmser_pack_info info;
  const std::vector<uint8_t> p = new_bmser_proto_pack(info, blocks);
  ASSERT_FALSE(p.empty()) << "31 * 2058 + 1 bytes fit";
  bmser_bin_pack h;
  EXPECT_EQ(bms_extract_pack(p.data(), p.size(), &h), 0);
  // A 32nd block makes 32 * 2058 + 1 = 65,857 bytes, past 65,535, and the builder returns an empty
  // vector.
  blocks.push_back(blocks.front());
  EXPECT_TRUE(new_bmser_proto_pack(info, blocks).empty());
  // With dev and cmd empty, the payload starts at index 8, so this reads the count byte, set by
  // the third argument.
  EXPECT_EQ(new_bmser_proto_pack(info, {}, 5)[8], 5) << "a reply may count blocks it leaves out";
}
