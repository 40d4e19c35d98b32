// The CAN port and channel: the port's settings and interface names, the
// loopback's filter rule, the channel against the loopback pass by pass on
// the manual clock (periodic and remote frames, reception into the blocks'
// tags, failures that close the socket, writes that become frames), the
// bitrate command through the command server, and the real SocketCAN port
// failing cleanly where the kernel has no CAN.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/json.h"
#include "fieldbus/can_site.h"
#include "platform/cmd_client.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "tagdb/online.h"
#include "tagdb/short_interface.h"
#include "tagdb/virtual_channel.h"

using vb::fieldbus::LoopbackCanPort;
using vb::test::CanSite;
using vb::test::data_of;
using vb::test::dev_entry;
using vb::test::frame;
using vb::test::fresh;
using vb::test::open_port;
using vb::test::spit;

namespace {

// Pastes ready-made JSON fragments into a device template. Each argument is a comma-separated run
// of objects without the enclosing brackets, so an empty string gives an empty array. The info
// object names no adapter.
std::string can_template(const std::string &poll, const std::string &read, const std::string &write = "") {
  return R"({"info":{"protocol":["can_raw"],"model":"M","vendor":"V"},"poll_list":[)" + poll + R"(],"read_reg":[)" +
         read + R"(],"write_reg":[)" + write + "]}";
}

// An integer tag of one byte of the frame.
std::string byte_tag(const std::string &name, const std::string &id, int byte) {
  // byte_tag("a", "0x123", 0) gives a tag "a" whose prot is ["0x123",0,"uint","A",0,0,0]: the
  // block's id, then the byte offset in the frame. With scale 1 the tag reads as the raw byte.
  return R"({"tag":")" + name + R"(","type":"int","scale":1,"prot":[")" + id + "\"," + std::to_string(byte) +
         R"(,"uint","A",0,0,0]})";
}

// The address is the same for all devices, so tests tell them apart by the device name alone and
// pair frames with blocks by CAN id.
std::string can_dev(const std::string &no, const std::string &chan, const std::string &tmpl) {
  return dev_entry(no, chan, "can_raw", tmpl, ",\"addr\":\"1\"");
}

}  // namespace

// ---- the port ----------------------------------------------------------------------

TEST(CanPortSettings, EntriesOfThePortTable) {
  // The root starts without a port table, so the first look-up shows what a missing file does: a
  // null result and one log line naming the path.
  vb::test::TempRoot root;
  vb::LogCapture cap;
  const std::string file = root.path("/app/config/port_config.json");
  EXPECT_EQ(get_can_attr("CAN1"), nullptr);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "load uart config file error, file:" + file), 1);

  // Each entry tries one rule, and the leading comment shows that the table may hold comments. The
  // first two entries would be wrong answers for "CAN1": one has no name, the other differs in
  // case and has baud 1.
  spit(file, R"(/* board */ {"dev_cfg":{"can":{"attr":[
      {"baud":500000,"filter":[]},
      {"name":"can1","baud":1,"filter":[]},
      {"name":"CAN1","baud":250000,"filter":[{"id":"0x123","mask":"0x7FF"},{"id":"0x1234","mask":"0xFFFFFFFF"},
                                            {"id":"291","mask":"0X7ff"}]},
      {"name":"NOBAUD","filter":[{"id":"0x5"},{}]},
      {"name":"NOFILTER","baud":250000},
      {"name":"NOID","baud":250000,"filter":[{"id":"0x1","mask":"0x7FF"},{"mask":"0x7FF"}]},
      {"name":"NOMASK","baud":250000,"filter":[{"id":"0x1"}]},
      {"name":"TEXTBAUD","baud":"250000","filter":[]},
      {"name":"EMPTY","baud":125000,"filter":[]}]}}})");
  // The third entry must win, and its three filters come back in the order of the table.
  std::unique_ptr<can_attr> a = get_can_attr("CAN1");
  ASSERT_NE(a, nullptr) << "the name is compared exactly; entries without one are passed over";
  EXPECT_EQ(a->bitrate, 250000);
  EXPECT_TRUE(a->has_bitrate);
  ASSERT_EQ(a->filter_len, 3);
  EXPECT_EQ(a->filters[0].can_id, 0x123u) << "5 characters: a standard id";
  EXPECT_EQ(a->filters[0].can_mask, 0x7FFu);
  // The length of the id's text decides the kind: "0x1234" has six characters, so the extended
  // flag 0x80000000 is added and gives 0x80001234. "291" below is short and has no prefix, so it
  // is read as decimal and stays standard.
  EXPECT_EQ(a->filters[1].can_id, 0x80001234u) << "6 characters: an extended id";
  // 0xFFFFFFFF loses 0x40000000 (remote) and 0x20000000 (error), which leaves 0x9FFFFFFF. The
  // extended flag stays in the mask, so a standard frame with the same number does not match.
  EXPECT_EQ(a->filters[1].can_mask, 0x9FFFFFFFu) << "remote and error bits are never compared";
  EXPECT_EQ(a->filters[2].can_id, 291u);
  EXPECT_EQ(a->filters[2].can_mask, 0x7FFu);

  // A missing baud is accepted and reported through has_bitrate. In that case the filter array
  // gives just its length, so even the element {} counts.
  a = get_can_attr("NOBAUD");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->bitrate, 0);
  EXPECT_FALSE(a->has_bitrate);
  ASSERT_EQ(a->filter_len, 2) << "one pass-all filter per element, the elements unread";
  // The OR is zero only if both id and mask are zero, and a zero mask compares no bits, so the
  // filter matches any frame.
  for (const can_filter &f : a->filters) EXPECT_EQ(f.can_id | f.can_mask, 0u);
  // A second look-up of the same port, its result unused, to show that the warning is not
  // repeated.
  get_can_attr("NOBAUD");
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "can port NOBAUD has \"filter\" but no \"baud\""), 1) << "said once";

  // An empty filter array is valid and differs from a missing one: EMPTY gives settings with no
  // filters, NOFILTER below gives null.
  a = get_can_attr("EMPTY");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->filter_len, 0);
  // One bad element refuses the whole entry: the first filter of NOID is complete, yet the result
  // is null. A baud given as text is refused too, not converted.
  for (const char *bad : {"NOFILTER", "NOID", "NOMASK", "TEXTBAUD"}) EXPECT_EQ(get_can_attr(bad), nullptr) << bad;
  EXPECT_EQ(get_can_attr("can9"), nullptr);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "no available config was found, can9"), 1);

  // Each text breaks off one level deeper: unparsable, no dev_cfg, no can, no attr. Each level has
  // its own log line, and the file is read again at each look-up, so rewriting it is enough.
  for (auto [text, line] : {std::pair{"{", "parse file to json obj error"}, {"{}", "invalid dev_cfg"},
                            {R"({"dev_cfg":{}})", "invalid can"}, {R"({"dev_cfg":{"can":{}}})", "invalid attr"}}) {
    spit(file, text);
    EXPECT_EQ(get_can_attr("CAN1"), nullptr) << text;
    EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, line), 1) << text;
  }
}

