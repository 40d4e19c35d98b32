// The workbooks of the north export, read back with openpyxl
// (tests/peers/xlsx_read.py): the cover sheet, the device blocks of each
// protocol, descriptions, the Chinese export, the replacement of an old
// workbook and cells the library refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "north/north_site.h"
#include "north/xlsx_export.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "settings/language.h"
#include "tagdb/tag_interface.h"

namespace {

using vb::test::north::dev_spec;
using vb::test::north::kOnline;
using vb::test::north::NorthSite;
using vb::test::north::tag_spec;

// ---- reading a workbook back ----

struct Cell {
  std::string text;  // the text, or the number printed with %g
  // Tells a numeric cell from a text cell that looks the same: the number 2 and the text "2" both
  // give text "2".
  bool number = false;
  double value = 0;
  bool bold = false;
  double size = 0;
  std::string fill;
  std::string align;
};

// Rows and columns of cells and heights count from 0, while merged holds ranges in spreadsheet
// notation, which counts rows from 1. Row 20 of cells is therefore row 21 in "A21:D21". widths is
// keyed by column letter.
struct Sheet {
  std::string name;
  std::set<std::string> merged;
  std::map<std::string, double> widths;
  std::map<int, double> heights;
  std::map<std::pair<int, int>, Cell> cells;

  // Returns null for a cell the reader did not report. The pointer refers into the map, so it is
  // good only while the sheet lives and the cell stays in it.
  const Cell *cell(int r, int c) const {
    auto it = cells.find({r, c});
    return it != cells.end() ? &it->second : nullptr;
  }
  // An absent cell and a blank one both read as "". Tests that must tell them apart, or need the
  // style or the number, go through cell().
  std::string at(int r, int c) const {
    const Cell *x = cell(r, c);
    return x != nullptr ? x->text : "";
  }
  bool row_empty(int r) const {
    // The map is ordered by row and then column, so this finds the first cell at or after the
    // start of row r. The row is empty when that cell belongs to a later row. A reported cell with
    // blank text still makes its row non-empty.
    auto it = cells.lower_bound({r, INT_MIN});
    return it == cells.end() || it->first.first != r;
  }
  // Rows whose column c holds text.
  std::vector<int> rows_with(int c, const std::string &text) const {
    // Filled in map order, so the rows come out ascending and front() is the topmost match.
    // Callers rely on this when they compare positions.
    std::vector<int> out;
    for (const auto &[rc, x] : cells)
      if (rc.second == c && x.text == text) out.push_back(rc.first);
    return out;
  }
  // The last key of the ordered map has the highest row; a sheet without cells gives -1.
  int last_row() const { return cells.empty() ? -1 : cells.rbegin()->first.first; }
};

// The status starts at -1, so a book that was never read does not pass for a good one. Callers
// check it before they look at the sheets.
struct Book {
  int status = -1;  // of the reader
  std::vector<Sheet> sheets;
  const Sheet *sheet(const std::string &name) const {
    for (const Sheet &s : sheets)
      if (s.name == name) return &s;
    return nullptr;
  }
};

// %g keeps six significant digits: 0.1 gives "0.1" and 10001 gives "10001", but 1234567 gives
// "1.23457e+06". Compare longer numbers through Cell::value instead.
std::string num_text(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// Runs the Python reader on the workbook and rebuilds its JSON output as Sheet objects in workbook
// order. When the reader fails, the book comes back with no sheets and the failing status.
Book read_book(const std::string &path) {
  Book b;
  const std::string out = vb::test::run_capture(
      {"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/xlsx_read.py", path}, &b.status, true);
  if (b.status != 0) return b;
  vb::JsonPtr j(cJSON_Parse(out.c_str()));
  const cJSON *sheets = cJSON_GetObjectItem(j.get(), "sheets");
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, sheets) {
    Sheet sh;
    // The names, ranges, fills and alignments must be strings in the JSON: cJSON_GetStringValue
    // gives null for anything else, and a std::string cannot be made from null.
    sh.name = cJSON_GetStringValue(cJSON_GetObjectItem(s, "name"));
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(s, "merged")) sh.merged.insert(cJSON_GetStringValue(e));
    // widths and heights are JSON objects, not arrays. The macro walks their members just as well,
    // and the key of each member is in e->string: a column letter here, a row number as text in
    // the next line.
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(s, "widths")) sh.widths[e->string] = e->valuedouble;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(s, "heights")) sh.heights[std::atoi(e->string)] = e->valuedouble;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(s, "cells")) {
      // A cell arrives as an array of row, column, value and style, in that order.
      const int r = cJSON_GetArrayItem(e, 0)->valueint;
      const int c = cJSON_GetArrayItem(e, 1)->valueint;
      const cJSON *v = cJSON_GetArrayItem(e, 2);
      const cJSON *st = cJSON_GetArrayItem(e, 3);
      Cell x;
      // A value that is neither number nor string leaves the text empty, but the cell is still
      // stored below with its style, so formatted blanks stay visible to cell() and row_empty().
      if (cJSON_IsNumber(v)) {
        x.number = true;
        x.value = v->valuedouble;
        x.text = num_text(v->valuedouble);
      } else if (cJSON_IsString(v)) {
        x.text = v->valuestring;
      }
      x.bold = cJSON_IsTrue(cJSON_GetObjectItem(st, "bold"));
      x.size = cJSON_GetObjectItem(st, "size")->valuedouble;
      x.fill = cJSON_GetStringValue(cJSON_GetObjectItem(st, "fill"));
      x.align = cJSON_GetStringValue(cJSON_GetObjectItem(st, "align"));
      sh.cells[{r, c}] = x;
    }
    b.sheets.push_back(std::move(sh));
  }
  return b;
}

