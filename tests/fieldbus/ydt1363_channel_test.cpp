// The YD/T 1363.3 channel: frames built and checked character by character
// (length and frame checksums, return codes, sizes), and the channel on a
// pseudo-terminal pair against the scripted responder: requests as sent,
// answers into tags, answers that fail their checks, set commands.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fieldbus/responder_line.h"
#include "fieldbus/ydt1363_channel.h"
#include "platform/log.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"

namespace {

// The buffer must hold the longest frame, 18 + 2 x 2047 = 4112 characters, as createFrame is not
// told its size. If the call fails and leaves len at 0, the result is an empty string and the
// EXPECT reports the cause.
std::string frame_text(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t cid2, const std::vector<uint8_t> &info) {
  std::vector<uint8_t> buf(YDT1363_FRAME_SIZE);
  int len = 0;
  EXPECT_EQ(ydt1363_createFrame(ver, adr, cid1, cid2, info.data(), static_cast<int>(info.size()), buf.data(), &len), 0);
  return std::string(reinterpret_cast<const char *>(buf.data()), static_cast<std::size_t>(len));
}

// An answer (RTN in the CID2 place) with these INFO bytes.
std::string answer(uint8_t rtn, const std::vector<uint8_t> &info) { return frame_text(0x22, 1, 0x46, rtn, info); }

// SOI and the characters up to INFO's end, closed with their CHKSUM (in
// lower case when asked) and EOI.
std::string seal(const std::string &head, bool lower = false) {
  // The frame checksum leaves out SOI, hence the start at the second character and a length one
  // shorter. It sums characters and not the bytes they encode, so the case of the hex letters
  // changes it.
  const auto *chars = reinterpret_cast<const uint8_t *>(head.data());
  const uint16_t sum = calculateCHKSUM(chars + 1, static_cast<int>(head.size()) - 1);
  // Holds four hex digits, the carriage return and the terminating null, six bytes in all.
  char tail[8];
  std::snprintf(tail, sizeof tail, lower ? "%04x\r" : "%04X\r", sum);
  return head + tail;
}

// What parseFrame made of a text; info stays empty for a refused frame, so a table row can simply
// expect {}.
struct Parsed {
  int rc;
  std::vector<uint8_t> info;
};

Parsed parse(const std::string &text) {
  // Filled with 0xEE so that bytes counted in n but not written show up in the comparison. n
  // starts at -7, which as a size is far too large for resize, so an accepted frame that leaves n
  // unset cannot pass unnoticed.
  std::vector<uint8_t> info(YDT1363_INFO_MAX_BYTES, 0xEE);
  int n = -7;
  const int rc = ydt1363_parseFrame(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size()),
                                    info.data(), &n);
  if (rc != 0) return {rc, {}};
  info.resize(static_cast<std::size_t>(n));
  return {rc, info};
}

}  // namespace

TEST(Ydt1363Frame, ARequestOfOneGroupByte) {
  // Read in order: SOI "~", VER 22, ADR 01, CID1 46, CID2 42, LENGTH E002, INFO 01, CHKSUM FD33
  // and the carriage return as EOI. LENGTH counts characters, so one INFO byte gives 002, with the
  // check digit E in front.
  const std::string f = frame_text(0x22, 1, 0x46, 0x42, {0x01});
  EXPECT_EQ(f, "~22014642E00201FD33\r");
  // 1 for SOI, 2 each for VER, ADR, CID1 and CID2, 4 for LENGTH, 4 for CHKSUM and 1 for EOI make
  // 18. Each INFO byte adds two.
  EXPECT_EQ(frame_text(0x22, 0xFE, 0x46, 0x4F, {}).size(), 18u) << "no INFO: 18 characters";
  std::vector<uint8_t> info(YDT1363_INFO_MAX_BYTES, 0xAB);
  EXPECT_EQ(frame_text(0x22, 1, 0x46, 0x42, info).size(), 18u + 2 * YDT1363_INFO_MAX_BYTES);
  // Room for one INFO byte too many, so that the refusal below is about the limit and the buffer
  // would hold even a frame built by mistake.
  std::vector<uint8_t> buf(YDT1363_FRAME_SIZE + 2);
  int len = -1;
  // Now 2048 bytes, or 4096 characters, which is 0x1000 and no longer fits the twelve bits of
  // LENID.
  info.push_back(0);
  EXPECT_EQ(ydt1363_createFrame(0x22, 1, 0x46, 0x42, info.data(), static_cast<int>(info.size()), buf.data(), &len), -1)
      << "INFO holds at most 2047 bytes";
}

