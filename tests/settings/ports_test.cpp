/*
 * Checks that a port configuration file is reshaped to the port counts of the board named in
 * VANTOR_BOARD_NAME, and that files which cannot be used stay as they were. The tests write JSON
 * below a temporary root, run update_board_config() or, for a chosen table row,
 * update_board_port_config(), then read the file back and compare counts, names and whole entries.
 * Both functions return 0 in all the cases here, failures included, so the file and the captured
 * log are what tell the outcomes apart.
 */
#include "settings/ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/log.h"
#include "support/test_support.h"

using vb::test::ScopedEnv;

namespace {

using vb::test::slurp;
using vb::test::spit;

constexpr const char *kRk3568 = "TARQVEX_RK3568";
constexpr const char *kRv340 = "TARQVEX_RV340";

// Entry counts of the six sections; kNoSection leaves the section out,
// kNoAttr writes the section without its "attr" array.
constexpr int kNoSection = -1;
// Both markers are negative so that 0 stays free for a section whose "attr" array is present but
// empty.
constexpr int kNoAttr = -2;
// The cases fill this by position, so the field order must stay uart, lan, wan, can, di, do. The
// last one has an underscore because "do" is a keyword.
struct Counts {
  int uart, lan, wan, can, di, do_;
};

// Entries made by hand, recognisable against the defaults: uart ports at
// 115200 baud, wan ports named "eth<i>" with address 10.0.0.<i+1>.
cJSON *user_entry(const std::string &type, int i) {
  // The entry belongs to no tree yet: the caller has to attach it to an array, as make_config()
  // does, or delete it.
  cJSON *e = cJSON_CreateObject();
  if (type == "uart") {
    cJSON_AddStringToObject(e, "name", ("RS485_" + std::to_string(i + 1)).c_str());
    cJSON_AddNumberToObject(e, "baud", 115200);
  } else if (type == "wan") {
    cJSON_AddStringToObject(e, "name", ("eth" + std::to_string(i)).c_str());
    cJSON_AddStringToObject(e, "ip", ("10.0.0." + std::to_string(i + 1)).c_str());
  } else {
    cJSON_AddStringToObject(e, "name", (type + std::to_string(i + 1)).c_str());
  }
  return e;
}

// Builds the compact text of a whole file. Sections hang below root, so freeing root frees them
// all. With uart 2 and can kNoSection, "uart" gets RS485_1 and RS485_2 and the "can" key is not
// written at all.
std::string make_config(const Counts &c) {
  vb::JsonPtr root(cJSON_CreateObject());
  cJSON *dev = cJSON_AddObjectToObject(root.get(), "dev_cfg");
  const std::pair<const char *, int> sections[] = {{"uart", c.uart}, {"lan", c.lan}, {"wan", c.wan},
                                                   {"can", c.can},   {"di", c.di},   {"do", c.do_}};
  for (const auto &[type, n] : sections) {
    if (n == kNoSection) continue;
    cJSON *sec = cJSON_AddObjectToObject(dev, type);
    if (n == kNoAttr) continue;
    cJSON *attr = cJSON_AddArrayToObject(sec, "attr");
    for (int i = 0; i < n; ++i) cJSON_AddItemToArray(attr, user_entry(type, i));
  }
  vb::JsonText text(cJSON_PrintUnformatted(root.get()));
  return text.get();
}

// The "attr" array of a section, or NULL.
const cJSON *attr_of(const cJSON *root, const char *type) {
  // cJSON lookups give NULL for a NULL object, so a missing "dev_cfg" or section falls through to
  // NULL without a check at each step.
  const cJSON *sec = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "dev_cfg"), type);
  return cJSON_GetObjectItemCaseSensitive(sec, "attr");
}

std::vector<std::string> names_of(const cJSON *attr) {
  std::vector<std::string> out;
  const cJSON *e = nullptr;
  // The loop macro accepts NULL and then runs zero times, so a missing array gives an empty list.
  // An entry whose name is missing or not a string still takes its place as "?", which keeps
  // positions in step with the array.
  cJSON_ArrayForEach(e, attr) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(e, "name");
    out.push_back(cJSON_IsString(n) ? n->valuestring : "?");
  }
  return out;
}

