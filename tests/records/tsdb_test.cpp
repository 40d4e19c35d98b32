// The time-series store: its directory, names, the statements it
// translates, and the helpers on time-stamped tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logs/business_log.h"
#include "platform/log.h"
#include "records/tsdb/tsdb.h"
#include "support/test_support.h"

namespace {

using vb::tsdb::Row;

// A store in a scratch root, with a "mnt/ssd" data disk.
struct Store {
  vb::test::TempRoot root;
  Store() {
    mkdir(root.path("/mnt").c_str(), 0755);
    mkdir(root.path("/mnt/ssd").c_str(), 0755);
    vb::tsdb::set_directory("");
  }
  ~Store() { vb::tsdb::set_directory(""); }
};

struct Res {
  TAOS_RES *r;
  explicit Res(TAOS_RES *res) : r(res) {}
  ~Res() { taos_free_result(r); }
  int code() const { return taos_errno(r); }
  std::string err() const { return taos_errstr(r); }
  // Every row as texts ("null" for NULL), cells joined by "|".
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const int n = taos_num_fields(r);
    TAOS_FIELD *f = taos_fetch_fields(r);
    while (TAOS_ROW row = taos_fetch_row(r)) {
      int *len = taos_fetch_lengths(r);
      std::string line;
      for (int i = 0; i < n; ++i) {
        if (i) line += "|";
        if (row[i] == nullptr) {
          line += "null";
          continue;
        }
        switch (f[i].type) {
          case TSDB_DATA_TYPE_TINYINT: line += std::to_string(*static_cast<int8_t *>(row[i])); break;
          case TSDB_DATA_TYPE_INT: line += std::to_string(*static_cast<int32_t *>(row[i])); break;
          case TSDB_DATA_TYPE_DOUBLE: line += std::to_string(*static_cast<double *>(row[i])); break;
          case TSDB_DATA_TYPE_VARCHAR:
          case TSDB_DATA_TYPE_NCHAR: line += std::string(static_cast<char *>(row[i]), len[i]); break;
          default: line += std::to_string(*static_cast<int64_t *>(row[i]));
        }
      }
      out.push_back(line);
    }
    return out;
  }
};

Res q(TAOS *t, const std::string &sql) { return Res(taos_query(t, sql.c_str())); }

// A connection to database db, made when missing.
TAOS *open(const char *db) {
  TAOS *t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
  if (t == nullptr) return nullptr;
  taos_free_result(taos_query(t, (std::string("CREATE DATABASE IF NOT EXISTS ") + db).c_str()));
  if (taos_select_db(t, db) != 0) {
    taos_close(t);
    return nullptr;
  }
  return t;
}

// The history's database with a super-table D of the history's columns.
TAOS *history_db() {
  TAOS *t = open("opchistory");
  if (t != nullptr && q(t, "CREATE STABLE IF NOT EXISTS D (time timestamp, datatype TINYINT, result VARCHAR(64)) "
                           "TAGS (tagname VARCHAR(128))")
                              .code() != 0) {
    taos_close(t);
    return nullptr;
  }
  return t;
}

// A history row: its time, type 0 and its text.
Row row(int64_t ms, const char *v) { return Row{ms, int64_t{0}, std::string(v)}; }

}  // namespace