// An absolute path of the target system. Tests pass it through the site's root().path(), which
// places it under the scratch root.
const char *kExportDir = "/opt/elect_resources/resources/app/web/dist/exdata";

// The protocol numbers used throughout these tests: 1 is MQTT, 2 is Modbus TCP and 3 is IEC 104.
// Any other number also falls to the IEC 104 name.
const char *book_name(int protocol) {
  switch (protocol) {
    case 1: return "mqtt_north.xlsx";
    case 2: return "modbustcp_north.xlsx";
    default: return "iec104_north.xlsx";
  }
}

std::string book_path(const NorthSite &site, int protocol) {
  return site.root().path(std::string(kExportDir) + "/" + book_name(protocol));
}

// The sheet's column widths as written (the library adds its padding).
int width_of(const Sheet &s, const std::string &col) {
  // The padding is a fraction of one character, so rounding down gives back the width that was
  // asked for: a stored 30.71 reads as 30. A column without a stored width gives -1, which matches
  // no expected width.
  auto it = s.widths.find(col);
  return it != s.widths.end() ? static_cast<int>(std::floor(it->second)) : -1;
}

// Expected text for the heartbeat tags, shared by the workbook tests and the direct test of
// add_dynamic_desc().
const std::string kBeatEn =
    "Switch the value of this point between 0 and 1 every 5 seconds. If the value remains unchanged for 1 minute, "
    "trigger an automatic shutdown.";
const std::string kBeatCn = "每5秒对该点位进行0/1切换写入,当该点位1分钟未变化时,自动停机";

class NorthXlsx : public ::testing::Test {
 protected:
  vb::ScopedManualClock clock_;  // 2026-01-01 00:00:00 UTC
  // With the clock held and the zone fixed at UTC, the creation time printed on the cover is the
  // same on any machine.
  vb::test::ScopedTimeZone tz_{"UTC0"};
  vb::test::ScopedLogLevels levels_;
};

// ---- the cover sheet ----

struct CoverCase {
  int protocol;
  const char *description;
  // When false, the start and end columns are expected to hold the number 0 instead of the planned
  // codes.
  bool addressed;  // the IEC 104 and Modbus plans; station MQTT has 0 and 0
};

// googletest finds this operator by the argument's type and uses it to print the parameter of a
// test, in place of a dump of its bytes.
std::ostream &operator<<(std::ostream &os, const CoverCase &c) { return os << "protocol " << c.protocol; }

