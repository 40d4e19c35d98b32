#include "common/fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "log_guard.h"

namespace {

std::vector<uint8_t> seq(int n, int from = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), static_cast<uint8_t>(from));
  return v;
}

// ---- byte ring ---------------------------------------------------------------

TEST(Fifo, InitAndEmpty) {
  custom_fifo f;
  uint8_t buf[8];
  EXPECT_EQ(fifo_init(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(fifo_init(&f, nullptr, sizeof buf), -1);
  ASSERT_EQ(fifo_init(&f, buf, sizeof buf), 0);
  EXPECT_EQ(fifi_get_counter(&f), 0);
  EXPECT_EQ(f.p_buff_tail, buf + 7);

  int status = 7;
  EXPECT_EQ(fifo_pop(&f, &status), 0);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(fifo_pop(&f, nullptr), 0);
  uint8_t out[4];
  EXPECT_EQ(fifo_pop_buff(&f, out, sizeof out), 0);

  ASSERT_EQ(fifo_push(&f, 1), 0);
  ASSERT_EQ(fifo_push(&f, 2), 0);
  EXPECT_EQ(fifi_get_counter(&f), 2);
  EXPECT_EQ(fifo_clear(&f), 0);
  EXPECT_EQ(fifi_get_counter(&f), 0);
}

TEST(Fifo, CapacityIsSizeMinusOne) {
  custom_fifo f;
  uint8_t buf[255];
  ASSERT_EQ(fifo_init(&f, buf, sizeof buf), 0);
  const auto data = seq(255);
  EXPECT_EQ(fifo_push_buff(&f, data.data(), 255), -1);
  EXPECT_EQ(fifi_get_counter(&f), 0);
  EXPECT_EQ(fifo_push_buff(&f, data.data(), 254), 0);
  EXPECT_EQ(fifi_get_counter(&f), 254);
  EXPECT_EQ(fifo_push(&f, 9), -1);
  EXPECT_EQ(fifo_push_buff(&f, data.data(), 1), -1);
  EXPECT_EQ(fifi_get_counter(&f), 254);

  // Byte by byte: the last free position is never filled.
  custom_fifo g;
  uint8_t small[4];
  ASSERT_EQ(fifo_init(&g, small, sizeof small), 0);
  for (uint8_t b = 0; b < 3; ++b) EXPECT_EQ(fifo_push(&g, b), 0);
  EXPECT_EQ(fifo_push(&g, 3), -1);
  EXPECT_EQ(fifi_get_counter(&g), 3);
}

// Places input (and output) `offset` bytes after head, ring empty.
void move_to(custom_fifo &f, int offset) {
  std::vector<uint8_t> junk(static_cast<size_t>(offset), 0xEE);
  ASSERT_EQ(fifo_push_buff(&f, junk.data(), static_cast<uint16_t>(offset)), 0);
  std::vector<uint8_t> sink(static_cast<size_t>(offset));
  ASSERT_EQ(fifo_pop_buff(&f, sink.data(), static_cast<uint16_t>(offset)), offset);
  ASSERT_EQ(fifi_get_counter(&f), 0);
}

TEST(Fifo, BlocksWrapAroundTail) {
  struct Case {
    int offset;  // input position after head before the push
    int push;    // bytes pushed as one block
    int pop;     // bytes asked for by one block pop
  };
  // size 16: tail at 15. "3 bytes before tail" is offset 12.
  const std::vector<Case> cases = {
      {12, 5, 5},   // 4 bytes through tail, 1 at head
      {12, 4, 4},   // exactly to tail: input ends at head
      {12, 3, 3},   // ends just before tail
      {0, 15, 15},  // whole capacity, no wrap
      {5, 15, 15},  // whole capacity, wrapping
      {15, 2, 2},   // starting on tail
      {12, 5, 9},   // asking for more than stored
  };
  for (const Case &c : cases) {
    custom_fifo f;
    uint8_t buf[16];
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(fifo_init(&f, buf, sizeof buf), 0);
    move_to(f, c.offset);
    const auto data = seq(c.push, 100);
    ASSERT_EQ(fifo_push_buff(&f, data.data(), static_cast<uint16_t>(c.push)), 0) << c.offset << "+" << c.push;
    EXPECT_EQ(fifi_get_counter(&f), c.push);
    const int room = 16 - c.offset;
    if (c.push >= room) {
      EXPECT_EQ(f.p_input, f.p_buff_head + (c.push - room));          // head itself when ending on tail
      EXPECT_EQ(buf[15], data[static_cast<size_t>(room - 1)]);         // tail holds a byte
    }

    std::vector<uint8_t> out(static_cast<size_t>(c.pop), 0);
    const int want = std::min(c.pop, c.push);
    EXPECT_EQ(fifo_pop_buff(&f, out.data(), static_cast<uint16_t>(c.pop)), want);
    out.resize(static_cast<size_t>(want));
    EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + want)) << c.offset << "+" << c.push;
    EXPECT_EQ(fifi_get_counter(&f), c.push - want);
    EXPECT_GE(f.p_output, f.p_buff_head);
    EXPECT_LE(f.p_output, f.p_buff_tail);
  }
}

