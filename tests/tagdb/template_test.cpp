// The template parser: the file as a whole and its refusals, the fields
// every point has, the limits of the sections, and the protocol records of
// every protocol family, read back through the record's JSON form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/codec.h"
#include "logs/business_log.h"
#include "tagdb/proto_can.h"
#include "tagdb/proto_custom.h"
#include "tagdb/proto_dlt698.h"
#include "tagdb/proto_modbus.h"
#include "tagdb/proto_ydt1363.h"
#include "tagdb/tag_interface.h"
#include "tagdb/template_fixture.h"

using vb::test::expect_json_eq;
using vb::test::TemplateParse;
using vb::test::template_text;

namespace {

const char kModbus[] = "[\"modbus_tcp\",\"modbus_rtu\"]";

std::string times(const std::string &text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// n copies of an element, joined into a JSON array text.
std::string repeat(const std::string &element, int n) {
  std::string s = times(element + ",", n);
  if (!s.empty()) s.pop_back();
  return "[" + s + "]";
}

}  // namespace

// ---- the file ------------------------------------------------------------------

TEST(TemplateFile, RefusalsFreeTheRecordAndSayWhy) {
  struct Case {
    const char *what;
    std::string text;  // empty: no file at all
    const char *business;
    const char *program;
  } cases[] = {
      {"no file", "", "]不存在或内容不存在", "read cfg file "},
      {"not JSON", "{\"info\": ", "]内容非JSON", "parse pdata "},
      {"no info", "{\"Info\":{\"protocol\":[\"modbus_rtu\"]},\"read_reg\":[]}", "]缺少info字段", "get temp info fail:"},
      {"no read_reg", "{\"info\":{\"protocol\":[\"modbus_rtu\"]},\"Read_reg\":[],\"write_reg\":[]}",
       "]缺少 读点位内容[read_reg],此项必填", "get object dev_class error"},
      {"no protocol", "{\"info\":{},\"read_reg\":[]}", "]缺少 协议[protocol],此项必填", "get temp protocol type error"},
      {"empty protocol", "{\"info\":{\"protocol\":[]},\"read_reg\":[]}", "]缺少 协议[protocol],此项必填",
       "get temp protocol count error :0"},
      {"other protocol", "{\"info\":{\"protocol\":[\"modbus_tcp\",\"can_raw\"]},\"read_reg\":[]}",
       "] 协议 当前程序无法识别 请确认是否支持或内容是否正确", "dev can not find protocol in temp:"},
      // The device's protocol named only as the 18th name is not looked at.
      {"18th protocol", "{\"info\":{\"protocol\":[" + times("\"can_raw\",", 17) +
                            "\"modbus_rtu\"]},\"read_reg\":[]}",
       "] 协议 当前程序无法识别", "dev can not find protocol in temp:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
    if (c.text.empty()) {
      p.file = p.root.path("/app/template/missing.json");
      EXPECT_EQ(p.parse_file(p.file), -1);
    } else {
      EXPECT_EQ(p.parse(c.text), -1);
    }
    EXPECT_EQ(p.t, nullptr);
    EXPECT_EQ(p.business("[数采]模板文件[" + p.file + c.business), 1);
    EXPECT_EQ(p.program(c.program), 1);
  }
}

TEST(TemplateFile, EmptyFileIsRefusedLikeAMissingOne) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  vb::test::spit(p.root.path("/app/template/empty.json"), "");
  template_t *out = reinterpret_cast<template_t *>(&p);  // the parser stores NULL on failure
  EXPECT_EQ(parse_template_cfg(vb::tagdb::make_root(), &p.dev, PROTOCOL_TYPE_MODBUS_RTU,
                               p.root.path("/app/template/empty.json").c_str(), &out),
            -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(p.business("]不存在或内容不存在"), 1);
}

TEST(TemplateFile, IdentityDefaultsAndTheProtocolList) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  ASSERT_EQ(p.parse("{/* no identity */ \"info\":{\"protocol\":[\"modbus_tcp\",\"modbus_rtu\",\"can_raw\"],"
                    "\"adapter\":\"\"},\"read_reg\":[] // points follow later\n}"),
            0);
  ASSERT_NE(p.t, nullptr);
  EXPECT_EQ(p.t->proto_type[0], PROTOCOL_TYPE_MODBUS_TCP);
  EXPECT_EQ(p.t->proto_type[1], PROTOCOL_TYPE_MODBUS_RTU);
  EXPECT_EQ(p.t->proto_type[2], PROTOCOL_TYPE_NONE) << "names after the device's protocol are not converted";
  EXPECT_STREQ(p.t->adapter, "no_adapter");
  EXPECT_STREQ(p.t->model, "*");
  EXPECT_STREQ(p.t->vendor, "*");
  EXPECT_STREQ(p.t->date, "");
  EXPECT_EQ(p.t->proto_ptr, nullptr);
  EXPECT_TRUE(p.t->poll_list.empty());
  EXPECT_EQ(p.business("]未获取到适配器使用默认适配器"), 1);
  EXPECT_EQ(p.business("]未获取到型号信息，告警会无法使用"), 1);
  EXPECT_EQ(p.business("]未获取到厂家信息，告警会无法使用"), 1);
  EXPECT_EQ(p.business("] poll_list为空 注意核查 当前协议是否需要"), 1);
  EXPECT_EQ(p.program("warning, no compatible fields:"), 1);
  EXPECT_EQ(p.program("get user_def error"), 1);
  EXPECT_EQ(p.program("get_poll_list error"), 1);
}

TEST(TemplateFile, TwoDevicesOfOneFileGetTheirOwnRecords) {
  TemplateParse a(PROTOCOL_TYPE_MODBUS_TCP), b(PROTOCOL_TYPE_MODBUS_TCP);
  const std::string text = template_text(kModbus,
                                         "\"poll_list\":[{\"scan_rate\":1000,\"prot\":[3,\"0x100\",10]}],"
                                         "\"read_reg\":[{\"tag\":\"P\",\"prot\":[3,\"0x100\",\"int\",\"AB\",0,0,0]}]");
  a.dev.base_addr = 0;
  b.dev.base_addr = 16;
  ASSERT_EQ(a.parse(text), 0);
  ASSERT_EQ(b.parse_file(a.file), 0);
  ASSERT_NE(a.t, b.t);
  EXPECT_NE(a.t->read_tags[0]->read_reg.proto_ptr, b.t->read_tags[0]->read_reg.proto_ptr);
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(a.t->read_tags[0]->read_reg.proto_ptr)->reg_addr, 0x100);
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(b.t->read_tags[0]->read_reg.proto_ptr)->reg_addr, 0x110);
  EXPECT_EQ(static_cast<modbus_poll_info_t *>(b.t->poll_list[0].proto_ptr)->reg_addr, 0x110);
}

