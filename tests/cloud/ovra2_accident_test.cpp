// The accident package handshake of the cloud client against a private
// broker, the fake platform and the transfer peer: a packed record restored
// by the real recorder from "accident_data" on a scratch data disk, offered
// by the real upload thread, its package a fixture file.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ovra2_uploads.h"
#include "common/file_util.h"
#include "common/json.h"
#include "records/accident.h"
#include "records/accident_upload.h"
#include "records/records_seams.h"
#include "records/tsdb/tsdb.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"
#include "cloud_rig.h"
#include "transfer_rig.h"

namespace {

using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;
using vb::test::cloud::TransferPeer;

using vb::test::cloud::test_disk;
// This is a reference to the cloud rig's own string, not a copy: assigning it in the rig below
// changes the disk path for every user of g_test_disk.
std::string &g_disk = vb::test::cloud::g_test_disk;

// Serves twice: as the row's timestamp and as the first half of the package's name. With kCode the
// file becomes 1767225000000_7.tar.gz, so row and file must keep using the same two constants.
constexpr int64_t kTimeId = 1767225000000;
constexpr int kCode = 7;
// The explicit length keeps the zero byte and what follows it. Built from the bare literal, the
// string would end after the 16 characters of "fixture package ", and an upload cut at a zero byte
// would go unnoticed.
const std::string kPackage = std::string("fixture package \0 with a zero byte\n", 35);
constexpr const char *kPass64 = "c2VjcmV0";  // "secret"

// A snapshot of a value that other threads change, so the tests poll it with eventually() wherever
// a thread still has to act.
Accident_Upload_State_t state() { return accident_upload_control.accident_upload_state.load(); }

// The handshake's record put back as it was.
struct ScopedAccidentControl {
  // These initialisers take the values when the object is created, so it has to exist before a
  // test stores anything in the control block.
  Accident_Upload_State_t st = state();
  bool create = accident_upload_control.send_accident_create_upload_flag.load();
  bool clear = accident_upload_control.rcv_accident_clear_flag.load();
  // The received MD5 is not saved, just cut to an empty text, so that a later test cannot match
  // one left over from here.
  ~ScopedAccidentControl() {
    accident_upload_control.accident_upload_state.store(st);
    accident_upload_control.send_accident_create_upload_flag.store(create);
    accident_upload_control.rcv_accident_clear_flag.store(clear);
    accident_upload_control.rcv_md5[0] = '\0';
  }
};

// The cloud client in operation on the platform; with_record: the recorder
// and the upload thread running, one packed record ready to offer.
struct AccidentRig : SiteRig {
  // Declared first among the members and therefore destroyed last of them: the control block is
  // put back after the destructor body has stopped the threads that write to it.
  ScopedAccidentControl control;
  PlatformSite site;
  TransferPeer peer;
  // Stays null unless the whole set-up succeeded. A constructor cannot use ASSERT, so each test
  // checks this pointer before doing anything else.
  mqtt_ovra2_var_t *v = nullptr;
  vb::records::records_seams_t saved_records = vb::records::records_seams();
  // Handed to the recorder as a raw pointer, so it must outlive the recorder; the destructor body
  // stops the threads before the members are released.
  std::unique_ptr<vantor_bridge_t> bridge = std::make_unique<vantor_bridge_t>();
  std::string package, md5;
  // True once the recorder runs; it tells the destructor whether there is anything to stop.
  bool threads = false;

