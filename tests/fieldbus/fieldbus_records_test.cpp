// The records of the CAN, custom, YD/T 1363, UPS, BMS binary-flow and IEC
// 104 client families: template points and poll entries read back through
// the record's JSON form, the devices' address records, and the binding of
// blocks and tags (with the CAN frame adapters' handlers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/codec.h"
#include "fieldbus/fieldbus.h"
#include "fieldbus/proto_bmser.h"
#include "fieldbus/proto_can.h"
#include "fieldbus/proto_custom.h"
#include "fieldbus/proto_ydt1363.h"
#include "platform/log.h"
#include "tagdb/binding.h"
#include "tagdb/device_fixture.h"
#include "tagdb/site_fixture.h"
#include "tagdb/template_fixture.h"

using vb::test::dev_entry;
using vb::test::device_entry;
using vb::test::expect_json_eq;
using vb::test::MadeDevice;
using vb::test::names;
using vb::test::Site;
using vb::test::TemplateParse;
using vb::test::template_text;

namespace {

// GoogleTest runs SetUp once before the first test, so the channel functions are registered before
// a test parses a template or loads a site. A single test picked with a filter gets the same
// registration as a full run.
class FieldbusFamilies : public ::testing::Environment {
 public:
  void SetUp() override { fieldbus_register_channel_functions(); }
};
// The initialiser runs before main, early enough for the test run to see the environment.
// GoogleTest takes ownership of the object and deletes it, so nothing here may do so. The variable
// exists for that side effect alone, hence maybe_unused.
[[maybe_unused]] ::testing::Environment *const g_families = ::testing::AddGlobalTestEnvironment(new FieldbusFamilies);

// A CAN frame adapter "olipower_test" with a handler for 0x80003221.
struct CanFake {
  // The body does not matter: the binding test only compares this function's address with the
  // pointer it finds in the bound block.
  static int on_frame(proto_can_poll *) { return 0; }
  // Bit 31 of the key marks an extended frame. The template text 0x00003221 parses to 0x80003221,
  // so a row keyed 0x3221 would not match it.
  static inline const can_frame_handle_map rows[] = {{0x80003221u, &on_frame}};
  // The 1 equals the number of entries in rows and has to grow with them. The name is the one the
  // binding test's CAN template gives as its adapter.
  static inline const proto_can_adp adp{"olipower_test", 1, rows};
};

// One counter serves all prefixes, so numbers run on across calls: CAN1, then BMS2, then YDT3. It
// is not reset between repeated runs in one process, so a repeated test gets new device numbers.
std::string fresh(const char *prefix) {
  static int n = 0;
  return std::string(prefix) + std::to_string(++n);
}

}  // namespace

// ---- UPS, BMS binary flow, IEC 104 ---------------------------------------------

TEST(TemplateUps, CommandsAndFields) {
  // The \r stands inside a raw string, so it reaches the JSON parser as an escape and becomes one
  // carriage return. That character counts towards the command length: Q1 with it has 3
  // characters.
  TemplateParse p(PROTOCOL_TYPE_UPS);
  ASSERT_EQ(p.parse(template_text("[\"ups\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["Q1\r"]},{"scan_rate":1000,"prot":["QPIGS\r"]},
                 {"scan_rate":1000,"prot":["QPIGS2X\r"]},{"scan_rate":1000,"prot":[""]},
                 {"scan_rate":1000,"prot":["Q1","x"]}],
    "read_reg":[{"tag":"V","prot":["Q1\r","num",2,0,0]},{"tag":"S","prot":["Q1\r","bits",7,3,0]},
                {"tag":"K","prot":["Q1\r","word",1,0,0]},{"tag":"Bad","prot":["Q1\r","num",2,0]}],
    "write_reg":[{"tag":"T","prot":["T",1]},{"tag":"Bad","prot":["T",1,0]}])")),
            0);
  // A refused poll entry stays in the list as null, so the entries after it keep their positions.
  // Refused read and write rules are dropped instead, which is why four read rules give three
  // records below.
  expect_json_eq(p.rules("poll_list"), R"([{"cmd":"Q1\r","cmd_len":3},{"cmd":"QPIGS\r","cmd_len":6},null,null,null])");
  expect_json_eq(p.rules("read_reg"), R"([{"cmd":"Q1\r","type":0,"pos":2,"bit_pos":0},
      {"cmd":"Q1\r","type":1,"pos":7,"bit_pos":3},{"cmd":"Q1\r","type":2,"pos":1,"bit_pos":0}])");
  expect_json_eq(p.rules("write_reg"), R"([{"cmd":"T","need_par":1}])");
  // The two refusals are the empty command and QPIGS2X with its carriage return, which makes 8
  // characters. QPIGS with its carriage return has 6 and passes.
  EXPECT_EQ(p.program("the command must have 1 to 7 characters"), 2) << "a cut command would be another command";
  EXPECT_EQ(p.program("ups_poll prot cfg error!!! prot len = 2"), 1);
  EXPECT_EQ(p.business("] 读点位第[4]条prot不正确"), 1);
}