// LCHKSUM is the two's complement, in four bits, of the sum of LENID's three hex digits. For 0x012
// the sum is 3 and 16 - 3 = 0xD; for 0x0FF it is 30, 14 after dropping the carry, which leaves 2.
// A sum of 0 gives 0.
TEST(Ydt1363Frame, LengthAndFrameChecksums) {
  struct Row {
    uint16_t lenid;
    uint8_t lchksum;
  } rows[] = {{0x000, 0x0}, {0x002, 0xE}, {0x012, 0xD}, {0x00F, 0x1}, {0x0FF, 0x2}, {0xFFF, 0x3}, {0x111, 0xD}};
  for (const Row &r : rows) {
    EXPECT_EQ(calculateLCHKSUM(r.lenid), r.lchksum) << std::hex << r.lenid;
    // The check digit goes into the top four bits: 0x002 with 0xE becomes 0xE002.
    EXPECT_EQ(combineLength(r.lenid, r.lchksum), (r.lchksum << 12) | r.lenid) << std::hex << r.lenid;
  }
  const std::string body = "22014642E00201";
  // The character codes of the body add up to 717, or 0x02CD, and 0x10000 - 0x02CD = 0xFD33.
  EXPECT_EQ(calculateCHKSUM(reinterpret_cast<const uint8_t *>(body.data()), static_cast<int>(body.size())), 0xFD33);
  // With length 0 the pointer is not to be read; the complement of an empty sum is 0 again in
  // sixteen bits.
  EXPECT_EQ(calculateCHKSUM(nullptr, 0), 0);
}

TEST(Ydt1363Frame, AnswersAcceptedAndRefused) {
  const std::string good = answer(0, {0x12, 0x34, 0xFF});
  // Drops the four CHKSUM characters and EOI. After lowering the letters the frame needs a new
  // checksum, because 'a' and 'A' have different codes; seal computes it.
  std::string lower = good.substr(0, good.size() - 5);
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lower = seal(lower, true);
  std::string bad_sum = good;
  // Changes the last CHKSUM digit, the one before EOI, to a digit that is certain to differ from
  // the present one.
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  // LENGTH claims 4 INFO characters: LCHKSUM right, CHKSUM recomputed, INFO
  // running into the checksum.
  const std::string long_lenid = seal("~22014600C004");
  std::string bad_lchksum = answer(0, {0x01});
  // Index 9 is the first LENGTH character, after SOI and four two-character fields. The change
  // upsets CHKSUM as well, yet the row expects the LCHKSUM line, so the length check has to come
  // first.
  bad_lchksum[9] = 'F';  // LENGTH F002: LCHKSUM of 002 is E
  struct Row {
    const char *what;
    std::string text;
    int rc;
    std::vector<uint8_t> info;
    const char *line;  // a program-log line it writes
  } rows[] = {
      {"three bytes", good, 0, {0x12, 0x34, 0xFF}, "SOI: 0x7e, VER: 0x22, ADR: 0x01, CID1: 0x46, CID2: 0x00"},
      {"lower-case hex", lower, 0, {0x12, 0x34, 0xFF}, nullptr},
      {"18 characters, empty INFO", answer(0, {}), 0, {}, nullptr},
      {"17 characters", answer(0, {}).substr(1), -1, {}, "Invalid frame format"},
      {"no SOI", "!" + good.substr(1), -1, {}, "Invalid frame format"},
      {"no EOI", good.substr(0, good.size() - 1) + "\n", -1, {}, "Invalid frame format"},
      {"RTN 4", answer(4, {}), -1, {}, "RTN: 0x04(CID2 invalid, YD/T 1363.3-2014)"},
      {"RTN 0x85", answer(0x85, {}), -1, {}, "RTN: 0x85(other error, user-defined YD/T 1363.3-2014)"},
      {"RTN 0xF0", answer(0xF0, {}), -1, {}, "RTN: 0xf0(unknown error, YD/T 1363.3-2014)"},
      {"LCHKSUM", bad_lchksum, -1, {}, "LCHKSUM error"},
      {"CHKSUM", bad_sum, -1, {}, "CHKSUM error"},
      {"LENID past the frame", long_lenid, -1, {}, "LENID error"},
      // Line noise the checksums happen to pass: refused before any field is read.
      {"non-hex in ADR", seal("~220G46000000"), -1, {}, "character 0x47 at 4 is not a hex digit"},
      {"non-hex in INFO", seal("~22014600E0021G"), -1, {}, "character 0x47 at 14 is not a hex digit"},
  };
  for (const Row &r : rows) {
    // One capture for each row, as several refusals share a text and each must be logged exactly
    // once.
    vb::LogCapture cap;
    const Parsed p = parse(r.text);
    EXPECT_EQ(p.rc, r.rc) << r.what;
    EXPECT_EQ(p.info, r.info) << r.what;
    if (r.line != nullptr && r.rc != 0) {
      EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, r.line), 1) << r.what;
    }
  }
  // These pin the edges of the ranges: 0xEF is still a user-defined error, while 0xF0 in the table
  // above is already unknown, and so is 7.
  EXPECT_EQ(std::string(ydt1363_rtn_text(1)), "(VER error, YD/T 1363.3-2014)");
  EXPECT_EQ(std::string(ydt1363_rtn_text(0xEF)), "(other error, user-defined YD/T 1363.3-2014)");
  EXPECT_EQ(std::string(ydt1363_rtn_text(7)), "(unknown error, YD/T 1363.3-2014)");
}

