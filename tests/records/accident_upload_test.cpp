// The upload bookkeeping against the real recorder (records restored from
// "accident_data" on a scratch data disk) on the injected clock. The cloud
// side is played by the test: it calls what the cloud client calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "records/accident.h"
#include "records/accident_upload.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "records/data_disk.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace {

std::string g_disk;
const char *disk_path(int *) { return g_disk.c_str(); }

struct seed_t {
  int64_t timeid;  // ms; the greatest is the newest record
  ACCIDENT_PACK pack;
  ACCIDENT_CLOUD cloud;
  const char *md5;
};

std::string md5_of(char c) { return std::string(32, c); }

// What the cloud client "mqtt_ovra2" does with the bookkeeping.
struct fake_cloud {
  // The 1-s cycle in normal operation: announce when asked to.
  bool announce() {
    Accident_Upload_Control_t &c = accident_upload_control;
    if (!c.send_accident_create_upload_flag.load()) return false;
    vb::records::accident_upload_offer_t offer{};
    const bool offered = vb::records::accident_upload_offer(&offer);
    if (offered) {
      announced = offer.send_md5;
      update_accident_send_md5_time();
      c.accident_upload_state.store(ACCIDENT_STATE_WAITING_FTP);
    }
    c.send_accident_create_upload_flag.store(false);
    return offered;
  }
  // Upload instructions arrived and the package went out: the finish report
  // names the MD5 of the record offered now.
  std::string upload() {
    vb::records::accident_upload_offer_t offer{};
    if (!vb::records::accident_upload_offer(&offer)) return "";
    update_accident_send_file_time();
    accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_CLEAR);
    accident_upload_control.rcv_accident_clear_flag.store(false);
    return offer.md5;
  }
  int clear(const std::string &md5) {
    std::snprintf(accident_upload_control.rcv_md5, sizeof accident_upload_control.rcv_md5, "%s", md5.c_str());
    const int res = accident_del_api(md5.c_str());
    accident_upload_control.rcv_accident_clear_flag.store(true);
    return res;
  }
  std::string announced;
};

Accident_Upload_State_t state() { return accident_upload_control.accident_upload_state.load(); }

std::string offered_md5() {
  vb::records::accident_upload_offer_t offer{};
  return vb::records::accident_upload_offer(&offer) ? std::string(offer.md5) : std::string("none");
}

// The MD5 texts of the records in memory, newest first.
std::vector<std::string> records_in_memory() {
  std::vector<std::string> out;
  std::shared_lock lk(accident_dispose_rwlock);
  list_for_each_safe(pos, n, &Accident_dispose) {
    out.emplace_back(list_entry(pos, Accident_dispose_t, Accident_queue)->md5);
  }
  return out;
}

class AccidentUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    g_disk = vb::test::mount_data_disk(root);
    vb::records::records_seams().get_disk_path = disk_path;
    vb::tsdb::set_directory("");
  }
  void TearDown() override {
    vb::records::accident_upload_stop();
    vb::records::accident_stop();
    vb::records::records_seams() = vb::records::default_records_seams();
  }

  // The rows the recorder restores, then the recorder and the upload thread.
  void start(const std::vector<seed_t> &seeds) {
    TAOS *bare = tdengine_connect(nullptr, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    taos_free_result(taos_query(bare, "CREATE DATABASE IF NOT EXISTS opchistory"));
    tdengine_disconnect(bare);
    TAOS *db = tdengine_connect(nullptr, 0, nullptr, nullptr, "opchistory");
    ASSERT_NE(db, nullptr);
    TAOS_RES *res = taos_query(db,
                               "CREATE TABLE IF NOT EXISTS accident_data (time TIMESTAMP, code_id INT, front_time INT, "
                               "after_time INT, Occurrence_time BIGINT, pack INT, cloud INT, md5 VARCHAR(34));");
    ASSERT_EQ(taos_errno(res), 0) << taos_errstr(res);
    taos_free_result(res);
    const int64_t later = clk->epoch_ms() / 1000 + 3600;  // windows not over: nothing to pack
    std::vector<vb::tsdb::Row> rows;
    for (const seed_t &s : seeds)
      rows.push_back({s.timeid, int64_t{7}, int64_t{1}, int64_t{1}, later, static_cast<int64_t>(s.pack),
                      static_cast<int64_t>(s.cloud), std::string(s.md5)});
    ASSERT_EQ(vb::tsdb::append(db, "accident_data", rows), 0);
    tdengine_disconnect(db);
    ASSERT_EQ(vb::records::accident_start(bridge.get()), 0);
    ASSERT_EQ(start_accident_upload_task(), 0);
    ASSERT_TRUE(clk->wait_for_sleepers(2));  // "accident" and "accident_upload"
  }

  // Moves the clock by whole seconds, letting both threads run each second.
  void advance_s(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clk->advance(1000);
      ASSERT_TRUE(clk->wait_for_sleepers(2));
    }
  }
  // Up to the next tick of "accident_upload" (every 5 s from its start).
  void next_tick() {
    advance_s(5 - static_cast<int>(elapsed_s() % 5));
  }
  int64_t elapsed_s() { return static_cast<int64_t>(clk->mono_ms() - mono0) / 1000; }

  vb::test::TempRoot root;
  vb::ScopedManualClock clk;
  const uint64_t mono0 = clk->mono_ms();
  std::unique_ptr<vantor_bridge_t> bridge = std::make_unique<vantor_bridge_t>();
  fake_cloud cloud;
  const std::string A = md5_of('a'), B = md5_of('b'), C = md5_of('c');
};

