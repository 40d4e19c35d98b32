// The Modbus-server map of the "EMS" points (address map, poll blocks,
// read and write lists, registers that overlap), the "EMS" device entry and
// template, the virtual local-controller template, and the files a start
// writes: which, when, and how they are loaded.
#include "ems/ems_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/enums.h"
#include "common/file_util.h"
#include "common/json.h"
#include "ems/ems_points.h"
#include "ems/ems_points_support.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "tagdb/device_config.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb::test::EmsPointsRecords;
using vb::test::slurp;
using vb::test::spit;

using CText = std::unique_ptr<char, decltype(&std::free)>;

std::string text_or(const char *s) { return s != nullptr ? s : "<none>"; }

// Takes ownership of a text handed out by the generators, which is released with std::free and not
// delete. The unique_ptr frees it even when an ASSERT leaves the test early.
CText own(char *p) { return CText(p, std::free); }

// A null text gives a null document, just as text that is not JSON does, so one ASSERT_NE after
// the call covers both cases.
vb::JsonPtr parse(const char *text) { return vb::JsonPtr(text != nullptr ? cJSON_Parse(text) : nullptr); }
vb::JsonPtr parse(const std::string &text) { return parse(text.c_str()); }

// Walks the sibling list directly, so the names come out in document order and the tests can pin
// the order of keys as well as their presence. It needs an object: elements of an array have no
// name to copy.
std::vector<std::string> keys(const cJSON *obj) {
  std::vector<std::string> out;
  for (const cJSON *c = obj != nullptr ? obj->child : nullptr; c != nullptr; c = c->next) out.push_back(c->string);
  return out;
}

// A cJSON array as compact text, for comparing small arrays whole.
std::string compact(const cJSON *item) {
  // The printed text belongs to the caller, so JsonText holds it until the return value has been
  // copied. A null item or a failed print gives an empty string, which then fails the comparison.
  vb::JsonText t(cJSON_PrintUnformatted(item));
  return t ? t.get() : "";
}

// Gives null both for a missing key and for a value that is not a string; the tests use this to
// show that a key is absent. The pointer lies inside the document and is valid only while that
// document lives.
const char *str(const cJSON *obj, const char *key) {
  const cJSON *i = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(i) ? i->valuestring : nullptr;
}

// ---- points for the map tests ----------------------------------------------------------

struct Pt {
  const char *tag;
  int code;
  int addr;
  DATA_ORDER order = ORDER_AB;
  int flag = 1;
  DATA_TYPE type = TYPE_INT;
  float coefficient = 1.0f;
  const char *desc = nullptr;
  int data_type = EMS_POINT_INT;
  int point_type = PROPERTY_REALDATA;
};

// Point records of no registry and the array of their pointers.
class Points {
 public:
  // Builds the records first and collects their addresses in a second loop. Taking &r inside the
  // first loop would leave dangling pointers, because push_back may move the records when the
  // vector grows. Each tag is a separately allocated string for the same reason: its c_str() stays
  // valid while names_ grows, even for short strings stored inside the string object.
  explicit Points(const std::vector<Pt> &pts) {
    for (const Pt &p : pts) {
      names_.push_back(std::make_unique<std::string>(p.tag));
      ems_base_variant_t r{};
      r.dev = "EMS";
      r.variant = names_.back()->c_str();
      r.name = r.variant;
      r.flag = p.flag;
      r.data_type = p.data_type;
      r.point_type = p.point_type;
      r.history_type = "change";
      r.desc = p.desc;
      r.fun_code = static_cast<uint8_t>(p.code);
      r.addr = static_cast<uint16_t>(p.addr);
      r.type = p.type;
      r.order = p.order;
      r.coefficient = p.coefficient;
      recs_.push_back(r);
    }
    for (ems_base_variant_t &r : recs_) ptrs_.push_back(&r);
  }
  // Hands out the pointer array itself and not a copy, so a generator that sorts its input changes
  // what order() reports afterwards. The tests use this to tell sorting in place from leaving the
  // array alone.
  ems_base_variant_t **data() { return ptrs_.data(); }
  int size() const { return static_cast<int>(ptrs_.size()); }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const ems_base_variant_t *p : ptrs_) out.push_back(p->variant);
    return out;
  }

 private:
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<ems_base_variant_t> recs_;  // reserved up front: never moves after the constructor
  std::vector<ems_base_variant_t *> ptrs_;
};

using Block = std::tuple<int, int, int>;  // code, start, count

// Reads each poll block back as (code, start, count) from its "prot" array, for example
// [3,"0x0000001e",1] becomes {3, 30, 1}. It also checks in passing that the scan rate is 2000 in
// each block.
std::vector<Block> blocks_of(const cJSON *tmpl) {
  std::vector<Block> out;
  const cJSON *b = nullptr;
  cJSON_ArrayForEach(b, cJSON_GetObjectItemCaseSensitive(tmpl, "poll_list")) {
    const cJSON *prot = cJSON_GetObjectItemCaseSensitive(b, "prot");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(b, "scan_rate")->valueint, 2000);
    // Base 16 accepts the leading "0x" of the text.
    const int start = static_cast<int>(std::strtol(cJSON_GetArrayItem(prot, 1)->valuestring, nullptr, 16));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", start);
    // Printing the parsed number again and comparing pins the exact spelling, eight lower-case
    // digits after "0x", which strtol alone would not notice.
    EXPECT_STREQ(cJSON_GetArrayItem(prot, 1)->valuestring, hex);
    out.emplace_back(cJSON_GetArrayItem(prot, 0)->valueint, start, cJSON_GetArrayItem(prot, 2)->valueint);
  }
  return out;
}

// Keeps the order of the list. Each entry must carry a string "tag", because a null from str()
// cannot be turned into a std::string.
std::vector<std::string> tags_of(const cJSON *list) {
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, list) out.push_back(str(e, "tag"));
  return out;
}

// ---- poll blocks -------------------------------------------------------------------------

struct BlockCase {
  const char *label;
  std::vector<Pt> points;
  std::vector<Block> blocks;
};

// Lets GoogleTest print a failing case by its label instead of dumping the bytes of the structure.
std::ostream &operator<<(std::ostream &os, const BlockCase &c) { return os << c.label; }