// ---- the channel against the responder ------------------------------------------

namespace {

using vb::test::dev_entry;
using vb::test::fresh_device;
using vb::test::one_class;
using vb::test::ResponderLine;
using vb::test::Site;

// addr is passed as text because it stands in quotes in the device entry, which lets a test give
// an address that does not fit the frame's byte, such as "300".
std::string ydt_device(const std::string &no, const std::string &port, const std::string &addr) {
  return dev_entry(no, port, "ydt1363_2014", "ydt.json",
                   ",\"addr\":\"" + addr + "\",\"user_def\":\"frame_timeout=300;frame_interval=30;\"");
}

int64_t value(Site &site, const std::string &key) { return site.tag(key)->read_cache.to_int(); }

// Device no polled every 150 ms for a two-byte V in DATAI, its channel
// running and the answer 0x0102 stored; nullptr when it does not come so far.
channel_t *start_datai(Site &site, ResponderLine &line, const std::string &no) {
  site.write_template("ydt.json", R"({"info":{"protocol":["ydt1363_2014"],"model":"M","vendor":"V"},
    "poll_list":[{"scan_rate":150,"prot":["0x42","DATAI",""]}],
    "read_reg":[{"tag":"V","type":"int","scale":1,"prot":["0x42",0,"uint","BA",0,0,0]}]})");
  // The script line names the command it answers, the return code and the INFO bytes in hex. It is
  // told before the start so that the first poll already finds an answer.
  if (!line.tell("frame 42 00 0102")) return nullptr;
  channel_t *chan = line.start(one_class("BMS", {ydt_device(no, line.name(), "1")}), no);
  // With "BA" the first byte is the high one, so INFO 01 02 is stored as 0x0102. The null check
  // comes first, so a channel that failed to start does not cost the whole wait.
  const bool stored = chan != nullptr && vb::test::eventually([&] { return value(site, no + ".V") == 0x0102; });
  return stored ? chan : nullptr;
}

}  // namespace