  // The disk, the package and its MD5 come first, because the database row written by
  // start_recorder() carries that MD5 and the recorder looks for the file on that disk.
  explicit AccidentRig(bool with_record = true) {
    g_disk = root.path("/mnt/ssd");
    std::filesystem::create_directories(g_disk + "/accident");
    // One mount table line (device, mount point, type, options), written under the scratch root,
    // that makes the scratch directory look like a mounted ext4 disk.
    vb::test::spit(root.path("/etc/mtab"), "/dev/sda1 " + g_disk + " ext4 rw 0 0\n");
    vb::records::records_seams().get_disk_path = test_disk;
    package = g_disk + "/accident/" + std::to_string(kTimeId) + "_" + std::to_string(kCode) + ".tar.gz";
    vb::test::spit(package, kPackage);
    // Room for 32 hex digits and the terminating zero.
    char sum[33] = {};
    get_file_md5(package.c_str(), sum);
    md5 = sum;
    if (!site.up() || !peer.ready()) return;
    mqtt_ovra2_var_t *client = in_operation(site.broker);
    if (client == nullptr) return;
    // The client goes into v after this step, so a recorder that failed to start also shows up as
    // a null v.
    if (with_record && !start_recorder()) return;
    v = client;
  }
  ~AccidentRig() {
    // The client goes first, while its broker still exists: site is a member and is destroyed
    // before the base rig's destructor runs.
    vb::cloud::cloud_reset_for_test();
    // Stopped in the reverse order of their start. Both stops run even if just the recorder came
    // up, as the flag is set before the upload task is started.
    if (threads) {
      vb::records::accident_upload_stop();
      vb::records::accident_stop();
    }
    // The seams and the disk path change back after the threads have ended, so no running thread
    // sees them switch.
    vb::records::records_seams() = saved_records;
    g_disk.clear();
  }