// Makes one single-register point for each address from "from" to "to", both included: singles(3,
// 0, 120) gives 121 points. Pt keeps only a char pointer, so the names live in a static list that
// lasts as long as the process. The cases are built at registration and used much later, when the
// tests run.
std::vector<Pt> singles(int code, int from, int to) {
  std::vector<Pt> out;
  static std::vector<std::unique_ptr<std::string>> names;
  for (int a = from; a <= to; ++a) {
    names.push_back(std::make_unique<std::string>("R" + std::to_string(code) + "_" + std::to_string(a)));
    out.push_back({names.back()->c_str(), code, a});
  }
  return out;
}

// Appends b to a copy of a, so that a case can add special points to a long run of single ones.
std::vector<Pt> operator+(std::vector<Pt> a, const std::vector<Pt> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class EmsModbusBlocks : public ::testing::TestWithParam<BlockCase> {};

// Sends one set of points through the template generator and compares all its poll blocks, in
// order, with the expected ones. An extra, missing or misplaced block fails the case.
TEST_P(EmsModbusBlocks, PollBlocksOfOneCodeWithSmallGaps) {
  const BlockCase &c = GetParam();
  Points pts(c.points);
  CText text = own(create_modbus_server_template(pts.data(), pts.size()));
  ASSERT_NE(text, nullptr);
  vb::JsonPtr t = parse(text.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(blocks_of(t.get()), c.blocks);
}

// A gap counts the unused registers between two points: H0 ends before 1, so H21 leaves 20 and
// joins as {0, 22}, while H22 leaves 21 and starts a new block. A block of 100 registers takes no
// further point, so 0 to 120 splits at 100. A block of 99 still takes one more, and a two-register
// point at 99 brings it to 101. Codes 0, 5 and 7 get no block at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmsModbusBlocks,
    ::testing::Values(
        BlockCase{"gap_over_20",
                  {{"H0", 3, 0, ORDER_ABCD}, {"H2", 3, 2, ORDER_ABCD}, {"H4", 3, 4, ORDER_ABCD}, {"H30", 3, 30}},
                  {{3, 0, 6}, {3, 30, 1}}},
        BlockCase{"gap_of_20_joins", {{"H0", 3, 0}, {"H21", 3, 21}}, {{3, 0, 22}}},
        BlockCase{"gap_of_21_splits", {{"H0", 3, 0}, {"H22", 3, 22}}, {{3, 0, 1}, {3, 22, 1}}},
        BlockCase{"span_over_99", singles(3, 0, 120), {{3, 0, 100}, {3, 100, 21}}},
        BlockCase{"last_point_may_pass_99", singles(3, 0, 98) + std::vector<Pt>{{"H99", 3, 99, ORDER_ABCD}},
                  {{3, 0, 101}}},
        BlockCase{"codes_apart_and_sorted",
                  {{"IR5", 4, 5},
                   {"DI1", 2, 1, ORDER_A, 0, TYPE_BOOL},
                   {"N7", 0, 7},
                   {"X8", 5, 8},
                   {"H0", 3, 0},
                   {"DI0", 2, 0, ORDER_A, 0, TYPE_BOOL},
                   {"C3", 1, 3}},
                  {{1, 3, 1}, {2, 0, 2}, {3, 0, 1}, {4, 5, 1}}},
        BlockCase{"unsorted_input", {{"H30", 3, 30}, {"H0", 3, 0}}, {{3, 0, 1}, {3, 30, 1}}},
        BlockCase{"no_served_point", {{"N0", 0, 0}, {"X1", 7, 1}}, {}}),
    [](const ::testing::TestParamInfo<BlockCase> &i) { return std::string(i.param.label); });

// ---- read and write lists ------------------------------------------------------------------

TEST(EmsModbusTemplate, ListsScalesAndInfo) {
  // The points are given out of order and cover each way a point can go: codes 1 to 4, code 0 and
  // the unknown code 5, flags with bit 0 set and clear, a null, an empty and a filled description,
  // and coefficients 1, 0.1 and 0.
  Points pts({
      {"F", 4, 20, ORDER_AB, 0, TYPE_INT, 0.0f},
      {"E", 4, 10, ORDER_ABCD, 0, TYPE_FLOAT, 0.1f, nullptr, EMS_POINT_FLOAT},
      {"A", 3, 1, ORDER_AB, 3, TYPE_INT, 1.0f, "0:a;1:b;"},
      {"B", 3, 2, ORDER_AB, 2},
      {"C", 1, 0, ORDER_A, 0, TYPE_BOOL, 1.0f, ""},
      {"D", 2, 5, ORDER_A, 0, TYPE_BOOL, 1.0f, nullptr, EMS_POINT_INT, PROPERTY_ALARM},
      {"G", 0, 4100},
      {"H", 5, 3},
  });
  vb::LogCapture cap;
  CText text = own(create_modbus_server_template(pts.data(), pts.size()));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(pts.order(), (std::vector<std::string>{"G", "C", "D", "A", "B", "E", "F", "H"}));  // sorted in place
  // Code 5 is reported as an error. G, with code 0, also stays out of both lists further down.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "H fun code err, fun code = 5"), 1);

  vb::JsonPtr t = parse(text.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(keys(t.get()), (std::vector<std::string>{"info", "poll_list", "read_reg", "write_reg"}));
  EXPECT_EQ(compact(cJSON_GetObjectItem(t.get(), "info")),
            R"({"protocol":["modbus_tcp"],"model":"V3","compatible":"5.312.0000","vendor":"BRELOX","adapter":"brelox_lc"})");
  const cJSON *read = cJSON_GetObjectItem(t.get(), "read_reg");
  const cJSON *write = cJSON_GetObjectItem(t.get(), "write_reg");
  // The function code decides before the flag does. C has flag 0 but code 1, so it is writable; B
  // has code 3 but flag 2, whose bit 0 is clear, so it is read only; A has flag 3, with bit 0 set,
  // and is writable. Codes 2 and 4 are read only. Both lists keep the sorted order.
  EXPECT_EQ(tags_of(read), (std::vector<std::string>{"D", "B", "E", "F"}));
  EXPECT_EQ(tags_of(write), (std::vector<std::string>{"C", "A"}));

  // Objects, whole.
  EXPECT_EQ(compact(cJSON_GetArrayItem(write, 1)),
            R"({"tag":"A","name":"A","property":"realdata","history":"change","type":"int","offset":0,"scale":1,)"
            R"("no_fetch":0,"prot":[3,"0x00000001","int","AB"],"desc":"0:a;1:b;"})");
  // A read entry has no "no_fetch" and three extra zeros at the end of "prot". The null
  // description of B leaves "desc" out, while the empty one of C below is written as an empty
  // string.
  EXPECT_EQ(compact(cJSON_GetArrayItem(read, 1)),
            R"({"tag":"B","name":"B","property":"realdata","history":"change","type":"int","offset":0,"scale":1,)"
            R"("prot":[3,"0x00000002","int","AB",0,0,0]})");
  EXPECT_EQ(compact(cJSON_GetArrayItem(write, 0)),
            R"({"tag":"C","name":"C","property":"realdata","history":"change","type":"int","offset":0,"scale":1,)"
            R"("no_fetch":0,"prot":[1,"0x00000000","bool","A"],"desc":""})");
  EXPECT_STREQ(str(cJSON_GetArrayItem(read, 0), "property"), "alarm");
  EXPECT_STREQ(str(cJSON_GetArrayItem(read, 2), "type"), "float");
  // The scale is the reciprocal of the coefficient. The comparison is exact: 1 / 0.1f worked out
  // in double gives about 9.99999985 and would fail here, so the result has to be rounded to 10.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(read, 2), "scale")->valuedouble, 10.0);  // coefficient 0.1
  // A coefficient of 0 has no reciprocal and gives the neutral scale 1.
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(read, 3), "scale")->valuedouble, 1.0);   // coefficient 0
}