// The digits 1 to 5 after "can", in either case, map to the tqxcan names. Others, such as CAN6 and
// CAN10, are just lower-cased. CAN10 shows that the whole number counts, not its first digit. A
// quote in the name is kept, so quoting is left to whoever builds a shell command.
TEST(CanPortSettings, InterfaceNames) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"CAN1", "tqxcan1"}, {"CAN2", "tqxcan2"}, {"can5", "tqxcan5"}, {"Can3", "tqxcan3"},
      {"CAN6", "can6"},    {"CAN10", "can10"},  {"X'Y", "x'y"},      {"", ""}};
  for (auto [port, iface] : cases) EXPECT_EQ(can_interface_name(port), iface) << port;
  // can_dev_map rewrites the caller's buffer in place and returns 0 when it mapped the name, so
  // the same buffer can be handed back to it below.
  char name[16] = "can4";
  EXPECT_EQ(can_dev_map(name, sizeof name), 0);
  EXPECT_STREQ(name, "tqxcan4");
  EXPECT_EQ(can_dev_map(name, sizeof name), -1) << "an interface name is not mapped again";
  // Five bytes hold "can2" and its terminator but not "tqxcan2". The result is four characters and
  // a terminator, and the return value is still 0, so a caller learns of the cut only from the
  // text.
  char tight[5] = "can2";
  EXPECT_EQ(can_dev_map(tight, sizeof tight), 0);
  EXPECT_STREQ(tight, "tqxc") << "cut to the buffer";
}

// A frame passes if, for at least one filter, its id and the filter's id agree in the bits set in
// the mask. A socket with no filter call yet and one given an empty list behave in opposite ways.
TEST(CanLoopback, AppliesSocketCanFilterRule) {
  LoopbackCanPort port;
  const int fd = port.open("can9");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(port.deliver(frame(0x7, {1}))) << "an unfiltered socket receives everything";
  ASSERT_EQ(port.set_filters(fd, nullptr, 0), 0);
  EXPECT_FALSE(port.deliver(frame(0x7, {1}))) << "an empty list passes nothing";
  // 0x12F & 0x7F0 is 0x120, so it passes the first filter, while 0x130 keeps its 0x130 and fails.
  // 0xC0001234 & 0x9FFFFFFF is 0x80001234, so a remote frame passes the second. 0x1234 lacks the
  // extended flag there and gives 0x230 under the first mask, so it fails both.
  const can_filter f[] = {{0x120, 0x7F0}, {0x80001234u, 0x9FFFFFFFu}};
  ASSERT_EQ(port.set_filters(fd, f, 2), 0);
  const std::vector<std::pair<uint32_t, bool>> cases = {
      {0x120, true}, {0x12F, true}, {0x130, false}, {0x80000120u, true},  // the mask leaves the flag out
      {0x80001234u, true}, {0x1234, false}, {0xC0001234u, true}};
  for (auto [id, pass] : cases) EXPECT_EQ(port.deliver(frame(id, {})), pass) << std::hex << id;
  // The program reads whole frames, the test takes what it sent.
  EXPECT_EQ(can_send(fd, nullptr), -1);
  const can_frame out = frame(0x18FF50E5u | CAN_EFF_FLAG, {1, 2, 3});
  // The count is that of the whole can_frame structure, 16 bytes, although just three data bytes
  // are used.
  EXPECT_EQ(can_send(fd, &out), 16);
  std::optional<can_frame> got = port.next_sent(1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->can_id, out.can_id);
  EXPECT_EQ(data_of(*got), (std::vector<uint8_t>{1, 2, 3}));
  // 0x120 passed the filters above, so the refusal after this can come only from the closed
  // socket.
  port.close(fd);
  EXPECT_FALSE(port.is_open());
  EXPECT_FALSE(port.deliver(frame(0x120, {})));
  EXPECT_EQ(port.closes(), 1);
}

