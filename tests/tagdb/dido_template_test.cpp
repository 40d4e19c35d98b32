// The DI/DO device template of the controller's own inputs and outputs:
// the built-in template per board, renaming from a port configuration and
// templates generated for other controllers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "platform/log.h"
#include "support/test_support.h"
#include "tagdb/dido_template.h"

using vb::test::ScopedEnv;
using vb::test::slurp;
using vb::test::spit;

namespace {

// Comparing this text checks the order of keys as well as their values, but not white space. A
// missing item prints as nothing and gives "", so the comparison fails instead of crashing.
std::string compact(const cJSON *j) {
  vb::JsonText t(cJSON_PrintUnformatted(j));
  return t ? t.get() : "";
}

// The pointer is empty when the text does not parse, so callers assert on it before they look
// inside.
vb::JsonPtr parse(const std::string &s) { return vb::JsonPtr(cJSON_Parse(s.c_str())); }

// "tag=address/reversal" of every read point, "tag=address" of every write point.
std::vector<std::string> points(const cJSON *t, const char *key) {
  std::vector<std::string> out;
  const cJSON *p = nullptr;
  cJSON_ArrayForEach(p, cJSON_GetObjectItem(t, key)) {
    const cJSON *prot = cJSON_GetObjectItem(p, "prot");
    // The address is kept as text, so the case of its hex digits is compared too: 0x8A and 0x8a
    // differ. Every point needs a text "tag" and a text address as the second entry of "prot".
    std::string s = std::string(cJSON_GetObjectItem(p, "tag")->valuestring) + "=" +
                    cJSON_GetArrayItem(prot, 1)->valuestring;
    // Seven entries mark a read point, whose last entry is the reversal:
    // [1,"0x80","bool","A",0,1,0] gives "DI1=0x80/0". A write point has four entries and gets no
    // suffix.
    if (cJSON_GetArraySize(prot) == 7) s += "/" + std::to_string(cJSON_GetArrayItem(prot, 6)->valueint);
    out.push_back(s);
  }
  return out;
}

// Builds the expected points of a run of consecutive addresses. With "DI", 1 to 16, 0x80 and
// rev_from 7 it gives DI1=0x80/0 up to DI6=0x85/0, then DI7=0x86/1 up to DI16=0x8f/1. A negative
// rev_from leaves the suffix out, as write points need; one above the last number gives "/0"
// throughout.
std::vector<std::string> seq(const char *prefix, int from, int to, int addr, bool upper, int rev_from) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i, ++addr) {
    char a[8];
    std::snprintf(a, sizeof a, upper ? "0x%02X" : "0x%02x", addr);
    std::string s = prefix + std::to_string(i) + "=" + a;
    if (rev_from >= 0) s += "/" + std::string(i >= rev_from ? "1" : "0");
    v.push_back(s);
  }
  return v;
}

// The DO addresses run backwards, DOn at 6 - n, so DO1 is 0x05 and DO6 is 0x00. The two NC points
// follow upwards at 6 and 7.
const std::vector<std::string> kDoNc = {"DO1=0x05", "DO2=0x04", "DO3=0x03", "DO4=0x02",
                                        "DO5=0x01", "DO6=0x00", "NC1=0x06", "NC2=0x07"};

// Compared as compact text, so the order of the keys here is part of what is checked.
const char kInfo[] = R"({"protocol":["modbus_tcp","modbus_rtu"],"model":"DIDO_BRELOX","vendor":"HUZAV",)"
                     R"("compatible":"5.312.0000","version":"0.0.0-alpha","type":"OTHERS"})";

// Inputs are polled from 0x0080 and outputs from 0x0000, each with its own rate. The last figure
// of "prot" is passed in because it does not follow from the listed points: TARQVEX_RV340 has 10
// here for 8 read points.
std::string poll(int di, int dout) {
  return R"([{"scan_rate":500,"prot":[1,"0x0080",)" + std::to_string(di) +
         R"(]},{"scan_rate":2000,"prot":[1,"0x0000",)" + std::to_string(dout) + "]}]";
}

class Dido : public ::testing::Test {
 protected:
  // The body runs after the members are built, so levels_ exists before the level is changed.
  Dido() { g_proto_log_level = LOG_DEBUG; }
  std::string tpl_path() const { return root_.path("/app/template/DIO_BRELOX_CFG_MODBUS.json"); }
  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  vb::LogCapture cap_;
};