// The comparison takes pointers to array elements, as qsort passes them. The code comes first, so
// a at code 3, register 5 sorts before b at code 4, register 0. Within one code the result is the
// difference of the addresses, here 5 - 9 = -4. Two points on the same register compare equal
// whatever their tags.
TEST(EmsModbusTemplate, OrderOfTwoPoints) {
  Points pts({{"a", 3, 5}, {"b", 4, 0}, {"c", 3, 9}, {"d", 3, 5}});
  ems_base_variant_t **p = pts.data();
  EXPECT_EQ(ems_base_variant_t_cmp(&p[0], &p[1]), -1);
  EXPECT_EQ(ems_base_variant_t_cmp(&p[1], &p[0]), 1);
  EXPECT_EQ(ems_base_variant_t_cmp(&p[0], &p[2]), -4);
  EXPECT_EQ(ems_base_variant_t_cmp(&p[0], &p[3]), 0);
}

// ---- the address map -----------------------------------------------------------------------

TEST(EmsModbusAddressMap, KeysAndPointsInInputOrder) {
  // Longer than an entry of the map can hold. The last check of this test expects "EMS." and the
  // first 59 characters, 63 in all.
  const std::string long_tag(70, 'x');
  Points pts({
      {"H10", 3, 10, ORDER_ABCD},
      {"IR4", 4, 4},
      {"H2", 3, 2, ORDER_AB, 1, TYPE_UINT},
      {"DI7", 2, 7, ORDER_A, 0, TYPE_BOOL},
      {"N99", 0, 99},
      {"X98", 5, 98},
      {"BAD", 3, 40, static_cast<DATA_ORDER>(-1), 1, static_cast<DATA_TYPE>(-1)},
      {long_tag.c_str(), 4, 6},
  });
  const std::vector<std::string> before = pts.order();
  vb::LogCapture cap;
  CText text = own(create_md_server_tag_addr(pts.data(), pts.size()));
  ASSERT_NE(text, nullptr);
  // Unlike the template generator, the address map leaves the caller's array in the order it was
  // given, and "pointInfo" follows that order.
  EXPECT_EQ(pts.order(), before);  // not reordered
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "EMS.BAD get type string is null, type = -1"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "EMS.BAD get order string is null, order = -1"), 1);

  vb::JsonPtr m = parse(text.get());
  ASSERT_NE(m, nullptr);
  // No point here has code 1, so the keys for that code are missing altogether and not written as
  // zero. The other three codes each have their start and count.
  EXPECT_EQ(keys(m.get()), (std::vector<std::string>{"server_port", "start_input_bits", "nb_input_bits",
                                                     "start_registers", "nb_registers", "start_input_registers",
                                                     "nb_input_registers", "pointInfo"}));
  EXPECT_EQ(cJSON_GetObjectItem(m.get(), "server_port")->valueint, 502);
  EXPECT_STREQ(str(m.get(), "start_input_bits"), "0x00000007");
  EXPECT_EQ(cJSON_GetObjectItem(m.get(), "nb_input_bits")->valueint, 1);
  EXPECT_STREQ(str(m.get(), "start_registers"), "0x00000002");
  // The highest address (40, an order without registers) plus its count, less the lowest.
  EXPECT_EQ(cJSON_GetObjectItem(m.get(), "nb_registers")->valueint, 38);
  EXPECT_STREQ(str(m.get(), "start_input_registers"), "0x00000004");
  // Addresses 4 and 6 give 6 + 1 - 4 = 3. The count spans the whole range, including register 5,
  // which no point uses.
  EXPECT_EQ(cJSON_GetObjectItem(m.get(), "nb_input_registers")->valueint, 3);

  const cJSON *info = cJSON_GetObjectItem(m.get(), "pointInfo");
  // Six of the eight points: N99 with code 0 and X98 with code 5 are not served and get no entry.
  ASSERT_EQ(cJSON_GetArraySize(info), 6);
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 0)), R"(["EMS.H10",3,"0x0000000a","int","ABCD",1])");
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 1)), R"(["EMS.IR4",4,"0x00000004","int","AB",1])");
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 2)), R"(["EMS.H2",3,"0x00000002","uint","AB",1])");
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 3)), R"(["EMS.DI7",2,"0x00000007","bool","A",1])");
  // When the type and order have no name, both are left out of the entry. It then has four
  // elements instead of six, and the point is still listed.
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 4)), R"(["EMS.BAD",3,"0x00000028",1])");
  EXPECT_EQ(compact(cJSON_GetArrayItem(info, 5)),
            "[\"EMS." + long_tag.substr(0, 59) + "\",4,\"0x00000006\",\"int\",\"AB\",1]");
}

// ---- registers that overlap ----------------------------------------------------------------

struct ClashCase {
  const char *label;
  std::vector<Pt> points;
  std::vector<std::string> left_out;
  std::vector<Block> blocks;
};

std::ostream &operator<<(std::ostream &os, const ClashCase &c) { return os << c.label; }

class EmsModbusClash : public ::testing::TestWithParam<ClashCase> {};