// ---- the channel on the loopback --------------------------------------------------------

TEST(CanChannel, PortsOpenTheirInterfacesWithTheirSettings) {
  CanSite s;
  // CAN2 takes only 0x123; its interface's name has an entry too, which
  // would pass everything.
  s.ports(R"({"name":"CAN2","baud":250000,"filter":[{"id":"0x123","mask":"0x7FF"}]},)"
          R"({"name":"tqxcan2","filter":[{}]},)" +
          open_port("CAN6"));
  // Both devices use this one template, so any difference in what they receive comes from the
  // settings of their ports.
  s.site.write_template("ports.json", can_template(R"({"scan_rate":0,"prot":["0x123"]},{"scan_rate":0,"prot":["0x124"]})",
                                                   byte_tag("a", "0x123", 0) + "," + byte_tag("b", "0x124", 0)));
  const std::string d2 = fresh("P2_"), d6 = fresh("P6_");
  s.load({can_dev(d2, "CAN2", "ports.json"), can_dev(d6, "CAN6", "ports.json")});
  // There is no wait for the gate here: the channel is still held by the bitrate command and has
  // not reached its first pass.
  s.start("CAN2");
  // No command server answers: the port opens when the 5 s of the
  // bitrate command have run out, not before.
  const std::string line = "ip link set 'tqxcan2' down; ip link set 'tqxcan2' up type can bitrate 250000";
  // The line uses the mapped interface name, in quotes, and takes the interface down before
  // setting the bitrate.
  ASSERT_TRUE(vb::test::eventually([&] { return s.site.program("set can bitrate:" + line) == 1; }));
  // The command's wait begins at the line or a little after it: the clock
  // moves on in steps, and the port stays shut for the first 5 s of it.
  const uint64_t asked = s.clock->mono_ms();
  // The 10000 ms limit ends the loop if the port stays shut, and the checks after it then fail.
  // The short real sleep gives the channel's thread time to act on each 100 ms step of the manual
  // clock.
  while (s.port->opened().empty() && s.clock->mono_ms() - asked < 10000) {
    s.clock->advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checked in the same step in which the port first shows as open, before the clock moves on,
    // so the measured time is not inflated by a further step.
    if (!s.port->opened().empty()) {
      EXPECT_GE(s.clock->mono_ms() - asked, 5000u) << "opened before the 5 s";
    }
  }
  ASSERT_TRUE(s.gate->waiting());
  // An unanswered command is logged with ret=-1, and the open goes ahead regardless.
  EXPECT_EQ(s.site.program("set can bitrate failed: " + line + ", ret=-1"), 1);
  EXPECT_EQ(s.port->opened(), std::vector<std::string>{"tqxcan2"});
  EXPECT_TRUE(s.port->deliver(frame(0x123, {7})));
  // Had the settings been looked up by interface name, the entry for tqxcan2 would have let 0x124
  // through.
  EXPECT_FALSE(s.port->deliver(frame(0x124, {8}))) << "CAN2's filter, not tqxcan2's";
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(d2 + ".a"), 7);
  EXPECT_EQ(s.site.business("[数采]: CAN2 通道创建成功"), 1);
  EXPECT_GT(s.site.channel("CAN2")->s.load(), 0);
  // CAN2 is stopped before CAN6 starts, because both channels would share this site's gate and
  // loopback port.
  vb::tagdb::stop_channel_thread(s.site.channel("CAN2"));
  EXPECT_EQ(s.site.channel("CAN2")->s.load(), -1);

  s.start("CAN6");
  // The clock is not moved here, unlike for CAN2, so CAN6 reaches its first pass without a command
  // to wait out.
  ASSERT_TRUE(s.gate->waiting());
  EXPECT_EQ(s.port->opened(), (std::vector<std::string>{"tqxcan2", "can6"}));
  // The same id that CAN2's filter refused gets through here and fills the second block's tag.
  EXPECT_TRUE(s.port->deliver(frame(0x124, {9})));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(d6 + ".b"), 9);
}