// ---- the fields every point has ------------------------------------------------

TEST(TemplatePoints, CommonFields) {
  TemplateParse p(PROTOCOL_TYPE_EMS);
  ASSERT_EQ(p.parse(template_text("[\"ems\"]", R"("read_reg":[
      {"TAG":"P","Name":"Power","type":"float","Scale":0.1,"offset":-3.5,"property":"alarm","sf":"P_SF",
       "handle":"fault_code","history":"both","desc":"0:Off;1:On;","no_snapshoot":1,"primary":2,
       "extra":["ct","pt",7,"x","y","z","w"],"limit":[0,100],"prot":[]},
      {"tag":"Plain","desc":"ab","limit":[0,100,5],"handle":"nope","prot":[]},
      {"tag":"Odd","type":"double","history":"sometimes","property":"sf","prot":[]}],
    "write_reg":[{"tag":"W","no_fetch":1,"prot":[]}])")),
            0);
  ASSERT_EQ(p.t->read_tags.size(), 3u);
  const reg_info_t &r = p.t->read_tags[0]->read_reg;
  EXPECT_STREQ(r.name, "P");
  EXPECT_STREQ(r.disp_name, "Power");
  EXPECT_EQ(r.data_type, TYPE_TAG_FLOAT);
  EXPECT_DOUBLE_EQ(r.scale, 0.1);
  EXPECT_DOUBLE_EQ(r.offset, -3.5);
  EXPECT_EQ(r.property, PROPERTY_ALARM);
  EXPECT_STREQ(r.sf, "P_SF");
  EXPECT_NE(r.funptr, nullptr);
  EXPECT_EQ(r.history_type, HISTORY_TYPE_BOTH);
  EXPECT_EQ(r.desc, "0:Off;1:On;");
  EXPECT_EQ(r.no_snapshoot, 1);
  EXPECT_EQ(r.primary, 2);
  ASSERT_EQ(r.extra_num, 5) << "texts only, the first five";
  EXPECT_EQ(r.extra[2], "x");
  EXPECT_EQ(r.extra[4], "z");
  EXPECT_EQ(r.min, 0);
  EXPECT_EQ(r.max, 100);
  EXPECT_EQ(r.proto_ptr, nullptr) << "an ems point has no rule";

  const reg_info_t &plain = p.t->read_tags[1]->read_reg;
  EXPECT_EQ(plain.data_type, TYPE_TAG_INT);
  EXPECT_EQ(plain.scale, 0.0) << "there is no implicit factor 1";
  EXPECT_EQ(plain.property, PROPERTY_REALDATA);
  EXPECT_EQ(plain.history_type, HISTORY_TYPE_OFF);
  EXPECT_TRUE(plain.desc.empty()) << "two characters are no description";
  EXPECT_EQ(plain.funptr, nullptr);
  EXPECT_EQ(plain.max, 0) << "a limit of three elements is ignored";

  const reg_info_t &odd = p.t->read_tags[2]->read_reg;
  EXPECT_EQ(odd.data_type, TYPE_TAG_ERROR);
  EXPECT_EQ(odd.history_type, HISTORY_TYPE_MAX);
  EXPECT_EQ(odd.property, PROPERTY_SF);
  EXPECT_EQ(p.program("PROPERTY_TYPE_ERROR"), 2) << "once for each point without a known property";
  EXPECT_EQ(p.program("TAG_TYPE_ERROR"), 1);
  EXPECT_EQ(p.program("DATA_HISTORY_TYPE ERR"), 1);

  ASSERT_EQ(p.t->write_tags.size(), 1u);
  EXPECT_EQ(p.t->write_tags[0]->no_fetch, 1);
  EXPECT_STREQ(p.t->write_tags[0]->write_reg.name, "W");
}