// Overlapping registers do not end the process: the point earlier in the
// array gives way and is left out of both texts.
TEST_P(EmsModbusClash, TheEarlierPointIsLeftOut) {
  const ClashCase &c = GetParam();
  Points pts(c.points);
  vb::LogCapture cap;
  // The map has to be made before the template. The map keeps the array order, but the template
  // sorts the array in place. With H10 given before H9, sorting first would put H9 in front, and
  // the map would then leave out H9 instead of H10.
  CText map = own(create_md_server_tag_addr(pts.data(), pts.size()));
  CText tmpl = own(create_modbus_server_template(pts.data(), pts.size()));
  ASSERT_NE(map, nullptr);
  ASSERT_NE(tmpl, nullptr);
  // Each generator looks for clashes by itself, so each point left out is logged twice, once for
  // the map and once for the template.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "modbus addr clash"), 2 * static_cast<int>(c.left_out.size()));
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "left out of the modbus server map"),
            2 * static_cast<int>(c.left_out.size()));

  vb::JsonPtr m = parse(map.get());
  vb::JsonPtr t = parse(tmpl.get());
  std::set<std::string> in_map, in_tmpl;
  const cJSON *e = nullptr;
  // Skips the four characters of "EMS.", so that the names compare with the bare tags of the
  // template.
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(m.get(), "pointInfo")) in_map.insert(cJSON_GetArrayItem(e, 0)->valuestring + 4);
  for (const char *list : {"read_reg", "write_reg"})
    for (const std::string &tag : tags_of(cJSON_GetObjectItem(t.get(), list))) in_tmpl.insert(tag);
  // Each point must be in both texts or in neither. A map and a template that disagreed about a
  // point would describe different servers.
  for (const Pt &p : c.points) {
    const bool out = std::find(c.left_out.begin(), c.left_out.end(), p.tag) != c.left_out.end();
    EXPECT_EQ(in_map.count(p.tag), out ? 0u : 1u) << p.tag;
    EXPECT_EQ(in_tmpl.count(p.tag), out ? 0u : 1u) << p.tag;
  }
  EXPECT_EQ(blocks_of(t.get()), c.blocks);
}

// A two-register point at 9 also covers 10, so it clashes with a point at 10 although their
// addresses differ. With A and B both on register 0, A goes, and B and C make the block {4, 0, 2}.
// In the long case H99 covers 99 and 100 and gives way to H100; registers 0 to 98 and 100 then
// form one block of 101. Equal addresses under different codes are separate registers and do not
// clash.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmsModbusClash,
    ::testing::Values(
        ClashCase{"two_registers_at_9_and_10", {{"H9", 3, 9, ORDER_ABCD}, {"H10", 3, 10}}, {"H9"}, {{3, 10, 1}}},
        ClashCase{"the_first_in_the_array_gives_way", {{"H10", 3, 10}, {"H9", 3, 9, ORDER_ABCD}}, {"H10"}, {{3, 9, 2}}},
        ClashCase{"same_register", {{"A", 4, 0}, {"B", 4, 0}, {"C", 4, 1}}, {"A"}, {{4, 0, 2}}},
        // Where a block closes on its span the next point is still checked.
        ClashCase{"across_a_block_boundary",
                  singles(3, 0, 98) + std::vector<Pt>{{"H99", 3, 99, ORDER_ABCD}, {"H100", 3, 100}},
                  {"H99"},
                  {{3, 0, 101}}},
        ClashCase{"other_codes_do_not_clash", {{"H5", 3, 5, ORDER_ABCD}, {"IR5", 4, 5}, {"DI5", 2, 5, ORDER_A}}, {},
                  {{2, 5, 1}, {3, 5, 2}, {4, 5, 1}}}),
    [](const ::testing::TestParamInfo<ClashCase> &i) { return std::string(i.param.label); });

// ---- the device entry and templates --------------------------------------------------------

TEST(EmsDeviceEntry, OneDeviceOnTheEmsChannel) {
  // The text is compared character by character, without parsing, so the order of keys and the
  // absence of spaces are fixed as well.
  CText t = own(create_ems_device("ems_template_master_config.json"));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t.get(),
               R"({"dev_class":[{"type":"EMS","devs":[{"no":"EMS","name":"EMS","channel":"EMS","protocol":"ems",)"
               R"("template":"ems_template_master_config.json"}]}]})");
  EXPECT_EQ(create_ems_device(nullptr), nullptr);
  // A text that would not fit its buffer is not cut into broken JSON.
  EXPECT_EQ(create_ems_device(std::string(2100, 'n').c_str()), nullptr);
}

// Raises the program log's threshold while it lives.
struct LogLevel {
  // The old level is saved before the new one is set, and the destructor puts it back even when an
  // ASSERT returns early. Without this, later tests in the process would log at this level.
  explicit LogLevel(int level) : saved(g_ems_log_level) { g_ems_log_level = level; }
  ~LogLevel() { g_ems_log_level = saved; }
  int saved;
};

TEST(EmsTemplate, PointsInArrayOrderWithLimitAndDesc) {
  // Flag 0 goes to the read list and flag 1 to the write list. "Skip" has flag 2, lands in neither
  // and accounts for the single "type error!!" message. W1 comes before W0 in the result because
  // the array order is kept.
  Points pts({
      {"W1", 3, 0, ORDER_AB, 1, TYPE_INT, 1.0f, "0:Off;1:On;"},
      {"R1", 4, 0, ORDER_AB, 0, TYPE_FLOAT, 1.0f, "", EMS_POINT_FLOAT, PROPERTY_ALARM},
      {"Skip", 3, 1, ORDER_AB, 2},
      {"W0", 3, 2, ORDER_AB, 1},
  });
  pts.data()[1]->history_type = "both";
  // Different bounds give W1 the limit [0,100]. W0 has 5 for both bounds and gets no "limit", like
  // R1, whose bounds are both zero.
  pts.data()[0]->min = 0;
  pts.data()[0]->max = 100;
  pts.data()[3]->min = 5;
  pts.data()[3]->max = 5;
  // The list of protocols ends at the null pointer; there is no separate count.
  const char *const protocols[] = {"ems", "x", nullptr};
  const template_info_t info = {protocols, "Vend", "Mod", "1.0", "ignored"};
  LogLevel notice(LOG_NOTICE);
  vb::LogCapture cap;
  CText text = own(create_ems_template(&info, pts.data(), pts.size()));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "type error!!"), 1);
  vb::JsonPtr t = parse(text.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(keys(t.get()), (std::vector<std::string>{"info", "read_reg", "write_reg"}));
  // The type is "EMS" even though the last field of the information holds "ignored".
  EXPECT_EQ(compact(cJSON_GetObjectItem(t.get(), "info")),
            R"({"protocol":["ems","x"],"vendor":"Vend","model":"Mod","type":"EMS","version":"1.0"})");
  const cJSON *read = cJSON_GetObjectItem(t.get(), "read_reg");
  const cJSON *write = cJSON_GetObjectItem(t.get(), "write_reg");
  ASSERT_EQ(cJSON_GetArraySize(read), 1);
  ASSERT_EQ(cJSON_GetArraySize(write), 2);
  EXPECT_EQ(compact(cJSON_GetArrayItem(write, 0)),
            R"({"tag":"W1","name":"W1","property":"realdata","type":"int","history":"change","desc":"0:Off;1:On;",)"
            R"("offset":0,"scale":1,"prot":"","limit":[0,100]})");
  EXPECT_EQ(compact(cJSON_GetArrayItem(write, 1)),
            R"({"tag":"W0","name":"W0","property":"realdata","type":"int","history":"change","offset":0,"scale":1,)"
            R"("prot":""})");
  EXPECT_EQ(compact(cJSON_GetArrayItem(read, 0)),
            R"({"tag":"R1","name":"R1","property":"alarm","type":"float","history":"both","desc":"","offset":0,)"
            R"("scale":1,"prot":""})");
  // Printed indented.
  EXPECT_NE(std::string(text.get()).find("\n\t"), std::string::npos);
}