TEST_F(Dido, BuiltInTemplatePerBoard) {
  // Six named outputs take 0x00 to 0x05 and DO0 to DO7 follow at 0x06 to 0x0D, which makes the 14
  // outputs polled for this board. Its hex digits are upper case.
  std::vector<std::string> qdn_out = {"LSD0=0x00", "LSD1=0x01", "HSD0=0x02", "HSD1=0x03", "HSD2=0x04", "HSD3=0x05"};
  for (const std::string &s : seq("DO", 0, 7, 6, true, -1)) qdn_out.push_back(s);
  struct Row {
    const char *board;
    std::string poll;
    std::vector<std::string> reads, writes;
  };
  // Four boards share one layout. TARQVEX_RV340 stops at DI8, so just DI7 and DI8 are reversed
  // there. TARQVEX_QDN4480 counts from DI0, and its limit of 99 lies above DI19, so none of its
  // inputs is reversed.
  const Row rows[] = {
      {"TARQVEX_RK3568", poll(16, 6), seq("DI", 1, 16, 0x80, false, 7), kDoNc},
      {"TARQVEX_PX7200", poll(16, 6), seq("DI", 1, 16, 0x80, false, 7), kDoNc},
      {"TARQVEX_RK3568_QMNP", poll(16, 6), seq("DI", 1, 16, 0x80, false, 7), kDoNc},
      {"TARQVEX_BAU-K52-118", poll(16, 6), seq("DI", 1, 16, 0x80, false, 7), kDoNc},
      {"TARQVEX_RV340", poll(10, 6), seq("DI", 1, 8, 0x80, false, 7), kDoNc},
      {"TARQVEX_QDN4480", poll(20, 14), seq("DI", 0, 19, 0x80, true, 99), qdn_out},
  };
  for (const Row &r : rows) {
    // The board name is looked up at each call, so it has to be in place before the template is
    // asked for.
    ScopedEnv board("VANTOR_BOARD_NAME", r.board);
    // The caller owns the returned text and releases it with free().
    std::unique_ptr<char, decltype(&std::free)> text(get_dido_define_config(), &std::free);
    ASSERT_TRUE(text) << r.board;
    vb::JsonPtr t = parse(text.get());
    ASSERT_TRUE(t) << r.board;
    EXPECT_EQ(compact(cJSON_GetObjectItem(t.get(), "info")), kInfo) << r.board;
    EXPECT_EQ(compact(cJSON_GetObjectItem(t.get(), "poll_list")), r.poll) << r.board;
    EXPECT_EQ(points(t.get(), "read_reg"), r.reads) << r.board;
    EXPECT_EQ(points(t.get(), "write_reg"), r.writes) << r.board;
    // Every point: the shared keys, in order.
    EXPECT_EQ(compact(cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "read_reg"), 0)),
              std::string(R"({"tag":")") + (r.reads[0].substr(0, r.reads[0].find('='))) + R"(","name":")" +
                  r.reads[0].substr(0, r.reads[0].find('=')) +
                  R"(","desc":"","property":"realdata","history":"both","type":"int","offset":0,"scale":1,)" +
                  R"("prot":[1,")" + (r.reads[0].substr(r.reads[0].find('=') + 1, 4)) + R"(","bool","A",0,1,0]})")
        << r.board;
    // Write points carry this key in addition; the read point compared above has none.
    const cJSON *w = cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "write_reg"), 0);
    EXPECT_EQ(cJSON_GetObjectItem(w, "no_fetch")->valueint, 0) << r.board;
  }
  ScopedEnv other("VANTOR_BOARD_NAME", "FENMARK-MT7628-128M-32M");
  EXPECT_EQ(get_dido_define_config(), nullptr);
}