  // Builds the database state the recorder restores from, then starts the recorder and the upload
  // thread. False at any step leaves v null and fails the test at its first assertion.
  bool start_recorder() {
    vb::tsdb::set_directory("");
    // The first connection names no database, since opchistory may not exist yet; the second one
    // below selects it.
    TAOS *bare = tdengine_connect(nullptr, 0, nullptr, nullptr, nullptr);
    if (bare == nullptr) return false;
    taos_free_result(taos_query(bare, "CREATE DATABASE IF NOT EXISTS opchistory"));
    tdengine_disconnect(bare);
    TAOS *db = tdengine_connect(nullptr, 0, nullptr, nullptr, "opchistory");
    if (db == nullptr) return false;
    // Removes rows left by an earlier rig, which would otherwise be restored and offered as well.
    // A missing table is no error here.
    taos_free_result(taos_query(db, "DROP TABLE IF EXISTS accident_data"));
    // The column order here is the order of the values in the row below; change both together.
    TAOS_RES *res = taos_query(db,
                               "CREATE TABLE IF NOT EXISTS accident_data (time TIMESTAMP, code_id INT, front_time INT, "
                               "after_time INT, Occurrence_time BIGINT, pack INT, cloud INT, md5 VARCHAR(34));");
    // The error code belongs to the result and has to be read before the result is freed.
    const bool made = taos_errno(res) == 0;
    taos_free_result(res);
    // Whole seconds, one hour ahead of the test clock, whereas the row's time column holds
    // milliseconds.
    const int64_t later = clk->epoch_ms() / 1000 + 3600;
    std::vector<vb::tsdb::Row> rows = {{kTimeId, int64_t{kCode}, int64_t{1}, int64_t{1}, later,
                                        static_cast<int64_t>(PACK_END), static_cast<int64_t>(CLOUD_UP), md5}};
    // The row is appended only if the table was made; the connection is closed in either case
    // before the outcome is judged.
    const bool appended = made && vb::tsdb::append(db, "accident_data", rows) == 0;
    tdengine_disconnect(db);
    // The row has to be in the table before this start, because the record reaches the recorder by
    // being restored and not by a live accident.
    if (!appended || vb::records::accident_start(bridge.get()) != 0) return false;
    threads = true;
    if (start_accident_upload_task() != 0) return false;
    // Waits until all three threads sleep on the test clock. A tick given earlier could pass
    // before a thread has begun its wait.
    return clk->wait_for_sleepers(3);  // the cycle, "accident" and "accident_upload"
  }
  Platform &platform() { return *site.platform; }
  // Whole seconds of the three threads until the announcement arrives.
  std::optional<vb::test::cloud::platform_msg> announcement(int seconds = 20) {
    // Looks before it ticks, so an announcement that is already there costs no clock time. After
    // the last tick one longer look follows without moving the clock.
    for (int i = 0; i < seconds; ++i) {
      if (auto m = platform().next("AccidentCreateUpload", "LcPost", 50)) return m;
      tick(1, 3);
    }
    return platform().next("AccidentCreateUpload", "LcPost", 2000);
  }
  // The info argument is the inside of the object, without braces. True means the command was
  // handed over, not that the client has handled it, so callers wait for an effect.
  bool resp(const std::string &func, const std::string &info) {
    return platform().command("resp " + func + " {\"seq\": 5, \"result\": 0, \"info\": {" + info + "}}");
  }
  // The user name picks the outcome at the transfer peer: "vb" may store the file, "ro" is
  // refused.
  std::string ftp_info(const std::string &file, const char *user) const {
    return "\"file\": \"" + file + "\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(peer.ftp_port()) +
           ", \"user\": \"" + user + "\", \"passwd\": \"" + kPass64 + "\"";
  }
  // Accepts n lines or more, so repeats do no harm. The wait is in real time, as the test clock
  // stands still meanwhile.
  bool logged(const std::string &needle, int n = 1) {
    return vb::test::eventually([&] { return log.count(vb::LOG_STREAM_PROGRAM, needle) >= n; }, std::chrono::seconds(15));
  }
  // Searches every log line for both forms of the password, the encoded one as received and the
  // decoded one.
  bool password_logged() const {
    for (const auto &l : log.lines())
      if (l.text.find("secret") != std::string::npos || l.text.find(kPass64) != std::string::npos) return true;
    return false;
  }
};

// The result points into the tree owned by holder and is valid until holder is reset or goes out
// of scope. It is null if the text has no "messages" member.
const cJSON *messages_of(const vb::test::cloud::platform_msg &m, vb::JsonPtr &holder) {
  holder = vb::test::cloud::strict(m.text);
  return cJSON_GetObjectItem(holder.get(), "messages");
}

// The whole handshake over HTTP: announcement with the record's MD5 and the
// package's size, the upload, the finish report, the clear.
TEST(CloudAccident, AnnounceUploadByHttpFinishAndClear) {
  AccidentRig rig;
  ASSERT_NE(rig.v, nullptr);
  auto ann = rig.announcement();
  ASSERT_TRUE(ann.has_value());
  vb::JsonPtr a;
  const cJSON *msg = messages_of(*ann, a);
  ASSERT_NE(msg, nullptr) << ann->text;
  EXPECT_EQ(std::string(cJSON_GetObjectItem(msg, "md5")->valuestring), rig.md5);
  EXPECT_EQ(cJSON_GetObjectItem(msg, "fileSize")->valuedouble, static_cast<double>(kPackage.size()));
  // Checked on the raw text, because parsing drops the blank.
  EXPECT_NE(ann->text.find("\", \"fileSize\":"), std::string::npos) << "the blank after the comma";
  EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_FTP);
  // The deadline lies 600 seconds after the moment it was set. The exact comparison works because
  // the clock has not moved since then.
  EXPECT_EQ(accident_upload_control.accident_upload_time.rcv_ftp_time.load(), vb::epoch_s() + 600);