// Ids may be hex or decimal text: 0x13 gives 19 and 20 gives 20. The type name is matched with its
// case, so u16 is not U16 and becomes type 6, yet the rule is kept. A read rule of five elements
// is dropped.
TEST(TemplateBmser, BlocksAndPoints) {
  TemplateParse p(PROTOCOL_TYPE_BMSER_BIN);
  ASSERT_EQ(p.parse(template_text("[\"bmser_bin\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["0x10000001","0x10",8]},{"scan_rate":1000,"prot":["1","2"]}],
    "read_reg":[{"tag":"SOC","prot":["0x10000001","0x13","U16",0,0,0]},
                {"tag":"Flags","prot":["0x10000001","20","BIT16",3,2,1]},
                {"tag":"Odd","prot":["1","1","u16",0,0,0]},
                {"tag":"Bad","prot":["1","1","U16",0,0]}])")),
            0);
  expect_json_eq(p.rules("poll_list"), R"([{"block_id":268435457,"sub_id":16,"sub_num":8},null])");
  // The last three numbers of a rule are bit position, bit length and reverse, in that order. The
  // byte index is -1 after parsing because it depends on the block that takes the tag, which only
  // binding settles.
  expect_json_eq(p.rules("read_reg"), R"([
      {"type":0,"block_id":268435457,"sub_id":19,"bit_pos":0,"bit_len":0,"reverse":0,"byte_index":-1},
      {"type":5,"block_id":268435457,"sub_id":20,"bit_pos":3,"bit_len":2,"reverse":1,"byte_index":-1},
      {"type":6,"block_id":1,"sub_id":1,"bit_pos":0,"bit_len":0,"reverse":0,"byte_index":-1}])");
  EXPECT_EQ(p.program("bmser_poll prot cfg error!!! prot len = 2"), 1);
}

// No read rule is dropped here: eight go in and eight come out, with -1 for the part that could
// not be read. Address and type are judged apart, so 0x1000000 loses its address but keeps type
// 50.
TEST(TemplateIec104, InformationObjectsAndCommandTypes) {
  TemplateParse p(PROTOCOL_TYPE_IEC104_CLIENT);
  ASSERT_EQ(p.parse(template_text("[\"iec104\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":[1]},{"scan_rate":1000,"prot":[]},{"scan_rate":1000,"prot":["1"]}],
    "read_reg":[{"tag":"a","prot":["0x10","float"]},{"tag":"b","prot":["010","floatn"]},
                {"tag":"c","prot":["1001","bool"]},{"tag":"d","prot":["7","int16"]},
                {"tag":"e","prot":[]},{"tag":"f","prot":[16,"double"]},
                {"tag":"g","prot":["0x1000000","float"]},{"tag":"h","prot":["12ab","float"]}])")),
            0);
  // The station id must be a JSON number. The text "1" gives 0, the same as an empty prot.
  expect_json_eq(p.rules("poll_list"), R"([{"iec104_id":1},{"iec104_id":0},{"iec104_id":0}])");
  // Addresses must be text, the reverse of the poll entries: the bare number 16 gives -1. The text
  // follows C prefixes, so 010 is octal and gives 8, while 1001 is decimal. Trailing letters, as
  // in 12ab, spoil the whole address.
  expect_json_eq(p.rules("read_reg"), R"([{"ioa_addr":16,"ioa_type":50},{"ioa_addr":8,"ioa_type":48},
      {"ioa_addr":1001,"ioa_type":45},{"ioa_addr":7,"ioa_type":49},{"ioa_addr":-1,"ioa_type":-1},
      {"ioa_addr":-1,"ioa_type":-1},{"ioa_addr":-1,"ioa_type":50},{"ioa_addr":-1,"ioa_type":50}])");
  EXPECT_EQ(p.program("invalid IEC104 type: double"), 1);
  EXPECT_EQ(p.program("invalid IEC104 address: 0x1000000"), 1) << "beyond three octets";
  EXPECT_EQ(p.program("invalid IEC104 address: 12ab"), 1);
}