TEST(CanChannel, UnusableSettingsFailEveryThreeSeconds) {
  CanSite s;
  const std::string nf = fresh("CANnf"), ni = fresh("CANni");
  // The first port has no filter array, the second a filter element without an id. Both make the
  // settings unusable as a whole.
  s.ports(R"({"name":")" + nf + R"(","baud":250000},{"name":")" + ni +
          R"(","baud":250000,"filter":[{"mask":"0x7FF"}]})");
  s.site.write_template("bad.json", can_template(R"({"scan_rate":0,"prot":["0x1"]})",
                                                 byte_tag("a", "0x1", 0)));
  s.load({can_dev(fresh("NF"), nf, "bad.json"), can_dev(fresh("NI"), ni, "bad.json")});
  for (const std::string &c : {nf, ni}) s.start(c);
  for (const std::string &c : {nf, ni}) {
    EXPECT_TRUE(vb::test::eventually([&] { return s.site.program("get can attr error:" + c) == 1; })) << c;
    EXPECT_TRUE(vb::test::eventually([&] { return s.site.business("[数采]: " + c + " 通道创建失败") == 1; })) << c;
  }
  // One line from each of the two channels. After the retry the total is four.
  EXPECT_TRUE(vb::test::eventually([&] { return s.site.program("[数采]:new_can_socket err") == 2; }));
  // Both threads must be asleep before the clock moves. One that began its wait after the advance
  // would count its 3 s from the later time and miss the check below.
  ASSERT_TRUE(s.clock->wait_for_sleepers(2));
  // The wait is tested at its edge: at 2999 ms both threads are still asleep, and one more
  // millisecond wakes them.
  s.clock->advance(2999);
  ASSERT_TRUE(s.clock->wait_for_sleepers(2));
  EXPECT_EQ(s.site.program("[数采]:new_can_socket err"), 2) << "not before 3 s";
  s.clock->advance(1);
  EXPECT_TRUE(vb::test::eventually([&] { return s.site.program("[数采]:new_can_socket err") == 4; }));
  // A second line for each channel shows that the settings are looked up again on each attempt, so
  // a corrected port table can take effect without a restart.
  for (const std::string &c : {nf, ni})
    EXPECT_TRUE(vb::test::eventually([&] { return s.site.program("get can attr error:" + c) == 2; })) << c;
  EXPECT_TRUE(s.port->opened().empty()) << "no socket without settings";
}

TEST(CanChannel, StandardAndExtendedIdsAndShortFrames) {
  CanSite s;
  const std::string chan = fresh("CANid");
  s.ports(open_port(chan));
  // 0x123 standard, 0x1234 extended; the second block starts with data.
  s.site.write_template("ids.json", can_template(
      R"({"scan_rate":0,"prot":["0x123"]},{"scan_rate":1000,"prot":["0x1234","0102030405060708",0]})",
      R"({"tag":"s","type":"int","scale":1,"prot":["0x123",0,"uint","BA",0,0,0]},
         {"tag":"lo","type":"int","scale":1,"prot":["0x1234",0,"uint","BADC",0,0,0]},
         {"tag":"hi","type":"int","scale":1,"prot":["0x1234",4,"uint","BADC",0,0,0]})"));
  const std::string d = fresh("ID");
  s.load({can_dev(d, chan, "ids.json")});
  s.start(chan);
  ASSERT_TRUE(s.gate->waiting());

  // The same numbers as the two blocks but with the extended flag the other way round, so a match
  // on the number alone would wrongly fill the tags.
  ASSERT_TRUE(s.port->deliver(frame(0x80000123u, {0x11, 0x22})));
  ASSERT_TRUE(s.port->deliver(frame(0x1234, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})));
  // A pass takes one frame, so two queued frames need two passes.
  ASSERT_TRUE(s.gate->pass(2));
  EXPECT_EQ(s.integer(d + ".s"), 0) << "an extended frame is not the standard block's";
  // The block already holds 01 02 03 04 from the template, yet the tag is 0: starting data is not
  // decoded until a frame for the block arrives.
  EXPECT_EQ(s.integer(d + ".lo"), 0) << "a standard frame is not the extended block's";

  ASSERT_TRUE(s.port->deliver(frame(0x123, {0x12, 0x34})));
  ASSERT_TRUE(s.gate->pass());
  // The order "BA" puts the first byte highest: 0x12, 0x34 reads as 0x1234. "BADC" below does the
  // same over four bytes.
  EXPECT_EQ(s.integer(d + ".s"), 0x1234);

  // Four data bytes: bytes 4-7 keep the template's data and are decoded with it.
  ASSERT_TRUE(s.port->deliver(frame(0x80001234u, {0xAA, 0xBB, 0xCC, 0xDD})));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(d + ".lo"), 0xAABBCCDD);
  EXPECT_EQ(s.integer(d + ".hi"), 0x05060708);

  // A length above 8 copies the 8 data bytes and nothing beyond them.
  proto_can_poll *b = s.interval_block(chan, 0);
  ASSERT_TRUE(s.port->deliver(frame(0x80001234u, {1, 2, 3, 4, 5, 6, 7, 8}, 15)));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(d + ".hi"), 0x05060708);
  // "hi" has the same value before and after this frame, so the change of "lo" from 0xAABBCCDD is
  // what proves that the frame was taken.
  EXPECT_EQ(s.integer(d + ".lo"), 0x01020304);
  // The stored length is limited to 8 although the frame claimed 15.
  EXPECT_EQ(b->dlc, 8);
  // The third prot value, 0, leaves the block unmarked for sending. The missing fourth value gives
  // -1, which tells a block without a remote request from one that has a length.
  EXPECT_EQ(b->loop_tx, 0);
  EXPECT_EQ(b->remote_len, -1);
  EXPECT_EQ(dev_is_online(s.site.device(d)), 1);
}

