// The template parser: the file as a whole and its refusals, the fields
// every point has, the limits of the sections, and the points of protocols
// without records. (Each family's records are tested with its library.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/codec.h"
#include "logs/business_log.h"
#include "meter/proto_modbus.h"
#include "tagdb/tag_interface.h"
#include "tagdb/template_fixture.h"

using vb::test::expect_json_eq;
using vb::test::TemplateParse;
using vb::test::template_text;

namespace {

// Feeds template texts to the parser and checks both the record it builds and the log lines it
// leaves. A test makes a TemplateParse for one protocol, calls parse, which writes the text under
// a temporary root and parses it, then reads the record through p.t and the messages through
// business and program. The tests go from whole-file refusals, where no record may remain, through
// point fields, section limits and poll entries to a protocol whose points carry no rules. Message
// counts are exact, so they rely on the fresh device number of each TemplateParse.
const char kModbus[] = "[\"modbus_tcp\",\"modbus_rtu\"]";

// Used to fill the places before a name under test: 17 copies of "can_raw" push "modbus_rtu" to
// the 18th place. An n of 0 gives an empty text.
std::string times(const std::string &text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// n copies of an element, joined into a JSON array text.
std::string repeat(const std::string &element, int n) {
  // Each copy brings its own comma and the last one is taken off again: "x" twice gives "x,x," and
  // then "[x,x]". With n = 0 there is no comma to remove, and pop_back on an empty string is
  // undefined, hence the test; the result is then "[]".
  std::string s = times(element + ",", n);
  if (!s.empty()) s.pop_back();
  return "[" + s + "]";
}

}  // namespace

// ---- the file ------------------------------------------------------------------

TEST(TemplateFile, RefusalsFreeTheRecordAndSayWhy) {
  // The business texts begin with "]" because the check puts the log line's head and the file path
  // in front of them; that bracket closes the one opened before the path.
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
    // A new fixture for each row gives a new device number and a new log capture, so a count of 1
    // cannot come from an earlier row.
    TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
    if (c.text.empty()) {
      // parse would set p.file, but parse_file does not, and the message check below needs the
      // path that was asked for.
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
  // Starts non-null and is never followed, so the null check below passes only if the parser
  // itself writes the pointer. p.t could not show this, because parse_file sets it to null before
  // the call.
  template_t *out = reinterpret_cast<template_t *>(&p);  // the parser stores NULL on failure
  EXPECT_EQ(parse_template_cfg(vb::tagdb::make_root(), &p.dev, PROTOCOL_TYPE_MODBUS_RTU,
                               p.root.path("/app/template/empty.json").c_str(), &out),
            -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(p.business("]不存在或内容不存在"), 1);
}

// The text is written out here because template_text would add the model, vendor and compatible
// members whose absence is under test. It also holds a block comment and a line comment, which the
// parser must accept.
TEST(TemplateFile, IdentityDefaultsAndTheProtocolList) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  ASSERT_EQ(p.parse("{/* no identity */ \"info\":{\"protocol\":[\"modbus_tcp\",\"modbus_rtu\",\"can_raw\"],"
                    "\"adapter\":\"\"},\"read_reg\":[] // points follow later\n}"),
            0);
  ASSERT_NE(p.t, nullptr);
  // The slots follow the order in the file, not the device's own protocol first: modbus_tcp fills
  // slot 0, modbus_rtu matches the device in slot 1 and ends the conversion, so can_raw never
  // reaches slot 2.
  EXPECT_EQ(p.t->proto_type[0], PROTOCOL_TYPE_MODBUS_TCP);
  EXPECT_EQ(p.t->proto_type[1], PROTOCOL_TYPE_MODBUS_RTU);
  EXPECT_EQ(p.t->proto_type[2], PROTOCOL_TYPE_NONE) << "names after the device's protocol are not converted";
  // An adapter that is present but empty is treated as absent. Its default is a name, while a
  // missing model or vendor becomes "*".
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
  // The absent compatible list, user settings and poll list are logged but do not refuse the file;
  // the parse above still returned 0.
  EXPECT_EQ(p.program("warning, no compatible fields:"), 1);
  EXPECT_EQ(p.program("get user_def error"), 1);
  EXPECT_EQ(p.program("get_poll_list error"), 1);
}

TEST(TemplateFile, TwoDevicesOfOneFileGetTheirOwnRecords) {
  TemplateParse a(PROTOCOL_TYPE_MODBUS_TCP), b(PROTOCOL_TYPE_MODBUS_TCP);
  const std::string text = template_text(kModbus,
                                         "\"poll_list\":[{\"scan_rate\":1000,\"prot\":[3,\"0x100\",10]}],"
                                         "\"read_reg\":[{\"tag\":\"P\",\"prot\":[3,\"0x100\",\"int\",\"AB\",0,0,0]}]");
  // Set before parsing because the parser adds the base address into the stored register address:
  // 0x100 + 16 = 0x110 for b, and 0x100 stays as it is for a.
  a.dev.base_addr = 0;
  b.dev.base_addr = 16;
  ASSERT_EQ(a.parse(text), 0);
  ASSERT_EQ(b.parse_file(a.file), 0);
  ASSERT_NE(a.t, b.t);
  // Each fixture frees its own record, so the two must not share a rule even though both come from
  // one file.
  EXPECT_NE(a.t->read_tags[0]->read_reg.proto_ptr, b.t->read_tags[0]->read_reg.proto_ptr);
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(a.t->read_tags[0]->read_reg.proto_ptr)->reg_addr, 0x100);
  EXPECT_EQ(static_cast<modbus_reg_info_t *>(b.t->read_tags[0]->read_reg.proto_ptr)->reg_addr, 0x110);
  EXPECT_EQ(static_cast<modbus_poll_info_t *>(b.t->poll_list[0].proto_ptr)->reg_addr, 0x110);
}

// ---- the fields every point has ------------------------------------------------

TEST(TemplatePoints, CommonFields) {
  // With this protocol an empty "prot" is enough, so the test can look at the common fields alone.
  // The first point spells some keys as "TAG", "Name" and "Scale": point fields are found whatever
  // their case, unlike "Info" and "Read_reg", which the refusal test shows to be missing sections.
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
  // Of the seven elements the number 7 is passed over, so "x" moves up to index 2 and "z" lands at
  // index 4. "w" would be the sixth text and is dropped.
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
  // A word the parser does not know keeps the point and puts an error value in the field. This
  // differs from a missing word, which gives the default, as Plain's TYPE_TAG_INT and
  // HISTORY_TYPE_OFF show.
  EXPECT_EQ(odd.data_type, TYPE_TAG_ERROR);
  EXPECT_EQ(odd.history_type, HISTORY_TYPE_MAX);
  EXPECT_EQ(odd.property, PROPERTY_SF);
  // The two are Plain and W, which name no property at all. A missing type is not logged that way:
  // only Odd's "double" counts below.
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
  // Compared by position, so the first two entries of handle_fptrs must stay enum_cha_n and
  // enum_cha_p in that order.
  EXPECT_EQ(p.t->read_tags[0]->read_reg.funptr, handle_fptrs[0].funptr);
  EXPECT_EQ(p.t->read_tags[1]->read_reg.funptr, handle_fptrs[1].funptr);
  EXPECT_EQ(p.t->read_tags[2]->read_reg.funptr, nullptr);
  EXPECT_EQ(p.t->read_tags[3]->read_reg.funptr, nullptr) << "handler names are exact";
}

TEST(TemplatePoints, SkippedPointsLeaveNothingBehind) {
  TemplateParse p(PROTOCOL_TYPE_MODBUS_RTU);
  // One character more than the 63 named in the log line checked below.
  const std::string long_tag(64, 't');
  // A modbus read rule here takes seven elements and a write rule four; Short has six and WShort
  // three. Short also carries a description and an extra text before its rule fails, while Good
  // has neither, so anything left over would show up in Good.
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
  // The business log counts points from 1 and the program log from 0: NoProt is [1] here and [0]
  // in the next line, and Short is [2] and :1.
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
  // The lists are over their limits by four, one and one: 4100 and 4097 against 4096 points, 513
  // against 512 poll entries. The result is still 0, as a section that is too long is cut and not
  // refused.
  ASSERT_EQ(p.parse(template_text("[\"ems\"]", "\"read_reg\":" + repeat(point, 4100) +
                                                   ",\"write_reg\":" + repeat(point, 4097) +
                                                   ",\"poll_list\":" + repeat(poll, 513))),
            0);
  EXPECT_EQ(p.t->read_tags.size(), TEMPLATE_MAX_POINTS);
  EXPECT_EQ(p.t->write_tags.size(), TEMPLATE_MAX_POINTS);
  EXPECT_EQ(p.t->poll_list.size(), TEMPLATE_MAX_POLL);
  EXPECT_EQ(p.business("] 读点位超过最大数量[4096]"), 1);
  // Four read points are over the limit but one line is logged, so the message is given once for
  // the section and not for each dropped point.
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
  // Kept are the first, fifth and sixth entries. Skipped ones leave no gap, so file position 5
  // becomes index 1 and position 6 becomes index 2, while the messages below go on naming the
  // position in the file.
  ASSERT_EQ(p.t->poll_list.size(), 3u) << "entries without scan_rate or prot are skipped";
  EXPECT_EQ(p.t->poll_list[0].scan_rate, 100u);
  EXPECT_NE(p.t->poll_list[0].proto_ptr, nullptr);
  EXPECT_EQ(p.t->poll_list[1].scan_rate, 0u);
  EXPECT_EQ(p.t->poll_list[1].proto_ptr, nullptr) << "a prot that does not fit keeps the entry without a record";
  EXPECT_EQ(p.t->poll_list[2].scan_rate, 0u) << "a negative rate polls as a round-robin block";
  EXPECT_EQ(p.business("] 第[2]条 scan_rate无效"), 1);
  EXPECT_EQ(p.business("] 第[3]条 scan_rate无效"), 1);
  // One for the entry without a rate and one for the rate given as the text "fast".
  EXPECT_EQ(p.program("invalid scan_rate"), 2);
  EXPECT_EQ(p.business("] 第[4]条 prot无效"), 1);
  EXPECT_EQ(p.business("] 第[5]条 prot内容错误请核对"), 1);
}

// ---- protocols without records -------------------------------------------------

TEST(TemplateOtherProtocols, PointsWithoutRulesAndNoBlocks) {
  TemplateParse p(PROTOCOL_TYPE_OPCUA);
  // "prot" is a text in one point and an object in the other, and both points are kept, so its
  // content is not judged for this protocol. The last argument goes inside "info", which is where
  // user_def belongs.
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
  // The poll entry is kept without a record, yet it gets the same business line as a modbus entry
  // whose rule does not fit.
  EXPECT_EQ(p.business("] 第[1]条 prot内容错误请核对"), 1);
}