TEST(TemplatePoints, HandlersByName) {
  TemplateParse p(PROTOCOL_TYPE_EMS);
  ASSERT_EQ(p.parse(template_text("[\"ems\"]", R"("read_reg":[{"tag":"a","handle":"enum_cha_n","prot":[]},
      {"tag":"b","handle":"enum_cha_p","prot":[]},{"tag":"c","handle":"","prot":[]},
      {"tag":"d","handle":"Enum_cha_n","prot":[]}])")),
            0);
  EXPECT_EQ(p.t->read_tags[0]->read_reg.funptr, handle_fptrs[0].funptr);
  EXPECT_EQ(p.t->read_tags[1]->read_reg.funptr, handle_fptrs[1].funptr);
  EXPECT_EQ(p.t->read_tags[2]->read_reg.funptr, nullptr);
  EXPECT_EQ(p.t->read_tags[3]->read_reg.funptr, nullptr) << "handler names are exact";
}

TEST(TemplatePoints, SkippedPointsLeaveNothingBehind) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  const std::string long_tag(64, 't');
  ASSERT_EQ(p.parse(template_text(kModbus, R"("read_reg":[
      {"tag":"NoProt"},
      {"tag":"Short","desc":"0:a;1:b;","extra":["ct"],"prot":[3,"1","int","AB",0,0]},
      {"tag":")" + long_tag + R"(","prot":[3,"2","int","AB",0,0,0]},
      {"tag":"Good","prot":[3,"3","int","AB",0,0,0]}],
    "write_reg":[{"tag":"WNoProt"},{"tag":"WShort","prot":[6,"1","int"]},{"tag":"WGood","prot":[6,"1","int","AB"]}])")),
            0);
  ASSERT_EQ(p.t->read_tags.size(), 1u);
  EXPECT_STREQ(p.t->read_tags[0]->read_reg.name, "Good");
  EXPECT_TRUE(p.t->read_tags[0]->read_reg.desc.empty()) << "the next point starts from a cleared record";
  EXPECT_EQ(p.t->read_tags[0]->read_reg.extra_num, 0);
  ASSERT_EQ(p.t->write_tags.size(), 1u);
  EXPECT_STREQ(p.t->write_tags[0]->write_reg.name, "WGood");
  EXPECT_EQ(p.business("] 读点位第[1]条缺少prot"), 1);
  EXPECT_EQ(p.program("get_read_reg error[0]"), 1);
  EXPECT_EQ(p.business("] 读点位第[2]条prot不正确"), 1);
  EXPECT_EQ(p.program("invalid read reg :1"), 1);
  EXPECT_EQ(p.business("] 读点位第[3]条prot不正确"), 1) << "a tag name the record cannot hold";
  EXPECT_EQ(p.program("tag name longer than 63 characters"), 1);
  EXPECT_EQ(p.business("] 写点位第[1]条缺少prot"), 1);
  EXPECT_EQ(p.program("get_write_reg err[0]"), 1);
  EXPECT_EQ(p.business("写点位第[2]条"), 0) << "a write point that does not fit is only logged";
}