class NorthXlsxCover : public NorthXlsx, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(NorthXlsxCover, AddressTableDescriptionAndCreationTime) {
  const CoverCase &c = GetParam();
  // The directory is taken before the site exists, so a change made by the export, or a workbook
  // dropped there instead of in the export folder, shows up below.
  char cwd_before[PATH_MAX] = {};
  ASSERT_NE(::getcwd(cwd_before, sizeof cwd_before), nullptr);
  NorthSite site;
  ASSERT_EQ(site.run(c.protocol), 0);
  char cwd_after[PATH_MAX] = {};
  ASSERT_NE(::getcwd(cwd_after, sizeof cwd_after), nullptr);
  EXPECT_STREQ(cwd_after, cwd_before) << "the working directory of the process stays";
  EXPECT_FALSE(vb::test::exists(std::string(cwd_before) + "/" + book_name(c.protocol)));
  EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "Error in "), 0) << "every cell of the site is written";

  const Book b = read_book(book_path(site, c.protocol));
  ASSERT_EQ(b.status, 0);
  ASSERT_FALSE(b.sheets.empty());
  const Sheet &s = b.sheets[0];
  EXPECT_EQ(s.name, "Address code allocation");
  // Row 0 is the description and row 20 the creation time; both span the four columns of the
  // table.
  EXPECT_EQ(s.merged.count("A1:D1"), 1u);
  EXPECT_EQ(s.merged.count("A21:D21"), 1u);
  ASSERT_NE(s.cell(0, 0), nullptr);
  EXPECT_EQ(s.at(0, 0), c.description);
  EXPECT_EQ(s.cell(0, 0)->fill, "00FFFF");
  EXPECT_TRUE(s.cell(0, 0)->bold);
  EXPECT_EQ(s.cell(0, 0)->size, 12);
  EXPECT_EQ(s.cell(0, 0)->align, "center");
  EXPECT_EQ(width_of(s, "A"), 30);
  EXPECT_EQ(width_of(s, "D"), 40);
  // The count comes first because at() throws on a missing row; a row without a height of its own
  // fails the comparison as 0 instead.
  EXPECT_EQ(s.heights.count(0) ? s.heights.at(0) : 0, 80);

  const std::vector<std::string> headings = {"Device name", "Start address code", "End address code", "Remarks"};
  for (int col = 0; col < 4; ++col) {
    EXPECT_EQ(s.at(1, col), headings[col]);
    ASSERT_NE(s.cell(1, col), nullptr);
    EXPECT_TRUE(s.cell(1, col)->bold);
    EXPECT_EQ(s.cell(1, col)->align, "left");
  }

  struct plan_row {
    const char *name;
    int start, end;
  };
  // The codes run on without gaps, each class starting one after the end of the class before. PCS
  // takes 2 to 33, which is 32 codes, so BMS starts at 34 and its 64 codes end at 97.
  const std::vector<plan_row> plan = {
      {"EMS", 1, 1},        {"PCS", 2, 33},           {"BMS", 34, 97},        {"CELL", 98, 161},
      {"GRID_METER", 162, 162}, {"PCS_METER", 163, 163}, {"TRAS_LV_METER", 164, 164}, {"LOAD_METER", 165, 165},
      {"PV_METER", 166, 166},   {"DG_METER", 167, 167},  {"OTHERS_METER", 168, 168}, {"DIDO", 169, 169},
      {"AIRCOND", 170, 170},    {"TMS", 171, 171},       {"PV", 172, 172},        {"DG", 173, 173},
      {"FIRE", 174, 174},       {"OTHERS", 175, 175}};
  for (int i = 0; i < 18; ++i) {
    // Rows 0 and 1 are the description and the headings, so the 18 classes fill rows 2 to 19 and
    // leave row 20 for the creation time.
    const int row = 2 + i;
    SCOPED_TRACE(plan[i].name);
    EXPECT_EQ(s.at(row, 0), plan[i].name);
    ASSERT_NE(s.cell(row, 1), nullptr);
    // Without an address plan the cell must still hold a numeric 0, not a blank or the text "0".
    EXPECT_TRUE(s.cell(row, 1)->number);
    EXPECT_EQ(s.cell(row, 1)->value, c.addressed ? plan[i].start : 0);
    EXPECT_EQ(s.cell(row, 2)->value, c.addressed ? plan[i].end : 0);
    // The remark does not follow from the size of the range: GRID_METER has the single code 162
    // and still says 64.
    const char *remark = i == 0 ? "" : i == 1 ? "the maximum support is 32" : "the maximum support is 64";
    EXPECT_EQ(s.at(row, 3), remark);
  }
  EXPECT_EQ(s.at(20, 0), "Creation time: 2026-01-01 00:00:00");
  EXPECT_EQ(s.last_row(), 20);

  // The class sheets follow, named by the classes in model order.
  std::vector<std::string> names;
  // Starts at 1 to skip the cover.
  for (std::size_t i = 1; i < b.sheets.size(); ++i) names.push_back(b.sheets[i].name);
  // Classes without devices, such as CELL or TMS, are listed on the cover but get no sheet. The
  // order is not the cover's either: AIRCOND comes before DIDO here and after it in the table.
  EXPECT_EQ(names, (std::vector<std::string>{"EMS", "PCS", "BMS", "GRID_METER", "AIRCOND", "DIDO", "DG", "FIRE"}));
}

INSTANTIATE_TEST_SUITE_P(
    NorthXlsx, NorthXlsxCover,
    ::testing::Values(
        CoverCase{3,
                  "This agreement applies to the communication between EMS and the IEC104 master station. The "
                  "default port is 2404. It adopts the Ethernet(IEC104 2002 Edition) communication protocol, and the "
                  "ASDU addresses and register addresses are in decimal.",
                  true},
        CoverCase{2,
                  "This agreement applies to the communication between EMS and the Modbus master station. The "
                  "default port is 502. It adopts the Ethernet(Modbus TCP) communication protocol. Multi-byte data "
                  "uniformly uses the big-endian format, and the device addresses and register addresses are in "
                  "decimal.",
                  true},
        CoverCase{1,
                  "This agreement applies to the communication between EMS and the cloud platform of Brelox "
                  "Technologies Ltd. It adopts the Ethernet(MQTT) communication protocol.",
                  false}));

// ---- device blocks ----

// A merged, cyan, bold device header across columns 0..last_col.
void expect_header(const Sheet &s, int row, const std::string &text, char last_col) {
  SCOPED_TRACE("header row " + std::to_string(row));
  EXPECT_EQ(s.at(row, 0), text);
  // Sheet rows count from 0 and the range from 1, so a header at row 12 that ends in column G is
  // looked up as "A13:G13".
  const std::string range = "A" + std::to_string(row + 1) + ":" + last_col + std::to_string(row + 1);
  EXPECT_EQ(s.merged.count(range), 1u) << range;
  const Cell *c = s.cell(row, 0);
  // A failed ASSERT leaves this helper only; the calling test goes on with its next check.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->fill, "00FFFF");
  EXPECT_TRUE(c->bold);
  EXPECT_EQ(c->align, "center");
  EXPECT_EQ(c->size, 12);
}

// Compares the leading columns only, so a further title to the right goes unnoticed. A missing
// cell is reported by the text comparison, and the null check just keeps the style check from
// dereferencing it.
void expect_titles(const Sheet &s, int row, const std::vector<std::string> &titles) {
  for (std::size_t c = 0; c < titles.size(); ++c) {
    EXPECT_EQ(s.at(row, static_cast<int>(c)), titles[c]) << "row " << row << " col " << c;
    const Cell *x = s.cell(row, static_cast<int>(c));
    if (x != nullptr) {
      EXPECT_TRUE(x->bold);
    }
  }
}

// The order matters: walk_iec_block() returns its rows by the index in this list. Indexes 0 and 1
// are the read-only lists, 2 and 3 the write-only ones.
const std::vector<std::string> kIecKinds = {"Teleindication address", "Telemeasurement address", "Telecommand address",
                                            "Teleadjusting address"};