  // The platform's file name differs from the package's own name on disk, so the checks below show
  // which of the two is used.
  ASSERT_TRUE(rig.resp("AccidentUploadInfo", "\"file\": \"site.tar.gz\", \"uploadurl\": \"" + rig.peer.http("/ok") + "\""));
  auto fin = rig.platform().next("AccidentFinishUpload", "LcPost", 15000);
  ASSERT_TRUE(fin.has_value());
  vb::JsonPtr f;
  msg = messages_of(*fin, f);
  ASSERT_NE(msg, nullptr) << fin->text;
  EXPECT_EQ(std::string(cJSON_GetObjectItem(msg, "fileName")->valuestring), "site.tar.gz");
  EXPECT_EQ(std::string(cJSON_GetObjectItem(msg, "md5")->valuestring), rig.md5);
  EXPECT_EQ(cJSON_GetObjectItem(msg, "fileSize")->valuedouble, static_cast<double>(kPackage.size()));
  // Polled, since the report can reach the platform before the client's thread has stored the new
  // state.
  ASSERT_TRUE(vb::test::eventually([] { return state() == ACCIDENT_STATE_WAITING_CLEAR; }));
  auto post = rig.peer.last_post();
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->filename, "site.tar.gz");
  EXPECT_EQ(post->content, kPackage);
  EXPECT_TRUE(vb::test::exists(rig.package)) << "kept until the clear";

  ASSERT_TRUE(rig.resp("AccidentClear", "\"md5\": \"" + rig.md5 + "\""));
  ASSERT_TRUE(rig.logged("accident del api res = [0]!"));
  // The flag is raised after that line; the upload's wait takes it down
  // only once the clock moves on.
  EXPECT_TRUE(vb::test::eventually([] { return accident_upload_control.rcv_accident_clear_flag.load(); }));
  EXPECT_EQ(std::string(accident_upload_control.rcv_md5), rig.md5);
  // Up to five seconds for the recorder to act on the flag; the loop ends as soon as the file is
  // gone.
  for (int i = 0; i < 5 && vb::test::exists(rig.package); ++i) rig.tick(1, 3);
  EXPECT_FALSE(vb::test::exists(rig.package)) << "the recorder deletes the cleared record";
}

// FTP: delivered and reported, the package goes; refused by the server
// (user "ro"), the package stays, the handshake starts again and the
// record is announced again.
TEST(CloudAccident, FtpUploadDeliversOrKeepsThePackage) {
  {
    // The inner scope ends this rig before the second is built: both use the same global control
    // block, disk path and database table.
    AccidentRig rig;
    ASSERT_NE(rig.v, nullptr);
    ASSERT_TRUE(rig.announcement().has_value());
    ASSERT_TRUE(rig.resp("AccidentUploadInfo", rig.ftp_info("up.tar.gz", "ro")));
    ASSERT_TRUE(rig.logged("msg_accident_file_ftp_send false!"));
    ASSERT_TRUE(vb::test::eventually([] { return state() == ACCIDENT_STATE_INIT; }));
    EXPECT_TRUE(vb::test::exists(rig.package));
    EXPECT_EQ(rig.platform().count("AccidentFinishUpload"), 0);
    // The failed upload left the record in place, so further ticks bring a second announcement of
    // it without any new row.
    ASSERT_TRUE(rig.announcement().has_value()) << "offered again";
    EXPECT_FALSE(rig.password_logged());
  }
  AccidentRig rig;
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.announcement().has_value());
  ASSERT_TRUE(rig.resp("AccidentUploadInfo", rig.ftp_info("up.tar.gz", "vb")));
  ASSERT_TRUE(rig.platform().next("AccidentFinishUpload", "LcPost", 15000).has_value());
  ASSERT_TRUE(vb::test::eventually([] { return state() == ACCIDENT_STATE_WAITING_CLEAR; }));
  EXPECT_EQ(rig.peer.ftp_file("up.tar.gz"), kPackage);
  // Unlike the HTTP case, the package is already gone while the state still waits for the clear.
  EXPECT_FALSE(vb::test::exists(rig.package));
  EXPECT_FALSE(rig.password_logged());
}