TEST(CanChannel, PeriodicAndRemoteFramesOnSchedule) {
  CanSite s;
  const std::string chan = fresh("CANtx");
  s.ports(open_port(chan));
  // In prot, the third value marks a block for sending and the fourth makes it a remote request of
  // that length. The third block is unmarked and the fourth has scan rate 0, so neither may ever
  // appear among the sent frames.
  s.site.write_template("tx.json", can_template(
      R"({"scan_rate":200,"prot":["0x301","1122",1]},
         {"scan_rate":500,"prot":["0x18FF50E5","",1,4]},
         {"scan_rate":300,"prot":["0x302","33",0]},
         {"scan_rate":0,"prot":["0x303","44",1]})",
      byte_tag("a", "0x301", 0)));
  s.load({can_dev(fresh("TX"), chan, "tx.json")});
  s.start(chan);
  ASSERT_TRUE(s.gate->waiting());
  // The first pass sends both marked interval blocks.
  std::optional<can_frame> f = s.port->next_sent(1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->can_id, 0x301u);
  EXPECT_EQ(data_of(*f), (std::vector<uint8_t>{0x11, 0x22}));
  f = s.port->next_sent(1000);
  ASSERT_TRUE(f);
  // The ten characters of "0x18FF50E5" make the id extended, hence 0x98FF50E5. The remote flag is
  // added when the frame is built.
  EXPECT_EQ(f->can_id, 0x98FF50E5u | CAN_RTR_FLAG) << "a remote request";
  EXPECT_EQ(f->can_dlc, 4);
  EXPECT_FALSE(s.port->next_sent(0)) << "unmarked and round-robin blocks are never sent";

  // Each pass's wait runs 20 ms out. 200 ms after the send: not yet.
  s.clock->advance(180);
  ASSERT_TRUE(s.gate->pass());
  EXPECT_FALSE(s.port->next_sent(0)) << "due exactly now: the next pass sends it";
  ASSERT_TRUE(s.gate->pass());
  f = s.port->next_sent(1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->can_id, 0x301u);
  EXPECT_FALSE(s.port->next_sent(0));
  // This brings the clock past 500 ms since the remote request and past 200 ms since the last
  // 0x301, so both are due in one pass and leave in template order. 0x302 has passed its 300 ms as
  // well and stays silent.
  s.clock->advance(300);
  ASSERT_TRUE(s.gate->pass());
  std::vector<uint32_t> ids;
  while (std::optional<can_frame> g = s.port->next_sent(100)) ids.push_back(g->can_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x301u, 0xD8FF50E5u}));
}

namespace {

// Points at a vector local to the test and is null outside it, so the callback records nothing
// once the test has put it back to null.
std::vector<std::string> *g_order = nullptr;

// A monitor callback that notes the name of each refreshed tag. The name is copied into a string,
// so the list does not depend on the caller's buffer.
void *note_refresh(char *name, tag_value_t *, void *) {
  if (g_order != nullptr) g_order->push_back(name);
  return nullptr;
}

}  // namespace

// The two devices read different bytes of one frame, 5 from byte 0 and 6 from byte 1, so each
// value shows which block decoded it. The interval device is loaded first, so the order expected
// at the end is not simply the load order.
TEST(CanChannel, TwoBlocksWithOneIdBothDecodeRoundRobinFirst) {
  CanSite s;
  const std::string chan = fresh("CANrr");
  s.ports(open_port(chan));
  s.site.write_template("iv.json", can_template(R"({"scan_rate":1000,"prot":["0x200"]})",
                                                byte_tag("v", "0x200", 0)));
  s.site.write_template("rr.json", can_template(R"({"scan_rate":0,"prot":["0x200"]})",
                                                byte_tag("v", "0x200", 1)));
  const std::string iv = fresh("IV"), rr = fresh("RR");
  s.load({can_dev(iv, chan, "iv.json"), can_dev(rr, chan, "rr.json")});
  std::vector<std::string> order;
  // Set before the monitors are added and the channel starts, so the first refresh is already
  // recorded.
  g_order = &order;
  for (const std::string &d : {iv, rr})
    ASSERT_EQ(collector_variant_monitor_add_one_with_par(nullptr, (d + ".v").c_str(), note_refresh, nullptr, 1), 0);
  s.start(chan);
  ASSERT_TRUE(s.gate->waiting());
  ASSERT_TRUE(s.port->deliver(frame(0x200, {5, 6})));
  ASSERT_TRUE(s.gate->pass());
  // Cleared after the pass has ended and before the local vector goes out of scope, since the
  // channel is still running.
  g_order = nullptr;
  EXPECT_EQ(s.integer(iv + ".v"), 5);
  EXPECT_EQ(s.integer(rr + ".v"), 6);
  EXPECT_EQ(order, (std::vector<std::string>{rr + ".v", iv + ".v"}));
}