// The four lists of a block share every title but the first.
std::vector<std::string> iec_titles(const std::string &first) {
  return {first, "Name", "Permission", "Data type", "Precision", "Attribute", "Description",
          "Is it valid (default: valid)"};
}

// Walks the IEC 104 block whose header is at row h: four titled lists with
// an empty row after each but the last; the rows of each kind; the row after
// the block.
int walk_iec_block(const Sheet &s, int h, std::vector<std::vector<int>> *kinds) {
  // With the header at row 0 and lists of 2, 3, 1 and 1 rows, the titles stand at rows 1, 5, 10
  // and 13, the empty rows at 4, 9 and 12, and 15 is returned. A list ends at the first row
  // without a number in column 0, so a list with no rows works too.
  int r = h + 1;
  // Resizes to four empty lists, so a vector left from an earlier block does not add its rows.
  kinds->assign(4, {});
  for (int k = 0; k < 4; ++k) {
    expect_titles(s, r, iec_titles(kIecKinds[k]));
    ++r;
    while (!s.row_empty(r) && s.cell(r, 0) != nullptr && s.cell(r, 0)->number) (*kinds)[k].push_back(r++);
    if (k < 3) {
      EXPECT_TRUE(s.row_empty(r)) << "an empty row after the list, row " << r;
      ++r;
    }
  }
  return r;
}

TEST_F(NorthXlsx, IecSheetsHaveFourTitledListsPerDevice) {
  NorthSite site;
  ASSERT_EQ(site.run(3), 0);
  const Book b = read_book(book_path(site, 3));
  ASSERT_EQ(b.status, 0);
  const Sheet *pcs = b.sheet("PCS");
  ASSERT_NE(pcs, nullptr);
  EXPECT_EQ(width_of(*pcs, "A"), 40);
  EXPECT_EQ(width_of(*pcs, "C"), 20);
  EXPECT_EQ(width_of(*pcs, "G"), 50);
  int h = 0;
  for (int dev = 1; dev <= 3; ++dev) {
    const std::string no = "PCS" + std::to_string(dev);
    SCOPED_TRACE(no);
    // The common address continues the cover's plan, where PCS starts at 2: PCS1 has 2, PCS2 has 3
    // and PCS3 has 4. The merge ends at G, so the eighth title, in column H, lies outside the
    // header.
    expect_header(*pcs, h, "no:" + no + "  name:" + no + "  commonAddr:" + std::to_string(dev + 1), 'G');
    std::vector<std::vector<int>> kinds;
    const int end = walk_iec_block(*pcs, h, &kinds);
    for (int k = 0; k < 4; ++k)
      for (int r : kinds[k]) {
        EXPECT_EQ(pcs->at(r, 2), k < 2 ? "RO" : "WO") << "row " << r;
        EXPECT_TRUE(std::set<std::string>({"BOOL", "I32", "U32", "F32", "U8", "I16", "U16"}).count(pcs->at(r, 3)));
        EXPECT_TRUE(pcs->cell(r, 4) != nullptr && pcs->cell(r, 4)->number);
        EXPECT_TRUE(std::set<std::string>({"realdata", "system", "alarm", "sf"}).count(pcs->at(r, 5)));
        // Comparing the two conditions checks both directions: a reserved row must be marked
        // invalid, and a row with a real name must not be.
        EXPECT_EQ(pcs->at(r, 7) == "Invalid", pcs->at(r, 1) == "Reserved") << "row " << r;
      }
    // The device's live points are listed by name.
    std::set<std::string> names;
    // Index 1 is the telemeasurement list, where both float tags of the fixture PCS are expected.
    for (int r : kinds[1]) names.insert(pcs->at(r, 1));
    if (dev == 1) {
      EXPECT_EQ(names.count("ActivePower"), 1u);
      EXPECT_EQ(names.count("DcVoltage"), 1u);
    }
    // Ten empty rows separate one device from the next, and the next header follows directly after
    // them.
    for (int r = end; r < end + 10; ++r) EXPECT_TRUE(pcs->row_empty(r)) << "gap row " << r;
    h = end + 10;
  }
  EXPECT_GT(pcs->rows_with(1, "Reserved").size(), 0u) << "sort rows the devices lack are reserved rows";
  // After the loop h is ten rows past the end of the last block, and that end is itself one past
  // the last filled row. With a block ending at row 50, h is 60 and the last row is 49.
  EXPECT_EQ(pcs->last_row(), h - 11);
}