// ---- CAN, custom, YD/T 1363 ------------------------------------------------------

TEST(TemplateCan, FrameIdsDataAndConditions) {
  // The data text is hex, two digits a byte, with at most 8 bytes kept. An entry without data gets
  // eight zero bytes, while bad digits leave an empty frame of length 0, so the two cases must not
  // be merged.
  TemplateParse p(PROTOCOL_TYPE_CAN);
  ASSERT_EQ(p.parse(template_text("[\"can_raw\"]", R"(
    "poll_list":[{"scan_rate":100,"prot":["0x18FF50E5","11223344",1,0]},
                 {"scan_rate":0,"prot":["0x123"]},
                 {"scan_rate":0,"prot":["0x0123","a1b2c3d4e5f60718ff"]},
                 {"scan_rate":0,"prot":["0x100","11G2"]},
                 {"scan_rate":0,"prot":[]}],
    "read_reg":[{"tag":"a","prot":["0x18FF50E5",0,"uint","AB",0,0,0]},
                {"tag":"b","prot":["0x100",2,"bits","A",4,2,1,"0x0100000000000000","0xFF00000000000000","0x0200"]},
                {"tag":"c","prot":["0x100",1,"int","A",0,0,0,"0xFF","0x0FF","bad"]},
                {"tag":"d","prot":["0x100",1,"int","A",0,0]}])")),
            0);
  // The first id is 0x18FF50E5 with bit 31 added. 0x123 stays 291, but 0x0123 becomes 0x80000123,
  // which is 2147483939. Where the fourth element is absent, remote_len is -1, so an explicit 0
  // stays distinct from no setting.
  expect_json_eq(p.rules("poll_list"), R"([
      {"id":2566869221,"data":"11223344","dlc":4,"loop_tx":1,"remote_len":0},
      {"id":291,"data":"0000000000000000","dlc":8,"loop_tx":0,"remote_len":-1},
      {"id":2147483939,"data":"A1B2C3D4E5F60718","dlc":8,"loop_tx":0,"remote_len":-1},
      {"id":256,"data":"","dlc":0,"loop_tx":0,"remote_len":-1},
      null])");
  // Target and mask are loaded with the frame's first byte lowest, so 0x0100000000000000 becomes
  // 1. Shorter text is aligned to the last byte: 0xFF counts as seven zero bytes and FF, which
  // gives 0xff00000000000000. Without conditions the send id is 4294967295, while an unreadable
  // one gives 0.
  expect_json_eq(p.rules("read_reg"), R"([
      {"id":2566869221,"byte_index":0,"data_type":2,"data_order":1,"bit_pos":0,"bit_len":0,"reverse":0,
       "data_target":"0x0000000000000000","data_mask":"0x0000000000000000","send_id":4294967295},
      {"id":256,"byte_index":2,"data_type":4,"data_order":0,"bit_pos":4,"bit_len":2,"reverse":1,
       "data_target":"0x0000000000000001","data_mask":"0x00000000000000ff","send_id":2147484160},
      {"id":256,"byte_index":1,"data_type":1,"data_order":0,"bit_pos":0,"bit_len":0,"reverse":0,
       "data_target":"0xff00000000000000","data_mask":"0xff00000000000000","send_id":0}])");
  // The logged length counts hex digits, not bytes: 11223344 has 8. The search text does not match
  // the line for 18 digits, since a 1 follows the colon there.
  EXPECT_EQ(p.program("init data len:8"), 1);
  EXPECT_EQ(p.program("init data len:18"), 1);
  EXPECT_EQ(p.program("init data format err:11G2"), 1);
  EXPECT_EQ(p.program("cam_poll prot cfg error!!! prot len = 0"), 1);
  EXPECT_EQ(p.business("] 读点位第[4]条prot不正确"), 1);
  // The length of the text decides the frame kind, not the value. Five characters stay a standard
  // id even for 12345, which would not fit in 11 bits; six characters set the extended flag.
  // Rewriting an id with leading zeros therefore changes the frame it names.
  EXPECT_EQ(can_frame_id_from_text("12345"), 12345u);
  EXPECT_EQ(can_frame_id_from_text("123456"), 123456u | CAN_EXT_FRAME_FLAG);
}