std::string entry_text(const cJSON *attr, int i) {
  // An index past the end gives a NULL item, which prints to nothing, and the result is then the
  // empty string. The comparison covers key order and value types as well, since the text is the
  // entry exactly as cJSON prints it.
  vb::JsonText t(cJSON_PrintUnformatted(cJSON_GetArrayItem(attr, i)));
  return t ? t.get() : "";
}

// Counts the program log's lines of level ERR that contain needle. The mask strips the facility
// bits before the level is compared. An empty needle is found in every string, so err_lines(cap,
// "") counts all error lines.
int err_lines(const vb::LogCapture &cap, const std::string &needle) {
  int n = 0;
  for (const vb::LogLine &l : cap.lines(vb::LOG_STREAM_PROGRAM))
    if ((l.priority & LOG_PRIMASK) == LOG_ERR && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

// Both ends are included: seq("RS485_%d", 1, 8) gives the eight names RS485_1 to RS485_8. The
// format must take exactly one int, and a name longer than 31 characters would be cut.
std::vector<std::string> seq(const char *fmt, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, i);
    out.push_back(buf);
  }
  return out;
}

// ---- adaptation to a known board ---------------------------------------------

struct AdaptCase {
  // Also becomes the test's name in the instantiation below, so it must be unique and hold only
  // letters, digits and underscores.
  const char *label;
  const char *board;
  Counts in;
  Counts want;                          // entry counts after; kNoSection / kNoAttr as before
  std::vector<std::string> uart_names;  // empty: not checked
  std::vector<std::string> wan_names;   // empty: not checked
};

// Lets GoogleTest print the label for a failing case instead of the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const AdaptCase &c) { return os << c.label; }

class PortAdaptTest : public ::testing::TestWithParam<AdaptCase> {};

TEST_P(PortAdaptTest, BringsSectionsToTheBoardsCounts) {
  const AdaptCase &c = GetParam();
  vb::test::TempRoot root;
  // update_board_config() takes no arguments: the board reaches it through this variable, and the
  // file through the temporary root.
  ScopedEnv board("VANTOR_BOARD_NAME", c.board);
  const std::string file = root.path("/app/config/port_config.json");
  spit(file, make_config(c.in));

  vb::LogCapture cap;
  EXPECT_EQ(update_board_config(), 0);
  EXPECT_EQ(err_lines(cap, ""), 0);

  const std::string after = slurp(file);
  vb::JsonPtr doc(cJSON_Parse(after.c_str()));
  ASSERT_TRUE(doc) << after;
  // Written back in the indented form of the JSON library.
  vb::JsonText printed(cJSON_Print(doc.get()));
  // make_config() writes compact text, so this also shows that a file whose counts already fit was
  // written again.
  EXPECT_EQ(after, printed.get());

  const std::pair<const char *, int> want[] = {{"uart", c.want.uart}, {"lan", c.want.lan}, {"wan", c.want.wan},
                                               {"can", c.want.can},   {"di", c.want.di},   {"do", c.want.do_}};
  const cJSON *dev = cJSON_GetObjectItemCaseSensitive(doc.get(), "dev_cfg");
  for (const auto &[type, n] : want) {
    SCOPED_TRACE(type);
    const cJSON *sec = cJSON_GetObjectItemCaseSensitive(dev, type);
    // A section the file lacks must not be created, even though the board has ports of that kind.
    if (n == kNoSection) {
      EXPECT_EQ(sec, nullptr);
      continue;
    }
    ASSERT_TRUE(cJSON_IsObject(sec));
    const cJSON *attr = cJSON_GetObjectItemCaseSensitive(sec, "attr");
    // Likewise a section without "attr" must stay an object without one, not gain a filled array.
    if (n == kNoAttr) {
      EXPECT_EQ(attr, nullptr);
      continue;
    }
    ASSERT_TRUE(cJSON_IsArray(attr));
    EXPECT_EQ(cJSON_GetArraySize(attr), n);
  }
  // An empty list switches the check off, so a case cannot use it to demand that no names are
  // left.
  if (!c.uart_names.empty()) {
    EXPECT_EQ(names_of(attr_of(doc.get(), "uart")), c.uart_names);
  }
  if (!c.wan_names.empty()) {
    EXPECT_EQ(names_of(attr_of(doc.get(), "wan")), c.wan_names);
  }
}

// The two boards differ in wan alone: two ports here, one on the other board.
const Counts kRk3568Counts{8, 1, 2, 2, 16, 8};
const Counts kRv340Counts{8, 1, 1, 2, 16, 8};