TEST_F(NorthXlsx, EmsTelemeasurementsAreListedInAddressOrder) {
  // The saved order gives the first point the higher address, so the
  // device's list is not in address order.
  NorthSite site({{"EMS", {{"EMS", "EMS", nullptr, {{"SysStatus", 0, 0, 1}}, {kOnline},
                            {{"OnOff", 0, 0, 1}, {"Spare", 1, 0, 1.0}}}}}},
                 false);
  // Both files have to be in place before the run. The map holds no points, so the addresses under
  // test come from the saved order in the second file.
  site.put("iec104_north_map.json", R"({"ver": 2, "pts": []})");
  site.put("tag_order.json_iec104.json", R"({"tag_order": [
      {"tag_name": "Spare", "active": 0, "protocol_type": 3, "address": 16400, "dev_no": "EMS", "dev_type": "EMS"},
      {"tag_name": "OnOff", "active": 0, "protocol_type": 3, "address": 16387, "dev_no": "EMS", "dev_type": "EMS"}]})");
  ASSERT_EQ(site.run(3), 0);
  const Book b = read_book(book_path(site, 3));
  ASSERT_EQ(b.status, 0);
  const Sheet *ems = b.sheet("EMS");
  ASSERT_NE(ems, nullptr);
  expect_header(*ems, 0, "no:EMS  name:EMS  commonAddr:1", 'G');
  std::vector<std::vector<int>> kinds;
  walk_iec_block(*ems, 0, &kinds);
  std::vector<double> addrs;
  for (int r : kinds[1]) addrs.push_back(ems->cell(r, 0)->value);
  // An order check on one or two addresses would prove little, so more are demanded.
  ASSERT_GT(addrs.size(), 2u);
  EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
  // No address may repeat; together with the sort check this means strictly ascending.
  EXPECT_EQ(std::set<double>(addrs.begin(), addrs.end()).size(), addrs.size());
  const std::vector<int> spare = ems->rows_with(1, "Spare");
  const std::vector<int> onoff = ems->rows_with(1, "OnOff");
  ASSERT_FALSE(spare.empty());
  ASSERT_FALSE(onoff.empty());
  // These are row numbers: the lower address has to stand higher up in the sheet.
  EXPECT_LT(onoff.front(), spare.front()) << "16387 before 16400";
}

TEST_F(NorthXlsx, ModbusSheetsHaveOneTitleRowAndTheListsWithoutGaps) {
  NorthSite site;
  ASSERT_EQ(site.run(2), 0);
  const Book b = read_book(book_path(site, 2));
  ASSERT_EQ(b.status, 0);
  const Sheet *pcs = b.sheet("PCS");
  ASSERT_NE(pcs, nullptr);
  EXPECT_EQ(width_of(*pcs, "A"), 20);
  EXPECT_EQ(width_of(*pcs, "B"), 10);
  EXPECT_EQ(width_of(*pcs, "C"), 40);
  EXPECT_EQ(width_of(*pcs, "H"), 50);
  const std::vector<std::string> titles = {"Function code", "Address",   "Name",        "Permission",
                                           "Data type",     "Precision", "Attribute",   "Description",
                                           "Is it valid (default: valid)"};
  int h = 0;
  for (int dev = 1; dev <= 3; ++dev) {
    const std::string no = "PCS" + std::to_string(dev);
    SCOPED_TRACE(no);
    // The device address follows the same plan as in the IEC 104 book, PCS1 at 2. The nine titles
    // reach column I, one past the merged header.
    expect_header(*pcs, h, "no:" + no + "  name:" + no + "  Addr:" + std::to_string(dev + 1), 'H');
    expect_titles(*pcs, h + 1, titles);
    int r = h + 2;
    // Starts again for each device, since the function codes go back to the lowest one in every
    // block.
    int last_fc = 0;
    while (!pcs->row_empty(r)) {
      // Fatal, because the cast below reads the cell and needs it to be a number.
      ASSERT_TRUE(pcs->cell(r, 0) != nullptr && pcs->cell(r, 0)->number) << "row " << r;
      const int fc = static_cast<int>(pcs->cell(r, 0)->value);
      // Equal codes are fine, as a list has many rows; only a step back to a lower code fails. The
      // lists follow each other without an empty row, so the first empty row ends the device.
      EXPECT_GE(fc, last_fc) << "coils, inputs, holding, input registers in this order";
      last_fc = fc;
      EXPECT_EQ(pcs->at(r, 8) == "Invalid", pcs->at(r, 2) == "Reserved") << "row " << r;
      ++r;
    }
    for (int g = r; g < r + 10; ++g) EXPECT_TRUE(pcs->row_empty(g)) << "gap row " << g;
    h = r + 10;
  }
  // Column 5 is the tag's scale.
  const std::vector<int> ap = pcs->rows_with(2, "ActivePower");
  ASSERT_FALSE(ap.empty());
  EXPECT_DOUBLE_EQ(pcs->cell(ap.front(), 5)->value, 0.1);
  const std::vector<int> fault = pcs->rows_with(2, "FaultCode");
  ASSERT_FALSE(fault.empty());
  // FaultCode has property 2 in the fixture and is expected among the discrete inputs, function
  // code 2, with the attribute "alarm". The numbers are compared as text, which is exact here
  // because 10001 has five digits.
  EXPECT_EQ(pcs->at(fault.front(), 0), "2");
  EXPECT_EQ(pcs->at(fault.front(), 1), "10001");
  EXPECT_EQ(pcs->at(fault.front(), 6), "alarm");
  // The "EMS" points are read-write.
  const Sheet *ems = b.sheet("EMS");
  ASSERT_NE(ems, nullptr);
  EXPECT_FALSE(ems->rows_with(3, "RW").empty());
}