TEST(TemplateCustom, RequestsCrcAndRules) {
  TemplateParse p(PROTOCOL_TYPE_CUSTOM);
  ASSERT_EQ(p.parse(template_text("[\"custom\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["0x01","0103000A0001","CRC16-M",1]},
                 {"scan_rate":0,"prot":["0x81","0103000a0001",""]},
                 {"scan_rate":0,"prot":["2","01zz","CRC16-Q"]},
                 {"scan_rate":0,"prot":["3"]}],
    "read_reg":[{"tag":"a","prot":["0x81",3,"uint","AB",0,0,0]},
                {"tag":"b","prot":["0x81",3,"uint","AB",0,0,0,1]}])")),
            0);
  // An entry with nothing but an id is accepted and gets an empty request and no CRC. One bad
  // digit empties the whole request, so 01zz does not leave 01 behind. An empty CRC name gives 0,
  // an unknown one -1.
  expect_json_eq(p.rules("poll_list"), R"([
      {"id":1,"data":"0103000A0001","len":6,"crc16_des":"CRC16-M","crc16":3,"loop_tx":1},
      {"id":129,"data":"0103000A0001","len":6,"crc16_des":"","crc16":0,"loop_tx":0},
      {"id":2,"data":"","len":0,"crc16_des":"CRC16-Q","crc16":-1,"loop_tx":0},
      {"id":3,"data":"","len":0,"crc16_des":"","crc16":0,"loop_tx":0}])");
  expect_json_eq(p.rules("read_reg"),
                 R"([{"id":129,"byte_index":3,"data_type":2,"data_order":1,"bit_pos":0,"bit_len":0,"reverse":0}])");
  EXPECT_EQ(p.program("init data format err:01zz"), 1);
  EXPECT_EQ(p.program("CRC16_ERROR"), 1);
  EXPECT_EQ(p.business("] 读点位第[2]条prot不正确"), 1) << "a custom rule has exactly seven elements";
}

// 1030 digits make 515 bytes, three more than the 512 the block holds. The request is cut to the
// buffer, not refused, and the check of buff[511] shows that the last place is filled.
TEST(TemplateCustom, LongRequestIsCut) {
  TemplateParse p(PROTOCOL_TYPE_CUSTOM);
  ASSERT_EQ(p.parse(template_text("[\"custom\"]", "\"read_reg\":[],\"poll_list\":[{\"scan_rate\":0,\"prot\":[\"1\",\"" +
                                                      std::string(1030, 'f') + "\"]}]")),
            0);
  const auto *b = static_cast<proto_custom_poll *>(p.t->poll_list[0].proto_ptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 512);
  EXPECT_EQ(b->buff[511], 0xFF);
  EXPECT_EQ(p.program("init data len:1030"), 1);
}