// DO6 has address 0, so a caller must test for -1 and not for zero. Names are matched with regard
// to case, and a null name counts as unknown.
TEST_F(Dido, AddressTable) {
  struct Row {
    const char *name;
    int addr;
  } rows[] = {{"DI1", 0x80}, {"DI16", 0x8F}, {"DO1", 0x05}, {"DO6", 0x00}, {"NC1", 0x06},
              {"NC2", 0x07}, {"DI17", -1},   {"di1", -1},   {"DI0", -1},   {"", -1}};
  for (const Row &r : rows) EXPECT_EQ(get_dio_reg_addr_by_no(r.name), r.addr) << r.name;
  EXPECT_EQ(get_dio_reg_addr_by_no(nullptr), -1);
}

// The "ncno" values are the opposite of the built-in reversals, 0 for DI1 and 1 for DI7, so a
// value that was not taken over would show. The rest covers an empty display name, a missing
// "ncno", an unknown input and an entry without a name.
const char kPortCfg[] = R"({"dev_cfg":{
  "di":{"attr":[{"name":"DI1","disp_name":"Door","ncno":1},{"name":"DI7","disp_name":"Fire","ncno":0},
                {"name":"DI2","disp_name":""},{"name":"DI3","disp_name":"Smoke"},{"name":"DI20","disp_name":"Far"}]},
  "do":{"attr":[{"name":"DO1","disp_name":"Fan"},{"name":"NC2","disp_name":""},{"disp_name":"Nameless"}]}}})";

TEST_F(Dido, RenamesThisControllersTemplate) {
  ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_RK3568");
  vb::JsonPtr cfg = parse(kPortCfg);
  ASSERT_EQ(set_dido_common_config(cfg.get()), 0);  // fresh installation: from the built-in template
  vb::JsonPtr t(json_parse_string_with_comments(slurp(tpl_path()).c_str()));
  ASSERT_TRUE(t);
  // Expected is the built-in list with two reversals exchanged; the other inputs must stay as they
  // were.
  std::vector<std::string> reads = seq("DI", 1, 16, 0x80, false, 7);
  reads[0] = "DI1=0x80/1";
  reads[6] = "DI7=0x86/0";
  EXPECT_EQ(points(t.get(), "read_reg"), reads);
  EXPECT_EQ(points(t.get(), "write_reg"), kDoNc);
  // Positions count from 0, so read point 6 is DI7 and write point 7 is NC2.
  auto name_of = [&](const char *key, int i) {
    return std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), key), i), "name")->valuestring);
  };
  EXPECT_EQ(name_of("read_reg", 0), "Door");
  EXPECT_EQ(name_of("read_reg", 1), "DI2");    // empty display name: unchanged
  EXPECT_EQ(name_of("read_reg", 2), "Smoke");  // no "ncno": the name only
  EXPECT_EQ(name_of("read_reg", 6), "Fire");
  EXPECT_EQ(name_of("write_reg", 0), "Fan");
  EXPECT_EQ(name_of("write_reg", 7), "NC2");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(t.get(), "read_reg")), 16);  // DI20 is not added

  // The file, once there, is what is renamed: on another board, with comments.
  ScopedEnv other("VANTOR_BOARD_NAME", "FENMARK-MT7628-128M-32M");
  spit(tpl_path(), "// mine\n" + std::string(R"({"info":{},"read_reg":[{"tag":"DI1","name":"x","prot":[1,"0x80","bool","A",0,1,0]}]})"));
  // This board has no built-in template, so success here can come from the file alone.
  ASSERT_EQ(set_dido_common_config(cfg.get()), 0);
  // Read with the plain parser, which takes no comments: the rewritten file must have lost its
  // first line. It also gains an empty "write_reg", which the original did not have.
  vb::JsonPtr mine = parse(slurp(tpl_path()));
  ASSERT_TRUE(mine);
  EXPECT_EQ(compact(mine.get()),
            R"({"info":{},"read_reg":[{"tag":"DI1","name":"Door","prot":[1,"0x80","bool","A",0,1,1]}],"write_reg":[]})");
}