TEST(Ydt1363Channel, PollsReadRequestsAndStoresTheAnswers) {
  Site site;
  ResponderLine line(site, 10, "ydt1363");
  ASSERT_TRUE(line.ready());
  // The version "2.2" goes out as the byte 0x22. Of the read tags, Far starts at offset 3, just
  // past the three INFO bytes scripted for command 0x42.
  site.write_template("ydt.json", R"({"info":{"protocol":["ydt1363_2014"],"model":"M","vendor":"V",
      "user_def":{"ver":"2.2","cid1":"0x46"}},
    "poll_list":[{"scan_rate":200,"prot":["0x42","GROUP","1"]},{"scan_rate":200,"prot":["0x43","GROUP","$ADR"]}],
    "read_reg":[{"tag":"V","type":"int","scale":1,"prot":["0x42",0,"uint","BA",0,0,0]},
                {"tag":"B","type":"int","scale":1,"prot":["0x42",2,"bits","A",1,1,0]},
                {"tag":"Far","type":"int","scale":1,"prot":["0x42",3,"uint","BA",0,0,0]},
                {"tag":"A","type":"int","scale":1,"prot":["0x43",0,"uint","A",0,0,0]}]})");
  const std::string one = fresh_device("Y"), far = fresh_device("Y");
  // Bytes 0 and 1 give V = 0x1234; byte 2 is 0x02, whose bit 1 is set, so B reads 1.
  ASSERT_TRUE(line.tell("frame 42 00 123402"));
  ASSERT_TRUE(line.tell("frame 43 00 07"));
  // Two devices share one port and template, so only the address in the frame tells their requests
  // apart.
  channel_t *chan =
      line.start(one_class("BMS", {ydt_device(one, line.name(), "1"), ydt_device(far, line.name(), "300")}), one);
  ASSERT_NE(chan, nullptr);

  EXPECT_EQ(line.request("~220146"), "~22014642E00201FD33\r") << "address 1, GROUP 1";
  // Asks for the complete frame and not a prefix: ADR and the single INFO byte must both be FE,
  // the limit to which 300 is brought down.
  EXPECT_FALSE(line.request(frame_text(0x22, 0xFE, 0x46, 0x43, {0xFE})).empty())
      << "address 300 is sent as 254, in ADR and as the value of $ADR";
  // V is waited for; B comes from the same answer and is then read at once.
  EXPECT_TRUE(vb::test::eventually([&] { return value(site, one + ".V") == 0x1234; }));
  EXPECT_EQ(value(site, one + ".B"), 1);
  EXPECT_TRUE(vb::test::eventually([&] { return value(site, far + ".A") == 7; }));
  EXPECT_GE(site.program("past the end of the frame, tag=" + one + ".Far"), 1) << "a field past the INFO received is skipped, logged";
  EXPECT_EQ(value(site, one + ".Far"), 0);
  EXPECT_GE(site.business("[数采]: " + line.name() + " 通道回复正常"), 1);
  line.stop();
}

TEST(Ydt1363Channel, AnswersThatFailTheirChecksLeaveTheTagsAndTheLine) {
  Site site;
  ResponderLine line(site, 11, "ydt1363");
  ASSERT_TRUE(line.ready());
  const std::string no = fresh_device("Y");
  channel_t *chan = start_datai(site, line, no);
  ASSERT_NE(chan, nullptr);
  // Kept to compare at the end: the same descriptor means that the port was not closed and opened
  // again in between.
  const int fd = chan->s.load();
  // The text still starts with SOI, and the carriage return added by the responder is a valid EOI,
  // so it is the length of 17 that has it refused.
  const std::string answer17 = answer(0, {}).substr(0, 16);  // 16 + the CR the responder adds
  // Each answer in turn: the request after the responder took it is
  // answered so, the one after that shows what the channel made of it.
  auto answered = [&](const std::string &tell) {
    return line.tell(tell) && !line.request("~220146").empty() && !line.request("~220146").empty();
  };
  struct Case {
    std::string tell;
    const char *line;
  } cases[] = {
      {"frame 42 85 0909", "RTN: 0x85(other error, user-defined YD/T 1363.3-2014)"},
      {"frame 42 F0 0909", "RTN: 0xf0(unknown error, YD/T 1363.3-2014)"},
      {"raw 42 " + answer17, "Invalid frame format"},
  };
  // The refused frames carry 0909, which differs from the stored 0x0102, so a value taken from a
  // frame with a bad return code would show in V.
  for (const Case &c : cases) {
    ASSERT_TRUE(answered(c.tell)) << c.tell;
    EXPECT_GE(site.program(c.line), 1) << c.tell;
    EXPECT_GE(site.program("ydt1363 data Frame parse error!!!"), 1) << c.tell;
    EXPECT_EQ(value(site, no + ".V"), 0x0102) << c.tell;
  }
  ASSERT_TRUE(answered("frame 42 00 -"));
  // Counted only after one good round, so that an error line from the last bad answer is already
  // in. The second round then must not raise the number. The "-" in the script stands for an empty
  // INFO.
  const int refused = site.program("ydt1363 data Frame parse error!!!");
  ASSERT_TRUE(answered("frame 42 00 -"));
  EXPECT_EQ(site.program("ydt1363 data Frame parse error!!!"), refused) << "18 characters, empty INFO: accepted";
  EXPECT_EQ(value(site, no + ".V"), 0x0102) << "and nothing stored";
  EXPECT_EQ(chan->s.load(), fd) << "an answer that fails its checks is a working line";
  EXPECT_EQ(site.business("[数采]: " + line.name() + " 通道初始化成功"), 1);
  EXPECT_EQ(site.business("通道出现系统级IO错误"), 0);
  EXPECT_EQ(dev_is_online(site.device(no)), 1);
  line.stop();
}