TEST(TemplateYdt1363, SettingsBlocksAndItems) {
  TemplateParse p(PROTOCOL_TYPE_YDT1363_2014);
  // The address record is a plain uint32_t that the parser reads through proto_ptr for $ADR, so it
  // has to be set before parse and stay alive during it.
  uint32_t addr = 5;
  p.dev.proto_ptr = &addr;
  ASSERT_EQ(p.parse(template_text("[\"ydt1363_2014\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["0x42","GROUP+DATAI","$ADR"]},
                 {"scan_rate":0,"prot":["0x45","CUSTOM++TIME+NOPE","0x20","2"]},
                 {"scan_rate":0,"prot":["0x47","DATAF",""]},
                 {"scan_rate":0,"prot":["0x47","DATAF"]}],
    "read_reg":[{"tag":"a","prot":["0x42",4,"uint","AB",0,0,0]},
                {"tag":"b","prot":["0x42",6,"bits","A",1,2,1]}],
    "write_reg":[{"tag":"w","prot":["0x45",0,"uint","AB",0,0,0,"DATAI","2"]},
                 {"tag":"Bad","prot":["0x45",0,"uint","AB",0,0]}])",
                                  R"(,"user_def":{"ver":"2.1","cid1":"0x4A","custom":"ABC"})")),
            0);
  expect_json_eq(p.member("user_def"), R"({"ver":"2.1","cid1":74,"custom":"ABC"})");
  // Because user_def has a custom text, each block starts with an item of index 0, labelled custom
  // in lower case. A block that names CUSTOM itself gets that one item only, under its own
  // spelling. NOPE stays in the list of names but makes no item.
  expect_json_eq(p.rules("poll_list"), R"([
      {"cid2":66,"command_info":"GROUP+DATAI","command_info_list":["GROUP","DATAI"],"val":5,"id":0,
       "items":[{"index":0,"des":"custom","data":"ABC"},{"index":1,"des":"GROUP","data":""},
                {"index":5,"des":"DATAI","data":""}]},
      {"cid2":69,"command_info":"CUSTOM++TIME+NOPE","command_info_list":["CUSTOM","TIME","NOPE"],"val":32,"id":2,
       "items":[{"index":0,"des":"CUSTOM","data":"ABC"},{"index":4,"des":"TIME","data":""}]},
      {"cid2":71,"command_info":"DATAF","command_info_list":["DATAF"],"val":0,"id":0,
       "items":[{"index":0,"des":"custom","data":"ABC"},{"index":6,"des":"DATAF","data":""}]},
      null])");
  expect_json_eq(p.rules("read_reg"), R"([
      {"cid2":66,"offset":4,"data_type":2,"data_order":1,"bit_st":0,"bit_len":0,"reversal":0,"item":"","id":0},
      {"cid2":66,"offset":6,"data_type":4,"data_order":0,"bit_st":1,"bit_len":2,"reversal":1,"item":"","id":0}])");
  // Write rules have nine elements, two more than read rules: the command item and the block id.
  // Read rules leave these as an empty item and id 0.
  expect_json_eq(p.rules("write_reg"), R"([
      {"cid2":69,"offset":0,"data_type":2,"data_order":1,"bit_st":0,"bit_len":0,"reversal":0,"item":"DATAI","id":2}])");
  // This comes from the block with an empty third element. It is kept with val 0, whereas the
  // block with no third element is refused and becomes null.
  EXPECT_EQ(p.program("get val fail"), 1);
  EXPECT_EQ(p.program("ydt1363_poll prot cfg error!!! prot len = 2"), 1);
}

TEST(TemplateYdt1363, DefaultsWithoutSettings) {
  {
    TemplateParse p(PROTOCOL_TYPE_YDT1363_2014);
    ASSERT_EQ(p.parse(template_text("[\"ydt1363_2014\"]",
                                    R"("poll_list":[{"scan_rate":1000,"prot":["0x42","DATAI","$ADR"]}],"read_reg":[])")),
              0);
    EXPECT_EQ(p.t->proto_ptr, nullptr);
    expect_json_eq(p.rules("poll_list"), R"([{"cid2":66,"command_info":"DATAI","command_info_list":["DATAI"],
        "val":0,"id":0,"items":[{"index":5,"des":"DATAI","data":""}]}])");
    EXPECT_EQ(p.program("get val fail: device"), 1) << "no address record";
  }
  TemplateParse p(PROTOCOL_TYPE_YDT1363_2014);
  ASSERT_EQ(p.parse(template_text("[\"ydt1363_2014\"]", "\"read_reg\":[]", ",\"user_def\":{}")), 0);
  expect_json_eq(p.member("user_def"), R"({"ver":"2.2","cid1":70})");
  EXPECT_EQ(p.program("get ydt1363 protocol ver fail, use default ver:2.2"), 1);
  EXPECT_EQ(p.program("get cid1 fail, use default cid1:0x46"), 1);
  EXPECT_EQ(p.program("get ydt1363 protocol custom fail"), 1);
}

