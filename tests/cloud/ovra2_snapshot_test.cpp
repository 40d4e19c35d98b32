// The "History" snapshot upload against a private broker, the fake platform
// and the transfer peer: a running snapshot writer on a small tag root (its
// pause is real), a fixture day folder on the data disk, a fake CPU sampler
// and the product model from a fake factory program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_uploads.h"
#include "common/file_util.h"
#include "common/json.h"
#include "records/records_seams.h"
#include "records/records_threads.h"
#include "records/snapshot.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"
#include "uaserver/system_info.h"
#include "cloud_rig.h"
#include "transfer_rig.h"

namespace {

using vb::test::cloud::Platform;
using vb::test::cloud::PlatformSite;
using vb::test::cloud::SiteRig;
using vb::test::cloud::TransferPeer;

using vb::test::cloud::test_disk;
std::string &g_disk = vb::test::cloud::g_test_disk;

std::atomic<double> g_cpu{10.0};
std::atomic<int> g_samples{0};
int fake_cpu(double *used) {
  ++g_samples;
  *used = g_cpu.load();
  return 0;
}

constexpr const char *kDay = "2025-12-30";
const std::string kCsv = "\xEF\xBB\xBFtime,P\n2025-12-30 10:00:00,1.50\n2025-12-30 10:00:15,1.75\n";
// "secret", as the platform sends it.
constexpr const char *kPass64 = "c2VjcmV0";

std::string md5_of_file(const std::string &path) {
  char md5[33] = {};
  return get_file_md5(path.c_str(), md5) == 0 ? std::string(md5) : std::string();
}

struct Reply {
  int seq = -1, result = -1;
  long long size = -1;
  std::string md5 = "?";
};

// The cloud client in operation, the snapshot writer running on a root of
// its own (one device), the fixture file "<history>/2025-12-30/BMS7.csv".
struct SnapRig : SiteRig {
  PlatformSite site;
  TransferPeer peer;
  mqtt_ovra2_var_t *v = nullptr;
  vb::records::records_seams_t saved_records = vb::records::records_seams();
  vb::cloud::cpu_sampler_fn saved_sampler = vb::cloud::cpu_sampler();
  std::string saved_factory = vb::uaserver::system_info_paths().factory_program;
  std::unique_ptr<vantor_bridge_t> writer_root = std::make_unique<vantor_bridge_t>();
  std::string source;

  explicit SnapRig(const char *model = "TQ-EMS-100") {
    g_disk = root.path("/mnt/ssd");
    std::filesystem::create_directories(g_disk + "/history/" + kDay);
    source = g_disk + "/history/" + kDay + "/BMS7.csv";
    vb::test::spit(source, kCsv);
    vb::records::records_seams().get_disk_path = test_disk;
    g_cpu = 10.0;
    g_samples = 0;
    vb::cloud::cpu_sampler() = fake_cpu;
    const std::string factory = root.path("/factory");
    vb::test::spit(factory, std::string("#!/bin/sh\necho PRODUCT=") + model + "\n");
    ::chmod(factory.c_str(), 0755);
    vb::uaserver::system_info_paths().factory_program = factory;
    vb::uaserver::product_model_reset_for_test();

    if (!site.up() || !peer.ready()) return;
    mqtt_ovra2_var_t *client = in_operation(site.broker);
    if (client == nullptr) return;
    vb::tagdb::add_device(vb::tagdb::add_channel(writer_root.get(), "COM1", PROTOCOL_TYPE_NONE), "W1");
    if (!vb::records::snapshoot_start(snapshoot_param_s{3600}, writer_root.get())) return;
    if (!clk->wait_for_sleepers(2)) return;  // the cycle and the writer's start delay
    clk->advance(20000);
    if (!clk->wait_for_sleepers(2) || get_history_dir() == nullptr) return;
    v = client;
  }
  ~SnapRig() {
    // A task sends its answer and then ends: a test that has its answer
    // may come here before the task's thread has ended.
    EXPECT_TRUE(vb::cloud::wait_snapshoot_tasks(10000)) << "every test lets its tasks end";
    vb::records::snapshoot_stop();
    vb::cloud::cloud_reset_for_test();
    vb::records::records_seams() = saved_records;
    vb::cloud::cpu_sampler() = saved_sampler;
    vb::uaserver::system_info_paths().factory_program = saved_factory;
    vb::uaserver::product_model_reset_for_test();
    g_disk.clear();
  }

