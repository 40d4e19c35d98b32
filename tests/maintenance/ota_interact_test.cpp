// The update script runner: command frames, progress records and log lines
// from the script's FIFOs, the script checks and start, the FIFOs
// themselves, the channel claim and the end of a job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/frpc_proxy.h"
#include "maintenance/ota.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "support/test_support.h"

namespace {

using vb::test::from_hex;
using vb::test::to_hex;

// ---- a test link over a socket pair (the device side is peer) ----

int link_connect(ota_hd_t *) { return 0; }
// Passes write's result straight on: the count written, or -1 on failure. A short count is not
// retried here.
int link_tx(ota_hd_t *hd, const uint8_t *buf, int len) { return static_cast<int>(::write(hd->fd, buf, len)); }
// Waits at most 20 ms of real time. Silence gives 0 rather than an error, and so does a peer that
// has closed, because read then returns 0. A failed read gives -1.
int link_rx(ota_hd_t *hd, uint8_t *buf, int room) {
  pollfd p{hd->fd, POLLIN, 0};
  if (::poll(&p, 1, 20) <= 0) return 0;
  const ssize_t n = ::read(hd->fd, buf, room);
  return n < 0 ? -1 : static_cast<int>(n);
}
int link_flush(ota_hd_t *) { return 0; }
int link_close(ota_hd_t *hd) {
  // Setting fd to -1 after the close makes a second call harmless. link_free relies on this when
  // the link was closed before.
  if (hd->fd >= 0) ::close(hd->fd);
  hd->fd = -1;
  return 0;
}
// Ends with delete, so the handle must come from new, as the frame test makes it. A null handle is
// refused with -1.
int link_free(ota_hd_t *hd) {
  if (hd == nullptr) return -1;
  link_close(hd);
  delete hd;
  return 0;
}
// The entries are matched by position, so their order must stay that of ota_if_t. The table is
// static because a handle keeps only its address.
const ota_if_t test_link_if{link_connect, link_tx, link_rx, link_flush, link_close, link_free};

// A frame as a script writes it: the check is crc16's result, little-endian.
std::vector<uint8_t> frame(uint16_t timeout, const std::vector<uint8_t> &payload) {
  // The header is the 0xAA mark, the timeout and the payload length, both low byte first. Timeout
  // 1000 (0x03E8) with two payload bytes gives aa e8 03 02 00.
  std::vector<uint8_t> f{0xAA, static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8),
                         static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  // Taken before the check bytes are appended, so it covers header and payload but not itself: 7
  // bytes for a two-byte payload.
  const uint16_t c = crc16(f.data(), static_cast<int>(f.size()));
  f.push_back(static_cast<uint8_t>(c));
  f.push_back(static_cast<uint8_t>(c >> 8));
  return f;
}

// Builds the raw bytes of a progress_msg_t, padding included, as the reader expects the struct's
// own memory layout. The version is cut to the field's size. One that fills the field leaves no
// terminating zero, which the "version without its end" case uses.
std::vector<uint8_t> record(uint8_t type, float progress, uint8_t index = 0, const std::string &ver = "") {
  progress_msg_t m{};
  m.msg_type = type;
  m.progress = progress;
  m.indx = index;
  std::memcpy(m.ver, ver.data(), std::min(ver.size(), sizeof m.ver));
  std::vector<uint8_t> out(sizeof m);
  std::memcpy(out.data(), &m, sizeof m);
  return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the job back through free_ota_param even when an ASSERT leaves the test early. Where a
// start succeeds, the test must call release(), since the monitor then ends the job.
struct JobDeleter {
  void operator()(ota_param_t *job) const { free_ota_param(job); }
};
using JobPtr = std::unique_ptr<ota_param_t, JobDeleter>;

// Gives a test its own file root, log capture and report list, and puts back the process-wide
// settings, log levels and observer afterwards. Reports can arrive on a monitor thread, so
// reports_ is touched only under mu_, and cv_ wakes a waiting test.
class OtaInteract : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = ota_script_settings();
    OtaScriptSettings s = saved_settings_;
    // Only the interpreter is replaced; the other settings stay as they were found.
    s.python = "/usr/bin/python3";
    set_ota_script_settings(s);
    // The observer is global and captures this fixture, so it must not outlive it; TearDown takes
    // it away before mu_, cv_ and reports_ are destroyed.
    vb::maintenance::set_ota_report_observer([this](const std::string &info) {
      std::lock_guard lk(mu_);
      reports_.push_back(info);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    vb::maintenance::set_ota_report_observer(nullptr);
    set_ota_script_settings(saved_settings_);
    g_ems_log_level = saved_ems_level_;
    brelox_loglevel_set(saved_stream_level_, vb::LOG_STREAM_PROGRAM);
  }

  // A job for device "PCS1" with two firmware files and the script.
  JobPtr make_job(const std::string &script = "up.py") {
    JobPtr job(new ota_param_t);
    std::snprintf(job->dev_no, sizeof job->dev_no, "PCS1");
    job->info = new ota_info_t;
    // The file list names the script too, while tmp holds just the two firmware files. The reports
    // and the firmware info are expected to name files from these two.
    job->info->file = {"fw1.bin", "fw2.bin", script};
    job->info->file_num = 3;
    job->info->tmp = {"fw1.bin", "fw2.bin"};
    job->info->argv = std::make_unique<argv_t>();
    job->info->argv->kv_pairs = {keyvalue_t{"port", "COM1"}, keyvalue_t{"baud", "9600"}};
    job->info->argv->kv_num = 2;
    std::snprintf(job->info->script, sizeof job->info->script, "%s", script.c_str());
    job->info->start = vb::epoch_s();
    // An hour ahead, so the time limit plays no part unless a test sets a nearer end.
    job->info->end = vb::epoch_s() + 3600;
    // This also creates the FIFOs under the test's root, so a job must be made before feed or a
    // test opens one of them.
    job->interact = script_interact_init();
    EXPECT_NE(job->interact, nullptr);
    return job;
  }

  // Opens FIFO i of the job's runner: the job reads it, the returned
  // descriptor writes it.
  vb::UniqueFd feed(ota_param_t *job, int i) {
    const std::string p = root_.path(origin_pipes[i].path);
    // The read end has to come first: opening a FIFO for writing with O_NONBLOCK fails with ENXIO
    // while nobody has it open for reading.
    job->interact->pipes[i].fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(job->interact->pipes[i].fd, 0);
    vb::UniqueFd w(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(w.valid());
    return w;
  }

  void write_bytes(int fd, const std::vector<uint8_t> &b) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(vb::write_all(fd, b.data(), b.size()), 0);
  }

  std::vector<std::string> reports() {
    // Returns a copy made under the lock, so a test can compare it while further reports may still
    // come in.
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Waits (real time, bounded) until n reports came.
  bool wait_reports(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The predicate is checked before waiting, so reports that came earlier count and no wakeup is
    // lost. False means the limit passed first.
    return cv_.wait_for(lk, limit, [&] { return reports_.size() >= n; });
  }
  // Waits (real time, bounded) until the job's monitor has ended.
  static bool wait_monitor_gone() { return vb::maintenance::ota_wait_threads(10000); }
  // Puts the file in the download directory under the test root and returns its full path, the one
  // a job's script name leads to.
  std::string write_script(const std::string &name, const std::string &body) {
    const std::string p = root_.path(std::string(OTA_DOWNLOAD_DIR) + "/" + name);
    vb::test::spit(p, body);
    return p;
  }

  // True when another thread can take the channel's bus lock.
  static bool channel_free(channel_t &ch) {
    // Asked from a second thread because the caller may hold the lock itself: a recursive lock
    // would let it in again, and try_lock on a std::mutex by its owner is undefined. The lock is
    // released by the same thread that took it.
    return std::async(std::launch::async, [&ch] {
             if (!ch.channel_lock.try_lock()) return false;
             ch.channel_lock.unlock();
             return true;
           }).get();
  }

  vb::test::TempRoot root_;
  vb::LogCapture log_;
  OtaScriptSettings saved_settings_;
  // Both levels are read when the fixture is constructed, before a test body can change them.
  int saved_ems_level_ = g_ems_log_level.load();
  int saved_stream_level_ = brelox_loglevel_get(vb::LOG_STREAM_PROGRAM);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// A python script that opens its answer FIFO and then does action.
std::string py_script(const std::string &action) {
  // Opening a FIFO for reading blocks until a writer opens it too, so the action runs only once
  // the runner has opened its end of the answer FIFO. The script finds the test's root through
  // VANTOR_ROOT.
  return "import os, sys, time, signal, json\n"
         "root = os.environ.get('VANTOR_ROOT', '')\n"
         "r = open(root + '/tmp/response', 'rb')\n" +
         action + "\n";
}

// ---- command frames ----

TEST_F(OtaInteract, CheckOfTheSampleFrameIsCrc16ReadLittleEndian) {
  // Read by field: mark aa, timeout 0x03E8 = 1000, length 2, payload 01 03, check bytes 0b 02.
  const auto f = from_hex("aae803020001030b02");
  // The shift binds tighter than the or: 0x0B | 0x0200 = 0x020B.
  EXPECT_EQ(crc16(f.data(), 7), static_cast<uint16_t>(f[7] | f[8] << 8));
  EXPECT_EQ(frame(1000, {0x01, 0x03}), f);
}

// Feeds writes into the command FIFO and calls the handler after each one, then judges the outcome
// from three places: the trace lines, the bytes at the device end of the link and the answer FIFO.
// The overflow case claims a payload of 0x0FA0 = 4000 bytes but brings 3005 bytes in all, and the
// next write adds 1100.
TEST_F(OtaInteract, CommandFramesAreCheckedReassembledAndSentInOrder) {
  const auto a = from_hex("aae803020001030b02");
  const auto b = frame(200, {0x01, 0x06, 0x00, 0x10, 0x00, 0x01});
  // With its check bytes exchanged the frame carries 0x0B02 where 0x020B is computed, so it must
  // be refused and nothing sent.
  auto swapped = a;
  std::swap(swapped[7], swapped[8]);
  // A partial frame claiming 4000 bytes, then more than the buffer holds.
  auto partial = cat({from_hex("aa0000a00f"), std::vector<uint8_t>(3000, 0x55)});
  // The zeros hold no 0xAA, so after the old bytes are dropped they are skipped as stray bytes and
  // the whole frame at the end is still found.
  auto after = cat({std::vector<uint8_t>(1091, 0x00), a});
  struct Case {
    const char *name;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<std::string> sent;  // payloads, in order
    int crc_errors;
    int overflows;
  } cases[] = {
      {"accepted", {a}, {"0103"}, 0, 0},
      {"swapped check", {swapped}, {}, 1, 0},
      {"two in one write", {cat({a, b})}, {"0103", "010600100001"}, 0, 0},
      {"split over two writes", {{a.begin(), a.begin() + 4}, {a.begin() + 4, a.end()}}, {"0103"}, 0, 0},
      {"overflow drops the buffered bytes", {partial, after}, {"0103"}, 0, 1},
      {"stray bytes skipped", {cat({from_hex("010255"), a, from_hex("ff")})}, {"0103"}, 0, 0},
  };
  // The payloads are read back from debug trace lines, so both levels must let LOG_DEBUG through.
  g_ems_log_level = LOG_DEBUG;
  brelox_loglevel_set(LOG_DEBUG, vb::LOG_STREAM_PROGRAM);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new job for a case starts with empty buffers, so bytes left over from one case cannot
    // complete a frame in the next.
    JobPtr job = make_job();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vb::UniqueFd peer(sv[1]);
    // sv[0] belongs to the job's link and sv[1] to the test, which plays the device. Bytes written
    // to peer are what link_rx reads.
    job->hd = new ota_hd_t;
    job->hd->fd = sv[0];
    job->hd->if_funs = &test_link_if;
    job->hd->type = INTERFACE_TCP;
    vb::UniqueFd w = feed(job.get(), OTA_PIPE_COMMAND);
    // The device's answer waits on the link; the script reads answers.
    ASSERT_EQ(::write(peer.get(), "\xaa\xbb", 2), 2);
    const std::string rp = root_.path(origin_pipes[OTA_PIPE_RESPONSE].path);
    // Opened before the job's write end, for otherwise that non-blocking open would fail for want
    // of a reader.
    vb::UniqueFd script_reader(::open(rp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    job->interact->pipes[OTA_PIPE_RESPONSE].fd = ::open(rp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    log_.clear();
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      write_bytes(w.get(), c.writes[i]);
      // The handler returns the bytes it read, whether they were sent, kept, refused or dropped.
      // Calling it between the writes is what makes the split case arrive as two reads.
      EXPECT_EQ(handle_command_pipe(job.get()), static_cast<int>(c.writes[i].size()));
    }
    // The payloads as traced, each line after its "Tx" line.
    std::vector<std::string> sent;
    const auto lines = log_.lines(vb::LOG_STREAM_PROGRAM);
    // Stops one line short of the end because the payload stands on the line after the match.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].text.find("timeout: ") == std::string::npos || lines[i].text.find("]->Tx(") == std::string::npos)
        continue;
      const std::string &hex = lines[i + 1].text;
      // ASSERT rather than EXPECT: without the leading star this is not a payload line and the
      // digits taken from it would mean nothing.
      ASSERT_EQ(hex.rfind('*', 0), 0u) << hex;
      std::string digits;
      // Takes what follows the first space and drops the blanks, so "01 03" becomes "0103" and can
      // be compared with the table.
      for (char ch : hex.substr(hex.find(' ') + 1))
        if (ch != ' ') digits += ch;
      sent.push_back(digits);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Frame CRC error"), c.crc_errors);
    if (c.crc_errors != 0) {
      // The received value is printed first and the computed one second.
      EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Frame CRC error: 0x0B02 != 0x020B"), 1);
    }
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Frame buffer overflow, truncating"), c.overflows);
    // Whatever reached the device is exactly those payloads, in order.
    uint8_t got[8192];
    ::fcntl(peer.get(), F_SETFL, O_NONBLOCK);
    // The peer was made non-blocking because nothing may have been sent, as after a check error;
    // read then returns -1 instead of hanging.
    const ssize_t n = ::read(peer.get(), got, sizeof got);
    if (n > 0) {
      std::string all;
      for (const auto &s : c.sent) all += s;
      // A stream socket keeps no message borders, so two payloads come out as one run: 0103
      // followed by 010600100001.
      EXPECT_EQ(to_hex(got, static_cast<std::size_t>(n)), all);
      // The first exchange took the whole answer to the script.
      const ssize_t a = ::read(script_reader.get(), got, sizeof got);
      // The device answered just once, so even the case with two frames passes on a single aabb.
      EXPECT_EQ(a > 0 ? to_hex(got, static_cast<std::size_t>(a)) : "", "aabb");
    }
  }
}

// Shows the two ways an answer can fail at once: without a job, and with nobody reading. The
// descriptor is passed by address so that the write can mark it as gone.
TEST_F(OtaInteract, AnswersReachTheScriptAndAClosedReaderFailsTheWrite) {
  JobPtr job = make_job();
  const std::string p = root_.path(origin_pipes[OTA_PIPE_RESPONSE].path);
  vb::UniqueFd reader(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  job->interact->pipes[OTA_PIPE_RESPONSE].fd = fd;
  const auto answer = from_hex("010302000ab9b8");
  EXPECT_EQ(safe_pipe_write(job.get(), &job->interact->pipes[OTA_PIPE_RESPONSE].fd, answer.data(),
                            static_cast<int>(answer.size()), 3000),
            0);
  uint8_t got[64];
  ASSERT_EQ(::read(reader.get(), got, sizeof got), static_cast<ssize_t>(answer.size()));
  EXPECT_EQ(to_hex(got, answer.size()), "010302000ab9b8");

  // The reader is still open here, so the failure comes from the missing job alone.
  EXPECT_EQ(safe_pipe_write(nullptr, &job->interact->pipes[OTA_PIPE_RESPONSE].fd, answer.data(), 7, 3000), -1);
  // With the last reader gone, a write to the FIFO fails with EPIPE. The test process must survive
  // this, so SIGPIPE may not end it.
  reader.reset();
  EXPECT_EQ(safe_pipe_write(job.get(), &job->interact->pipes[OTA_PIPE_RESPONSE].fd, answer.data(), 7, 3000), -1);
  // The descriptor must read -1 afterwards, so later code can tell that the answer FIFO is no
  // longer open.
  EXPECT_EQ(job->interact->pipes[OTA_PIPE_RESPONSE].fd, -1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Read end closed!!!"), 1);
}

// The 3000 ms limit is measured on the manual clock, so the test decides when it passes.
TEST_F(OtaInteract, AnAnswerTheScriptDoesNotReadFailsAfterTheLimit) {
  vb::ScopedManualClock clk;
  JobPtr job = make_job();
  const std::string p = root_.path(origin_pipes[OTA_PIPE_RESPONSE].path);
  vb::UniqueFd reader(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  job->interact->pipes[OTA_PIPE_RESPONSE].fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // 1 << 20 is 1048576 bytes, while a Linux pipe holds 64 KiB by default, so the write fills the
  // FIFO and has to wait.
  std::vector<uint8_t> big(1 << 20, 0x11);  // more than the FIFO holds
  // Runs on its own thread because the call returns only after this thread has moved the clock.
  // big is declared before res, so it still exists when the future's destructor waits for the
  // task.
  auto res = std::async(std::launch::async, [&] {
    return safe_pipe_write(job.get(), &job->interact->pipes[OTA_PIPE_RESPONSE].fd, big.data(),
                           static_cast<int>(big.size()), 3000);
  });
  // Steps the clock repeatedly, as the test cannot tell when the writer began to wait. Six steps
  // of 500 ms make up the 3000 ms; the 500 rounds only bound a hang.
  for (int i = 0; i < 500 && res.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
    clk->advance(500);
  ASSERT_EQ(res.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(res.get(), -1);
  // A slow reader differs from a closed one: the descriptor stays open here, while the closed
  // reader in the test above turns it into -1.
  EXPECT_GE(job->interact->pipes[OTA_PIPE_RESPONSE].fd, 0);  // the script may still read later answers
}

// ---- progress records ----

TEST_F(OtaInteract, ProgressRecordsBecomeReports) {
  // 42.7 is reported as 42: the fraction is cut off, not rounded.
  const auto p42 = record(U_PROGRESS, 42.7f, 0);
  // Index 9 with two firmware files names the last one, fw2.bin. A version of 128 characters
  // without a zero is reported with 127. The type 7 record takes the valid record behind it along
  // when the buffer is cleared, so that case reports nothing.
  struct Case {
    const char *name;
    int prefill;  // bytes already buffered
    std::vector<std::vector<uint8_t>> writes;
    std::vector<std::string> reports;
    int left;  // bytes kept afterwards
  } cases[] = {
      {"progress", 0, {p42}, {R"({"type":"progress","dev_no":"PCS1","code":42,"message":"fw1.bin"})"}, 0},
      {"index past the last",
       0,
       {record(U_PROGRESS, 80.0f, 9)},
       {R"({"type":"progress","dev_no":"PCS1","code":80,"message":"fw2.bin"})"},
       0},
      {"failure code", 0, {record(U_FAIL, 455.0f)}, {R"({"type":"end","dev_no":"PCS1","code":455})"}, 0},
      {"success",
       0,
       {record(U_SUCCESS, 0.0f, 0, "V2.1.0")},
       {R"({"type":"end","dev_no":"PCS1","code":0,"version":"V2.1.0"})"},
       0},
      {"version without its end",
       0,
       {record(U_SUCCESS, 0.0f, 0, std::string(128, 'v'))},
       {R"({"type":"end","dev_no":"PCS1","code":0,"version":")" + std::string(127, 'v') + "\"}"},
       0},
      {"type 7 clears the buffer", 0, {cat({record(7, 1.0f), p42})}, {}, 0},
      {"split over two reads",
       0,
       {{p42.begin(), p42.begin() + 100}, {p42.begin() + 100, p42.end()}},
       {R"({"type":"progress","dev_no":"PCS1","code":42,"message":"fw1.bin"})"},
       0},
      {"incomplete record kept", 0, {{p42.begin(), p42.begin() + 50}}, {}, 50},
      {"overflow resets",
       OTA_PROGRESS_BUF - 100,
       {p42},
       {R"({"type":"progress","dev_no":"PCS1","code":42,"message":"fw1.bin"})"},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JobPtr job = make_job();
    vb::UniqueFd w = feed(job.get(), OTA_PIPE_PROGRESS);
    // Only the fill count is set, not the bytes. With 100 bytes of room p42 does not fit, so the
    // buffer is reset and the record is then read from its start, with one report and nothing
    // left.
    job->interact->progress.used = c.prefill;
    {
      std::lock_guard lk(mu_);
      reports_.clear();
    }
    log_.clear();
    for (const auto &bytes : c.writes) {
      write_bytes(w.get(), bytes);
      // The count is that of the bytes read, even when they are only kept for later or thrown
      // away.
      EXPECT_EQ(handle_progress_pipe(job.get()), static_cast<int>(bytes.size()));
    }
    EXPECT_EQ(reports(), c.reports);
    EXPECT_EQ(job->interact->progress.used, c.left);
    if (c.prefill != 0) {
      EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Progress buffer overflow, resetting"), 1);
    }
  }
}

TEST_F(OtaInteract, ProgressNumbersOutOfRangeAreLoggedNotReported) {
  JobPtr job = make_job();
  vb::UniqueFd w = feed(job.get(), OTA_PIPE_PROGRESS);
  // The type 7 record must come last: it clears the buffer and would take the other two with it.
  // NaN has no integer value and 3e10 is beyond a 32-bit int's 2147483647.
  write_bytes(w.get(), cat({record(U_FAIL, std::nanf("")), record(U_PROGRESS, 3e10f), record(7, 0.0f)}));
  // One call works through all three records, as they arrived in one write.
  handle_progress_pipe(job.get());
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "not a number in range: not reported"), 2);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Invalid message type: 7"), 1);
}

// ---- log lines ----

TEST_F(OtaInteract, LogLinesAreLoggedAtTheirSeverity) {
  // The first character of a line is its syslog severity: 3 is LOG_ERR, 5 LOG_NOTICE and 6
  // LOG_INFO. A line with nothing after the digit, or without a digit, is dropped. "5half a " has
  // no newline yet, so its 8 bytes stay buffered.
  struct Case {
    const char *name;
    std::vector<std::string> writes;
    std::string text;  // expected in the log; "" none
    int level;
    int left;
  } cases[] = {
      {"error line", {"3flash erase failed\n"}, "flash erase failed", LOG_ERR, 0},
      {"single character", {"3\n"}, "", 0, 0},
      {"no digit", {"xflash erase failed\n"}, "", 0, 0},
      {"above the level", {"6chatty details\n"}, "", 0, 0},
      {"incomplete line kept", {"5half a "}, "", 0, 8},
      {"completed later", {"5half a ", "line\n"}, "half a line", LOG_NOTICE, 0},
  };
  // Severities count downwards in importance, so at LOG_NOTICE (5) the line with 6 is left out
  // while 3 and 5 pass.
  g_ems_log_level = LOG_NOTICE;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JobPtr job = make_job();
    vb::UniqueFd w = feed(job.get(), OTA_PIPE_LOG);
    log_.clear();
    for (const auto &s : c.writes) {
      write_bytes(w.get(), {s.begin(), s.end()});
      handle_log_pipe(job.get());
    }
    const auto lines = log_.lines(vb::LOG_STREAM_PROGRAM);
    if (c.text.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The mask removes the facility bits and leaves the bare severity.
      EXPECT_EQ(lines[0].priority & LOG_PRIMASK, c.level);
      EXPECT_NE(lines[0].text.find("[ems_syslog]"), std::string::npos);
      // Compares the tail with a space before it, which also proves that the severity digit was
      // taken off.
      EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - c.text.size() - 1), " " + c.text);
    }
    EXPECT_EQ(job->interact->log.pos, c.left);
  }
}

TEST_F(OtaInteract, TheErrorFileIsCopiedIntoTheLogInPieces) {
  // Three states in turn: no file, an empty file, then one with content. The first two must end in
  // a message of their own.
  log_lua_error();
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "failed to open log file"), 1);
  const std::string path = root_.path(OTA_LUA_ERROR_FILE);
  vb::test::spit(path, "");
  log_lua_error();
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "No error log found or empty file"), 1);
  // The file has 2 + 3 + 600 = 605 bytes. The brackets hold byte offsets: the lines end at 2 and
  // 5, the long run is split after 512 bytes at 517, and the rest ends at 605.
  vb::test::spit(path, "a\nbb\n" + std::string(600, 'x'));
  log_.clear();
  log_lua_error();
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Lua residual log [0-2]: a"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Lua residual log [2-5]: bb"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Lua residual log [5-517]: " + std::string(511, 'x')), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Lua residual log [517-605]: " + std::string(87, 'x')), 1);
}