TEST(TemplateYdt1363, CommandItemsSplitAtPlus) {
  struct Row {
    const char *text;
    std::vector<std::string> items;
  };
  const Row rows[] = {
      {"GROUP+ID+TYPE", {"GROUP", "ID", "TYPE"}},
      {"+A+B++C+D+E+F+G+H+", {"A", "B", "C", "D", "E", "F", "G"}},  // empty pieces skipped, seven kept
      {"++", {}},
      {"DATAF", {"DATAF"}},
  };
  for (const Row &r : rows) {
    proto_ydt1363_poll poll{};
    poll.command_info = r.text;
    // The entry put in beforehand shows that the list is replaced, not added to. The row with only
    // plus signs depends on this, since its result must be empty.
    poll.command_info_list = {"stale"};
    analysis_command_info(&poll);
    EXPECT_EQ(poll.command_info_list, r.items) << r.text;
  }
}

// ---- device addresses ------------------------------------------------------------

TEST(FieldbusDevices, NumberedAddresses) {
  // For ydt1363_2014 the number is held within 1 to 254, so 0 becomes 1 and 255 becomes 254. A
  // custom address of abc gives 0, while a dash gives the default 1, so the two are handled
  // differently.
  const vb::test::NumberedAddress cases[] = {
      {"ydt1363_2014", "0", true, 1, ""},
      {"ydt1363_2014", "255", true, 254, ""},
      {"ydt1363_2014", "-", true, 1, "YDT1363地址异常,使用默认地址1"},
      {"can_raw", "0X1F", true, 31, ""},
      {"can_raw", "-", true, 1, ""},
      {"custom", "abc", true, 0, ""},
      {"custom", "-", true, 1, "自定义参数异常,使用默认地址1"},
      {"iec104", "0x20", true, 32, ""},
      {"iec104", "-", true, 1, "IEC104地址异常,使用默认地址1"},
  };
  for (const auto &c : cases) vb::test::expect_numbered_address(c);
}

// The flow device keeps its address both as text and as a number, and its online field starts at
// UINT32_MAX. A UPS entry gets no address record even when it has an addr, so code for that family
// must expect a null proto_ptr.
TEST(FieldbusDevices, FlowAddressAndTheUpsWithout) {
  {
    MadeDevice m(device_entry("bmser_bin", "12"));
    ASSERT_NE(m.dev, nullptr);
    const auto *a = static_cast<bmser_dev_attr *>(m.dev->proto_ptr);
    EXPECT_STREQ(a->addr.str, "12");
    EXPECT_EQ(a->addr.no, 12u);
    EXPECT_EQ(a->online, UINT32_MAX);
  }
  MadeDevice m(device_entry("ups", "5"));
  ASSERT_NE(m.dev, nullptr);
  EXPECT_EQ(m.dev->proto_ptr, nullptr);
}

// ---- binding -----------------------------------------------------------------------

