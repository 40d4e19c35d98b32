// The utility library's operations as their callers rely on them.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hal.h"
#include "platform/led.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "support/test_support.h"

using vb::test::spit;
using vb::test::TempRoot;

// One table is taken through its whole life. The null head becomes a table at the first add, and
// later calls that may create or free it take the address of head, while lookups and the count
// take head itself.
TEST(KeyedTable, AddFindRemoveIterate) {
  hash_intptr_t *head = nullptr;
  int a = 1, b = 2, c = 3;
  ASSERT_GE(hash_intptr_addptr(&head, "EMS.SetPower", 12, &a), 0);
  ASSERT_GE(hash_intptr_addptr(&head, "PCS1.P", 6, &b), 0);
  ASSERT_GE(hash_intptr_addptr(&head, "PCS1.Q", 6, &c), 0);
  // Adding is not updating: the refused call offers &c for a key that holds &b, and the lookup
  // below must still give &b.
  EXPECT_LT(hash_intptr_addptr(&head, "PCS1.P", 6, &c), 0) << "a present key is refused";
  EXPECT_EQ(hash_intptr_count(head), 3);

  void *out = nullptr;
  ASSERT_EQ(hash_intptr_findptr(head, "PCS1.P", 6, &out), 0);
  EXPECT_EQ(out, &b);
  EXPECT_LT(hash_intptr_findptr(head, "PCS1.", 5, &out), 0) << "no prefix matches";
  // Keys are bytes: a length cuts the key.
  EXPECT_EQ(hash_intptr_findptr(head, "PCS1.Pxyz", 6, &out), 0);

  // The key limit is checked from both sides, 128 bytes refused and 127 accepted. The long key is
  // removed again so that the iteration below meets just the three named entries.
  std::string long_key(128, 'k');
  EXPECT_LT(hash_intptr_addptr(&head, long_key.data(), 128, &a), 0);
  EXPECT_GE(hash_intptr_addptr(&head, long_key.data(), 127, &a), 0);
  EXPECT_EQ(hash_intptr_remove(&head, long_key.data(), 127), 0);

  std::vector<std::string> seen;
  auto cb = [](hash_intptr_entry_t *e, int index, void *arg) {
    auto *v = static_cast<std::vector<std::string> *>(arg);
    v->push_back(std::to_string(index) + ":" + std::string(e->key, static_cast<size_t>(e->keylen)));
    return index == 1 ? -1 : 0;  // stop after the second
  };
  // The result counts the entries visited, including the one whose callback returned -1: indexes 0
  // and 1 make 2. Entries come in the order they were added, so PCS1.Q is the one not reached.
  EXPECT_EQ(hash_intptr_iter(&head, cb, &seen), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:EMS.SetPower", "1:PCS1.P"}));

  EXPECT_EQ(hash_intptr_remove(&head, "PCS1.P", 6), 0);
  EXPECT_LT(hash_intptr_remove(&head, "PCS1.P", 6), 0);
  EXPECT_LT(hash_intptr_findptr(head, "PCS1.P", 6, &out), 0);
  EXPECT_EQ(hash_intptr_remove(&head, "EMS.SetPower", 12), 0);
  EXPECT_EQ(hash_intptr_remove(&head, "PCS1.Q", 6), 0);
  EXPECT_EQ(head, nullptr) << "the last entry takes the table with it";

  // A head that went back to null can start a new table without any other preparation.
  ASSERT_GE(hash_intptr_addptr(&head, "x", 1, &a), 0);
  EXPECT_EQ(hash_intptr_removeall(&head), 0);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(a, 1) << "stored pointers are the caller's";
}

// The expected values are in wire order: 0xC5CD means that C5 is sent first, then CD. A caller
// that stores the result low byte first would send the two swapped.
TEST(Crc16, ModbusVectorsUpperByteSentFirst) {
  struct Case {
    std::vector<uint8_t> frame;
    uint16_t crc;  // first byte on the wire in the upper half
  };
  const std::vector<Case> cases = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5CD},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x840A},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7687},
      {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x980B},
      {{}, 0xFFFF},
  };
  for (const auto &c : cases)
    EXPECT_EQ(crc16(c.frame.data(), static_cast<int>(c.frame.size())), c.crc) << std::hex << c.crc;
  // A frame with its CRC appended (upper byte first) checks to zero.
  std::vector<uint8_t> f = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  // Here crc is 0xC5CD, so the shift appends C5 and the narrowing cast appends CD. A receiver can
  // therefore run crc16 over all 8 bytes and compare with 0 instead of splitting the frame.
  uint16_t crc = crc16(f.data(), 6);
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  EXPECT_EQ(crc16(f.data(), 8), 0);
}