  // A "History" request with info members (JSON text without braces).
  bool request(int seq, const std::string &info_members) {
    return site.platform->command("set History {\"seq\": " + std::to_string(seq) + ", \"info\": {" + info_members +
                                  "}}");
  }
  std::string ftp_target(const std::string &file, const char *user = "vb") const {
    return "\"no\": \"BMS7\", \"date\": \"" + std::string(kDay) + "\", \"file\": \"" + file +
           "\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(peer.ftp_port()) + ", \"user\": \"" + user +
           "\", \"passwd\": \"" + kPass64 + "\"";
  }
  std::string http_target(const std::string &file, const std::string &path = "/ok") const {
    return "\"no\": \"BMS7\", \"date\": \"" + std::string(kDay) + "\", \"file\": \"" + file + "\", \"uploadurl\": \"" +
           peer.http(path) + "\"";
  }
  // Moves the clock in 100 ms steps until the nth task has started and no
  // task runs any more.
  bool run_tasks(int started) {
    const std::string begun = "[snapshoot] 开始处理上传";
    if (!vb::test::eventually([&] { return log.count(vb::LOG_STREAM_PROGRAM, begun) >= started; },
                              std::chrono::seconds(10)))
      return false;
    for (int i = 0; i < 600; ++i) {
      if (vb::cloud::wait_snapshoot_tasks(0)) return true;
      clk->wait_for_sleepers(3, std::chrono::milliseconds(500));  // the cycle, the writer and the task
      clk->advance(100);
    }
    return vb::cloud::wait_snapshoot_tasks(0);
  }
  Reply reply() {
    Reply r;
    auto m = site.platform->next("History", "SetResp", 10000);
    if (!m) return r;
    vb::JsonPtr j = vb::test::cloud::strict(m->text);
    if (!j) return r;
    const cJSON *info = cJSON_GetObjectItem(j.get(), "info");
    r.seq = cJSON_GetObjectItem(j.get(), "seq")->valueint;
    r.result = cJSON_GetObjectItem(j.get(), "result")->valueint;
    if (cJSON_IsObject(info)) {
      r.size = static_cast<long long>(cJSON_GetObjectItem(info, "size")->valuedouble);
      r.md5 = cJSON_GetObjectItem(info, "md5")->valuestring;
    }
    return r;
  }
  bool password_logged() const {
    for (const auto &l : log.lines())
      if (l.text.find("secret") != std::string::npos || l.text.find(kPass64) != std::string::npos) return true;
    return false;
  }
};

TEST(CloudSnapshotName, ArchiveNamesEndInZip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cabinet.CSV", "cabinet.zip"}, {"data", "data.zip"},     {"a.Csv", "a.zip"},  {".csv", ".zip"},
      {"csv", "csv.zip"},             {"x.csv.bak", "x.csv.bak.zip"}, {"", ".zip"}, {"dir/day.csv", "dir/day.zip"}};
  for (const auto &[file, remote] : cases) EXPECT_EQ(snapshoot_derive_remote_upload_name(file.c_str()), remote) << file;
}

