// The start-up step that makes the devices' super-tables in "opchistory".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records/records.h"
#include "records/tsdb/tsdb.h"
#include "support/test_support.h"
#include "tagdb/tag.h"

namespace {

// Lists the super-tables through a connection of its own, so it sees what a later user of the
// database would see. The result is an empty list both when the database can't be opened and when
// it holds no super-table, so an emptiness check means something only after the step itself
// returned 0.
std::vector<std::string> stables() {
  std::vector<std::string> out;
  TAOS *t = taos_connect(nullptr, nullptr, nullptr, "opchistory", 0);
  if (t == nullptr) return out;
  TAOS_RES *r = taos_query(t, "SHOW STABLES");
  while (TAOS_ROW row = taos_fetch_row(r)) out.emplace_back(static_cast<char *>(row[0]), taos_fetch_lengths(r)[0]);
  taos_free_result(r);
  taos_close(t);
  return out;
}

}  // namespace

TEST(TsdbTables, OneSuperTablePerDeviceNumber) {
  vb::test::TempRoot root;
  vb::tsdb::set_directory("");
  // Only "/mnt" exists at first; the data disk below it is still missing for the first call.
  mkdir(root.path("/mnt").c_str(), 0755);

  auto db = std::make_unique<vantor_bridge_t>();
  // The bridge and its channels hold plain pointers; these two vectors own the objects and must
  // outlive the calls that walk them.
  std::vector<std::unique_ptr<channel_t>> chans;
  std::vector<std::unique_ptr<device_t>> devs;
  // No data disk: -1, nothing made.
  EXPECT_EQ(init_taos_database_tables(db.get()), -1);

  mkdir(root.path("/mnt/ssd").c_str(), 0755);
  // No database yet: -1 (the accident recorder makes it).
  EXPECT_EQ(init_taos_database_tables(db.get()), -1);
  // Connects without naming a database, since naming one that does not exist yet would fail.
  TAOS *t = taos_connect(nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(t, nullptr);
  taos_free_result(taos_query(t, "CREATE DATABASE IF NOT EXISTS opchistory"));
  taos_close(t);
  // An empty configuration connects, makes nothing and returns 0.
  EXPECT_EQ(init_taos_database_tables(db.get()), 0);
  EXPECT_TRUE(stables().empty());

  // Four device numbers on two channels: "A-1" and "A.1" both become A_1, so three super-tables
  // are expected.
  for (const char *group : {"PCS-1,A-1", "A.1,EMS"}) {
    chans.push_back(std::make_unique<channel_t>());
    db->channels.push_back(chans.back().get());
    std::string list = group;
    // Splits at commas. For "PCS-1,A-1" the first comma is at 5, giving "PCS-1" and a next start
    // of 6; no further comma gives "A-1" and ends the loop.
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t comma = list.find(',', at);
      const std::string no = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      devs.push_back(std::make_unique<device_t>());
      snprintf(devs.back()->no, sizeof devs.back()->no, "%s", no.c_str());
      chans.back()->devs.push_back(devs.back().get());
      at = comma == std::string::npos ? comma : comma + 1;
    }
  }
  EXPECT_EQ(init_taos_database_tables(db.get()), 0);
  EXPECT_EQ(stables(), (std::vector<std::string>{"A_1", "EMS", "PCS_1"}));
  // A second start changes nothing.
  EXPECT_EQ(init_taos_database_tables(db.get()), 0);
  EXPECT_EQ(stables().size(), 3u);
}