// Both directions return the length produced, without the terminator in the case of encoding, and
// -1 on failure. An empty input is a success of length 0.
TEST(Base64, StandardVectorsAndErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto &[plain, text] : cases) {
    char out[64];
    ASSERT_EQ(b64_encode(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), out, sizeof out),
              static_cast<int>(text.size()));
    EXPECT_EQ(std::string(out), text);
    unsigned char back[64];
    ASSERT_EQ(b64_decode(text.c_str(), back, sizeof back), static_cast<int>(plain.size()));
    // The length is passed explicitly because decoded data may hold zero bytes, as the last case
    // does; building the string from the pointer alone would stop at the first one.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), plain.size()), plain);
  }
  // Three bytes encode to four characters, so five bytes are needed with the terminator.
  char small[4];
  EXPECT_EQ(b64_encode(reinterpret_cast<const unsigned char *>("foo"), 3, small, sizeof small), -1)
      << "no room for the terminator";
  unsigned char out[8];
  // In turn: a length that is not a multiple of four, a character outside the alphabet, too much
  // padding, data after the padding, and padding before a data character.
  for (const char *bad : {"Zm9", "Zm9v!A==", "Z===", "Zg==Zg==", "Zm=v"})
    EXPECT_EQ(b64_decode(bad, out, sizeof out), -1) << bad;
  EXPECT_EQ(b64_decode("Zm9vYmFy", out, 5), -1) << "does not fit";
}

// The stamp is both input and output, and it moves only when the call fires. With a period of 10
// and a stamp of 100, 109 is too early and 110 fires, so the limit itself counts as elapsed.
TEST(Timeouts, CheckTimeoutSecond) {
  int64_t last = 0;
  EXPECT_TRUE(check_timeout_second(100, &last, 10)) << "a stamp of 0 fires at once";
  EXPECT_EQ(last, 100);
  EXPECT_FALSE(check_timeout_second(109, &last, 10));
  EXPECT_EQ(last, 100);
  EXPECT_TRUE(check_timeout_second(110, &last, 10));
  EXPECT_EQ(last, 110);
}