TEST(EmsVlcTemplate, TheVirtualLocalControllerPoints) {
  CText text = own(creat_vlc_template());
  ASSERT_NE(text, nullptr);
  vb::JsonPtr t = parse(text.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(compact(cJSON_GetObjectItem(t.get(), "info")),
            R"({"protocol":["opcua","lc"],"vendor":"Brelox","model":"LC","type":"EMS","version":""})");
  std::vector<std::string> want_read, want_write;
  // The expected lists come from the point table itself, in table order, so a point added to the
  // table needs no change here. Only the first writable entry is compared in full, below.
  for (const ems_base_variant_t &r : vlc_base_variant) (r.flag == 0 ? want_read : want_write).push_back(r.variant);
  EXPECT_EQ(tags_of(cJSON_GetObjectItem(t.get(), "read_reg")), want_read);
  EXPECT_EQ(tags_of(cJSON_GetObjectItem(t.get(), "write_reg")), want_write);
  const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "write_reg"), 0);
  EXPECT_EQ(compact(first),
            R"({"tag":"EnBmsAlarm","name":"Enable BMS alarms","property":"realdata","type":"int","history":"change",)"
            R"("desc":"0:Disabled;1:Enabled;","offset":0,"scale":1,"prot":"","limit":[-1000,1000]})");
}

// ---- the files of a start ------------------------------------------------------------------

struct FileId {
  bool present = false;
  ino_t ino = 0;
  timespec mtime{};
  std::string content;
};

FileId file_id(const std::string &path) {
  FileId f;
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is reported with its own inode and not that
  // of its target.
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.present = true;
  f.ino = st.st_ino;
  f.mtime = st.st_mtim;
  f.content = slurp(path);
  return f;
}

// Equal content is not enough, because a rewrite with the same text must be noticed. A replaced
// file shows a new inode, and one written in place shows a new modification time, compared down to
// the nanosecond. Two missing files do not count as the same.
bool same_file(const FileId &a, const FileId &b) {
  return a.present && b.present && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.content == b.content;
}

const char *const kDeviceFile = "/app/config/ems_device_master_config.json";
const char *const kEmsTemplate = "/app/template/ems_template_master_config.json";
const char *const kVlcTemplate = "/app/template/vlc_template.json";
const char *const kTagAddr = "/tmp/modbus_server_tag_addr.json";
const char *const kModbusTemplate = "/tmp/modbus_server_template.json";

// Runs starts of the "EMS" device inside the test process, with the files under a temporary root.
// The root is a member, so it exists before SetUp and is removed only after TearDown.
class EmsDeviceFiles : public EmsPointsRecords {
 protected:
  void SetUp() override {
    EmsPointsRecords::SetUp();
    // A start points this field at its own map text. Only the pointer is kept here, and TearDown
    // puts it back before the base class cleans up.
    saved_map_ = get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems;
  }
  void TearDown() override {
    get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems = saved_map_;
    EmsPointsRecords::TearDown();
  }
  // One start of the "EMS" device files, as the start-up runs it.
  int start() {
    // The registry is released first, so that a second start in the same process builds its points
    // again from the current settings. Only the result of device_layer_init is returned; whether
    // the local-controller template was written shows in its file.
    ems_base_variant_free();
    set_point_desc();
    check_and_creat_vlc_template();
    return device_layer_init(vb::tagdb::make_root());
  }
  std::string path(const char *p) const { return root_.path(p); }

  vb::test::TempRoot root_;

 private:
  char *saved_map_ = nullptr;
};

TEST_F(EmsDeviceFiles, NoRootNoFiles) {
  // Without a root the call fails before it writes anything, so the device file must not appear.
  EXPECT_EQ(device_layer_init(nullptr), -1);
  EXPECT_FALSE(vb::test::exists(path(kDeviceFile)));
  EXPECT_EQ(device_layer_selftest(), 0);
  EXPECT_EQ(device_variant_mirrors(), 0);
}