// ---- script checks and start ----

TEST_F(OtaInteract, LuaScriptsAreCheckedBeforeTheyRun) {
  // The body "-" marks a file that is not created, since an empty body is a case of its own. The
  // large one has 1048577 bytes, one more than 1 MiB. The good script shows that valid code
  // passes.
  struct Case {
    const char *name;
    std::string file;
    std::string body;  // not written when "-"
    int rc;
    std::string message;
  } cases[] = {
      {"missing", "gone.lua", "-", -1, "Lua script not accessible"},
      {"empty", "empty.lua", "", -1, "Lua script is empty"},
      {"too large", "big.lua", std::string(1048577, '-'), -1, "Lua script too large"},
      {"syntax error", "bad.lua", "x = = 1\n", -1, "Lua script syntax error"},
      {"good", "ok.lua", "local x = 1\nprint(x)\n", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Built here as well, because the missing file has no write_script call to return its path.
    std::string path = root_.path(std::string(OTA_DOWNLOAD_DIR) + "/" + c.file);
    if (c.body != "-") path = write_script(c.file, c.body);
    log_.clear();
    EXPECT_EQ(check_lua_legal(path.c_str()), c.rc);
    if (!c.message.empty()) {
      EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, c.message), 1);
    }
  }
  // The syntax error's explanation came from the error file.
  vb::test::spit(root_.path(OTA_LUA_ERROR_FILE), "");
  log_.clear();
  // Uses the file the loop wrote, so this literal path must agree with OTA_DOWNLOAD_DIR.
  EXPECT_EQ(check_lua_syntax(root_.path("/app/temp/ota/bad.lua").c_str()), -1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Lua residual log"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "bad.lua:1:"), 1);
}