TEST(Ydt1363Channel, SetCommandsSucceedOnlyOnAGoodAnswer) {
  Site site;
  ResponderLine line(site, 12, "ydt1363");
  ASSERT_TRUE(line.ready());
  // A round-robin list that starts with the set-command block; CUSTOM
  // starts every command with "AB".
  site.write_template("ydt.json", R"({"info":{"protocol":["ydt1363_2014"],"model":"M","vendor":"V",
      "user_def":{"custom":"AB"}},
    "poll_list":[{"scan_rate":0,"prot":["0x45","CUSTOM+DATAI","0","1"]},{"scan_rate":0,"prot":["0x42","GROUP","1"]}],
    "read_reg":[{"tag":"V","type":"int","scale":1,"prot":["0x42",0,"uint","BA",0,0,0]}],
    "write_reg":[{"tag":"W1","type":"int","scale":1,"prot":["0x45",2,"uint","BA",0,0,0,"CUSTOM","1"]},
                 {"tag":"W2","type":"int","scale":1,"prot":["0x45",0,"uint","A",0,0,0,"DATAI","1"]},
                 {"tag":"W3","type":"int","scale":1,"prot":["0x45",0,"uint","A",0,0,0,"DATAF","1"]}]})");
  const std::string no = fresh_device("Y");
  ASSERT_TRUE(line.tell("frame 42 00 0005"));
  // Return code 4 for the set command, so the first write goes out properly but must end as a
  // failure.
  ASSERT_TRUE(line.tell("frame 45 04 -"));
  channel_t *chan = line.start(one_class("BMS", {ydt_device(no, line.name(), "1")}), no);
  ASSERT_NE(chan, nullptr);
  EXPECT_TRUE(vb::test::eventually([&] { return value(site, no + ".V") == 5; }))
      << "the read request after the set-command block is polled";

  // Returns 0 once the write is accepted; whether the device took it shows later in the business
  // log and in the tag.
  auto write = [&](const char *tag, int64_t v) {
    tag_value_t tv{};
    tv.value.to_int = v;
    return write_data_to_tag_by_name(site.var, (no + "." + tag).c_str(), &tv);
  };
  const std::string ok = "通道写 tag: " + no + ".W1 成功", failed = "通道写 tag: " + no + ".W1 失败";
  ASSERT_EQ(write("W1", 0x0102), 0);
  // Offsets count within each part: W1 at offset 2 of CUSTOM follows "AB" with 01 02, and W2 at
  // offset 0 of DATAI comes after the whole CUSTOM part, with its value still 0. That makes five
  // INFO bytes.
  EXPECT_EQ(line.request("~22014645"), frame_text(0x22, 1, 0x46, 0x45, {'A', 'B', 1, 2, 0}))
      << "CUSTOM and the value at its offset, DATAI with W2's pending value, no DATAF";
  EXPECT_TRUE(vb::test::eventually([&] { return site.business(failed) == 1; }));
  // Meaningful only after the wait above: once the failure is logged the write is settled and no
  // success line can still be on its way.
  EXPECT_EQ(site.business(ok), 0) << "RTN 4 is no success";
  EXPECT_NE(value(site, no + ".W1"), 0x0102);

  ASSERT_TRUE(line.tell("frame 45 00 -"));
  ASSERT_EQ(write("W1", 0x0304), 0);
  // New bytes 3 and 4 tell this request from the first, so a repeat of the failed command would
  // not pass for it.
  EXPECT_EQ(line.request("~22014645"), frame_text(0x22, 1, 0x46, 0x45, {'A', 'B', 3, 4, 0}))
      << "the second command carries an INFO of the same length";
  EXPECT_TRUE(vb::test::eventually([&] { return site.business(ok) == 1; }));
  EXPECT_TRUE(vb::test::eventually([&] { return value(site, no + ".W1") == 0x0304; }));
  EXPECT_EQ(site.tag(no + ".W1")->state_code.load(), 0);
  // Still the single failure of the first write; the second added none.
  EXPECT_EQ(site.business(failed), 1);
  line.stop();
}