TEST_F(AccidentUpload, StartResetsTheHandshakeAndRunsOneThread) {
  accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_CLEAR);
  accident_upload_control.send_accident_create_upload_flag.store(true);
  accident_upload_control.rcv_accident_clear_flag.store(true);
  std::snprintf(accident_upload_control.rcv_md5, sizeof accident_upload_control.rcv_md5, "%s", A.c_str());
  start({});
  const int64_t now = clk->epoch_ms() / 1000;
  EXPECT_EQ(state(), ACCIDENT_STATE_INIT);
  EXPECT_FALSE(accident_upload_control.send_accident_create_upload_flag.load());
  EXPECT_FALSE(accident_upload_control.rcv_accident_clear_flag.load());
  for (const auto *t : {&accident_upload_control.accident_upload_time.send_md5_time,
                        &accident_upload_control.accident_upload_time.rcv_ftp_time,
                        &accident_upload_control.accident_upload_time.send_file_time,
                        &accident_upload_control.accident_upload_time.rcv_clear_file_time})
    EXPECT_EQ(t->load(), now);
  EXPECT_STREQ(accident_upload_control.send_md5, "");
  EXPECT_STREQ(accident_upload_control.rcv_md5, "");
  EXPECT_EQ(vb::test::threads_named("accident_upload"), 1);
  EXPECT_EQ(start_accident_upload_task(), -1);  // runs already
  EXPECT_EQ(vb::test::threads_named("accident_upload"), 1);
}

// The cloud client is offline: nothing is announced, each offer lapses at
// the next tick, the walk puts a lapsed record back, and the newest packed
// record keeps coming round; the unpacked one is never offered.
TEST_F(AccidentUpload, OfflineOffersLapseAndComeRoundAgain) {
  start({{1000, PACK_END, CLOUD_UP, A.c_str()},
         {2000, PACK_END, CLOUD_UP, B.c_str()},
         {3000, PACK_NON, CLOUD_NON, ""}});
  struct expect_t {
    Accident_Upload_State_t state;
    std::string offered;
    bool flag;
  };
  const std::vector<expect_t> ticks = {
      {ACCIDENT_STATE_WAITING_FTP, B, true},  // the newest packed record
      {ACCIDENT_STATE_INIT, B, true},         // never announced: lapses at once
      {ACCIDENT_STATE_WAITING_FTP, A, true},  // B put back on the way, A picked
      {ACCIDENT_STATE_INIT, A, true},
      {ACCIDENT_STATE_WAITING_FTP, B, true},  // B again
      {ACCIDENT_STATE_INIT, B, true},
      {ACCIDENT_STATE_INIT, "none", false},   // both put back, none picked
      {ACCIDENT_STATE_WAITING_FTP, B, true},
  };
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    next_tick();
    SCOPED_TRACE("tick " + std::to_string(i + 1));
    EXPECT_EQ(state(), ticks[i].state);
    EXPECT_EQ(offered_md5(), ticks[i].offered);
    EXPECT_EQ(accident_upload_control.send_accident_create_upload_flag.load(), ticks[i].flag);
    if (ticks[i].offered != "none") {
      EXPECT_EQ(std::string(accident_upload_control.send_md5), ticks[i].offered);
    }
  }
  EXPECT_EQ(records_in_memory(), (std::vector<std::string>{"", B, A}));
}

// Announced at once: the deadline moves to 600 s after the announcement; a
// late answer finds the handshake reset and applies to the record offered
// then, whose own MD5 the finish report names.
TEST_F(AccidentUpload, AnnouncementDeadlineAndLateAnswer) {
  start({{1000, PACK_END, CLOUD_UP, A.c_str()}, {2000, PACK_END, CLOUD_UP, B.c_str()}});
  next_tick();
  ASSERT_TRUE(cloud.announce());
  EXPECT_EQ(cloud.announced, B);
  const int64_t announced_at = clk->epoch_ms() / 1000;
  EXPECT_EQ(accident_upload_control.accident_upload_time.send_md5_time.load(), announced_at);
  EXPECT_EQ(accident_upload_control.accident_upload_time.rcv_ftp_time.load(), announced_at + 600);
  advance_s(595);  // ticks up to 595 s after the announcement keep waiting
  EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_FTP);
  advance_s(5);
  EXPECT_EQ(state(), ACCIDENT_STATE_INIT);
  next_tick();  // B put back, A picked
  EXPECT_EQ(offered_md5(), A);
  advance_s(2);  // the answer to B's announcement, 607 s late
  EXPECT_EQ(cloud.upload(), A);
  const int64_t uploaded_at = clk->epoch_ms() / 1000;
  EXPECT_EQ(accident_upload_control.accident_upload_time.send_file_time.load(), uploaded_at);
  EXPECT_EQ(accident_upload_control.accident_upload_time.rcv_clear_file_time.load(), uploaded_at + 120);
}

