// The BMS alarm pages on a store seeded with the sqlite3 tool, as the
// process that records the alarms leaves it.
#include "fieldbus/bmser_alarm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/log.h"
#include "support/test_support.h"

namespace {

// Each test gets its own temporary store directory, fills it by running the sqlite3 tool, then
// reads pages back through get_bmser_alarm_buf and compares both text and result.
class BmserAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    store = root.path("/mnt/ssd/taos");
    std::filesystem::create_directories(store);
    vb::tsdb::set_directory(store);
  }
  void TearDown() override { vb::tsdb::set_directory(""); }
  // Runs SQL on the BmsAlarm file with the sqlite3 tool.
  void seed(const std::string &sql) {
    int st = -1;
    const std::string out = vb::test::run_capture({"sqlite3", store + "/bmsalarm.db", sql}, &st);
    // ASSERT_EQ returns from seed alone, so the calling test is marked failed but still runs on.
    ASSERT_EQ(st, 0) << out;
  }
  void make_table() { seed("CREATE TABLE bmserAlarm (raise_time TIMESTAMP, entity NCHAR(64), frame NCHAR(1024));"); }
  // Alarm n of the entity: raised at second 1000 + n, text {"n":n}.
  void add(const std::string &entity, int from, int to) {
    // One transaction holds all the rows. The bounds are inclusive, so from 1 to 25 gives 25
    // alarms.
    std::string sql = "BEGIN;";
    for (int n = from; n <= to; ++n)
      sql += "INSERT INTO bmserAlarm VALUES (" + std::to_string(1000 + n) + ",'" + entity + "','{\"n\":" +
             std::to_string(n) + "}');";
    seed(sql + "COMMIT;");
  }
  // The text and the result of one page.
  std::pair<std::string, int> page(const std::string &entity, int page, int size) {
    brelox_buff b{};
    // The buffer starts at 16 bytes, shorter than even the empty form, so a page has to make it
    // grow.
    lbuff_init(&b, 16);
    const int r = get_bmser_alarm_buf(&b, entity.c_str(), page, size);
    // The text is copied before the free, whatever the result, so tests can see what a failing
    // call wrote.
    std::string text(b.bufptr, static_cast<std::size_t>(b.curlen));
    lbuff_free(&b);
    return {text, r};
  }

  vb::test::TempRoot root;
  vb::LogCapture cap;
  std::string store;
};

}  // namespace

TEST_F(BmserAlarm, PagesAreNewestFirstWithTheTotal) {
  make_table();
  add("BMS1", 1, 25);
  // These rows share raise times with the oldest of BMS1, and the total of 25 shows they are not
  // counted for it.
  add("BMS2", 1, 3);
  // Page 1 of 10: the alarms ranked 11 to 20 from the newest (25 .. 1), so 15 down to 6.
  EXPECT_EQ(page("BMS1", 1, 10),
            std::make_pair(std::string(R"({"total":25,"alarms":[{"n":15},{"n":14},{"n":13},{"n":12},{"n":11},)"
                                       R"({"n":10},{"n":9},{"n":8},{"n":7},{"n":6}]})"),
                           0));
  EXPECT_EQ(page("BMS1", 2, 10).first, R"({"total":25,"alarms":[{"n":5},{"n":4},{"n":3},{"n":2},{"n":1}]})");
  // Past the last page the total is still the real one, but the result is -1 and the empty form
  // has a space after its comma.
  EXPECT_EQ(page("BMS1", 3, 10), std::make_pair(std::string(R"({"total":25, "alarms":[]})"), -1));
  EXPECT_EQ(page("BMS3", 0, 10), std::make_pair(std::string(R"({"total":0, "alarms":[]})"), -1));
}

TEST_F(BmserAlarm, RefusedArgumentsWriteNothing) {
  make_table();
  add("BMS1", 1, 2);
  // Page 0 is valid, so -1 is the first page refused; a size must be at least 1.
  for (const auto &[p, size] : {std::pair{0, 0}, std::pair{0, -1}, std::pair{-1, 10}})
    EXPECT_EQ(page("BMS1", p, size), std::make_pair(std::string(), -1)) << p << " " << size;
  brelox_buff b{};
  EXPECT_EQ(get_bmser_alarm_buf(&b, nullptr, 0, 10), -1);
  EXPECT_EQ(get_bmser_alarm_buf(nullptr, "BMS1", 0, 10), -1);
}

TEST_F(BmserAlarm, AMissingStoreOrTableGivesTheEmptyForm) {
  EXPECT_EQ(page("BMS1", 0, 10), std::make_pair(std::string(R"({"total":0, "alarms":[]})"), -1)) << "no table";
  vb::tsdb::set_directory(root.path("/nowhere/at/all"));
  EXPECT_EQ(page("BMS1", 0, 10), std::make_pair(std::string(R"({"total":0, "alarms":[]})"), -1)) << "no store";
  EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, "tdengine connect failed"), 1);
}

TEST_F(BmserAlarm, AnEntityIsOnlyEverCompared) {
  make_table();
  add("BMS''1", 1, 2);  // the entity BMS'1
  add("BMS1", 1, 4);
  EXPECT_EQ(page("BMS'1", 0, 10).first, R"({"total":2,"alarms":[{"n":2},{"n":1}]})");
  // Compared as plain text, none of these equals a stored entity. As a LIKE pattern "%" would
  // match all six rows.
  for (const std::string e : {"BMS' OR '1'='1", "BMS1' --", "%", "BMS\\'1"})
    EXPECT_EQ(page(e, 0, 10), std::make_pair(std::string(R"({"total":0, "alarms":[]})"), -1)) << e;
  EXPECT_EQ(page(std::string(64, 'x'), 0, 10).second, -1);
}

TEST_F(BmserAlarm, RowsWithoutJsonTextAreLeftOut) {
  make_table();
  seed("INSERT INTO bmserAlarm VALUES (1,'B','{\"a\":1}'),(2,'B',''),(3,'B','{\"a\":'),(4,'B',NULL),"
       "(5,'B','{\"b\":2}');");
  // The total counts all five rows, though only rows 5 and 1 have usable text.
  EXPECT_EQ(page("B", 0, 10), std::make_pair(std::string(R"({"total":5,"alarms":[{"b":2},{"a":1}]})"), 0));
  // Checked before the next page call, which would read the cut-off row 3 again.
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "its text is not JSON"), 1);
  // Rows 2, 3 and 4 remain: the total is 3, but with nothing to list the result turns to -1.
  seed("DELETE FROM bmserAlarm WHERE raise_time IN (1, 5);");
  EXPECT_EQ(page("B", 0, 10), std::make_pair(std::string(R"({"total":3, "alarms":[]})"), -1));
}