// The clear's MD5 text: up to 33 characters taken (whatever record it
// names), 34 refused and the handshake reset; without "md5" refused too.
TEST(CloudAccident, ClearMd5LengthLimit) {
  // Without the recorder and the upload thread nothing else moves the state, so the test can set
  // it by hand.
  AccidentRig rig(false);
  ASSERT_NE(rig.v, nullptr);
  struct Case {
    std::string info;
    bool taken;
  };
  // The limit from both sides: 33 characters, 34 bytes with the terminating zero, are taken, and
  // one more is refused.
  const std::vector<Case> cases = {{"\"md5\": \"" + std::string(33, 'a') + "\"", true},
                                   {"\"md5\": \"" + std::string(34, 'b') + "\"", false},
                                   {"\"other\": 1", false}};
  int n = 0;
  for (const Case &c : cases) {
    // Starts each case away from INIT and with the flag down, so that a reset or a raised flag can
    // come only from this case's command.
    accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_CLEAR);
    accident_upload_control.rcv_accident_clear_flag.store(false);
    ASSERT_TRUE(rig.resp("AccidentClear", c.info));
    if (c.taken) {
      ASSERT_TRUE(vb::test::eventually([] { return accident_upload_control.rcv_accident_clear_flag.load(); }));
      EXPECT_EQ(std::string(accident_upload_control.rcv_md5), std::string(33, 'a'));
      EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_CLEAR);
    } else {
      ASSERT_TRUE(vb::test::eventually([] { return state() == ACCIDENT_STATE_INIT; })) << c.info;
      EXPECT_FALSE(accident_upload_control.rcv_accident_clear_flag.load());
    }
    ++n;
  }
  // One line for each refused case: the second is too long, the third has no "md5".
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "MD5 string too long!"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "no report md5!"), 1);
}

// Instructions while no record is offered, or incomplete ones: refused,
// the handshake reset, nothing sent.
TEST(CloudAccident, UploadInfoWithoutOfferOrTargetResets) {
  AccidentRig rig(false);
  ASSERT_NE(rig.v, nullptr);
  // The first instruction is complete and fails because nothing is offered. The second lacks the
  // port and the password, the third the file name.
  const std::vector<std::string> cases = {
      "\"file\": \"a.tar.gz\", \"uploadurl\": \"" + rig.peer.http("/ok") + "\"",
      "\"file\": \"a.tar.gz\", \"host\": \"127.0.0.1\", \"user\": \"vb\"",
      "\"uploadurl\": \"" + rig.peer.http("/ok") + "\""};
  for (const std::string &c : cases) {
    // Set again for each case, as the reset by the previous one would otherwise satisfy the check
    // below.
    accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_FTP);
    ASSERT_TRUE(rig.resp("AccidentUploadInfo", c));
    EXPECT_TRUE(vb::test::eventually([] { return state() == ACCIDENT_STATE_INIT; })) << c;
  }
  EXPECT_FALSE(rig.peer.last_post().has_value());
  EXPECT_EQ(rig.platform().count("AccidentFinishUpload"), 0);
}

// The handshake runs on the cloud client alone: the station controller's
// upload instructions and clears touch nothing.
TEST(CloudAccident, TheStationControllersAcknowledgementsAreIgnored) {
  // Created before the rig and so destroyed after it, when the client can no longer touch the
  // control block.
  ScopedAccidentControl control;
  SiteRig rig;
  PlatformSite site;
  ASSERT_TRUE(site.up());
  rig.settings_on("mqtt_stactrl", site.broker.port());
  ASSERT_NE(rig.start("mqtt_stactrl"), nullptr);
  // A state that would show a reaction: on the cloud client an upload instruction without a
  // target, like the one below, resets it to INIT.
  accident_upload_control.accident_upload_state.store(ACCIDENT_STATE_WAITING_FTP);
  ASSERT_TRUE(site.platform->command(R"(resp AccidentUploadInfo {"seq": 5, "info": {"file": "a.tar.gz"}})"));
  ASSERT_TRUE(site.platform->command(R"(resp AccidentClear {"seq": 6, "info": {"md5": "0123"}})"));
  // Delivered in order: once a later message is taken in, both were handled.
  ASSERT_TRUE(site.platform->command(R"(resp NothingKnown {"seq": 7})"));
  ASSERT_TRUE(vb::test::eventually([&] {
    return rig.log.count(vb::LOG_STREAM_PROGRAM, "function_id:NothingKnown") == 1;
  }));
  EXPECT_EQ(state(), ACCIDENT_STATE_WAITING_FTP);
  EXPECT_FALSE(accident_upload_control.rcv_accident_clear_flag.load());
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "accident rcv celar md5"), 0);
}

}  // namespace