// The wan names follow from whether the count changes. Three entries on the RK3568 lose eth2, the
// first becomes wan1 and the second keeps its name, giving wan1, eth1. One entry becomes wan1 and
// a new wan2 follows. On the RV340 two entries shrink to one, named plain wan. Where the count
// already fits, eth0 and eth1 stay, even if another section such as uart is changed in the same
// run.
INSTANTIATE_TEST_SUITE_P(
    PortBoards, PortAdaptTest,
    ::testing::Values(
        AdaptCase{"rk3568_ten_uart_lose_last_two", kRk3568, {10, 1, 2, 2, 16, 8}, kRk3568Counts,
                  seq("RS485_%d", 1, 8), {"eth0", "eth1"}},
        AdaptCase{"rv340_ten_uart_lose_last_two", kRv340, {10, 1, 1, 2, 16, 8}, kRv340Counts, seq("RS485_%d", 1, 8),
                  {}},
        AdaptCase{"rk3568_six_uart_gain_two", kRk3568, {6, 1, 2, 2, 16, 8}, kRk3568Counts, seq("RS485_%d", 1, 8), {}},
        AdaptCase{"rv340_two_wan_keep_first_as_wan", kRv340, {8, 1, 2, 2, 16, 8}, kRv340Counts, {}, {"wan"}},
        AdaptCase{"rk3568_one_wan_gains_wan2", kRk3568, {8, 1, 1, 2, 16, 8}, kRk3568Counts, {}, {"wan1", "wan2"}},
        AdaptCase{"rk3568_three_wan_cut_to_two", kRk3568, {8, 1, 3, 2, 16, 8}, kRk3568Counts, {}, {"wan1", "eth1"}},
        AdaptCase{"wan_with_the_count_keeps_names", kRk3568, {4, 1, 2, 2, 16, 8}, {8, 1, 2, 2, 16, 8}, {},
                  {"eth0", "eth1"}},
        AdaptCase{"rv340_one_wan_keeps_name", kRv340, {8, 1, 1, 2, 16, 8}, kRv340Counts, {}, {"eth0"}},
        AdaptCase{"no_can_section_stays_without", kRk3568, {8, 3, 2, kNoSection, 20, 2},
                  {8, 1, 2, kNoSection, 16, 8}, {}, {}},
        AdaptCase{"section_without_attr_stays_without", kRv340, {8, 1, kNoAttr, 0, 16, 8},
                  {8, 1, kNoAttr, 2, 16, 8}, {}, {}},
        AdaptCase{"empty_arrays_filled", kRk3568, {0, 0, 0, 0, 0, 0}, kRk3568Counts, seq("RS485_%d", 1, 8),
                  {"wan1", "wan2"}},
        AdaptCase{"already_fitting_rewritten", kRv340, {8, 1, 1, 2, 16, 8}, kRv340Counts, seq("RS485_%d", 1, 8),
                  {"eth0"}}),
    [](const ::testing::TestParamInfo<AdaptCase> &i) { return std::string(i.param.label); });

// ---- the entries that are kept and the ones that are added ---------------------