TEST(TemplatePoints, SectionLimits) {
  TemplateParse p(PROTOCOL_TYPE_EMS);
  const std::string point = R"({"tag":"x","prot":[]})";
  const std::string poll = R"({"scan_rate":1000,"prot":[]})";
  ASSERT_EQ(p.parse(template_text("[\"ems\"]", "\"read_reg\":" + repeat(point, 4100) +
                                                   ",\"write_reg\":" + repeat(point, 4097) +
                                                   ",\"poll_list\":" + repeat(poll, 513))),
            0);
  EXPECT_EQ(p.t->read_tags.size(), TEMPLATE_MAX_POINTS);
  EXPECT_EQ(p.t->write_tags.size(), TEMPLATE_MAX_POINTS);
  EXPECT_EQ(p.t->poll_list.size(), TEMPLATE_MAX_POLL);
  EXPECT_EQ(p.business("] 读点位超过最大数量[4096]"), 1);
  EXPECT_EQ(p.program("read_reg_cnt overflow"), 1);
  EXPECT_EQ(p.program("write_reg_cnt overflow"), 1);
  EXPECT_EQ(p.business("] poll_list数量超过上限[512]"), 1);
  EXPECT_EQ(p.program("poll list size is too large!"), 1);
}

TEST(TemplatePoll, EntriesAndTheirRefusals) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  ASSERT_EQ(p.parse(template_text(kModbus, R"("read_reg":[],"poll_list":[
      {"scan_rate":100,"prot":[3,"0",1]},
      {"prot":[3,"0",1]},
      {"scan_rate":"fast","prot":[3,"0",1]},
      {"scan_rate":99},
      {"scan_rate":0,"prot":[3,"0"]},
      {"scan_rate":-5,"prot":[3,"0",1]}])")),
            0);
  ASSERT_EQ(p.t->poll_list.size(), 3u) << "entries without scan_rate or prot are skipped";
  EXPECT_EQ(p.t->poll_list[0].scan_rate, 100u);
  EXPECT_NE(p.t->poll_list[0].proto_ptr, nullptr);
  EXPECT_EQ(p.t->poll_list[1].scan_rate, 0u);
  EXPECT_EQ(p.t->poll_list[1].proto_ptr, nullptr) << "a prot that does not fit keeps the entry without a record";
  EXPECT_EQ(p.t->poll_list[2].scan_rate, 0u) << "a negative rate polls as a round-robin block";
  EXPECT_EQ(p.business("] 第[2]条 scan_rate无效"), 1);
  EXPECT_EQ(p.business("] 第[3]条 scan_rate无效"), 1);
  EXPECT_EQ(p.program("invalid scan_rate"), 2);
  EXPECT_EQ(p.business("] 第[4]条 prot无效"), 1);
  EXPECT_EQ(p.business("] 第[5]条 prot内容错误请核对"), 1);
}

// ---- Modbus --------------------------------------------------------------------