TEST_F(EmsDeviceFiles, TheFilesDescribeTheRegistry) {
  // These settings decide which generated points exist, so they must be in place before start().
  // An AC microgrid brings in the microgrid table that is checked below.
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_AC;
  ASSERT_EQ(start(), 0);

  // The generators are run again here, and the files must hold exactly their text, with nothing
  // added such as a final newline.
  EXPECT_EQ(slurp(path(kDeviceFile)), std::string(own(create_ems_device("ems_template_master_config.json")).get()));
  EXPECT_EQ(slurp(path(kVlcTemplate)), std::string(own(creat_vlc_template()).get()));

  // The map file is the text kept for the Modbus server.
  const std::string map_text = slurp(path(kTagAddr));
  ASSERT_FALSE(map_text.empty());
  ASSERT_NE(get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems, nullptr);
  EXPECT_EQ(map_text, get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems);
  EXPECT_STREQ(vb::ems::modbus_server_map_text(), get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems);

  vb::JsonPtr m = parse(map_text);
  vb::JsonPtr mt = parse(slurp(path(kModbusTemplate)));
  vb::JsonPtr et = parse(slurp(path(kEmsTemplate)));
  ASSERT_NE(m, nullptr);
  ASSERT_NE(mt, nullptr);
  ASSERT_NE(et, nullptr);
  // str() gives null for a missing key: no point in this setup has code 1, so the map has no start
  // for it.
  EXPECT_EQ(str(m.get(), "start_bits"), nullptr);
  EXPECT_STREQ(str(m.get(), "start_input_bits"), "0x00000002");
  EXPECT_STREQ(str(m.get(), "start_registers"), "0x00000000");
  EXPECT_STREQ(str(m.get(), "start_input_registers"), "0x00000000");

  // Every served point of the tables, and the generated ones, as the tables give them.
  std::map<std::string, std::string> info;  // tag -> compact pointInfo entry
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(m.get(), "pointInfo")) info[cJSON_GetArrayItem(e, 0)->valuestring] = compact(e);
  std::map<std::string, std::string> prot;  // tag -> compact "prot" of the Modbus template
  for (const char *list : {"read_reg", "write_reg"}) {
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(mt.get(), list))
      prot[str(e, "tag")] = compact(cJSON_GetObjectItem(e, "prot"));
  }
  // The two tables give 219 and 59 points and the generated ones 768 and 140, 1186 in all. The
  // sizes are compared before any lookup, because operator[] below would add an empty entry for a
  // missing tag.
  EXPECT_EQ(info.size(), 219u + 59u + 768u + 140u);
  EXPECT_EQ(prot.size(), info.size());
  // Builds the expected texts from the table record. For code 3, register 10, type int and order
  // AB the shared part is 3,"0x0000000a","int","AB". The map puts the name in front and a 1 behind
  // it; the template adds three zeros for a read-only point. A missing tag looks up an empty
  // string and so fails the comparison.
  auto expect_served = [&](const ems_base_variant_t &r) {
    SCOPED_TRACE(r.variant);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", r.addr);
    const std::string head = std::to_string(r.fun_code) + ",\"" + hex + "\",\"" + get_type_string(r.type) +
                             "\",\"" + get_order_string(r.order) + "\"";
    EXPECT_EQ(info[std::string("EMS.") + r.variant], "[\"EMS." + std::string(r.variant) + "\"," + head + ",1]");
    const bool write = r.fun_code == 1 || (r.fun_code == 3 && (r.flag & 1) != 0);
    EXPECT_EQ(prot[r.variant], "[" + head + (write ? "]" : ",0,0,0]"));
  };
  for (const ems_base_variant_t &r : ems_base_variant) expect_served(r);
  for (const ems_base_variant_t &r : ems_microgri_variant) expect_served(r);
  // Generated points are in no table, so a copy of the first table record supplies code, type,
  // order and flag, and only the tag and address are replaced. The two samples are the ends of
  // neighbouring ranges: register 4863, then the 140 points from 4864 to 5003.
  ems_base_variant_t s96 = ems_base_variant[0];
  s96.variant = "S96SOCLowerLimit";
  s96.addr = 4863;
  expect_served(s96);
  ems_base_variant_t t10 = s96;
  t10.variant = "TOUS10ChargeDG";
  t10.addr = 4864 + 139;
  expect_served(t10);

  // Every served point lies inside one poll block of its code.
  const std::vector<Block> blocks = blocks_of(mt.get());
  for (ems_base_variant_t *p : registry()) {
    if (p->fun_code == 0) continue;
    int inside = 0;
    for (const auto &[code, start, count] : blocks)
      inside += code == p->fun_code && start <= p->addr && p->addr + get_data_order_size(p->order) <= start + count;
    EXPECT_EQ(inside, 1) << p->variant;
  }

  // The "EMS" template lists the sorted registry: by code, then register.
  std::vector<std::string> want_read, want_write;
  auto reg = registry();
  for (std::size_t i = 1; i < reg.size(); ++i) EXPECT_LE(ems_base_variant_t_cmp(&reg[i - 1], &reg[i]), 0);
  // This template sorts by flag alone, unlike the Modbus template, where the function code also
  // counts. Any flag other than 0 means writable here.
  for (const ems_base_variant_t *p : reg) (p->flag == 0 ? want_read : want_write).push_back(p->variant);
  EXPECT_EQ(tags_of(cJSON_GetObjectItem(et.get(), "read_reg")), want_read);
  EXPECT_EQ(tags_of(cJSON_GetObjectItem(et.get(), "write_reg")), want_write);
  EXPECT_EQ(compact(cJSON_GetObjectItem(et.get(), "info")),
            R"({"protocol":["ems"],"vendor":"Brelox","model":"EMS","type":"EMS","version":""})");
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(et.get(), "write_reg")) {
    if (std::string(str(e, "tag")) != "S1StHour") continue;
    EXPECT_EQ(compact(e), R"({"tag":"S1StHour","name":"Starting hour of the 1 strategy","property":"realdata",)"
                          R"("type":"int","history":"off","offset":0,"scale":1,"prot":""})");
  }
}

// A node-map special on registers of a built-in point keeps its tag in the
// "EMS" device, but the Modbus server serves the built-in point.
TEST_F(EmsDeviceFiles, ASpecialPointOnABuiltInRegisterIsLeftOutOfTheServerMap) {
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  // Each added point is a copy of the first table record, so it starts as a complete, writable
  // point and only the differing fields are set.
  ems_base_variant_t node = ems_base_variant[0];
  node.variant = "NodeOverSOCmax";  // SOCmax takes holding registers 9 and 10
  node.addr = 10;
  ems_base_variant_t same = ems_base_variant[0];
  same.variant = "NodeOnSysStatus";  // input register 0 is SysStatus
  same.fun_code = 4;
  same.addr = 0;
  ems_base_variant_t fine = ems_base_variant[0];
  fine.variant = "NodeFree";
  fine.addr = 3000;
  ASSERT_EQ(ems_base_variant_sing_add(&node), 0);
  ASSERT_EQ(ems_base_variant_sing_add(&same), 0);
  ASSERT_EQ(ems_base_variant_sing_add(&fine), 0);

  vb::LogCapture cap;
  // The steps are run directly and not through start(), which begins by releasing the registry,
  // where the three points have just been added.
  set_point_desc();
  ASSERT_EQ(device_layer_init(vb::tagdb::make_root()), 0);
  // The order of the two tags in the clash message does not say which one lost: the special point
  // is named first here and second on the next line. The "left out" messages that follow do say
  // it.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "tag[NodeOverSOCmax] and tag[SOCmax] modbus addr clash"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "tag[SysStatus] and tag[NodeOnSysStatus] modbus addr clash"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "tag[NodeOverSOCmax] (fun:3, addr:10) left out of the modbus server map"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "tag[NodeOnSysStatus] (fun:4, addr:0) left out of the modbus server map"), 1);

  const std::string map_text = slurp(path(kTagAddr));
  EXPECT_EQ(map_text, get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems);
  const std::string modbus = slurp(path(kModbusTemplate));
  for (const std::string &text : {map_text, modbus}) {
    EXPECT_EQ(text.find("NodeOverSOCmax"), std::string::npos);
    EXPECT_EQ(text.find("NodeOnSysStatus"), std::string::npos);
    EXPECT_NE(text.find("NodeFree"), std::string::npos);
    // The closing quote keeps a longer tag that merely begins with SOCmax from matching.
    // NodeOverSOCmax would match as well, but the checks above have already shown that it is not
    // in the text.
    EXPECT_NE(text.find("SOCmax\""), std::string::npos);
    EXPECT_NE(text.find("SysStatus\""), std::string::npos);
  }
  vb::JsonPtr et = parse(slurp(path(kEmsTemplate)));
  // NodeOnSysStatus is expected among the writable tags although its code 4 is read only on the
  // Modbus side, because this template goes by the copied flag.
  const std::vector<std::string> w = tags_of(cJSON_GetObjectItem(et.get(), "write_reg"));
  for (const char *t : {"NodeOverSOCmax", "NodeOnSysStatus", "NodeFree", "SOCmax"})
    EXPECT_NE(std::find(w.begin(), w.end(), t), w.end()) << t;
}