TEST(CanChannel, SixConsecutiveFailuresCloseTheSocket) {
  CanSite s;
  const std::string chan = fresh("CANerr");
  s.ports(open_port(chan));
  s.site.write_template("err.json", can_template(R"({"scan_rate":0,"prot":["0x10"]})",
                                                 byte_tag("a", "0x10", 0)));
  const std::string d = fresh("ER");
  s.load({can_dev(d, chan, "err.json")});
  channel_t *c = s.start(chan);
  ASSERT_TRUE(s.gate->waiting());
  // Four bytes are less than a whole frame, so the read counts as failed. The error frame below
  // has full size and is refused for its flag instead.
  const uint8_t short_read[4] = {0x10, 0, 0, 0};
  const can_frame error_frame = frame(CAN_ERR_FLAG | 0x4, {0, 0, 0, 0, 0, 0, 0, 0});
  // Even numbers give a short read, odd ones an error frame. Mixing them shows that both kinds add
  // to one count of consecutive failures.
  auto fail = [&](int i) {
    return i % 2 == 0 ? s.port->deliver_raw(short_read, sizeof short_read)
                      : s.port->deliver_raw(&error_frame, sizeof error_frame);
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fail(i));
    ASSERT_TRUE(s.gate->pass());
  }
  // A good frame sets the count back to zero. Without that, the first failure of the next loop
  // would be the sixth and close the socket.
  ASSERT_TRUE(s.port->deliver(frame(0x10, {3})));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(d + ".a"), 3);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fail(i));
    ASSERT_TRUE(s.gate->pass());
  }
  EXPECT_EQ(s.port->closes(), 0) << "five failures after a good frame";
  // Each loop of five gives three short reads (0, 2, 4) and two error frames (1, 3), so two loops
  // give six and four.
  EXPECT_EQ(s.site.program("read failed"), 6);
  EXPECT_EQ(s.site.program("CAN device error"), 4);
  ASSERT_TRUE(fail(5));
  // The gate is granted without waiting for the next pass, because this failure makes the channel
  // leave its loop and close the socket.
  s.gate->grant();
  EXPECT_TRUE(vb::test::eventually([&] { return s.port->closes() == 1; }));
  EXPECT_EQ(c->s.load(), -1);
  EXPECT_EQ(s.site.program("[数采]:" + chan + " CAN 通道连续错误 6 次，重启通道"), 1);
  EXPECT_EQ(s.site.business("[数采]: " + chan + " 通道连续通信失败 6 次，将自动重启"), 1);
  // The channel thread opens a new socket 3 s later.
  ASSERT_TRUE(s.clock->wait_for_sleepers(1));
  s.clock->advance(3000);
  ASSERT_TRUE(s.gate->waiting());
  EXPECT_EQ(s.port->opened().size(), 2u);
  ASSERT_TRUE(s.port->deliver(frame(0x10, {4})));
  ASSERT_TRUE(s.gate->pass());
  EXPECT_EQ(s.integer(d + ".a"), 4);
}