TEST(Tsdb, TableNames) {
  const struct {
    const char *in;
    std::size_t max;
    const char *out;
  } cases[] = {
      {"PCS-1", 32, "PCS_1"},
      {"A-1", 32, "A_1"},
      {"A.1", 32, "A_1"},
      {"ok_name9", 32, "ok_name9"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", 32, "abcdefghijklmnopqrstuvwxyz012345"},
      {"电表", 32, "______"},
  };
  for (const auto &c : cases) EXPECT_EQ(vb::tsdb::table_name(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(vb::tsdb::child_table_name("PCS-1", "Ua.x"), "PCS_1_Ua_x");
}

TEST(Tsdb, DirectoryIsMadeUnderItsParentOnly) {
  Store s;
  // The default, under the data disk: made 0700.
  TAOS *t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr) << taos_errstr(nullptr);
  struct stat st {};
  ASSERT_EQ(stat(s.root.path("/mnt/ssd/taos").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  taos_close(t);

  // No parent: nothing is made, NULL, and the connection routine logs it.
  vb::tsdb::set_directory(s.root.path("/no/disk/taos"));
  vb::LogCapture cap;
  vb::business_log_reset_for_test();
  EXPECT_EQ(tdengine_connect(nullptr, 0, nullptr, "secret-pass", "opcalarm"), nullptr);
  EXPECT_NE(std::string(taos_errstr(nullptr)).find("no directory"), std::string::npos);
  EXPECT_EQ(access(s.root.path("/no").c_str(), F_OK), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "连接taosd数据库失败[127.0.0.1],请检查taosd服务状态"), 1);
  for (const auto &l : cap.lines()) EXPECT_EQ(l.text.find("secret-pass"), std::string::npos) << l.text;
}

TEST(Tsdb, UnwritableDirectoryGivesNull) {
  Store s;
  // A file where the directory should be.
  const std::string file = s.root.path("/mnt/ssd/file");
  vb::test::spit(file, "x");
  vb::tsdb::set_directory(file);
  EXPECT_EQ(taos_connect(nullptr, nullptr, nullptr, "opcalarm", 0), nullptr);
  EXPECT_NE(std::string(taos_errstr(nullptr)).find("not a directory"), std::string::npos);

  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const std::string dir = s.root.path("/mnt/ssd/ro");
  ASSERT_EQ(mkdir(dir.c_str(), 0500), 0);
  vb::tsdb::set_directory(dir);
  EXPECT_EQ(taos_connect(nullptr, nullptr, nullptr, "opcalarm", 0), nullptr);
  EXPECT_NE(std::string(taos_errstr(nullptr)).find("not writable"), std::string::npos);
  chmod(dir.c_str(), 0700);
}

TEST(Tsdb, DatabasesAndTables) {
  Store s;
  TAOS *t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  // Without a database, tables are refused; CREATE DATABASE and use give one.
  EXPECT_NE(q(t, "SELECT * FROM x").code(), 0);
  EXPECT_NE(q(t, "use opcalarm").code(), 0);
  EXPECT_EQ(taos_connect(nullptr, nullptr, nullptr, "opcalarm", 0), nullptr);
  EXPECT_EQ(q(t, "CREATE DATABASE IF NOT EXISTS opcalarm").code(), 0);
  EXPECT_EQ(q(t, "CREATE DATABASE IF NOT EXISTS opcalarm").code(), 0);
  EXPECT_NE(q(t, "CREATE DATABASE opcalarm").code(), 0);
  EXPECT_EQ(q(t, "use opcalarm").code(), 0);
  EXPECT_NE(q(t, "use ../etc").code(), 0);

  EXPECT_EQ(q(t, "CREATE TABLE IF NOT EXISTS alarmRealTab (raise_time TIMESTAMP, code INT, "
                 "entity VARCHAR(64), status TINYINT);")
                .code(),
            0);
  EXPECT_EQ(q(t, "SHOW TABLES LIKE 'alarmRealTab';").rows(), std::vector<std::string>{"alarmRealTab"});
  EXPECT_TRUE(q(t, "SHOW TABLES LIKE 'other';").rows().empty());
  EXPECT_EQ(q(t, "DESCRIBE alarmRealTab").rows().size(), 4u);
  EXPECT_NE(q(t, "DESCRIBE missing").code(), 0);

  // A write with a stored time stamp replaces the row; "now" is the time.
  EXPECT_EQ(q(t, "INSERT INTO alarmRealTab VALUES (1000, 7, 'it''s \"q\"', 1)").code(), 0);
  EXPECT_EQ(q(t, "INSERT INTO alarmRealTab VALUES (1000, 7, 'b', 0)").code(), 0);
  EXPECT_EQ(q(t, "INSERT INTO alarmrealtab (raise_time, code, entity, status) VALUES (now, 8, 'now', 1)").code(), 0);
  EXPECT_EQ(q(t, "SELECT code, entity, status FROM alarmRealTab ORDER BY raise_time LIMIT 1").rows(),
            std::vector<std::string>{"7|b|0"});
  const auto newest = q(t, "SELECT LAST(raise_time), LAST(entity) FROM alarmRealTab").rows();
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_GT(std::stoll(newest[0]), 1700000000000LL);
  EXPECT_EQ(newest[0].substr(newest[0].find('|')), "|now");
  EXPECT_EQ(q(t, "SELECT COUNT(1) FROM alarmRealTab WHERE status = 1").rows(), std::vector<std::string>{"1"});
  EXPECT_EQ(q(t, "DELETE FROM alarmrealtab WHERE raise_time < 2000;").code(), 0);
  EXPECT_EQ(q(t, "SELECT COUNT(*) FROM alarmRealTab").rows(), std::vector<std::string>{"1"});
  // One statement at a time; a broken one names the fault.
  EXPECT_NE(q(t, "DELETE FROM alarmRealTab; DROP TABLE alarmRealTab").code(), 0);
  EXPECT_EQ(q(t, "SHOW TABLES").rows().size(), 1u);
  Res bad = q(t, "SELEC * FROM alarmRealTab");
  EXPECT_NE(bad.code(), 0);
  EXPECT_NE(bad.err().find("syntax"), std::string::npos) << bad.err();
  EXPECT_EQ(q(t, "DROP TABLE alarmRealTab").code(), 0);
  EXPECT_TRUE(q(t, "SHOW TABLES").rows().empty());

  // A table that names its own key: rows of one time stamp and other keys stay apart.
  EXPECT_EQ(q(t, "CREATE TABLE k (t TIMESTAMP, code INT, v INT, PRIMARY KEY (t, code))").code(), 0);
  EXPECT_EQ(q(t, "INSERT INTO k VALUES (1, 1, 10)").code(), 0);
  EXPECT_EQ(q(t, "INSERT INTO k VALUES (1, 2, 20)").code(), 0);
  EXPECT_EQ(q(t, "INSERT INTO k VALUES (1, 2, 30)").code(), 0);
  EXPECT_EQ(q(t, "SELECT code, v FROM k ORDER BY code").rows(), (std::vector<std::string>{"1|10", "2|30"}));
  EXPECT_EQ(q(t, "DROP TABLE k").code(), 0);
  taos_close(t);

  // The data stays in the database's file.
  TAOS *again = taos_connect(nullptr, nullptr, nullptr, "OPCALARM", 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(q(again, "CREATE TABLE t (ts TIMESTAMP, v INT)").code(), 0);
  taos_close(again);
  EXPECT_EQ(access(s.root.path("/mnt/ssd/taos/opcalarm.db").c_str(), F_OK), 0);
}

TEST(Tsdb, SuperTablesAndTheirChildren) {
  Store s;
  TAOS *t = open("opchistory");
  ASSERT_NE(t, nullptr);
  // A-1 and A.1 map to one super-table; the second creation changes nothing.
  EXPECT_EQ(tdengine_create_table(t, vb::tsdb::table_name("A-1").c_str(), 0), 0);
  EXPECT_EQ(tdengine_create_table(t, vb::tsdb::table_name("A.1").c_str(), 0), 0);
  EXPECT_EQ(q(t, "SHOW STABLES").rows(), std::vector<std::string>{"A_1"});
  EXPECT_NE(q(t, "CREATE STABLE A_1 (time timestamp, v INT) TAGS (x INT)").code(), 0);

  const std::string child = vb::tsdb::child_table_name("A-1", "Ua");
  EXPECT_EQ(q(t, "CREATE TABLE IF NOT EXISTS " + child + " USING A_1 TAGS ('Ua')").code(), 0);
  EXPECT_EQ(q(t, "INSERT INTO A_1_Ub USING A_1 TAGS ('Ub') VALUES (5, 1, '2.5')").code(), 0);
  EXPECT_NE(q(t, "CREATE TABLE c USING missing TAGS ('x')").code(), 0);
  EXPECT_EQ(q(t, "SHOW TABLES").rows(), (std::vector<std::string>{"A_1_Ua", "A_1_Ub"}));
  EXPECT_EQ(q(t, "DESCRIBE A_1_Ua").rows().front(), "time|timestamp|0|");
  EXPECT_EQ(q(t, "SELECT * FROM A_1_Ub").rows(), std::vector<std::string>{"5|1|2.5"});

  // A super-table that cannot be made is written to the standard error stream.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tdengine_create_table(t, "bad name", 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error, failed to create table 'bad name':"),
            std::string::npos);
  tdengine_disconnect(t);
}

TEST(Tsdb, HelpersOnTimeStampedTables) {
  Store s;
  TAOS *t = open("G100History");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(q(t, "CREATE TABLE IF NOT EXISTS g (start_time TIMESTAMP, abnormal INT, result VARCHAR(16))").code(), 0);

  std::vector<Row> rows;
  for (int64_t i = 1; i <= 10; ++i) rows.push_back({i * 100, i, std::string("r") + std::to_string(i)});
  EXPECT_EQ(vb::tsdb::append(t, "g", rows), 0);
  EXPECT_EQ(vb::tsdb::append(t, "g", {{int64_t{500}, int64_t{-5}, std::string("again")}}), 0);
  // Rows of different lengths leave the table as it was.
  EXPECT_EQ(vb::tsdb::append(t, "g", {{int64_t{2000}, int64_t{1}, std::string("x")}, {int64_t{2100}}}), -1);
  EXPECT_EQ(vb::tsdb::append(t, "missing", rows), -1);

  auto n = vb::tsdb::newest(t, "g");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<int64_t>((*n)[0]), 1000);
  auto b = vb::tsdb::at_or_before(t, "g", 550);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<std::string>((*b)[2]), "again");
  EXPECT_FALSE(vb::tsdb::at_or_before(t, "g", 99));

  const struct {
    vb::tsdb::Range r;
    std::vector<int64_t> times;
  } cases[] = {
      {{}, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      {{300, 600, 0, SIZE_MAX, false}, {300, 400, 500, 600}},
      {{INT64_MIN, INT64_MAX, 2, 3, true}, {800, 700, 600}},
      {{INT64_MIN, INT64_MAX, 20, 5, false}, {}},
  };
  for (const auto &c : cases) {
    auto got = vb::tsdb::range(t, "g", c.r);
    ASSERT_TRUE(got);
    std::vector<int64_t> times;
    for (const Row &r : *got) times.push_back(std::get<int64_t>(r[0]));
    EXPECT_EQ(times, c.times) << c.r.skip << " " << c.r.limit;
  }
  EXPECT_EQ(vb::tsdb::delete_before(t, "g", 400), 3);
  EXPECT_EQ(q(t, "SELECT COUNT(*) FROM g").rows(), std::vector<std::string>{"7"});
  taos_close(t);
}

// Many tables in one commit: a table that cannot take its rows keeps none
// of them and the others are stored.
TEST(Tsdb, RowsOfManyTablesInOneTransaction) {
  Store s;
  TAOS *t = history_db();
  ASSERT_NE(t, nullptr);
  for (const char *c : {"D_a", "D_b", "D_c", "D_d"})
    ASSERT_EQ(q(t, std::string("CREATE TABLE IF NOT EXISTS ") + c + " USING D TAGS ('" + c + "')").code(), 0);
  const std::vector<vb::tsdb::TableRows> batch = {
      {"D_a", {row(1, "1"), row(2, "2")}},
      {"missing", {row(1, "x")}},
      {"D_b", {row(1, "3"), Row{int64_t{2}}}},  // a short row: none of D_b's
      {"D_d", {Row{std::monostate{}, int64_t{0}, std::string("no time")}}},  // one row the table refuses
      {"D_c", {row(5, "5")}},
  };
  std::vector<bool> stored;
  EXPECT_EQ(vb::tsdb::append_tables(t, batch, &stored), -1);
  EXPECT_EQ(stored, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(q(t, "SELECT result FROM D_a").rows(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(q(t, "SELECT result FROM D_b").rows().empty());
  EXPECT_TRUE(q(t, "SELECT result FROM D_d").rows().empty());
  EXPECT_EQ(q(t, "SELECT result FROM D_c").rows(), std::vector<std::string>{"5"});
  EXPECT_EQ(vb::tsdb::append_tables(t, {{"D_b", {row(7, "7")}}}, &stored), 0);
  EXPECT_EQ(q(t, "SELECT result FROM D_b").rows(), std::vector<std::string>{"7"});
  // The handle keeps its statements between batches: a table dropped
  // meanwhile refuses its rows, one made again takes them.
  ASSERT_EQ(q(t, "DROP TABLE D_c").code(), 0);
  EXPECT_EQ(vb::tsdb::append_tables(t, {{"D_a", {row(3, "3")}}, {"D_c", {row(6, "6")}}}, &stored), -1);
  EXPECT_EQ(stored, (std::vector<bool>{true, false}));
  ASSERT_EQ(q(t, "CREATE TABLE IF NOT EXISTS D_c USING D TAGS ('D_c')").code(), 0);
  EXPECT_EQ(vb::tsdb::append_tables(t, {{"D_c", {row(6, "6")}}}, &stored), 0);
  EXPECT_EQ(q(t, "SELECT result FROM D_c").rows(), std::vector<std::string>{"6"});
  taos_close(t);
}

// A batch whose transaction fails stores nothing and says so. A full
// database makes SQLite roll the whole transaction back at the table that
// needs a page: the tables after it must not be committed one by one.
TEST(Tsdb, ABatchWhoseTransactionFailsStoresNothing) {
  Store s;
  TAOS *t = history_db();
  ASSERT_NE(t, nullptr);
  for (const char *c : {"D_a", "D_b", "D_c"})
    ASSERT_EQ(q(t, std::string("CREATE TABLE IF NOT EXISTS ") + c + " USING D TAGS ('" + c + "')").code(), 0);
  const std::vector<std::string> pages = q(t, "PRAGMA page_count").rows();
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(q(t, "PRAGMA max_page_count=" + pages[0]).code(), 0);  // no page more
  std::vector<Row> many;
  for (int i = 0; i < 200; ++i) many.push_back(row(i, std::string(200, 'x').c_str()));
  vb::LogCapture log;
  std::vector<bool> stored;
  EXPECT_EQ(vb::tsdb::append_tables(t, {{"D_a", {row(1, "1")}}, {"D_b", many}, {"D_c", {row(1, "1")}}}, &stored),
            vb::tsdb::kNothingStored);
  EXPECT_EQ(stored, (std::vector<bool>{false, false, false}));
  for (const char *c : {"D_a", "D_b", "D_c"})
    EXPECT_TRUE(q(t, std::string("SELECT result FROM ") + c).rows().empty()) << c;
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "tsdb append of 3 tables: the transaction was rolled back"), 1);
  ASSERT_EQ(q(t, "PRAGMA max_page_count=1000000").code(), 0);
  EXPECT_EQ(vb::tsdb::append_tables(t, {{"D_a", {row(1, "1")}}, {"D_b", many}}, &stored), 0);
  EXPECT_EQ(q(t, "SELECT COUNT(*) FROM D_b").rows(), std::vector<std::string>{"200"});
  taos_close(t);
}

// A file an earlier version made (4 KiB pages, its child tables rowid
// tables with a key index on time) keeps its page size and its rows, and
// takes child tables of today's layout beside its own: both kinds append,
// replace a row of the same time and read back alike. A new file gets
// 1 KiB pages.
TEST(Tsdb, AFileOfTheEarlierLayoutWorksBesideTodaysTables) {
  Store s;
  TAOS *other = open("fresh");
  ASSERT_NE(other, nullptr);
  const std::string dir = vb::tsdb::directory();
  const auto sql = [](const std::string &file, const std::string &query) {
    int status = -1;
    std::string out = vb::test::sqlite_rows(file, query, &status);
    EXPECT_EQ(status, 0) << query;
    return out;
  };
  const std::string old_file = dir + "/opchistory.db";
  sql(old_file,
      "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; "
      "CREATE TABLE D_old (time TIMESTAMP PRIMARY KEY, datatype TINYINT, result VARCHAR(64)); "
      "INSERT INTO D_old VALUES (1000, 0, 'kept');");

  TAOS *t = history_db();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(q(t, "CREATE TABLE IF NOT EXISTS D_new USING D TAGS ('new')").code(), 0);
  ASSERT_EQ(vb::tsdb::append(t, "D_new", {row(1000, "kept")}), 0);
  for (int pass = 0; pass < 2; ++pass)  // the second with the statements kept on the handle
    EXPECT_EQ(vb::tsdb::append_tables(t, {{"D_old", {row(2000, "2"), row(1000, "again")}},
                                          {"D_new", {row(2000, "2"), row(1000, "again")}}}),
              0);
  for (const char *table : {"D_old", "D_new"}) {
    auto got = vb::tsdb::range(t, table, {});
    ASSERT_TRUE(got) << table;
    std::vector<std::string> rows;
    for (const Row &r : *got)
      rows.push_back(std::to_string(std::get<int64_t>(r[0])) + "|" + std::get<std::string>(r[2]));
    EXPECT_EQ(rows, (std::vector<std::string>{"1000|again", "2000|2"})) << table;
    auto n = vb::tsdb::newest(t, table);
    ASSERT_TRUE(n) << table;
    EXPECT_EQ(std::get<int64_t>((*n)[0]), 2000) << table;
    EXPECT_EQ(vb::tsdb::delete_before(t, table, 1500), 1) << table;
  }
  taos_close(t);
  taos_close(other);
  EXPECT_EQ(sql(old_file, "PRAGMA page_size;"), "4096");
  EXPECT_EQ(sql(dir + "/fresh.db", "PRAGMA page_size;"), "1024");
  EXPECT_EQ(sql(old_file, "SELECT time, result FROM D_old UNION ALL SELECT time, result FROM D_new;"),
            "2000|2\n2000|2");
}

// A table made anew with another key keeps its rows; a definition that
// cannot be made leaves the table as it was.
TEST(Tsdb, ARebuiltTableKeepsItsRows) {
  Store s;
  TAOS *t = open("opcalarm");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(q(t, "CREATE TABLE k (ts TIMESTAMP, code INT, v INT)").code(), 0);
  ASSERT_EQ(q(t, "INSERT INTO k VALUES (1, 1, 10)").code(), 0);
  ASSERT_EQ(q(t, "INSERT INTO k VALUES (2, 1, 20)").code(), 0);
  EXPECT_EQ(vb::tsdb::key_columns(t, "k"), std::vector<std::string>{"ts"});
  EXPECT_EQ(vb::tsdb::rebuild_table(t, "k", "(ts TIMESTAMP, code INT, v INT, PRIMARY KEY (ts, code))"), 2);
  EXPECT_EQ(vb::tsdb::key_columns(t, "k"), (std::vector<std::string>{"ts", "code"}));
  ASSERT_EQ(q(t, "INSERT INTO k VALUES (1, 2, 30)").code(), 0);
  EXPECT_EQ(q(t, "SELECT * FROM k ORDER BY ts, code").rows(),
            (std::vector<std::string>{"1|1|10", "1|2|30", "2|1|20"}));
  EXPECT_EQ(vb::tsdb::rebuild_table(t, "k", "(ts TIMESTAMP, code INT, PRIMARY KEY (nothing))"), -1);
  EXPECT_EQ(vb::tsdb::rebuild_table(t, "k; DROP TABLE k", "(ts TIMESTAMP)"), -1) << "no table name";
  EXPECT_EQ(q(t, "SELECT * FROM k ORDER BY ts, code").rows().size(), 3u);
  EXPECT_EQ(vb::tsdb::key_columns(t, "k"), (std::vector<std::string>{"ts", "code"}));
  taos_close(t);
}

TEST(Tsdb, OneHandleSharedByThreads) {
  Store s;
  TAOS *t = open("opchistory");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(q(t, "CREATE TABLE h (time TIMESTAMP, v INT)").code(), 0);
  std::atomic<int> failed{0};
  std::vector<std::thread> th;
  for (int k = 0; k < 4; ++k)
    th.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        if (vb::tsdb::append(t, "h", {{int64_t{k * 1000 + i}, int64_t{i}}}) != 0) ++failed;
        Res r = q(t, "SELECT COUNT(*) FROM h");
        if (r.code() != 0) ++failed;
      }
    });
  for (auto &x : th) x.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(q(t, "SELECT COUNT(*) FROM h").rows(), std::vector<std::string>{"200"});
  taos_close(t);
}