// Requests that fail before any transfer are answered with result 1, size
// 0 and an empty MD5 by the task; nothing is copied.
TEST(CloudSnapshot, MissingOrMisnamedSourceAnswersFailure) {
  SnapRig rig;
  ASSERT_NE(rig.v, nullptr);
  const std::string url = rig.peer.http("/ok");
  const std::vector<std::string> cases = {
      R"("no": "BMS7", "date": "2025-12-29", "file": "a.csv")",         // no such day
      R"("no": "BMS8", "date": "2025-12-30", "file": "a.csv")",         // no such device
      R"("no": "../2025-12-30/BMS7", "date": ".", "file": "a.csv")",    // paths
      R"("no": "BMS7", "date": "..", "file": "a.csv")",
      R"("no": "BMS7", "date": "2025-12-30", "file": "dir/")",          // no file name
      R"("no": "BMS7", "date": "2025-12-30", "file": "..")",
  };
  int seq = 40;
  for (const std::string &c : cases) {
    ASSERT_TRUE(rig.request(++seq, c + ", \"uploadurl\": \"" + url + "\""));
    const Reply r = rig.reply();
    EXPECT_EQ(r.seq, seq) << c;
    EXPECT_EQ(r.result, 1) << c;
    EXPECT_EQ(r.size, 0) << c;
    EXPECT_EQ(r.md5, "") << c;
    ASSERT_TRUE(vb::test::eventually([&] { return rig.v->snapshoot_thread_state == 0; }));
  }
  EXPECT_FALSE(rig.peer.last_post().has_value());
  // Requests lacking members are refused by the dispatcher's answer.
  ASSERT_TRUE(rig.request(60, R"("no": "BMS7", "date": "2025-12-30", "file": "a.csv", "host": "127.0.0.1")"));
  EXPECT_EQ(rig.reply().result, 1);
  ASSERT_TRUE(rig.request(61, R"("date": "2025-12-30", "file": "a.csv", "uploadurl": "http://127.0.0.1:1/")"));
  EXPECT_EQ(rig.reply().result, 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "no no!"), 1);
}

// An idle CPU: the day's file goes zipped, the remote name derived from
// "file"; the server's copy is the archive the reply describes, holding the
// source under the working copy's name. The password is never logged.
TEST(CloudSnapshot, IdleCpuUploadsTheArchiveByFtp) {
  SnapRig rig;
  ASSERT_NE(rig.v, nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {{"cabinet.CSV", "cabinet.zip"},
                                                                  {"data", "data.zip"}};
  int seq = 70, started = 0;
  for (const auto &[file, remote] : cases) {
    ASSERT_TRUE(rig.request(++seq, rig.ftp_target(file)));
    ASSERT_TRUE(rig.run_tasks(++started));
    const Reply r = rig.reply();
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.result, 0);
    ASSERT_TRUE(rig.peer.ftp_has(remote)) << remote;
    const std::string got = rig.peer.ftp_file(remote);
    EXPECT_EQ(r.size, static_cast<long long>(got.size()));
    vb::test::spit(rig.root.path("/got.zip"), got);
    EXPECT_EQ(r.md5, md5_of_file(rig.root.path("/got.zip")));
    int status = -1;
    const std::string listing = vb::test::run_capture(
        {"python3", "-c",
         "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nn=z.namelist()\nsys.stdout.write(n[0]+'|'+"
         "z.read(n[0]).decode('utf-8'))",
         rig.root.path("/got.zip")},
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing, file + "|" + kCsv);
    EXPECT_FALSE(vb::test::exists(rig.source + ".zip")) << "sent, then deleted";
  }
  EXPECT_EQ(g_samples.load(), 10) << "one good pass of five samples per upload";
  EXPECT_EQ(vb::test::slurp(rig.source), kCsv) << "the day's file is left as it was";
  EXPECT_FALSE(rig.password_logged());
}

// A CPU that stays busy: ten passes of five samples (the sampler's own
// time; no wait of the task's beside the 5 s), then the CSV itself over
// HTTP, the remote name unchanged as the form's file name.
TEST(CloudSnapshot, BusyCpuSendsTheCsvByHttpAfterTenPasses) {
  SnapRig rig;
  ASSERT_NE(rig.v, nullptr);
  g_cpu = 90.0;
  const uint64_t mono0 = rig.clk->mono_ms();
  ASSERT_TRUE(rig.request(80, rig.http_target("cabinet.CSV")));
  ASSERT_TRUE(rig.run_tasks(1));
  EXPECT_LT(rig.clk->mono_ms() - mono0, 20000u) << "the pause and the 5 s wait only";
  const Reply r = rig.reply();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.size, static_cast<long long>(kCsv.size()));
  EXPECT_EQ(r.md5, md5_of_file(rig.source));
  EXPECT_EQ(g_samples.load(), 50);
  auto post = rig.peer.last_post();
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->path, "/ok");
  EXPECT_EQ(post->filename, "cabinet.CSV");
  EXPECT_EQ(post->content, kCsv);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "本轮不满足压缩条件"), 50);
}