TEST(CanChannel, QueuedWritesBecomeFrames) {
  CanSite s;
  const std::string chan = fresh("CANwr");
  s.ports(open_port(chan));
  // The block is unmarked, so the frames seen here can come only from writes. The last prot value
  // of "Alone", "0x301", gives that tag a frame id of its own.
  s.site.write_template("wr.json", can_template(
      R"({"scan_rate":0,"prot":["0x300","00000000",0]})", "",
      R"({"tag":"Set","type":"float","scale":0.1,"prot":["0x300",0,"uint","BA",0,0,0]},
         {"tag":"Alone","type":"float","scale":0.1,"prot":["0x300",2,"uint","BA",0,0,0,"","","0x301"]},
         {"tag":"Flags","type":"int","scale":1,"prot":["0x300",3,"bits","A",0,4,0]})"));
  const std::string d = fresh("WR");
  s.load({can_dev(d, chan, "wr.json")});
  s.start(chan);
  ASSERT_TRUE(s.gate->waiting());
  // Returns the result of queueing the write, not of sending it. The frame leaves in a later pass,
  // which is why "Flags" below also returns 0 and fails only afterwards.
  auto write = [&](const std::string &tag, double v, int type) {
    tag_value_t tv{};
    tv.type = type;
    if (type == 1)
      tv.value.to_float = v;
    else
      tv.value.to_int = static_cast<int64_t>(v);
    return write_data_to_tag_by_name(s.site.var, (d + "." + tag).c_str(), &tv);
  };

  ASSERT_EQ(write("Set", 25.0, 1), 0);
  ASSERT_TRUE(s.gate->pass());
  std::optional<can_frame> f = s.port->next_sent(1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->can_id, 0x300u);
  // 25.0 divided by the scale 0.1 is 250, or 0x00FA, placed high byte first at offset 0. The other
  // two bytes come from the block's starting data.
  EXPECT_EQ(data_of(*f), (std::vector<uint8_t>{0x00, 0xFA, 0x00, 0x00})) << "the block's id and length";
  EXPECT_DOUBLE_EQ(s.real(d + ".Set"), 25.0) << "not read back: the written value";
  EXPECT_EQ(s.site.business("[数采]: " + chan + " 通道写tag: " + d + ".Set 成功"), 1);

  ASSERT_EQ(write("Alone", 25.0, 1), 0);
  ASSERT_TRUE(s.gate->pass());
  f = s.port->next_sent(1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->can_id, 0x301u);
  // The value has offset 2 in the block but starts at byte 0 of its own frame. It is stored in the
  // block as well, which shows in the last frame of this test.
  EXPECT_EQ(data_of(*f), (std::vector<uint8_t>{0x00, 0xFA})) << "only the bytes placed";

  ASSERT_EQ(write("Flags", 3, 0), 0);
  ASSERT_TRUE(s.gate->pass());
  // A write the channel cannot encode sends nothing, and the failure shows in the logs, not to the
  // caller.
  EXPECT_FALSE(s.port->next_sent(0));
  EXPECT_EQ(s.site.program("can write tag error, tag:" + d + ".Flags"), 1);
  EXPECT_EQ(s.site.business("[数采]: " + chan + " 通道写tag: " + d + ".Flags 失败"), 1);
  EXPECT_EQ(s.site.program("get data from list is [" + d + ".Flags(type:0"), 1);

  // One write per pass: a burst drains over as many passes.
  ASSERT_EQ(write("Set", 1.0, 1), 0);
  ASSERT_EQ(write("Set", 2.0, 1), 0);
  ASSERT_TRUE(s.gate->pass());
  ASSERT_TRUE(s.port->next_sent(1000));
  EXPECT_FALSE(s.port->next_sent(0));
  ASSERT_TRUE(s.gate->pass());
  f = s.port->next_sent(1000);
  ASSERT_TRUE(f);
  // 2.0 divided by 0.1 is 20, in byte 1. The 0xFA in byte 3 is left from the earlier write to
  // "Alone", so a frame for one tag carries the latest values of its neighbours.
  EXPECT_EQ(data_of(*f), (std::vector<uint8_t>{0x00, 20, 0x00, 0xFA})) << "the block keeps the other write's bytes";
}

// ---- the bitrate command -----------------------------------------------------------------

class CanBitrate : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the client shuts down while its broker still exists.
  void TearDown() override { cmd_client_shutdown(); }

  vb::test::Broker broker_;
  vb::test::ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  // This reads the port of broker_, so it must be declared after it: members are initialised in
  // the order of their declaration.
  vb::test::ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
};