TEST(FieldbusBinding, FrameBlocksGetTheirTagsAndHandlers) {
  Site site;
  // The adapter has to be in the list before vantor_bridge_later_handle looks up the handlers. It
  // is taken out right after that call, so that tests run later do not find it; the blocks keep
  // the function pointer itself.
  can_adp_arr().push_back(&CanFake::adp);

  site.write_template("can.json", R"({"info":{"protocol":["can_raw"],"model":"M","vendor":"V","adapter":"olipower_test"},
    "poll_list":[{"scan_rate":100,"prot":["0x00003221"]},{"scan_rate":0,"prot":["0x100"]},{"scan_rate":0,"prot":["0x0100"]}],
    "read_reg":[{"tag":"a","prot":["0x00003221",0,"uint","AB",0,0,0]},{"tag":"b","prot":["0x100",0,"uint","AB",0,0,0]}],
    "write_reg":[{"tag":"w","prot":["0x100",2,"uint","AB",0,0,0]}]})");
  site.write_template("bms.json", R"({"info":{"protocol":["bmser_bin"],"model":"M","vendor":"V"},
    "poll_list":[{"scan_rate":1000,"prot":["0x1","0x10",8]}],
    "read_reg":[{"tag":"s","prot":["0x1","0x13","U16",0,0,0]},{"tag":"o","prot":["0x1","0x18","U16",0,0,0]}]})");
  site.write_template("ydt.json", R"({"info":{"protocol":["ydt1363_2014"],"model":"M","vendor":"V"},
    "poll_list":[{"scan_rate":1000,"prot":["0x42","DATAF","$ADR"]},{"scan_rate":0,"prot":["0x45","DATAI","1","2"]}],
    "read_reg":[{"tag":"r","prot":["0x42",0,"uint","AB",0,0,0]},{"tag":"r2","prot":["0x45",0,"uint","AB",0,0,0]}],
    "write_reg":[{"tag":"w","prot":["0x45",0,"uint","AB",0,0,0,"DATAI","2"]},{"tag":"w3","prot":["0x45",0,"uint","AB",0,0,0,"DATAI","3"]}]})");
  const std::string c = fresh("CAN"), m = fresh("BMS"), y = fresh("YDT");
  site.load(std::string("{\"dev_class\":[{\"type\":\"PCS\",\"devs\":[") +
            dev_entry(c, "CAN1", "can_raw", "can.json", ",\"addr\":\"1\"") + "," +
            dev_entry(m, "127.0.0.1:1883", "bmser_bin", "bms.json", ",\"addr\":\"1\"") + "," +
            dev_entry(y, "RS485_5", "ydt1363_2014", "ydt.json", ",\"addr\":\"9\"") + "]}]}");
  vb::LogCapture cap;
  vantor_bridge_later_handle();
  can_adp_arr().pop_back();

  // Blocks with a scan rate above 0 are in chunks_interv and those with 0 in chunks_nonstop, each
  // in template order. Taking index 0 from the channel relies on no other test having put a device
  // on CAN1.
  channel_t *can = site.channel("CAN1");
  auto *frame = static_cast<proto_can_poll *>(can->chunks_interv[0]->chunk_proto_ptr);
  EXPECT_EQ(frame->id, 0x80003221u);
  EXPECT_EQ(frame->fun, &CanFake::on_frame);
  EXPECT_EQ(names(frame->p_tag), std::vector<std::string>{"a"});
  auto *std_frame = static_cast<proto_can_poll *>(can->chunks_nonstop[0]->chunk_proto_ptr);
  EXPECT_EQ(names(std_frame->p_tag), (std::vector<std::string>{"b", "w"})) << "read-only tags first";
  EXPECT_EQ(std_frame->fun, nullptr);
  EXPECT_TRUE(static_cast<proto_can_poll *>(can->chunks_nonstop[1]->chunk_proto_ptr)->p_tag.empty())
      << "0x0100 is an extended id";
  // Only the standard id 0x100 produces this text. The block 0x0100 has the id 0x80000100, so a
  // line about it would not be counted here.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "not find adp handle:0x00000100"), 1);
  EXPECT_EQ(site.tag(c + ".b")->poll_list_type, 1);

  auto *block = static_cast<bmser_poll_info_t *>(site.channel("127.0.0.1:1883")->chunks_interv[0]->chunk_proto_ptr);
  EXPECT_EQ(names(block->p_tag), std::vector<std::string>{"s"}) << "sub ids 0x10 to 0x17";
  // The block covers 8 sub ids from 0x10, and a U16 takes two bytes, so 0x13 lies at (19 - 16) * 2
  // = 6. Sub id 0x18 is one past the block, so its index stays at -1.
  EXPECT_EQ(static_cast<bmser_parser_info_t *>(site.tag(m + ".s")->proto_ptr)->byte_index, 6);
  EXPECT_EQ(static_cast<bmser_parser_info_t *>(site.tag(m + ".o")->proto_ptr)->byte_index, -1);

  // The channel may hold another test's device: the blocks of this one.
  device_t *ydt = site.device(y);
  auto *read = static_cast<proto_ydt1363_poll *>(ydt->chunks_interv[0]->chunk_proto_ptr);
  auto *write = static_cast<proto_ydt1363_poll *>(ydt->chunks_nonstop[0]->chunk_proto_ptr);
  EXPECT_EQ(read->val, 9u) << "$ADR";
  EXPECT_EQ(names(read->p_tag), std::vector<std::string>{"r"});
  // A write rule needs both the CID2 and the id of its block. The tag w3 has the right CID2, 0x45,
  // but id 3 where the block has 2, so it stays out.
  EXPECT_EQ(names(write->p_tag), std::vector<std::string>{"w"});
  EXPECT_EQ(site.tag(y + ".r2")->poll_list_num, -1) << "a read tag of a write block's CID2 has no block";
  EXPECT_EQ(site.tag(y + ".w")->poll_list_type, 1);
}