TEST_F(Dido, RenamingRefusals) {
  vb::JsonPtr cfg = parse(kPortCfg);
  {
    ScopedEnv other("VANTOR_BOARD_NAME", "FENMARK-MT7628-128M-32M");
    EXPECT_EQ(set_dido_common_config(cfg.get()), -1);  // no file, no built-in template
    EXPECT_FALSE(vb::test::exists(tpl_path()));
  }
  ScopedEnv board("VANTOR_BOARD_NAME", "TARQVEX_RV340");
  EXPECT_EQ(set_dido_common_config(nullptr), -1);
  // The "di" part stands at the top instead of under "dev_cfg". The board has a built-in template,
  // yet a refused configuration must not leave one on disk.
  vb::JsonPtr no_dev_cfg = parse(R"({"di":{}})");
  EXPECT_EQ(set_dido_common_config(no_dev_cfg.get()), -1);
  EXPECT_FALSE(vb::test::exists(tpl_path()));
  // A damaged template is not replaced by the built-in one; its text stays as it was.
  spit(tpl_path(), "{\"info\":");
  EXPECT_EQ(set_dido_common_config(cfg.get()), -1);  // does not parse
  EXPECT_EQ(slurp(tpl_path()), "{\"info\":");
  // The template cannot be written (a folder stands in its place): -1 with a line.
  std::remove(tpl_path().c_str());
  // The file has to be removed first, since mkdir fails on a path that exists.
  ASSERT_EQ(mkdir(tpl_path().c_str(), 0755), 0);
  EXPECT_EQ(set_dido_common_config(cfg.get()), -1);
  // The capture covers the whole test, so a count of one also shows that the earlier refusals did
  // not get as far as writing.
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "write dido template"), 1);
}

TEST_F(Dido, GeneratesAMembersTemplate) {
  const std::string save = root_.path("/app/config/lc_devs/LC2/DIO_BRELOX_CFG_MODBUS.json");
  // A read point needs both a name and "ncno": DI3 and the nameless entry are left out of the
  // result. DO9, which has no display name, is left out as well.
  vb::JsonPtr cfg = parse(
      R"({"dev_cfg":{"di":{"attr":[{"name":"DI1","disp_name":"Door","ncno":0},{"name":"DI2","disp_name":"Fire","ncno":1},)"
      R"({"name":"DI3","disp_name":"No ncno"},{"name":"DI20","disp_name":"Far","ncno":0},{"disp_name":"x","ncno":0}]},)"
      R"("do":{"attr":[{"name":"DO1","disp_name":"Fan"},{"name":"DO9"}]}}})");
  ASSERT_EQ(port_cfg_2_dio_template(cfg.get(), save.c_str()), 0);
  vb::JsonPtr t = parse(slurp(save));
  ASSERT_TRUE(t);
  const std::string point_keys = R"("desc":"","property":"realdata","history":"both","type":"int","offset":0,"scale":1,)";
  // The reversal is the "ncno" value itself, 0 for DI1 and 1 for DI2. DI20 is not in the address
  // table, and its address is the table's -1 written as 32-bit hex.
  EXPECT_EQ(compact(t.get()),
            std::string(R"({"info":)") + kInfo + R"(,"poll_list":)" + poll(16, 6) + R"(,"read_reg":[)" +
                R"({"tag":"DI1","name":"Door",)" + point_keys + R"("prot":[1,"0x80","bool","A",0,1,0]},)" +
                R"({"tag":"DI2","name":"Fire",)" + point_keys + R"("prot":[1,"0x81","bool","A",0,1,1]},)" +
                R"({"tag":"DI20","name":"Far",)" + point_keys + R"("prot":[1,"0xffffffff","bool","A",0,1,0]}],)" +
                R"("write_reg":[{"tag":"DO1","name":"Fan",)" + point_keys + R"("no_fetch":0,"prot":[1,"0x05","bool","A"]}]})");
  // A port configuration without "dev_cfg" writes nothing.
  const std::string none = root_.path("/app/config/lc_devs/LC3/DIO_BRELOX_CFG_MODBUS.json");
  vb::JsonPtr bad = parse(R"({"di":{}})");
  EXPECT_EQ(port_cfg_2_dio_template(bad.get(), none.c_str()), -1);
  EXPECT_FALSE(vb::test::exists(none));
  // A file that cannot be written: -1.
  spit(root_.path("/app/config/blocker"), "");
  // The parent of this path is a plain file, so nothing can be created below it.
  EXPECT_EQ(port_cfg_2_dio_template(cfg.get(), root_.path("/app/config/blocker/x.json").c_str()), -1);
  EXPECT_EQ(cap_.count(vb::LOG_STREAM_PROGRAM, "write dido template"), 1);
}

}  // namespace