TEST(TemplateModbus, PointsAndBlocksWithABaseAddress) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  p.dev.base_addr = 100;
  ASSERT_EQ(p.parse(template_text(kModbus, R"(
    "poll_list":[{"scan_rate":1000,"prot":[3,"0x100",40]},{"scan_rate":10,"prot":[1,"16",2000,"extra"]}],
    "read_reg":[{"tag":"a","prot":[3,"0x10","uint","AB",0,0,0]},
                {"tag":"b","prot":[4,"20","bits","BA",3,2,1,"ignored"]},
                {"tag":"c","prot":[259,"0xzz","bogus","XY",0,0,0]}],
    "write_reg":[{"tag":"w","prot":[16,"0x20","float","ABCD"]}])")),
            0);
  expect_json_eq(p.rules("poll_list"),
                 R"([{"func_code":3,"reg_addr":356,"size":40},{"func_code":1,"reg_addr":116,"size":2000}])");
  expect_json_eq(p.rules("read_reg"), R"([
      {"head":1,"func_code":3,"reg_addr":116,"data_type":2,"data_order":1,"bit_st":0,"bit_len":0,"reversal":0},
      {"head":1,"func_code":4,"reg_addr":120,"data_type":4,"data_order":2,"bit_st":3,"bit_len":2,"reversal":1},
      {"head":1,"func_code":3,"reg_addr":100,"data_type":-1,"data_order":-1,"bit_st":0,"bit_len":0,"reversal":0}])");
  expect_json_eq(p.rules("write_reg"),
                 R"([{"head":0,"func_code":16,"reg_addr":132,"data_type":3,"data_order":3}])");
  EXPECT_EQ(p.program(" TYPE_ERROR"), 1);
  EXPECT_EQ(p.program("type XY ORDER_ERROR"), 1);
}

// Addresses and counts a real device could not serve are refused, never
// moved to another register.
TEST(TemplateModbus, AddressAndCountBounds) {
  struct Case {
    const char *what;
    int base;
    const char *poll;   // a poll entry's prot
    const char *point;  // a read point's prot
    bool poll_ok, point_ok;
    int reg_addr;  // of the point when accepted
  } cases[] = {
      {"last register 0xFFFF", 0, R"([3,"0xFFFF",1])", R"([3,"0xFFFF","int","AB",0,0,0])", true, true, 0xFFFF},
      {"two-register value ending at 0xFFFF", 0, R"([3,"0xFFF0",16])", R"([3,"0xFFFE","float","ABCD",0,0,0])", true,
       true, 0xFFFE},
      {"two-register value past 0xFFFF", 0, R"([3,"0xFFF1",16])", R"([3,"0xFFFF","float","ABCD",0,0,0])", false,
       false, 0},
      {"eight-byte value past 0xFFFF", 0, R"([3,"0xFFFC",4])", R"([3,"0xFFFD","int","ABCDEFGH",0,0,0])", true,
       false, 0},
      {"a coil at 0xFFFF", 0, R"([1,"0xFFF0",16])", R"([1,"0xFFFF","bool","ABCD",0,0,0])", true, true, 0xFFFF},
      {"base address pushes past 0xFFFF", 2, R"([3,"0xFFFE",1])", R"([3,"0xFFFE","int","AB",0,0,0])", false, false,
       0},
      {"negative base address", -5, R"([3,"4",1])", R"([3,"4","int","AB",0,0,0])", false, false, 0},
      {"count 0", 0, R"([3,"0",0])", R"([3,"0","int","AB",0,0,0])", false, true, 0},
      {"count 125 registers", 0, R"([4,"0",125])", R"([4,"0","int","AB",0,0,0])", true, true, 0},
      {"count 126 registers", 0, R"([3,"0",126])", R"([3,"0","int","AB",0,0,0])", false, true, 0},
      {"count 256 bits", 0, R"([2,"0",256])", R"([2,"0","bool","AB",0,0,0])", true, true, 0},
      {"count 2001 bits", 0, R"([1,"0",2001])", R"([1,"0","bool","AB",0,0,0])", false, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TemplateParse p(PROTOCOL_TYPE_MODBUS_TCP);
    p.dev.base_addr = c.base;
    ASSERT_EQ(p.parse(template_text(kModbus, std::string("\"poll_list\":[{\"scan_rate\":1000,\"prot\":") + c.poll +
                                                  "}],\"read_reg\":[{\"tag\":\"x\",\"prot\":" + c.point + "}]")),
              0);
    ASSERT_EQ(p.t->poll_list.size(), 1u);
    EXPECT_EQ(p.t->poll_list[0].proto_ptr != nullptr, c.poll_ok);
    if (c.poll_ok) {
      const auto *b = static_cast<modbus_poll_info_t *>(p.t->poll_list[0].proto_ptr);
      EXPECT_EQ(b->size, analysis_addr(const_cast<char *>(std::strrchr(c.poll, ',') + 1)));
    } else {
      EXPECT_EQ(p.business("] 第[1]条 prot内容错误请核对"), 1);
      EXPECT_EQ(p.program("refused"), c.point_ok ? 1 : 2);
    }
    ASSERT_EQ(p.t->read_tags.size(), c.point_ok ? 1u : 0u);
    if (c.point_ok)
      EXPECT_EQ(static_cast<modbus_reg_info_t *>(p.t->read_tags[0]->read_reg.proto_ptr)->reg_addr, c.reg_addr);
    else
      EXPECT_EQ(p.business("] 读点位第[1]条prot不正确"), 1);
  }
}

// ---- DL/T 645 and DL/T 698.45 --------------------------------------------------

TEST(TemplateDlt645, PointsAndBlocks) {
  TemplateParse p(PROTOCOL_TYPE_DLT645_2007);
  ASSERT_EQ(p.parse(template_text("[\"dlt645_1997\",\"dlt645_2007\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["0x0201FF00","unsigned",1,2]},
                 {"scan_rate":1000,"prot":["33619968","signed",3,3]},
                 {"scan_rate":1000,"prot":["1","Signed",0,4]},
                 {"scan_rate":1000,"prot":["1","signed",0]}],
    "read_reg":[{"tag":"Ua","prot":["0x0201FF00",0]},{"tag":"Ub","prot":["0x0201FF00",1]},
                {"tag":"Bad","prot":["0x0201FF00",1,2]}])")),
            0);
  expect_json_eq(p.rules("poll_list"), R"([{"data_id":33685248,"type":0,"pos":1,"data_len":2},
      {"data_id":33619968,"type":1,"pos":3,"data_len":3},{"data_id":1,"type":2,"pos":0,"data_len":4},null])");
  expect_json_eq(p.rules("read_reg"), R"([{"data_id":33685248,"index":0},{"data_id":33685248,"index":1}])");
  EXPECT_EQ(p.program("dlt645 get extract type error, Signed!!!"), 1);
  EXPECT_EQ(p.program("dlt645_poll prot cfg error!!! prot len = 3"), 1);
  EXPECT_EQ(p.business("] 第[4]条 prot内容错误请核对"), 1);
  EXPECT_EQ(p.business("] 读点位第[3]条prot不正确"), 1);
}