TEST_F(CanBitrate, QuotedCommandWaitedForBeforeTheOpen) {
  vb::test::ScopedLogLevels levels;
  vb::test::Site site;
  g_proto_log_level = LOG_DEBUG;
  fieldbus_register_channel_functions();
  auto port = std::make_shared<LoopbackCanPort>();
  vb::fieldbus::ScopedCanPort scoped(port);
  const std::string hostile = "CAN'; reboot #";
  const std::string failing = fresh("CANf");
  // The name is lower-cased and put in single quotes. Each quote inside it becomes '\'' (close,
  // escaped quote, reopen), so the shell takes the semicolon and hash as part of the name.
  const std::string line =
      "ip link set 'can'\\''; reboot #' down; ip link set 'can'\\''; reboot #' up type can bitrate 250000";
  const std::string failing_line = "ip link set '" + can_interface_name(failing.c_str()) + "' down; ip link set '" +
                                   can_interface_name(failing.c_str()) + "' up type can bitrate 125000";
  ASSERT_TRUE(broker_.start());
  const std::string record = site.root.path("/requests.jsonl");
  vb::test::CommandServerOptions opts;
  opts.record_file = record;
  // The replies are keyed by the exact command text. The first waits 1 s and succeeds, the second
  // ends with status 2.
  vb::JsonPtr script(cJSON_CreateObject());
  cJSON *slow = cJSON_AddObjectToObject(script.get(), line.c_str());
  cJSON_AddNumberToObject(slow, "delay", 1.0);
  cJSON_AddNumberToObject(slow, "status", 0);
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(script.get(), failing_line.c_str()), "status", 2);
  opts.script = vb::JsonText(cJSON_PrintUnformatted(script.get())).get();
  vb::test::CommandServer server(broker_.port(), opts);
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(cmd_client_init("canclient"), 0);

  vb::JsonPtr ports(cJSON_Parse(R"({"dev_cfg":{"can":{"attr":[{"baud":250000,"filter":[{"id":"0x1","mask":"0x0"}]},
      {"baud":125000,"filter":[{"id":"0x1","mask":"0x0"}]}]}}})"));
  cJSON *attr = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(ports.get(), "dev_cfg"), "can"), "attr");
  // The names are added through cJSON, not pasted into the text, so any character in them is
  // escaped properly.
  cJSON_AddStringToObject(cJSON_GetArrayItem(attr, 0), "name", hostile.c_str());
  cJSON_AddStringToObject(cJSON_GetArrayItem(attr, 1), "name", failing.c_str());
  spit(site.root.path("/app/config/port_config.json"), vb::JsonText(cJSON_PrintUnformatted(ports.get())).get());
  site.write_template("br.json", can_template(R"({"scan_rate":0,"prot":["0x1"]})",
                                              byte_tag("a", "0x1", 0)));

  // The open callback runs on a channel's thread, so the list is guarded. It refers to locals of
  // this test, so both channel threads must be stopped before the test returns.
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> opens;
  port->on_open([&](const std::string &name) {
    std::lock_guard lk(mu);
    opens.emplace_back(name, std::chrono::steady_clock::now());
  });
  site.load(vb::test::one_class("PCS", {can_dev(fresh("BR"), hostile, "br.json"),
                                        can_dev(fresh("BF"), failing, "br.json")}));
  vantor_bridge_later_handle();
  // Taken before the thread starts, so the measured time includes the whole delay of the reply.
  // This test runs on real time, not on the manual clock.
  const auto started = std::chrono::steady_clock::now();
  channel_t *c = site.channel(hostile);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(c), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return port->is_open(); }, std::chrono::seconds(10)));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].first, "can'; reboot #");
    EXPECT_GE(opens[0].second - started, std::chrono::milliseconds(1000)) << "opened before the reply";
  }
  vb::tagdb::stop_channel_thread(c);

  channel_t *f = site.channel(failing);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(f), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return port->opened().size() == 2; }, std::chrono::seconds(10)))
      << "a failed command does not stop the open";
  vb::tagdb::stop_channel_thread(f);
  EXPECT_EQ(site.program("set can bitrate failed: " + failing_line + ", ret=2"), 1);

  std::vector<std::string> cmds;
  // The server records one JSON request per line, and the command text is the third element of
  // argv.
  std::istringstream in(vb::test::slurp(record));
  for (std::string l; std::getline(in, l);) {
    vb::JsonPtr req(cJSON_Parse(l.c_str()));
    cJSON *argv = cJSON_GetObjectItem(req.get(), "argv");
    cmds.push_back(cJSON_GetStringValue(cJSON_GetArrayItem(argv, 2)));
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(req.get(), "timeout")), 5);
  }
  // Comparing the whole list also shows that each open asked for exactly one command, and in this
  // order.
  EXPECT_EQ(cmds, (std::vector<std::string>{line, failing_line}));
}

// ---- the real port ---------------------------------------------------------------------

TEST(CanSocket, FailsCleanlyWithoutKernelCan) {
  // No loopback port is installed here, so the channel works on the real one. The manual clock
  // controls the wait between attempts.
  vb::ScopedManualClock clock;
  vb::test::Site site;
  fieldbus_register_channel_functions();
  const std::string chan = fresh("CANreal");
  spit(site.root.path("/app/config/port_config.json"),
       "{\"dev_cfg\":{\"can\":{\"attr\":[" + open_port(chan) + "]}}}");
  site.write_template("real.json", can_template(R"({"scan_rate":0,"prot":["0x1"]})",
                                                byte_tag("a", "0x1", 0)));
  site.load(vb::test::one_class("PCS", {can_dev(fresh("RE"), chan, "real.json")}));
  vantor_bridge_later_handle();
  channel_t *c = site.channel(chan);
  ASSERT_NE(c, nullptr);
  // Called directly on the test's thread, so the return value can be checked. The retry every 3 s
  // belongs to the channel thread started further down.
  EXPECT_EQ(can_channel(c), -2);
  const int refused = site.program("socket can failed:" + std::string(std::strerror(EAFNOSUPPORT)));
  const int no_iface = site.program("ioctl SIOCGIFINDEX failed");  // a kernel with CAN, no such interface
  // Which of the two failures occurs depends on the kernel the test runs on, so the sum is
  // checked: exactly one of them, once.
  EXPECT_EQ(refused + no_iface, 1);
  EXPECT_EQ(site.program("[数采]:new_can_socket err"), 1);
  EXPECT_EQ(site.business("[数采]: " + chan + " 通道创建失败"), 1);
  EXPECT_EQ(c->s.load(), -1);

  ASSERT_EQ(vb::tagdb::start_channel_thread(c), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return site.program("[数采]:new_can_socket err") == 2; }));
  // The thread must have begun its 3 s wait before the clock moves, or the advance would be lost
  // on it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(3000);
  EXPECT_TRUE(vb::test::eventually([&] { return site.program("[数采]:new_can_socket err") == 3; }));
  vb::tagdb::stop_channel_thread(c);
}