TEST_F(NorthXlsx, MqttSheetsShowPermissionAndReservedRows) {
  NorthSite site;
  ASSERT_EQ(site.run(1), 0);
  const Book b = read_book(book_path(site, 1));
  ASSERT_EQ(b.status, 0);
  const std::vector<std::string> titles = {"TAG",       "Name",        "Permission", "Data type",
                                           "Attribute", "Description", "Is it valid (default: valid)"};
  for (const char *name : {"EMS", "PCS"}) {
    SCOPED_TRACE(name);
    const Sheet *s = b.sheet(name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(width_of(*s, "A"), 30);
    EXPECT_EQ(width_of(*s, "B"), 40);
    EXPECT_EQ(width_of(*s, "F"), 50);
    const bool ems = std::string(name) == "EMS";
    int h = 0;
    int reserved = 0;
    for (int dev = 1; dev <= (ems ? 1 : 3); ++dev) {
      const std::string no = ems ? "EMS" : "PCS" + std::to_string(dev);
      // MQTT has no station address, so the header ends after the name.
      expect_header(*s, h, "no:" + no + "  name:" + no, 'F');
      expect_titles(*s, h + 1, titles);
      int r = h + 2;
      while (!s->row_empty(r)) {
        EXPECT_FALSE(s->at(r, 0).empty()) << "row " << r;
        // The "EMS" sheet mixes read-only and read-write rows; its settings are checked by name
        // after the loop.
        if (!ems) {
          EXPECT_EQ(s->at(r, 2), "RO") << "row " << r;
        }
        EXPECT_TRUE(s->at(r, 3) == "I32" || s->at(r, 3) == "F32") << "row " << r;
        EXPECT_EQ(s->at(r, 6) == "Invalid", s->at(r, 1) == "Reserved") << "row " << r;
        // Adds 1 for a reserved row and 0 otherwise. The sum runs over the three PCS devices, so
        // one reserved row in any of them is enough for the check below.
        reserved += s->at(r, 1) == "Reserved";
        ++r;
      }
      h = r + 10;
    }
    if (!ems) {
      EXPECT_GT(reserved, 0);
    }
  }
  // The "EMS" device's settings are read-write.
  const Sheet *ems = b.sheet("EMS");
  ASSERT_NE(ems, nullptr);
  // Iec104Heartbeat is not among the tags of the golden site; its row has to come from the run
  // itself.
  for (const char *name : {"OnOff", "SetPower", "Iec104Heartbeat"}) {
    SCOPED_TRACE(name);
    const std::vector<int> rows = ems->rows_with(0, name);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ems->at(rows.front(), 2), "RW");
  }
}

// ---- descriptions ----

struct DescCase {
  int protocol;
  // Columns counted from 0. Modbus puts the function code in front, which moves both one to the
  // right of IEC 104. For MQTT the tag column is searched, and the description stands further left
  // because there is no precision column.
  int name_col, desc_col;  // where the name and the description stand
};

class NorthXlsxDesc : public NorthXlsx, public ::testing::WithParamInterface<DescCase> {};

TEST_P(NorthXlsxDesc, OwnDescriptionElseTheDynamicOne) {
  const DescCase &c = GetParam();
  NorthSite site({{"tcp", {{"PCS1", "PCS", nullptr,
                            {{"ActivePower", 1, 0, 0.1}, {"dischargeThreshold", 1, 0, 1}, {"chargeStartPower", 1, 0, 1},
                             {"Iec104Heartbeat", 0, 0, 1}, {"DcVoltage", 1, 0, 0.1}},
                            {kOnline}}}}},
                 false);
  // The tags store only the pointers to these texts, so both strings have to live until the run is
  // over.
  const std::string own = "measured at the AC side";
  const std::string kept = "set by the operator";
  tag_t *ap = find_tag_by_dev_and_node(site.var(), "PCS1", "ActivePower");
  tag_t *csp = find_tag_by_dev_and_node(site.var(), "PCS1", "chargeStartPower");
  ASSERT_NE(ap, nullptr);
  ASSERT_NE(csp, nullptr);
  ap->desc = own.c_str();
  csp->desc = kept.c_str();
  ASSERT_EQ(site.run(c.protocol), 0);
  const Book b = read_book(book_path(site, c.protocol));
  ASSERT_EQ(b.status, 0);
  const Sheet *s = b.sheet("PCS");
  ASSERT_NE(s, nullptr);
  // Covers a tag with its own text, one that falls back to the dynamic text, and DcVoltage, which
  // has neither and must show nothing.
  const std::vector<std::pair<const char *, std::string>> want = {
      {"ActivePower", own},
      {"chargeStartPower", kept},
      {"dischargeThreshold", "Use of dynamic capacity expansion mode"},
      {"Iec104Heartbeat", kBeatEn},
      {"DcVoltage", ""}};
  for (const auto &[name, desc] : want) {
    SCOPED_TRACE(name);
    const std::vector<int> rows = s->rows_with(c.name_col, name);
    // Without this check a name missing from the sheet would pass, as the loop below would have no
    // rows to look at.
    ASSERT_FALSE(rows.empty());
    for (int r : rows) EXPECT_EQ(s->at(r, c.desc_col), desc);
  }
}

INSTANTIATE_TEST_SUITE_P(NorthXlsx, NorthXlsxDesc,
                         ::testing::Values(DescCase{3, 1, 6}, DescCase{2, 2, 7}, DescCase{1, 0, 5}));

TEST(NorthXlsxDynamicDesc, ByTagNameInTheExportLanguage) {
  north_info_t *info = get_north_info();
  // The info is shared by the process, so the language is put back at the end. The checks in the
  // loop are non-fatal, which makes sure that the restoring line is reached.
  const int saved = info->language;
  struct row {
    const char *tag;
    int language;
    // No value means that the tag has no dynamic description, which is different from an empty
    // one.
    std::optional<std::string> want;
  };
  const std::vector<row> rows = {
      {"DemandStartHour", 0, "Use of dynamic capacity expansion mode"},
      {"dischargeThreshold", 1, "动态增容模式使用"},
      {"ModbusTcpHeartbeat", 0, kBeatEn},
      {"Iec104Heartbeat", 1, kBeatCn},
      {"ActivePower", 0, std::nullopt},
      {"", 0, std::nullopt},
      {nullptr, 1, std::nullopt},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.tag != nullptr ? r.tag : "NULL");
    info->language = r.language;
    EXPECT_EQ(add_dynamic_desc(r.tag), r.want);
  }
  info->language = saved;
}