TEST_F(EmsDeviceFiles, DeviceFilesAreRewrittenOnlyWhenTheirTextChanges) {
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  ASSERT_EQ(start(), 0);
  const FileId dev0 = file_id(path(kDeviceFile)), tmpl0 = file_id(path(kEmsTemplate)),
               vlc0 = file_id(path(kVlcTemplate));
  ASSERT_TRUE(dev0.present && tmpl0.present && vlc0.present);

  // The second start has the same settings, so all three files must keep their inode and time as
  // well as their text.
  ASSERT_EQ(start(), 0);  // unchanged
  EXPECT_TRUE(same_file(file_id(path(kDeviceFile)), dev0));
  EXPECT_TRUE(same_file(file_id(path(kEmsTemplate)), tmpl0));
  EXPECT_TRUE(same_file(file_id(path(kVlcTemplate)), vlc0));

  get_pcs_ctrl_var()->tou_max_num = 12;  // more time-of-use points
  ASSERT_EQ(start(), 0);
  const FileId tmpl1 = file_id(path(kEmsTemplate));
  EXPECT_NE(tmpl1.content, tmpl0.content);
  EXPECT_NE(tmpl1.content.find("TOUS12ChargeDG"), std::string::npos);
  // The device entry only names the template file, so more points change the template and leave
  // this file untouched.
  EXPECT_TRUE(same_file(file_id(path(kDeviceFile)), dev0));

  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_DC;  // the microgrid points
  ASSERT_EQ(start(), 0);
  EXPECT_NE(file_id(path(kEmsTemplate)).content.find("EnMicroAutoRecovery"), std::string::npos);

  // A file changed or removed by hand is put back.
  spit(path(kDeviceFile), "{}");
  ::unlink(path(kVlcTemplate).c_str());
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(file_id(path(kDeviceFile)).content, dev0.content);
  EXPECT_EQ(file_id(path(kVlcTemplate)).content, vlc0.content);
}