TEST(PortAdapt, KeepsExistingEntriesAndAddsDefaults) {
  vb::test::TempRoot root;
  ScopedEnv board("VANTOR_BOARD_NAME", kRk3568);
  const std::string file = root.path("/app/config/port_config.json");
  // Each section is below the RK3568's count, so every one of them must gain at least one default
  // entry: uart goes from 6 to 8, wan from 1 to 2, di from 0 to 16.
  spit(file, make_config({6, 0, 1, 0, 0, 0}));
  ASSERT_EQ(update_board_config(), 0);
  vb::JsonPtr doc(cJSON_Parse(slurp(file).c_str()));
  ASSERT_TRUE(doc);

  const cJSON *uart = attr_of(doc.get(), "uart");
  // Index 5 is the last entry from the file and keeps its 115200 baud and its missing fields.
  // Indexes 6 and 7 are new, and their names carry on from the position: index 6 gives RS485_7.
  EXPECT_EQ(entry_text(uart, 5), R"({"name":"RS485_6","baud":115200})");
  EXPECT_EQ(entry_text(uart, 6), R"({"name":"RS485_7","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"})");
  EXPECT_EQ(entry_text(uart, 7), R"({"name":"RS485_8","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"})");

  EXPECT_EQ(entry_text(attr_of(doc.get(), "lan"), 0),
            R"({"name":"lan","type":"static","ip":"172.18.39.254","mask":"255.255.255.0"})");

  const cJSON *wan = attr_of(doc.get(), "wan");
  // Growing from one to two renames the existing entry but adds none of the default fields to it;
  // just the new second entry has them.
  EXPECT_EQ(entry_text(wan, 0), R"({"name":"wan1","ip":"10.0.0.1"})");
  EXPECT_EQ(entry_text(wan, 1), R"({"name":"wan2","ip":"172.18.36.254","gateway":"172.18.36.1",)"
                                R"("mask":"255.255.255.0","metric":"80","type":"dhcp"})");

  const cJSON *can = attr_of(doc.get(), "can");
  EXPECT_EQ(entry_text(can, 1), R"({"name":"CAN2","baud":500000,"filter":[{"id":"0x00000001","mask":"0xffffffff"},)"
                                R"({"id":"0x00000200","mask":"0xffffff00"}]})");

  const cJSON *di = attr_of(doc.get(), "di");
  // Names count from 1 while the array counts from 0, so index 0 is DI1 and index 15 is DI16.
  EXPECT_EQ(entry_text(di, 0), R"({"name":"DI1","disp_name":"DI1","ncno":0})");
  EXPECT_EQ(entry_text(di, 15), R"({"name":"DI16","disp_name":"DI16","ncno":0})");
  EXPECT_EQ(entry_text(attr_of(doc.get(), "do"), 7), R"({"name":"DO8","disp_name":"DO8"})");
}

TEST(PortAdapt, RemovesSurplusFromTheEnd) {
  vb::test::TempRoot root;
  ScopedEnv board("VANTOR_BOARD_NAME", kRv340);
  const std::string file = root.path("/app/config/port_config.json");
  // Three wan entries on a board with one: eth1 and eth2 must go.
  spit(file, make_config({8, 1, 3, 2, 16, 8}));
  ASSERT_EQ(update_board_config(), 0);
  vb::JsonPtr doc(cJSON_Parse(slurp(file).c_str()));
  ASSERT_TRUE(doc);
  // The first entry stays (its settings with it) and takes the single name.
  EXPECT_EQ(entry_text(attr_of(doc.get(), "wan"), 0), R"({"name":"wan","ip":"10.0.0.1"})");
}