TEST(TemplateDlt698, PointsAndBlocks) {
  TemplateParse p(PROTOCOL_TYPE_DLT698);
  vb::business_log_reset_for_test();  // the kind-word message carries no object
  ASSERT_EQ(p.parse(template_text("[\"dlt698\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["1049088","unsigned",2,0]},
                 {"scan_rate":1000,"prot":["0x20000200","long",0,3]}],
    "read_reg":[{"tag":"E","prot":["0x00100200",0]},{"tag":"U","prot":["0x20000200",2]},
                {"tag":"Bad","prot":["0x20000200"]}])")),
            0);
  expect_json_eq(p.rules("poll_list"), R"([{"oad":{"oi":16,"attr":2,"index":0},"type":0,"pos":2,"data_len":0},
      {"oad":{"oi":8192,"attr":2,"index":0},"type":2,"pos":0,"data_len":3}])");
  expect_json_eq(p.rules("read_reg"), R"([{"oad":{"oi":16,"attr":2,"index":0},"index":0},
      {"oad":{"oi":8192,"attr":2,"index":0},"index":2}])");
  EXPECT_EQ(p.business("dlt698 get extract type error, long!!!"), 1);
  EXPECT_EQ(p.business("] 读点位第[3]条prot不正确"), 1);
}

TEST(Dlt698Text, AddressesAndOads) {
  struct Case {
    const char *text;
    int result;
    const char *bytes;  // hexadecimal, in text order
  } cases[] = {
      {"000000000001", 0, "000000000001"},  // BCD
      {"0A0000000001", 0, "0A0000000001"},  // hexadecimal
      {"ab", 0, "AB"},
      {"12345", -1, nullptr},
      {"", -1, nullptr},
      {"0G", -1, nullptr},
      {"12345678901234567890123456789012", 0, "12345678901234567890123456789012"},
      {"1234567890123456789012345678901234", -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dlt698_addr_t a{};
    a.ca = 7;
    ASSERT_EQ(dlt698_parse_addr_string(c.text, &a), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(a.len, std::strlen(c.bytes) / 2);
    EXPECT_EQ(a.ca, 0);
    std::string hex;
    for (int i = 0; i < a.len; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", a.bytes[i]);
      hex += b;
    }
    EXPECT_EQ(hex, c.bytes);
  }
  dlt698_addr_t a{};
  EXPECT_EQ(dlt698_parse_addr_string(nullptr, &a), -1);
  EXPECT_EQ(dlt698_parse_addr_string("01", nullptr), -1);

  dlt698_oad_t x{}, y{};
  EXPECT_EQ(dlt698_parse_oad_string("1049088", &x), 0);
  EXPECT_EQ(dlt698_parse_oad_string("0x00100200", &y), 0);
  EXPECT_EQ(x.oi, 0x0010);
  EXPECT_EQ(x.attr, 2);
  EXPECT_EQ(dlt698_oad_equal(&x, &y), 1);
  y.index = 1;
  EXPECT_EQ(dlt698_oad_equal(&x, &y), 0);
  EXPECT_EQ(dlt698_oad_equal(&x, nullptr), 0);
  EXPECT_EQ(dlt698_parse_oad_string(nullptr, &x), -1);
  EXPECT_EQ(x.oi, 0x0010) << "nothing stored";
}

// ---- UPS, BMS binary flow, IEC 104 ---------------------------------------------

TEST(TemplateUps, CommandsAndFields) {
  TemplateParse p(PROTOCOL_TYPE_UPS);
  ASSERT_EQ(p.parse(template_text("[\"ups\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":["Q1\r"]},{"scan_rate":1000,"prot":["QPIGS\r"]},
                 {"scan_rate":1000,"prot":["QPIGS2X\r"]},{"scan_rate":1000,"prot":[""]},
                 {"scan_rate":1000,"prot":["Q1","x"]}],
    "read_reg":[{"tag":"V","prot":["Q1\r","num",2,0,0]},{"tag":"S","prot":["Q1\r","bits",7,3,0]},
                {"tag":"K","prot":["Q1\r","word",1,0,0]},{"tag":"Bad","prot":["Q1\r","num",2,0]}],
    "write_reg":[{"tag":"T","prot":["T",1]},{"tag":"Bad","prot":["T",1,0]}])")),
            0);
  expect_json_eq(p.rules("poll_list"), R"([{"cmd":"Q1\r","cmd_len":3},{"cmd":"QPIGS\r","cmd_len":6},null,null,null])");
  expect_json_eq(p.rules("read_reg"), R"([{"cmd":"Q1\r","type":0,"pos":2,"bit_pos":0},
      {"cmd":"Q1\r","type":1,"pos":7,"bit_pos":3},{"cmd":"Q1\r","type":2,"pos":1,"bit_pos":0}])");
  expect_json_eq(p.rules("write_reg"), R"([{"cmd":"T","need_par":1}])");
  EXPECT_EQ(p.program("the command must have 1 to 7 characters"), 2) << "a cut command would be another command";
  EXPECT_EQ(p.program("ups_poll prot cfg error!!! prot len = 2"), 1);
  EXPECT_EQ(p.business("] 读点位第[4]条prot不正确"), 1);
}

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
  expect_json_eq(p.rules("read_reg"), R"([
      {"type":0,"block_id":268435457,"sub_id":19,"bit_pos":0,"bit_len":0,"reverse":0,"byte_index":-1},
      {"type":5,"block_id":268435457,"sub_id":20,"bit_pos":3,"bit_len":2,"reverse":1,"byte_index":-1},
      {"type":6,"block_id":1,"sub_id":1,"bit_pos":0,"bit_len":0,"reverse":0,"byte_index":-1}])");
  EXPECT_EQ(p.program("bmser_poll prot cfg error!!! prot len = 2"), 1);
}