// ---- the Chinese export ----

TEST_F(NorthXlsx, ChineseExportWithTheCatalogue) {
  NorthSite site;
  const std::string mo_dir = site.root().path("/app/global/language/zh_CN/LC_MESSAGES");
  std::filesystem::create_directories(mo_dir);
  int status = -1;
  // Compiles the translations from the source tree into the scratch root, so the test follows the
  // current catalogue and needs no installed one.
  vb::test::run_capture({"msgfmt", "-o", mo_dir + "/language.mo", std::string(VB_SOURCE_DIR) + "/po/zh_CN.po"},
                        &status, true);
  ASSERT_EQ(status, 0);
  vb::test::spit(site.root().path("/etc/default/locale"), "LANG=zh_CN.UTF-8\n");
  // The process locale and the catalogue binding are the process's: the
  // runs go in a child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    // Comes after the environment is set, since the locale is taken from there. The child works on
    // its own copy of the site, but its workbooks land in the shared scratch root, where the
    // parent reads them.
    init_multilanguage();
    // The child reports through its exit code alone. It leaves with _exit, which runs no
    // destructors, so the scratch root is not removed under the parent.
    const bool ok = site.run(3) == 0 && site.run(1) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int child = -1;
  ASSERT_EQ(::waitpid(pid, &child, 0), pid);
  // A child killed by a signal has no exit code, so the normal exit is checked first.
  ASSERT_TRUE(WIFEXITED(child) && WEXITSTATUS(child) == 0);

  const Book iec = read_book(book_path(site, 3));
  ASSERT_EQ(iec.status, 0);
  ASSERT_FALSE(iec.sheets.empty());
  const Sheet &cover = iec.sheets[0];
  EXPECT_EQ(cover.name, "地址码分配");
  EXPECT_EQ(cover.at(0, 0),
            "本协议适用于布雷洛克科技有限公司EMS北向与104主站的通信，默认端口：2404。采用 "
            "Ethernet(IEC104规约2002版)通信规约，ASDU地址和寄存器地址(十进制)");
  EXPECT_EQ(cover.at(1, 0), "设备名称");
  EXPECT_EQ(cover.at(1, 3), "备注");
  EXPECT_EQ(cover.at(2, 0), "EMS");
  // Row 5 is the fourth class of the plan, CELL. EMS, PCS and BMS keep their Latin names in the
  // translation.
  EXPECT_EQ(cover.at(5, 0), "电芯");
  EXPECT_EQ(cover.at(3, 3), "最大支持32个");
  EXPECT_EQ(cover.at(4, 3), "最大支持64个");
  EXPECT_EQ(cover.at(20, 0), "创建时间: 2026-01-01 00:00:00");
  EXPECT_NE(iec.sheet("电网电表"), nullptr) << "class sheets carry the translated class names";
  const Sheet *pcs = iec.sheet("PCS");
  ASSERT_NE(pcs, nullptr);
  EXPECT_EQ(pcs->at(1, 0), "遥信地址");
  EXPECT_EQ(pcs->at(1, 7), "是否有效(默认:有效)");
  const std::vector<int> reserved = pcs->rows_with(1, "预留");
  ASSERT_FALSE(reserved.empty());
  // Both the name and the validity mark are translated, so the pairing of reserved and invalid is
  // checked again in Chinese.
  for (int r : reserved) EXPECT_EQ(pcs->at(r, 7), "无效");
  const Sheet *ems = iec.sheet("EMS");
  ASSERT_NE(ems, nullptr);
  const std::vector<int> beat = ems->rows_with(1, "Iec104心跳位");
  ASSERT_FALSE(beat.empty());
  EXPECT_EQ(ems->at(beat.front(), 6), kBeatCn);

  const Book mq = read_book(book_path(site, 1));
  ASSERT_EQ(mq.status, 0);
  ASSERT_FALSE(mq.sheets.empty());
  EXPECT_EQ(mq.sheets[0].at(0, 0),
            "本协议适用于布雷洛克科技有限公司EMS北向与云平台之间的通信。采用 Ethernet(Mqtt)通信规约");
  const Sheet *mq_ems = mq.sheet("EMS");
  ASSERT_NE(mq_ems, nullptr);
  EXPECT_EQ(mq_ems->at(1, 0), "标签");
}

// ---- files ----

// Whether bytes end with a zip's end-of-central-directory record.
bool whole_zip(const std::string &bytes) {
  // The end record of a zip without a comment is exactly 22 bytes and starts with PK, 5, 6. A file
  // cut short lacks it at that place, and so does one that is still being written.
  return bytes.size() >= 22 && bytes.compare(0, 2, "PK") == 0 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0;
}