TEST(PortAdapt, WanNameIsSetWhereTheFirstEntryHasNone) {
  vb::test::TempRoot root;
  const std::string file = root.path("/app/config/port_config.json");
  spit(file, R"({"dev_cfg":{"wan":{"attr":[{"ip":"10.1.1.1","name":5},{"ip":"10.1.1.2"}]}}})");
  // The table row is passed in directly, so no board name is set here. Row 1 has a single wan
  // port; the numeric name in the file must be replaced by a string, not kept or doubled.
  ASSERT_EQ(update_board_port_config(&g_board_port_table[1], file.c_str()), 0);
  vb::JsonPtr doc(cJSON_Parse(slurp(file).c_str()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(entry_text(attr_of(doc.get(), "wan"), 0), R"({"ip":"10.1.1.1","name":"wan"})");

  // Row 0 has two wan ports. The entry has no name at all, and growing the array must still number
  // it as the first.
  spit(file, R"({"dev_cfg":{"wan":{"attr":[{"ip":"10.1.1.1"}]}}})");
  ASSERT_EQ(update_board_port_config(&g_board_port_table[0], file.c_str()), 0);
  doc.reset(cJSON_Parse(slurp(file).c_str()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(names_of(attr_of(doc.get(), "wan")), (std::vector<std::string>{"wan1", "wan2"}));
}

// ---- files that are left alone ----------------------------------------------------

TEST(PortAdapt, UnknownBoardLeavesFileByteIdentical) {
  // Near misses: another model, lower case, a trailing blank and an extra letter. The board name
  // has to match as a whole and in case.
  const char *const boards[] = {"TARQVEX_RK3566", "tarqvex_rk3568", "TARQVEX_RK3568 ", "TARQVEX_RV340X"};
  for (const char *b : boards) {
    SCOPED_TRACE(b);
    vb::test::TempRoot root;
    ScopedEnv board("VANTOR_BOARD_NAME", b);
    const std::string file = root.path("/app/config/port_config.json");
    // The compact form, trailing blanks and newline would be lost if the file were parsed and
    // printed again, and the single uart would be filled up if a board had matched.
    const std::string text = "{\"dev_cfg\":{\"uart\":{\"attr\":[{\"name\":\"RS485_1\"}]}}}  \n";
    spit(file, text);
    vb::LogCapture cap;
    EXPECT_EQ(update_board_config(), 0);
    EXPECT_EQ(slurp(file), text);
    EXPECT_EQ(err_lines(cap, ""), 0);
  }
}

struct BadFileCase {
  const char *label;
  std::optional<std::string> content;  // nullopt: no file
  const char *error;                   // the ERR text before the file name
};

std::ostream &operator<<(std::ostream &os, const BadFileCase &c) { return os << c.label; }

class PortBadFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(PortBadFileTest, LogsAndLeavesFileAlone) {
  const BadFileCase &c = GetParam();
  vb::test::TempRoot root;
  // The board must be a known one: with an unknown name nothing is logged, and the error lines
  // expected below would not appear.
  ScopedEnv board("VANTOR_BOARD_NAME", kRk3568);
  const std::string file = root.path("/app/config/port_config.json");
  if (c.content) spit(file, *c.content);

  vb::LogCapture cap;
  EXPECT_EQ(update_board_config(), 0);
  // The needle is the message followed directly by the full path, and it must be logged once, not
  // once per section.
  EXPECT_EQ(err_lines(cap, std::string(c.error) + file), 1);
  if (c.content)
    EXPECT_EQ(slurp(file), *c.content);
  else
    EXPECT_FALSE(vb::test::exists(file));
}

// A missing file fails at reading, while an empty one is read and then fails at parsing. Comments
// are rejected in this file. A "dev_cfg" that is not an object, or that sits inside an array at
// the root, counts as missing.
INSTANTIATE_TEST_SUITE_P(
    PortFiles, PortBadFileTest,
    ::testing::Values(BadFileCase{"missing", std::nullopt, "读取端口配置文件失败:"},
                      BadFileCase{"not_json", std::string("{\"dev_cfg\":{\"uart\":"), "解析端口配置文件失败:"},
                      BadFileCase{"comments", std::string("// ports\n{\"dev_cfg\":{}}"), "解析端口配置文件失败:"},
                      BadFileCase{"empty", std::string(""), "解析端口配置文件失败:"},
                      BadFileCase{"no_dev_cfg", std::string(R"({"uart":{"attr":[]}})"), "配置文件缺少dev_cfg节点:"},
                      BadFileCase{"dev_cfg_not_object", std::string(R"({"dev_cfg":[1,2]})"),
                                  "配置文件缺少dev_cfg节点:"},
                      BadFileCase{"root_is_array", std::string(R"([{"dev_cfg":{}}])"), "配置文件缺少dev_cfg节点:"}),
    [](const ::testing::TestParamInfo<BadFileCase> &i) { return std::string(i.param.label); });

// One malformed section must not stop the others: uart has an object where the array belongs and
// lan is an array itself, so each is reported once, while the empty di array in the same file is
// still filled to 16.
TEST(PortAdapt, WrongKindOfSectionIsReportedAndKept) {
  vb::test::TempRoot root;
  const std::string file = root.path("/app/config/port_config.json");
  spit(file, R"({"dev_cfg":{"uart":{"attr":{"name":"RS485_1"}},"lan":[1],"di":{"attr":[]}}})");
  vb::LogCapture cap;
  ASSERT_EQ(update_board_port_config(&g_board_port_table[0], file.c_str()), 0);
  EXPECT_EQ(err_lines(cap, "uart"), 1);
  EXPECT_EQ(err_lines(cap, "lan"), 1);
  vb::JsonPtr doc(cJSON_Parse(slurp(file).c_str()));
  ASSERT_TRUE(doc);
  vb::JsonText uart(cJSON_PrintUnformatted(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc.get(), "dev_cfg"), "uart")));
  EXPECT_STREQ(uart.get(), R"({"attr":{"name":"RS485_1"}})");
  EXPECT_EQ(cJSON_GetArraySize(attr_of(doc.get(), "di")), 16);
}

}  // namespace