TEST(TemplateIec104, InformationObjectsAndCommandTypes) {
  TemplateParse p(PROTOCOL_TYPE_IEC104_CLIENT);
  ASSERT_EQ(p.parse(template_text("[\"iec104\"]", R"(
    "poll_list":[{"scan_rate":1000,"prot":[1]},{"scan_rate":1000,"prot":[]},{"scan_rate":1000,"prot":["1"]}],
    "read_reg":[{"tag":"a","prot":["0x10","float"]},{"tag":"b","prot":["010","floatn"]},
                {"tag":"c","prot":["1001","bool"]},{"tag":"d","prot":["7","int16"]},
                {"tag":"e","prot":[]},{"tag":"f","prot":[16,"double"]},
                {"tag":"g","prot":["0x1000000","float"]},{"tag":"h","prot":["12ab","float"]}])")),
            0);
  expect_json_eq(p.rules("poll_list"), R"([{"iec104_id":1},{"iec104_id":0},{"iec104_id":0}])");
  expect_json_eq(p.rules("read_reg"), R"([{"ioa_addr":16,"ioa_type":50},{"ioa_addr":8,"ioa_type":48},
      {"ioa_addr":1001,"ioa_type":45},{"ioa_addr":7,"ioa_type":49},{"ioa_addr":-1,"ioa_type":-1},
      {"ioa_addr":-1,"ioa_type":-1},{"ioa_addr":-1,"ioa_type":50},{"ioa_addr":-1,"ioa_type":50}])");
  EXPECT_EQ(p.program("invalid IEC104 type: double"), 1);
  EXPECT_EQ(p.program("invalid IEC104 address: 0x1000000"), 1) << "beyond three octets";
  EXPECT_EQ(p.program("invalid IEC104 address: 12ab"), 1);
}