// Reads from the start whatever the descriptor's position, so the same one can be read again. A
// read error ends the loop like the end of the file and shows as missing bytes.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(NorthXlsx, AReaderOfTheOldWorkbookReadsAWholeFile) {
  NorthSite site;
  const std::string dir = site.root().path(kExportDir);
  ASSERT_EQ(site.run(3), 0);
  struct stat dst {};
  ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, so this is done before the reader thread starts.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(dst.st_mode & 0777, 0755 & ~mask);

  const std::string path = book_path(site, 3);
  // Held open to the end of the test. This keeps the old file's data alive after its name is taken
  // over, and keeps its inode number from being reused, without which the comparison of the
  // numbers below would mean nothing.
  vb::UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old.valid());
  struct stat before {};
  ASSERT_EQ(::fstat(old.get(), &before), 0);
  const std::string old_bytes = read_fd(old.get());
  // Two leftovers with different fates: this name does not have the form of an export temporary
  // and must survive, while the next one does and must be gone after a run.
  vb::test::spit(dir + "/.interrupted", "");
  vb::test::spit(dir + "/.iec104_north.xlsx.tmp-AbC123", "half a workbook");

  // A reader that keeps opening the workbook while it is regenerated.
  std::atomic<int> reads{0}, broken{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      vb::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        // A moment without any file under the name counts as broken too, so removing the old
        // workbook before the new one is in place would fail the test.
        broken.fetch_add(1);
        continue;
      }
      // Reads through the descriptor just opened, so a replacement in the middle of the read does
      // not mix two workbooks.
      if (!whole_zip(read_fd(fd.get()))) broken.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(site.run(3), 0);
  stop = true;
  reader.join();
  // Without at least one finished read, the count of broken ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0) << "every read saw a whole workbook";

  // The old file is still whole through the open descriptor.
  EXPECT_EQ(read_fd(old.get()), old_bytes);
  // The old name now leads to the new workbook, so the old bytes are written to a file of their
  // own for the reader to open.
  const std::string copy = site.root().path("/old_copy.xlsx");
  vb::test::spit(copy, old_bytes);
  EXPECT_EQ(read_book(copy).status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a new file, not written over";
  EXPECT_EQ(after.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(read_book(path).status, 0);

  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory entries come in no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".interrupted", "iec104_north.xlsx"}))
      << "no temporary is left, earlier ones are cleared";
}

TEST_F(NorthXlsx, AWorkbookThatCannotBeCreatedLeavesTheMapsAlone) {
  NorthSite site;
  // The export folder's place is taken by a file.
  vb::test::spit(site.root().path(kExportDir), "not a folder");
  for (int p : {1, 2, 3}) {
    SCOPED_TRACE(p);
    // Cleared for each protocol, so that exactly one message per run is counted.
    site.log().clear();
    // A failed workbook does not fail the run: the result stays 0, and the maps are expected on
    // disk below.
    EXPECT_EQ(site.run(p), 0);
    EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "Failed to create the workbook!!!"), 1);
  }
  EXPECT_TRUE(site.has("iec104_north_map.json"));
  EXPECT_TRUE(site.has("modbustcp_north_map.json"));
  EXPECT_TRUE(site.has("mqtt_north_map.json"));
}

// ---- cells the library refuses ----

struct RefusedCase {
  int protocol;
  int name_col, desc_col;
};

class NorthXlsxRefused : public NorthXlsx, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NorthXlsxRefused, ACellThatCannotBeWrittenIsLoggedAndTheRestWritten) {
  const RefusedCase &c = GetParam();
  NorthSite site({{"tcp", {{"PCS1", "PCS", nullptr,
                            {{"ActivePower", 1, 0, 0.1}, {"DcVoltage", 1, 0, 0.1}, {"FaultCode", 0, 2, 1}},
                            {kOnline}}}}},
                 false);
  const std::string huge(40000, 'x');  // beyond a cell's 32767 characters
  tag_t *ap = find_tag_by_dev_and_node(site.var(), "PCS1", "ActivePower");
  ASSERT_NE(ap, nullptr);
  // The tag keeps the pointer only, so the long text must outlive the run.
  ap->desc = huge.c_str();
  ASSERT_EQ(site.run(c.protocol), 0);
  // Exactly one refusal: the tag stands in one row, and its other cells fit.
  EXPECT_EQ(site.log().count(vb::LOG_STREAM_PROGRAM, "Error in worksheet_write_string()"), 1);
  const Book b = read_book(book_path(site, c.protocol));
  ASSERT_EQ(b.status, 0);
  const Sheet *s = b.sheet("PCS");
  ASSERT_NE(s, nullptr);
  const std::vector<int> rows = s->rows_with(c.name_col, "ActivePower");
  ASSERT_EQ(rows.size(), 1u);
  // at() gives "" for a cell that was never written, which is what a refused one looks like.
  EXPECT_EQ(s->at(rows.front(), c.desc_col), "");
  // The column to the left of the description is the attribute in all three layouts: 5, 6 and 4.
  EXPECT_FALSE(s->at(rows.front(), c.desc_col - 1).empty()) << "the row's other cells are written";
  // These tags come after the refused cell's tag in the fixture, so finding them shows that the
  // export went on.
  EXPECT_EQ(s->rows_with(c.name_col, "DcVoltage").size(), 1u);
  EXPECT_EQ(s->rows_with(c.name_col, "FaultCode").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(NorthXlsx, NorthXlsxRefused,
                         ::testing::Values(RefusedCase{3, 1, 6}, RefusedCase{2, 2, 7}, RefusedCase{1, 0, 5}));

}  // namespace