TEST(Ydt1363Channel, AnEndedLineIsAnIoErrorAtOnceAndTheChannelReopens) {
  Site site;
  ResponderLine line(site, 3, "ydt1363");
  ASSERT_TRUE(line.ready());
  const std::string no = fresh_device("Y");
  channel_t *chan = start_datai(site, line, no);
  ASSERT_NE(chan, nullptr);
  const std::string io = "[数采]: " + line.name() + " 通道出现系统级IO错误";
  line.end_line();
  // Both conditions are needed: the error is logged once, and the descriptor is back at -1, which
  // marks a closed port.
  EXPECT_TRUE(vb::test::eventually([&] { return site.business(io) == 1 && chan->s.load() == -1; }))
      << "the first failed exchange gives up";
  EXPECT_EQ(site.business("[数采]: " + line.name() + " 通道回复超时"), 0) << "no retries on a dead line";
  line.restart_line();
  ASSERT_TRUE(line.ready());
  // The new answer is 0x0304, while the tag still holds 0x0102 from before the break, so the value
  // can only arrive over the reopened line.
  ASSERT_TRUE(line.tell("frame 42 00 0304"));
  // A longer wait than the default, as the channel first has to open the port again before it can
  // poll.
  EXPECT_TRUE(vb::test::eventually([&] { return value(site, no + ".V") == 0x0304; }, std::chrono::seconds(15)))
      << "reopened on the same links";
  EXPECT_GT(chan->s.load(), 0);
  line.stop();
}

TEST(Ydt1363Channel, AWakeUpWithoutAQueuedWriteIsNoError) {
  channel_t chan;
  chan.write_sem.post();
  EXPECT_EQ(ydt1363_channel_check_write(nullptr, &chan, 0), 0);
  EXPECT_EQ(chan.write_sem.count(), 0);
  // With neither a post nor a queued write the call has to return 0 as well, and not wait for a
  // post.
  EXPECT_EQ(ydt1363_channel_check_write(nullptr, &chan, 0), 0) << "nothing posted";
}

// The port is shared with a test that never starts its channel: the twelve
// ports of the board go round this program's tests.
TEST(Ydt1363Channel, APortWithoutSettingsFailsItsStart) {
  Site site;
  site.write_template("ydt.json", R"({"info":{"protocol":["ydt1363_2014"],"model":"M","vendor":"V"},
    "poll_list":[{"scan_rate":150,"prot":["0x42","DATAI",""]}],
    "read_reg":[{"tag":"V","type":"int","scale":1,"prot":["0x42",0,"uint","BA",0,0,0]}]})");
  const std::string no = fresh_device("Y");
  // Uses a port name directly, without a ResponderLine, so nothing has set the port up when the
  // channel tries to open it.
  site.load(one_class("BMS", {ydt_device(no, "RS485_5", "1")}));
  vantor_bridge_later_handle();
  channel_t *chan = site.device(no)->chan_ptr;
  // Starting the thread succeeds even though the port cannot be opened: initialisation runs in the
  // thread, and its failure shows only in the logs and in s.
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return site.business("[数采]: RS485_5 通道初始化失败") >= 1; }));
  EXPECT_GE(site.program("[数采]:ydt1363_proto_init error in the channel:[RS485_5]"), 1);
  EXPECT_EQ(chan->s.load(), -1);
  // The thread was started by hand, so it is also stopped by hand, while site is still in scope.
  vb::tagdb::stop_channel_thread(chan);
}