TEST(Timers, TimerfdFiresAndCounts) {
  int fd = my_timer_create();
  ASSERT_GT(fd, 0);
  // The read has to return with an error here; a descriptor that blocked would hang the test, as
  // nothing has armed the timer.
  EXPECT_LT(my_timer_read(fd), 0) << "nothing pending before it is armed";
  ASSERT_EQ(my_timer_set(fd, 0, 5), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // A minimum, so a late read that finds more than one expiry still passes.
  EXPECT_GE(my_timer_read(fd), 1);
  EXPECT_EQ(my_timer_set(-1, 1, 1000), -1);
  close(fd);
}

TEST(Clocks, FollowTheInjectedClock) {
  // The manual clock has to be in place before the first two readings, or the differences would
  // mix two time sources.
  vb::ScopedManualClock clk;
  const uint64_t m = clock_get_ms();
  const int64_t e = get_time_stamp_ms();
  clk->advance(1500);
  EXPECT_EQ(clock_get_ms() - m, 1500u);
  EXPECT_EQ(get_time_stamp_ms() - e, 1500);
  clk->set_epoch_ms(0);  // the date is set back: intervals are unaffected
  EXPECT_EQ(clock_get_ms() - m, 1500u);
  EXPECT_EQ(get_time_stamp_ms(), 0);
}

TEST(BoardIdentity, SettingThenFileThenDefault) {
  TempRoot root;
  // Settings from the environment the tests are started in would hide both the files and the
  // defaults.
  unsetenv("VANTOR_BOARD_NAME");
  unsetenv("VANTOR_BOARD_SN");
  char sn[32];
  EXPECT_STREQ(get_board_name(), "TARQVEX_RK3568");
  ASSERT_EQ(get_board_sn(sn), 0);
  EXPECT_STREQ(sn, "0000000000000000");

  // The files end in a newline that the results must not contain. The defaults were already handed
  // out above, so this also shows that an earlier answer does not stick.
  spit(root.path("/etc/board_name"), "TARQVEX_BAU-K52-118\n");
  spit(root.path("/etc/board_sn"), "SN12345678\n");
  const char *first = get_board_name();
  EXPECT_STREQ(first, "TARQVEX_BAU-K52-118");
  ASSERT_EQ(get_board_sn(sn), 0);
  EXPECT_STREQ(sn, "SN12345678");

  setenv("VANTOR_BOARD_NAME", "FENMARK-MT7628-128M-32M", 1);
  // Forty digits are offered to a buffer of 32, leaving 31 and the terminator. The call receives
  // no size, so a caller has to provide the 32 bytes used here.
  setenv("VANTOR_BOARD_SN", std::string(40, '9').c_str(), 1);
  EXPECT_STREQ(get_board_name(), "FENMARK-MT7628-128M-32M");
  EXPECT_STREQ(first, "TARQVEX_BAU-K52-118") << "a name handed out stays valid";
  ASSERT_EQ(get_board_sn(sn), 0);
  EXPECT_EQ(std::strlen(sn), 31u) << "cut to the buffer";
  unsetenv("VANTOR_BOARD_NAME");
  unsetenv("VANTOR_BOARD_SN");

  char name[32];
  ASSERT_EQ(get_process_name(name), 0);
  EXPECT_GT(std::strlen(name), 0u);
}

// The initial size of 10 is a starting point and not a limit: 5 characters and then 11 more give
// 16, and the buffer has to grow on the way.
TEST(GrowableText, AppendFormatCut) {
  brelox_buff b{};
  ASSERT_EQ(lbuff_init(&b, 10), 0);
  EXPECT_STREQ(b.bufptr, "");
  ASSERT_EQ(lbuff_append(&b, "hello", 5), 0);
  ASSERT_EQ(lbuff_sprintf(&b, ", %s %d,", "world", 42), 0);
  EXPECT_STREQ(b.bufptr, "hello, world 42,");
  EXPECT_EQ(b.curlen, 16);
  // Strictly greater, since the terminator needs a byte beyond curlen.
  EXPECT_GT(b.maxlen, b.curlen);
  ASSERT_EQ(lbuff_setlen(&b, b.curlen - 1), 0);  // drop the trailing comma
  EXPECT_STREQ(b.bufptr, "hello, world 42");
  std::string big(5000, 'z');
  ASSERT_EQ(lbuff_append(&b, big.data(), 5000), 0);
  // 15 characters were left after the comma was dropped, and 5000 more make 5015.
  EXPECT_EQ(b.curlen, 5015);
  EXPECT_EQ(b.bufptr[5015], '\0');
  ASSERT_EQ(lbuff_setlen(&b, 0), 0);
  EXPECT_STREQ(b.bufptr, "");
  lbuff_free(&b);
  EXPECT_EQ(b.bufptr, nullptr);
}

TEST(BitSets, ReadClearSetAndBounds) {
  bit_set_t *s = bit_new(128);
  ASSERT_NE(s, nullptr);
  // The first and last bit, and the pair on either side of a 64-bit boundary, where a mistake in
  // the word index or mask would show.
  for (int i : {0, 63, 64, 127}) EXPECT_EQ(bit_get(s, i), 0);
  EXPECT_EQ(bit_set(s, 64, 1), 0);
  EXPECT_EQ(bit_set(s, 127, 1), 0);
  EXPECT_EQ(bit_get(s, 64), 1);
  EXPECT_EQ(bit_get(s, 63), 0);
  EXPECT_EQ(bit_set(s, 64, 0), 0);
  EXPECT_EQ(bit_get(s, 64), 0);
  EXPECT_EQ(bit_set(s, 128, 1), -1);
  // Reading out of range gives 0, the same as a clear bit; only bit_set reports the bad index.
  EXPECT_EQ(bit_get(s, 128), 0);
  // Bit 127 is still set at this point, so the read that follows proves the clearing.
  bit_clean(s);
  EXPECT_EQ(bit_get(s, 127), 0);
  bit_free(s);
  EXPECT_EQ(bit_new(0), nullptr);
}

TEST(PortNames, ExactNamesOnly) {
  EXPECT_EQ(port_char2enum("RS485_1"), PORT_RS485_1);
  // RS485_1 is a prefix of this name, so a comparison that stopped early would return the wrong
  // port.
  EXPECT_EQ(port_char2enum("RS485_10"), PORT_RS485_10);
  EXPECT_EQ(port_char2enum("RS485_12"), PORT_RS485_12);
  EXPECT_EQ(port_char2enum("RS232_1"), PORT_RS232_1);
  for (const char *bad : {"rs485_1", "RS485_13", "RS485_", "", "RS485_1 "})
    EXPECT_EQ(port_char2enum(bad), PORT_ERROR) << bad;
  EXPECT_EQ(port_char2enum(nullptr), PORT_ERROR);
  // The round trip needs a distinct name for each value below PORT_MAX; a port added without one
  // fails here.
  for (int p = 0; p < PORT_MAX; ++p) EXPECT_EQ(port_char2enum(port_enum2char(p)), p);
  EXPECT_EQ(port_enum2char(PORT_MAX), nullptr);
}

TEST(WholeFiles, ReadAndMd5Check) {
  TempRoot root;
  const std::string f = root.path("/app/x.bin");
  spit(f, std::string("abc\0def", 7));
  char *d = read_file_data(f.c_str());
  ASSERT_NE(d, nullptr);
  // Eight bytes are the seven of the file and the added terminator. memcmp is needed because a
  // string comparison would end at the zero inside the data.
  EXPECT_EQ(std::memcmp(d, "abc\0def", 8), 0) << "whole file and a terminator";
  std::free(d);
  EXPECT_EQ(read_file_data(root.path("/missing").c_str()), nullptr);

  spit(f, "abc");
  EXPECT_EQ(check_md5sum_file(f.c_str(), "900150983cd24fb0d6963f7d28e17f72"), 0);
  // The digest is accepted in upper case too, while a difference in its last digit below is
  // refused.
  EXPECT_EQ(check_md5sum_file(f.c_str(), "900150983CD24FB0D6963F7D28E17F72"), 0);
  EXPECT_NE(check_md5sum_file(f.c_str(), "900150983cd24fb0d6963f7d28e17f73"), 0);
  EXPECT_NE(check_md5sum_file(f.c_str(), "short"), 0);
  EXPECT_NE(check_md5sum_file(root.path("/missing").c_str(), "900150983cd24fb0d6963f7d28e17f72"), 0);
}

TEST(Leds, CallsAreRecordedInOrder) {
  // The record is shared by the whole process, so calls made earlier have to be dropped first.
  vb::led_calls_clear();
  EXPECT_EQ(led_init(), 0);
  EXPECT_EQ(post_run_led(3), 0);
  EXPECT_EQ(post_net_led(LED_TWINKLE_OFF), 0);
  EXPECT_EQ(post_net_led(LED_LIGHT_ON), 0);
  // A refused value must leave no trace: the list below has three entries for four posts.
  EXPECT_EQ(post_net_led(9), -1);
  EXPECT_EQ(vb::led_calls(), (std::vector<vb::LedCall>{
                                 {vb::Led::run, 3}, {vb::Led::net, LED_TWINKLE_OFF}, {vb::Led::net, LED_LIGHT_ON}}));
}

TEST(SupplyLoss, DetectorFollowsTheSettableState) {
  vb::ScopedManualClock clk;
  vb::hal_set_power_detect(false);
  EXPECT_EQ(tqxhal_hw_has(TQXHAL_FEATURE_POWER_DETECT), 0);
  EXPECT_EQ(tqxhal_powerd_get(tqxhal_hw_gettype()), nullptr);

  vb::hal_set_power_detect(true);
  ASSERT_NE(tqxhal_hw_has(TQXHAL_FEATURE_POWER_DETECT), 0);
  EXPECT_EQ(tqxhal_hw_has(0x1234), 0);
  tqxhal_powerd_t *pd = tqxhal_powerd_get(tqxhal_hw_gettype());
  ASSERT_NE(pd, nullptr);

  vb::hal_set_power_down(true);
  int down = -1;
  EXPECT_EQ(tqxhal_powerd_poll(pd, 1000, &down), 0);
  EXPECT_EQ(down, 1) << "a loss is reported at once";

  vb::hal_set_power_down(false);
  // The failure applies to one poll; the next one has to work normally again.
  vb::hal_fail_next_poll();
  EXPECT_EQ(tqxhal_powerd_poll(pd, 1000, &down), -1);

  // With the supply present the poll blocks for its timeout (of the clock).
  std::thread t([&] { clk->advance(0), clk->wait_for_sleepers(1), clk->advance(1000); });
  // The manual clock stands still by itself, so this poll returns only because the thread waits
  // for it to sleep and then advances the full 1000 ms. The result must also overwrite the 1 left
  // in down by the first poll.
  EXPECT_EQ(tqxhal_powerd_poll(pd, 1000, &down), 0);
  EXPECT_EQ(down, 0);
  t.join();
  vb::hal_set_power_detect(false);
}