// ---- CAN, custom, YD/T 1363 ------------------------------------------------------

TEST(TemplateCan, FrameIdsDataAndConditions) {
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
  expect_json_eq(p.rules("poll_list"), R"([
      {"id":2566869221,"data":"11223344","dlc":4,"loop_tx":1,"remote_len":0},
      {"id":291,"data":"0000000000000000","dlc":8,"loop_tx":0,"remote_len":-1},
      {"id":2147483939,"data":"A1B2C3D4E5F60718","dlc":8,"loop_tx":0,"remote_len":-1},
      {"id":256,"data":"","dlc":0,"loop_tx":0,"remote_len":-1},
      null])");
  expect_json_eq(p.rules("read_reg"), R"([
      {"id":2566869221,"byte_index":0,"data_type":2,"data_order":1,"bit_pos":0,"bit_len":0,"reverse":0,
       "data_target":"0x0000000000000000","data_mask":"0x0000000000000000","send_id":4294967295},
      {"id":256,"byte_index":2,"data_type":4,"data_order":0,"bit_pos":4,"bit_len":2,"reverse":1,
       "data_target":"0x0000000000000001","data_mask":"0x00000000000000ff","send_id":2147484160},
      {"id":256,"byte_index":1,"data_type":1,"data_order":0,"bit_pos":0,"bit_len":0,"reverse":0,
       "data_target":"0xff00000000000000","data_mask":"0xff00000000000000","send_id":0}])");
  EXPECT_EQ(p.program("init data len:8"), 1);
  EXPECT_EQ(p.program("init data len:18"), 1);
  EXPECT_EQ(p.program("init data format err:11G2"), 1);
  EXPECT_EQ(p.program("cam_poll prot cfg error!!! prot len = 0"), 1);
  EXPECT_EQ(p.business("] 读点位第[4]条prot不正确"), 1);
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
  expect_json_eq(p.rules("write_reg"), R"([
      {"cid2":69,"offset":0,"data_type":2,"data_order":1,"bit_st":0,"bit_len":0,"reversal":0,"item":"DATAI","id":2}])");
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
    poll.command_info_list = {"stale"};
    analysis_command_info(&poll);
    EXPECT_EQ(poll.command_info_list, r.items) << r.text;
  }
}

// ---- protocols without records -------------------------------------------------

TEST(TemplateOtherProtocols, PointsWithoutRulesAndNoBlocks) {
  TemplateParse p(PROTOCOL_TYPE_OPCUA);
  ASSERT_EQ(p.parse(template_text("[\"opcua\"]", R"("poll_list":[{"scan_rate":1000,"prot":[1]}],
      "read_reg":[{"tag":"a","prot":"anything"}],"write_reg":[{"tag":"b","prot":{}}])",
                                  R"(,"user_def":{"x":1})")),
            0);
  ASSERT_EQ(p.t->read_tags.size(), 1u);
  EXPECT_EQ(p.t->read_tags[0]->read_reg.proto_ptr, nullptr);
  ASSERT_EQ(p.t->write_tags.size(), 1u);
  ASSERT_EQ(p.t->poll_list.size(), 1u);
  EXPECT_EQ(p.t->poll_list[0].proto_ptr, nullptr);
  EXPECT_EQ(p.program("unspported type of protocol"), 2) << "the settings and the poll entry";
  EXPECT_EQ(p.business("] 第[1]条 prot内容错误请核对"), 1);
}