TEST(Fifo, MixedSingleAndBlockKeepOrder) {
  custom_fifo f;
  uint8_t buf[7];
  ASSERT_EQ(fifo_init(&f, buf, sizeof buf), 0);
  std::vector<uint8_t> expected, got;
  uint8_t next = 0;
  // Many rounds so every start position and wrap is visited.
  for (int round = 0; round < 50; ++round) {
    const int n = round % 4 + 1;
    std::vector<uint8_t> block;
    for (int i = 0; i < n; ++i) block.push_back(next++);
    if (fifo_push_buff(&f, block.data(), static_cast<uint16_t>(n)) == 0)
      expected.insert(expected.end(), block.begin(), block.end());
    else
      next = static_cast<uint8_t>(next - n);
    if (fifo_push(&f, next) == 0) expected.push_back(next++);
    int st = 0;
    const uint8_t b = fifo_pop(&f, &st);
    if (st == 0) got.push_back(b);
    uint8_t out[3];
    const uint16_t k = fifo_pop_buff(&f, out, static_cast<uint16_t>(round % 3 + 1));
    got.insert(got.end(), out, out + k);
  }
  uint8_t rest[8];
  const uint16_t k = fifo_pop_buff(&f, rest, sizeof rest);
  got.insert(got.end(), rest, rest + k);
  EXPECT_EQ(got, expected);
}

// ---- item queue ----------------------------------------------------------------

struct Item {
  int producer;
  int seq;
  char pad[24];
};

TEST(IoQueue, SingleThread) {
  IoQueue q;
  ASSERT_EQ(io_queue_init(&q, sizeof(Item)), 1);
  EXPECT_EQ(io_queue_has_front(&q), 0);
  Item a{1, 42, "payload"};
  ASSERT_EQ(io_queue_push(&q, &a), 1);
  EXPECT_EQ(q.size.load(), 1u);
  EXPECT_EQ(io_queue_has_front(&q), 2);
  Item out{};
  ASSERT_EQ(io_queue_front(&q, &out), 1);
  EXPECT_EQ(out.seq, 42);
  EXPECT_STREQ(out.pad, "payload");
  for (int i = 0; i < 3; ++i) {
    Item b{2, i, ""};
    ASSERT_EQ(io_queue_push(&q, &b), 1);
  }
  ASSERT_EQ(io_queue_pop(&q), 1);
  ASSERT_EQ(io_queue_front(&q, &out), 1);
  EXPECT_EQ(out.producer, 2);
  EXPECT_EQ(out.seq, 0);
  EXPECT_EQ(io_queue_clear(&q), 1);
  EXPECT_EQ(io_queue_has_front(&q), 0);
  EXPECT_EQ(q.size.load(), 0u);
  // Usable again after emptying; the destructor frees what is left.
  ASSERT_EQ(io_queue_push(&q, &a), 1);
  EXPECT_EQ(io_queue_has_front(&q), 2);
}

TEST(IoQueue, ManyProducersOneConsumerEveryItemOnceInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  IoQueue q;
  ASSERT_EQ(io_queue_init(&q, sizeof(Item)), 1);

  std::vector<std::vector<int>> seen(kProducers);
  std::thread consumer([&] {
    int received = 0;
    while (received < kProducers * kPerProducer) {
      if (io_queue_has_front(&q) != 2) {
        std::this_thread::yield();
        continue;
      }
      Item it{};
      io_queue_front(&q, &it);
      io_queue_pop(&q);
      seen[static_cast<size_t>(it.producer)].push_back(it.seq);
      ++received;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Item it{p, i, ""};
        while (io_queue_push(&q, &it) != 1) {
        }
      }
    });
  }
  for (auto &t : producers) t.join();
  consumer.join();
  EXPECT_EQ(io_queue_has_front(&q), 0);
  EXPECT_EQ(q.size.load(), 0u);
  for (int p = 0; p < kProducers; ++p) {
    const auto &s = seen[static_cast<size_t>(p)];
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerProducer)) << p;
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(s[static_cast<size_t>(i)], i) << p;
  }
}

// ---- text buffer ---------------------------------------------------------------

TEST(StringBuffer, GrowsByDoublingWithRoomForTerminator) {
  StringBuffer *b = StringBuffer_Create(1024);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 1024);
  EXPECT_STREQ(b->buffer_str, "");

  const std::string s2000(2000, 'a');
  EXPECT_EQ(StringBuffer_Append(b, "%s", s2000.c_str()), 2000);
  EXPECT_EQ(b->size, 2048);
  const std::string s48(48, 'b');
  EXPECT_EQ(StringBuffer_Append(b, "%s", s48.c_str()), 48);
  EXPECT_EQ(b->size, 4096);
  EXPECT_EQ(std::string(b->buffer_str), s2000 + s48);
  // The area beyond the text stays zero.
  for (int i = 2048; i < b->size; ++i) ASSERT_EQ(b->buffer_str[i], '\0') << i;
  StringBuffer_Free(b);

  StringBuffer *c = StringBuffer_Create(4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(StringBuffer_Append(c, "%d,%s", 12, "ab"), 5);  // 5 >= 4 -> 8
  EXPECT_EQ(c->size, 8);
  EXPECT_EQ(StringBuffer_Append(c, "%s", "xy"), 2);  // 7 < 8: fits
  EXPECT_EQ(c->size, 8);
  EXPECT_EQ(StringBuffer_Append(c, "%s", ""), 0);
  EXPECT_STREQ(c->buffer_str, "12,abxy");
  StringBuffer_Free(c);
  StringBuffer_Free(nullptr);
}

}  // namespace