// The name contains ".lua" but does not end in it, and must be refused rather than run by either
// interpreter.
TEST_F(OtaInteract, AScriptNamedLuaWithAnotherExtensionFailsTheStart) {
  write_script("fw.lua.txt", "print(1)\n");
  // Declared before the job, so it is destroyed after it; the job holds only a pointer to the
  // channel.
  channel_t chan;
  JobPtr job = make_job("fw.lua.txt");
  job->chan_pr = &chan;
  EXPECT_EQ(start_script(job.get()), -1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "File extension is not .lua"), 1);
  // The same failure through the full start, which takes the channel first. The checks below show
  // that claim and lock are given back. After a failed start the job still belongs to the caller,
  // so the JobPtr frees it.
  EXPECT_EQ(start_upgrade_process(job.get()), OTA_ERR_SCRIPT_START);
  EXPECT_EQ(chan.proxy_state.load(), 0);
  EXPECT_TRUE(channel_free(chan));
  EXPECT_FALSE(job->claimed || job->locked);
}

TEST_F(OtaInteract, ScriptArgumentsAndAnUnstartableInterpreter) {
  JobPtr job = make_job("up.py");
  const std::string dir = root_.path(OTA_DOWNLOAD_DIR);
  // The paths are absolute and start at the test's root, and num counts the two firmware files
  // without the script.
  EXPECT_EQ(creat_frimware_info(job.get()),
            R"({"mode":0,"num":2,"info":[")" + dir + R"(/fw1.bin",")" + dir + R"(/fw2.bin"]})");
  EXPECT_EQ(creat_extend_info(job->info), R"({"port":"COM1","baud":"9600"})");

  // This script leaves the answer FIFO alone. It can, because start_script is called directly here
  // and the test does not go through start_upgrade_process.
  write_script("up.py", "import sys, json, os\n"
                        "open(os.environ['VANTOR_ROOT'] + '/args.json', 'w').write(json.dumps(sys.argv))\n");
  ASSERT_EQ(start_script(job.get()), 0);
  const pid_t pid = job->interact->child_pid.load();
  int status = 0;
  // No monitor runs for this job, so the test has to reap the child itself. If the script failed,
  // the error file's text is shown with the check.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vb::test::slurp(root_.path(OTA_LUA_ERROR_FILE));
  // The pid is reaped and the system may hand it out again, so the job must no longer name it as
  // its child.
  job->interact->child_pid = -1;
  // sys.argv as json.dumps prints it: items parted by a comma and a space, quotes inside the two
  // JSON arguments escaped. The order is script path, device, "0", firmware info and extra
  // arguments.
  const std::string want = std::string("[\"") + dir + "/up.py\", \"PCS1\", \"0\", " +
                           R"("{\"mode\":0,\"num\":2,\"info\":[\")" + dir + R"(/fw1.bin\",\")" + dir +
                           R"(/fw2.bin\"]}", "{\"port\":\"COM1\",\"baud\":\"9600\"}"])";
  EXPECT_EQ(vb::test::slurp(root_.path("/args.json")), want);
  struct stat st{};
  ASSERT_EQ(::stat(root_.path(OTA_LUA_ERROR_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  OtaScriptSettings s = ota_script_settings();
  // The script itself is fine here; only the exec can fail. That failure must reach the caller as
  // -1 instead of looking like a started child. TearDown restores the interpreter.
  s.python = "/nonexistent/python3";
  set_ota_script_settings(s);
  log_.clear();
  EXPECT_EQ(start_script(job.get()), -1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "exec, error:"), 1);
}

// ---- FIFOs ----

TEST_F(OtaInteract, FifosAreMadeFreshForThisUserOnlyAndLinksAreNotFollowed) {
  const std::string target = root_.path("/precious");
  vb::test::spit(target, "keep");
  // Two obstacles lie where FIFOs belong: a plain file and a symbolic link to a file that must
  // survive.
  vb::test::spit(root_.path("/tmp/progress"), "old file");
  ASSERT_EQ(::symlink(target.c_str(), root_.path("/tmp/command").c_str()), 0);
  interact_t *it = script_interact_init();
  ASSERT_NE(it, nullptr);
  for (const pipe_info &p : origin_pipes) {
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a leftover link and describe its target.
    ASSERT_EQ(::lstat(root_.path(p.path).c_str(), &st), 0) << p.path;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p.path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p.path;
  }
  EXPECT_EQ(vb::test::slurp(target), "keep");
  // -1 stands for no child, which is the state before a start.
  EXPECT_EQ(it->child_pid.load(), -1);
  EXPECT_GE(it->wake_fd, 0);
  // No job owns this runner, so it is freed by hand.
  script_interact_free(it);
}

// ---- the channel ----

TEST_F(OtaInteract, TheChannelClaimFollowsSame) {
  // same 0 means the job uses the claimed channel itself, so a foreign claim refuses it. With same
  // 1 the job goes on without a claim of its own, but still takes the bus lock.
  struct Case {
    const char *name;
    int same;
    int before;  // proxy_state
    int rc;
    bool claimed;
  } cases[] = {
      {"free channel", 0, 0, 0, true},
      {"claimed, own channel", 0, PROXY_MODE_STREAM, OTA_ERR_CHANNEL_BUSY, false},
      {"claimed, other port", 1, PROXY_MODE_STREAM, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    channel_t chan;
    chan.proxy_state = c.before;
    JobPtr job = make_job();
    job->chan_pr = &chan;
    job->same = c.same;
    EXPECT_EQ(notify_upgrade_start(job.get()), c.rc);
    EXPECT_EQ(job->claimed, c.claimed);
    EXPECT_EQ(job->locked, c.rc == 0);
    EXPECT_EQ(chan.proxy_state.load(), c.claimed ? PROXY_MODE_OTA : c.before);
    // After a successful start the bus stays locked until notify_upgrade_stop; after a refusal it
    // was never kept.
    EXPECT_EQ(channel_free(chan), c.rc != 0);
    // Called after a refusal too: it may undo only what this job took, so another user's
    // proxy_state has to remain.
    notify_upgrade_stop(job.get());
    EXPECT_EQ(chan.proxy_state.load(), c.before);
    EXPECT_TRUE(channel_free(chan));
  }
}

TEST_F(OtaInteract, ABusLockHeldPastTheJobsTimeLimitEndsTheWait) {
  vb::ScopedManualClock clk;
  channel_t chan;
  chan.proxy_state = PROXY_MODE_STREAM;  // a remote-access client on the line holds the bus
  // Held by the test's thread, which must also be the one to unlock it at the end.
  chan.channel_lock.lock();
  JobPtr job = make_job();
  job->chan_pr = &chan;
  job->same = 1;  // over another port: the claim is no obstacle, the lock is waited for
  job->info->end = vb::epoch_s() + 60;
  auto waiting = std::async(std::launch::async, [&] { return notify_upgrade_start(job.get()); });
  // Waits until the other thread sleeps on the manual clock; an advance made before that could
  // come before it had read the start time.
  ASSERT_TRUE(clk->wait_for_sleepers(1));
  clk->advance(30 * 1000);
  ASSERT_TRUE(clk->wait_for_sleepers(1)) << "within the limit it waits on";
  // 30 + 31 = 61 seconds, just past the 60 second limit, so the wait ends with an error although
  // the lock is still held.
  clk->advance(31 * 1000);
  EXPECT_EQ(waiting.get(), OTA_ERR_INTERNAL);
  EXPECT_FALSE(job->locked);
  EXPECT_EQ(chan.proxy_state.load(), PROXY_MODE_STREAM) << "the other claim stays";
  chan.channel_lock.unlock();
}

TEST_F(OtaInteract, ABusyOwnChannelRefusesTheStartAndAnotherPortGoesOn) {
  write_script("up.py", py_script("sys.exit(0)"));
  channel_t chan;
  chan.proxy_state = PROXY_MODE_FRAME;
  {
    JobPtr job = make_job();
    job->chan_pr = &chan;
    EXPECT_EQ(start_upgrade_process(job.get()), OTA_ERR_CHANNEL_BUSY);
    // The refusal comes before the script is started, so there is no child to end.
    EXPECT_EQ(job->interact->child_pid.load(), -1);
    EXPECT_EQ(chan.proxy_state.load(), PROXY_MODE_FRAME);
    EXPECT_TRUE(channel_free(chan));
  }
  // The first job is gone by now, so its runner's FIFOs are no longer in use when this one makes
  // them afresh.
  JobPtr job = make_job();
  job->chan_pr = &chan;
  job->same = 1;
  // Ownership goes with the call: after a successful start the monitor frees the job, so the test
  // must not touch it again.
  ASSERT_EQ(start_upgrade_process(job.release()), 0);
  ASSERT_TRUE(wait_monitor_gone());
  EXPECT_EQ(get_ota_param(), nullptr);
  EXPECT_EQ(chan.proxy_state.load(), PROXY_MODE_FRAME);
  EXPECT_TRUE(channel_free(chan));
  EXPECT_TRUE(reports().empty());
}

// ---- the end of a job ----

TEST_F(OtaInteract, TheScriptsExitDecidesTheEndReport) {
  // 143 is 128 + 15, the shell's way to report an end by SIGTERM, and counts as stopped just like
  // a real signal. Exit 3 sends no report, the same as exit 0.
  struct Case {
    const char *name;
    std::string action;
    bool past_limit;
    int code;  // -1: no report
  } cases[] = {
      {"exit 0", "sys.exit(0)", false, -1},
      {"exit 1", "sys.exit(1)", false, OTA_ERR_SCRIPT_ERROR},
      {"exit 143", "sys.exit(143)", false, OTA_ERR_STOPPED},
      {"exit 3", "sys.exit(3)", false, -1},
      {"killed by a signal", "os.kill(os.getpid(), signal.SIGKILL)", false, OTA_ERR_STOPPED},
      {"past the job's end", "time.sleep(120)", true, OTA_ERR_TIME_LIMIT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only the time limit case needs a manual clock; the others run on the normal one. Being
    // optional, it is removed at the end of its round.
    std::optional<vb::ScopedManualClock> clk;
    if (c.past_limit) clk.emplace();
    {
      std::lock_guard lk(mu_);
      reports_.clear();
    }
    // The script waits for "go" so that the claim is seen before it ends.
    const std::string go = root_.path("/go");
    // A file left from the round before would let the script end before the claim is checked.
    std::remove(go.c_str());
    write_script("up.py", py_script("while not os.path.exists(root + '/go'): time.sleep(0.01)\n" + c.action));
    channel_t chan;
    JobPtr job = make_job();
    job->chan_pr = &chan;
    job->info->end = vb::epoch_s() + 60;
    // The pointer is only lent until the start has succeeded, so a failure here still frees the
    // job. The script cannot end before "go" exists, which keeps the job alive up to release().
    ASSERT_EQ(start_upgrade_process(job.get()), 0);
    EXPECT_EQ(chan.proxy_state.load(), PROXY_MODE_OTA);
    job.release();  // the monitor ends the job
    vb::test::spit(go, "");
    if (c.past_limit) {
      // One second is added per round, so the 60 second limit passes after about 61 of the 200
      // rounds. The script's 120 second sleep runs in real time and would not end by itself within
      // this wait.
      for (int i = 0; i < 200 && !wait_reports(1, std::chrono::milliseconds(20)); ++i) (*clk)->advance(1000);
    }
    ASSERT_TRUE(wait_monitor_gone());
    EXPECT_EQ(get_ota_param(), nullptr);
    EXPECT_EQ(chan.proxy_state.load(), 0);
    EXPECT_TRUE(channel_free(chan));
    if (c.code < 0) {
      EXPECT_TRUE(reports().empty());
    } else {
      // Compares the whole list, so a second end report would fail as well.
      EXPECT_EQ(reports(), std::vector<std::string>{R"({"type":"end","dev_no":"PCS1","code":)" +
                                                    std::to_string(c.code) + "}"});
    }
    // The runner kills only at the time limit; in the signal case the script ends itself.
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Killing child process"), c.past_limit ? 1 : 0);
    log_.clear();
  }
}

TEST_F(OtaInteract, AScriptThatNeverOpensItsAnswerFifoIsEndedAfterTheBound) {
  vb::ScopedManualClock clk;
  OtaScriptSettings s = ota_script_settings();
  // Shortened to 2 seconds; the script never opens the FIFO, so the start can end only through
  // this bound.
  s.response_open_timeout_s = 2;
  set_ota_script_settings(s);
  write_script("up.py",
               "import os, time\n"
               "open(os.environ['VANTOR_ROOT'] + '/pid', 'w').write(str(os.getpid()))\n"
               "time.sleep(120)\n");
  channel_t chan;
  JobPtr job = make_job();
  job->chan_pr = &chan;
  // The start blocks while it waits for the script to open the FIFO, so it runs on another thread
  // and this one moves the clock.
  auto res = std::async(std::launch::async, [&] { return start_upgrade_process(job.get()); });
  // The bound runs on the injected clock: nothing ends before it passes.
  EXPECT_EQ(res.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Four steps of 500 ms cover the 2 seconds; the large round count only guards against a hang.
  for (int i = 0; i < 500 && res.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
    clk->advance(500);
  ASSERT_EQ(res.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(res.get(), OTA_ERR_INTERNAL);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "open FIFO failed"), 1);
  // The child is ended inside the failed start, and the claim and the bus lock are returned with
  // it, as no monitor will do this later.
  EXPECT_EQ(job->interact->child_pid.load(), -1);
  EXPECT_EQ(chan.proxy_state.load(), 0);
  EXPECT_TRUE(channel_free(chan));
  const std::string pid_text = vb::test::slurp(root_.path("/pid"));
  // The script may have been ended before it wrote its pid; then there is nothing to look up.
  if (!pid_text.empty()) {
    errno = 0;
    // Signal 0 only tests whether the process exists. An ended child that nobody reaped would
    // still be found, so ESRCH proves both steps.
    EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1);  // ended and reaped
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