// The two "/tmp" files are written at every start; a link planted under
// their names is replaced, and what it points at stays as it was.
TEST_F(EmsDeviceFiles, ServerMapFilesReplaceAPlantedLink) {
  // Both names under /tmp are made links to one file outside that directory. Writing through
  // either link would change "keep", which is what the first check after the start looks for.
  get_pcs_ctrl_var()->tou_max_num = TOU_MAX_NUM_LOW;
  const std::string victim = path("/victim.json");
  spit(victim, "keep");
  // symlink() does not create directories, so a file is put into /tmp of the temporary root before
  // the links are made.
  spit(path("/tmp/placeholder"), "");
  for (const char *f : {kTagAddr, kModbusTemplate}) ASSERT_EQ(::symlink(victim.c_str(), path(f).c_str()), 0) << f;

  ASSERT_EQ(start(), 0);
  EXPECT_EQ(slurp(victim), "keep");
  for (const char *f : {kTagAddr, kModbusTemplate}) {
    struct stat st {};
    // stat would follow a link that was still there and report the regular file behind it, so only
    // lstat can show that the link is gone.
    ASSERT_EQ(::lstat(path(f).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
  }
  EXPECT_EQ(slurp(path(kTagAddr)), get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems);

  // Written again at the next start, as a new file.
  const FileId map0 = file_id(path(kTagAddr));
  ASSERT_EQ(start(), 0);
  const FileId map1 = file_id(path(kTagAddr));
  EXPECT_EQ(map1.content, map0.content);
  // The text is the same, so only the inode can show that the file was replaced and not written in
  // place.
  EXPECT_NE(map1.ino, map0.ino);
}

// ---- two starts in two processes ---------------------------------------------------------------

// One start of the "EMS" device in a process of its own: the files, then
// the device configuration loaded as the start-up loads it; reports the
// "EMS" channel, device and tags.
TEST(EmsFilesHelper, DISABLED_OneStart) {
  const char *report = std::getenv("VB_EMS_START_REPORT");
  if (report == nullptr) GTEST_SKIP() << "helper of EmsTwoStarts";
  // The two settings must be in the environment whenever the report path is, because atoi cannot
  // take a null pointer.
  get_pcs_ctrl_var()->tou_max_num = std::atoi(std::getenv("VB_EMS_START_TOU"));
  get_cabinet_info()->mode_microgrid = std::atoi(std::getenv("VB_EMS_START_MICROGRID"));
  vantor_bridge_t *var = vb::tagdb::make_root();
  set_point_desc();
  ASSERT_EQ(check_and_creat_vlc_template(), 0);
  ASSERT_EQ(device_layer_init(var), 0);
  ASSERT_EQ(load_device_cfg(var, vb_path("/app/config/ems_device_master_config.json").c_str(), 1), 0);

  // Opening the file empties it, so after two runs it holds only the second start. Each line is a
  // kind followed by fields separated by tabs, which is how the parent test takes it apart.
  std::ofstream out(report);
  out << "map\t" << (get_pcs_ctrl_var()->param.modbus_ser_data.config_str_to_ems != nullptr ? "set" : "unset") << '\n';
  for (std::size_t i = 0; i < var->channels.size(); ++i) {
    channel_t *c = var->channels[i];
    out << "channel\t" << c->channel << '\t' << c->protocol << '\t' << c->proto_type << '\n';
    for (std::size_t j = 0; j < c->devs.size(); ++j) {
      device_t *d = c->devs[j];
      out << "device\t" << d->no << '\t' << c->channel << '\t' << text_or(d->dev_type) << '\n';
      auto tags = [&](const char *kind, auto &list) {
        for (std::size_t k = 0; k < list.size(); ++k) {
          const tag_t *t = list[k];
          // A tag line has nine fields: the word "tag", ro or rw, then name, data type, display
          // name, description, history type, property and device tag name. The parent test relies
          // on this number and order.
          out << "tag\t" << kind << '\t' << t->name << '\t' << t->data_type << '\t' << t->disp_name << '\t'
              << text_or(t->desc) << '\t' << t->history_type << '\t' << t->property << '\t' << t->dev_tag_name
              << '\n';
        }
      };
      tags("ro", d->ro_tags);
      tags("rw", d->rw_tags);
    }
  }
}

struct StartCase {
  const char *label;
  int tou;
  int microgrid;
};

std::ostream &operator<<(std::ostream &os, const StartCase &c) { return os << c.label; }

// Combines the shared registry fixture with a start case as parameter. The starts happen in child
// processes, while the registry of this process serves to work out what they should have loaded.
class EmsTwoStarts : public EmsPointsRecords, public ::testing::WithParamInterface<StartCase> {};

// Two separate processes show that the decision to leave a file alone rests on what is on disk,
// since nothing in memory survives the first start.
TEST_P(EmsTwoStarts, TheSecondStartLeavesTheDeviceFilesAndLoadsTheDevice) {
  const StartCase &c = GetParam();
  vb::test::TempRoot root;
  const std::string report = root.path("/report.txt");
  const std::vector<std::pair<std::string, std::string>> env = {{"VB_EMS_START_REPORT", report},
                                                                {"VB_EMS_START_TOU", std::to_string(c.tou)},
                                                                {"VB_EMS_START_MICROGRID", std::to_string(c.microgrid)}};
  // Only these three files must survive untouched. The map under /tmp is checked the other way
  // round: same text, new inode.
  const char *kept[] = {kDeviceFile, kEmsTemplate, kVlcTemplate};
  ASSERT_EQ(vb::test::run_helper_test("EmsFilesHelper.DISABLED_OneStart", env), 0) << "first start";
  std::vector<FileId> first;
  for (const char *f : kept) {
    first.push_back(file_id(root.path(f)));
    ASSERT_TRUE(first.back().present) << f;
  }
  const FileId map_first = file_id(root.path(kTagAddr));
  ASSERT_TRUE(map_first.present);

  ASSERT_EQ(vb::test::run_helper_test("EmsFilesHelper.DISABLED_OneStart", env), 0) << "second start";
  for (std::size_t i = 0; i < std::size(kept); ++i)
    EXPECT_TRUE(same_file(file_id(root.path(kept[i])), first[i])) << kept[i] << " was rewritten";
  const FileId map_second = file_id(root.path(kTagAddr));
  EXPECT_EQ(map_second.content, map_first.content);
  EXPECT_NE(map_second.ino, map_first.ino);  // written at every start

  // What the second start loaded: the "EMS" device with the registry's tags.
  get_pcs_ctrl_var()->tou_max_num = c.tou;
  get_cabinet_info()->mode_microgrid = c.microgrid;
  set_point_desc();
  ASSERT_EQ(add_ems_variant(), 0);
  std::map<std::string, std::string> want;
  for (const ems_base_variant_t *p : registry()) {
    char disp[64];
    // The loaded display name is expected to fit 64 bytes with its end mark, so a long name is cut
    // here by the same limit, without splitting a UTF-8 character.
    vb::utf8_strlcpy(disp, p->name, sizeof disp);
    // A description shorter than three characters is expected to load as none; the shortest value
    // with a text, such as "0:a", has exactly three.
    const bool enum_desc = p->desc != nullptr && std::strlen(p->desc) >= 3;
    // The fields are joined in the order in which the report lines are joined below. Both sides
    // must change together when a field is added.
    want[p->variant] = std::string(p->flag == 0 ? "ro" : "rw") + "|" + std::to_string(p->data_type) + "|" + disp +
                       "|" + (enum_desc ? p->desc : "<none>") + "|" +
                       std::to_string(get_history_type_by_string(p->history_type)) + "|" +
                       std::to_string(p->point_type) + "|EMS." + p->variant;
  }
  std::map<std::string, std::string> got;
  std::vector<std::string> channels, devices;
  std::string map_state;
  for (const auto &f : vb::test::read_report(report)) {
    if (f[0] == "map") map_state = f.at(1);
    if (f[0] == "channel") channels.push_back(f.at(1) + "|" + f.at(2) + "|" + f.at(3));
    if (f[0] == "device") devices.push_back(f.at(1) + "|" + f.at(2) + "|" + f.at(3));
    // A tag line with another number of fields is passed over and then shows up as a missing tag
    // in the comparison. The name, f[2], becomes the key and the other fields form the value.
    if (f[0] == "tag" && f.size() == 9)
      got[f[2]] = f[1] + "|" + f[3] + "|" + f[4] + "|" + f[5] + "|" + f[6] + "|" + f[7] + "|" + f[8];
  }
  EXPECT_EQ(map_state, "set");
  EXPECT_EQ(channels, (std::vector<std::string>{"EMS|ems|" + std::to_string(PROTOCOL_TYPE_EMS)}));
  EXPECT_EQ(devices, (std::vector<std::string>{"EMS|EMS|EMS"}));
  // The loop below visits only the expected tags, so this check is what catches additional ones.
  // It has to come first, because got[tag] would insert an entry for each missing tag.
  EXPECT_EQ(got.size(), want.size());
  for (const auto &[tag, w] : want) EXPECT_EQ(got[tag], w) << tag;
}

// The first case has the fewest generated points and no microgrid table; the second has 24
// time-of-use strategies and the microgrid points, so both sizes of registry go through the full
// path of writing and loading.
INSTANTIATE_TEST_SUITE_P(Cabinets, EmsTwoStarts,
                         ::testing::Values(StartCase{"standard", TOU_MAX_NUM_LOW, MODE_MICROGRID_NONE},
                                           StartCase{"microgrid", 24, MODE_MICROGRID_AC}),
                         [](const ::testing::TestParamInfo<StartCase> &i) { return std::string(i.param.label); });

}  // namespace