// The clear comes 3 s after the upload, while the thread waits for it: the
// wait ends within the second, the record is deleted, its offer forgotten.
TEST_F(AccidentUpload, ClearEndsTheWaitWithinASecond) {
  start({{1000, PACK_END, CLOUD_UP, A.c_str()}, {2000, PACK_END, CLOUD_UP, B.c_str()}});
  next_tick();
  ASSERT_TRUE(cloud.announce());
  advance_s(4);  // one second before the next tick
  ASSERT_EQ(cloud.upload(), B);
  advance_s(1);  // the tick begins the wait
  advance_s(2);
  EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_CLEAR);
  EXPECT_EQ(offered_md5(), B);
  EXPECT_EQ(cloud.clear(B), 0);
  advance_s(1);
  EXPECT_EQ(state(), ACCIDENT_STATE_INIT);
  EXPECT_EQ(offered_md5(), "none");  // deleted by "accident" within that second
  EXPECT_EQ(records_in_memory(), (std::vector<std::string>{A}));
  EXPECT_FALSE(accident_upload_control.send_accident_create_upload_flag.load());
  advance_s(5);  // the next tick, 5 s after the wait
  EXPECT_EQ(offered_md5(), A);
  EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_FTP);
}

// No clear: the wait gives up 600 s after the tick that began it, and the
// record is offered again.
TEST_F(AccidentUpload, WithoutClearTheWaitEndsAfter600s) {
  start({{1000, PACK_END, CLOUD_UP, A.c_str()}});
  next_tick();
  ASSERT_TRUE(cloud.announce());
  ASSERT_EQ(cloud.upload(), A);
  next_tick();  // the wait begins
  advance_s(599);
  EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_CLEAR);
  advance_s(1);
  EXPECT_EQ(state(), ACCIDENT_STATE_INIT);
  EXPECT_EQ(records_in_memory(), (std::vector<std::string>{A}));
  next_tick();  // the lapsed offer is put back
  next_tick();
  EXPECT_EQ(offered_md5(), A);
  EXPECT_TRUE(accident_upload_control.send_accident_create_upload_flag.load());
}

// A clear of the offered record before its upload: the record goes and so
// does the offer; a clear of another record leaves the offer alone.
TEST_F(AccidentUpload, DeletingTheOfferedRecordClearsTheOffer) {
  start({{1000, PACK_END, CLOUD_UP, A.c_str()},
         {2000, PACK_END, CLOUD_UP, B.c_str()},
         {3000, PACK_END, CLOUD_UP, C.c_str()}});
  next_tick();
  ASSERT_EQ(offered_md5(), C);
  // A is CLOUD_UP, so it is marked and deleted too.
  EXPECT_EQ(cloud.clear(A), 0);
  advance_s(1);
  EXPECT_EQ(offered_md5(), C);
  EXPECT_EQ(cloud.clear(C), 0);
  advance_s(1);
  EXPECT_EQ(offered_md5(), "none");
  EXPECT_EQ(records_in_memory(), (std::vector<std::string>{B}));
  EXPECT_EQ(cloud.announce(), false);  // nothing to send; the flag is taken down
}

// The pick races the platform's clears and the deletions of "accident";
// meant for ThreadSanitizer as much as for the assertions.
TEST_F(AccidentUpload, PickAgainstClearsAndDeletions) {
  std::vector<std::string> md5s;
  std::vector<seed_t> seeds;
  for (int i = 0; i < 24; ++i) md5s.push_back(std::string(31, 'd') + static_cast<char>('A' + i));
  for (int i = 0; i < 24; ++i) seeds.push_back({1000 + i, PACK_END, CLOUD_UP, md5s[i].c_str()});
  start(seeds);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> deleted{0};
  std::thread platform([&] {
    while (!done.load()) {
      vb::records::accident_upload_offer_t offer{};
      if (vb::records::accident_upload_offer(&offer) && deleted < md5s.size())
        accident_del_api(md5s[deleted++].c_str());  // whichever one, while another may be picked
      std::this_thread::yield();
    }
  });
  // Ticks until the platform has deleted them all (on a loaded machine its
  // thread may miss many ticks) and they are gone; the bound only ends a
  // run that never gets there.
  for (int i = 0; i < 5000 && (deleted < md5s.size() || !records_in_memory().empty()); ++i) next_tick();
  done.store(true);
  platform.join();
  EXPECT_TRUE(records_in_memory().empty());
  EXPECT_EQ(offered_md5(), "none");
}

}  // namespace