// "TQ-HXR-720" never compresses and never samples the CPU.
TEST(CloudSnapshot, ModelWithoutCompressionSendsTheCsvUnsampled) {
  SnapRig rig("TQ-HXR-720");
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.request(90, rig.ftp_target("cabinet.CSV")));
  ASSERT_TRUE(rig.run_tasks(1));
  const Reply r = rig.reply();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(g_samples.load(), 0);
  EXPECT_EQ(rig.peer.ftp_file("cabinet.CSV"), kCsv);
  EXPECT_EQ(r.md5, md5_of_file(rig.source));
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "[snapshoot] 产品 TQ-HXR-720，不压缩，直接上传 CSV"), 1);
}

// One upload per client: a second request while the first runs is refused
// by the dispatcher's answer; the first completes.
TEST(CloudSnapshot, SecondRequestWhileOneRunsAnswersFailure) {
  SnapRig rig;
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.request(100, rig.http_target("one.csv")));
  ASSERT_TRUE(vb::test::eventually([&] { return rig.v->snapshoot_thread_state == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(rig.request(101, rig.http_target("two.csv")));
  const Reply refused = rig.reply();
  EXPECT_EQ(refused.seq, 101);
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "snapshoot_data_task is working!"), 1);
  ASSERT_TRUE(rig.run_tasks(1));
  const Reply done = rig.reply();
  EXPECT_EQ(done.seq, 100);
  EXPECT_EQ(done.result, 0);
}

// A refused FTP upload keeps the local file to send; HTTP failures delete it.
TEST(CloudSnapshot, RefusedFtpUploadKeepsTheLocalFile) {
  SnapRig rig("TQ-HXR-720");
  ASSERT_NE(rig.v, nullptr);
  ASSERT_TRUE(rig.request(110, rig.ftp_target("kept.csv", "ro")));
  ASSERT_TRUE(rig.run_tasks(1));
  EXPECT_EQ(rig.reply().result, 0) << "answered before the transfer";
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "[snapshoot] FTP 上传失败 local="), 1);
  EXPECT_EQ(vb::test::slurp(rig.root.path("/tmp/snapshoot/mqtt_ovra2/kept.csv")), kCsv);
  EXPECT_FALSE(rig.password_logged());
}

// Quotes, backquotes and "$(...)" in "file" and "date" are names, never
// commands: nothing is created outside the upload's own files.
TEST(CloudSnapshot, ShellCharactersInNamesRunNothing) {
  SnapRig rig;
  ASSERT_NE(rig.v, nullptr);
  const std::string hostile = R"(q\"b`touch x`$(touch x)'.csv)";
  ASSERT_TRUE(rig.request(120, rig.http_target(hostile)));
  ASSERT_TRUE(rig.run_tasks(1));
  const Reply ok = rig.reply();
  EXPECT_EQ(ok.result, 0);
  ASSERT_TRUE(rig.peer.last_post().has_value());
  ASSERT_TRUE(rig.request(121, R"("no": "BMS7", "date": "$(touch x)`touch x`\"", "file": "a.csv", "uploadurl": ")" +
                                   rig.peer.http("/ok") + "\""));
  EXPECT_EQ(rig.reply().result, 1);
  EXPECT_FALSE(vb::test::exists("x"));
  EXPECT_FALSE(vb::test::exists(rig.root.path("/x")));
  EXPECT_FALSE(vb::test::exists(rig.root.path("/mnt/ssd/history/2025-12-30/x")));
  EXPECT_FALSE(vb::test::exists(rig.root.path("/tmp/snapshoot/mqtt_ovra2/x")));
}

}  // namespace
