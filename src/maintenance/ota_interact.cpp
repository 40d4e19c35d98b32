// The update script runner: the four FIFOs between the program and a
// device's update script, the script process, and the threads that serve
// it ("log_loop", "interact_loop") and end the job ("monitor_loop").
//
// The thread "monitor_loop" owns the job from the script start on: it
// claims the channel and takes the bus lock, starts the script, opens the
// FIFOs and the two loops, hands the start's result back to the caller of
// start_upgrade_process, and then watches the script until it ends. The
// bus lock is therefore taken and released on the same thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/json.h"
#include "maintenance/frpc_proxy.h"
#include "maintenance/ota.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "tagdb/family_support.h"

// Runs one device update script as a child process and carries its traffic over four FIFOs.
// Command frames are parsed and sent to the device, and its answers go back through the response
// FIFO; progress records become platform reports, and log lines go to the program's log.
// script_interact_init must have made the FIFOs before start_upgrade_process is called, because
// the script is started first and the FIFOs are opened after it. The threads share the job's
// interact_t, where a descriptor of -1 marks a closed pipe and thread_exit_flag with wake_fd ends
// the loops. The reassembly buffers have no lock: one loop uses a given buffer, and the monitor
// reads on only after joining the loops.
const pipe_info origin_pipes[num_pipe] = {
    {-1, "/tmp/command"}, {-1, "/tmp/response"}, {-1, "/tmp/progress"}, {-1, "/tmp/log"}};

namespace {

using vb::maintenance::ota_stopping;

// Bound in ms for handing one device answer to the script through safe_pipe_write.
constexpr int kAnswerLimitMs = 3000;
constexpr int kLogWaitMs = 2000;
constexpr int kInteractWaitMs = 1000;
constexpr int kMonitorPeriodMs = 500;
constexpr int kLockRetryMs = 100;
constexpr int64_t kWaitStepMs = 50;         // longest real-time wait before looking again
constexpr int kReapGraceMs = 2000;          // SIGTERM, then SIGKILL after this (real time)
// The largest payload whose whole frame still fits the command buffer: 4096 bytes less 1 marker, 2
// timeout, 2 length and 2 CRC bytes gives 4089. A larger limit would let parse_commands wait for a
// frame that can't fit.
constexpr int kFramePayloadMax = OTA_FRAME_MAX - 7;
constexpr off_t kLuaMaxBytes = 1048576;
constexpr std::size_t kLuaErrorLogMax = 1 << 20;  // bytes of the error file copied into the log
constexpr const char *kLuaErrorHint = "/app/temp/ota/lua_errors.log ^_^";

int pidfd_open_(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True once the child has ended (it stays a zombie: reaped later).
bool child_ended(pid_t pid) {
  // No pid counts as ended, so the waiting loops stop at once when nothing was started.
  if (pid <= 0) return true;
  siginfo_t si{};
  // WNOWAIT leaves the exit status for the later waitpid and keeps the pid reserved, so a signal
  // sent before that can't reach another process. ECHILD means there is nothing left to wait for
  // and counts as ended; another error counts as still running.
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  // With WNOHANG a running child also gives result 0, and si_pid then stays at the zero set above.
  return si.si_pid != 0;
}

// Waits on fds until one is ready or timeout_ms of the clock in force have
// passed, in slices the clock allows: poll's result (0 on timeout).
int poll_for(pollfd *fds, nfds_t n, int64_t timeout_ms, int64_t max_slice_ms = INT_MAX) {
  // The deadline is fixed once, so interrupted polls and short slices don't lengthen the wait. A
  // timeout of 0 or less returns 0 without polling the descriptors at all.
  vb::Clock &c = vb::clock();
  const uint64_t deadline = c.mono_ms() + static_cast<uint64_t>(std::max<int64_t>(0, timeout_ms));
  for (;;) {
    const uint64_t now = c.mono_ms();
    if (now >= deadline) return 0;
    const int64_t slice = std::min<int64_t>(max_slice_ms, c.wait_slice(static_cast<int64_t>(deadline - now)).count());
    // At least 1 ms, so that a slice of 0 from the clock doesn't turn the wait into a busy loop.
    const int r = ::poll(fds, n, static_cast<int>(std::max<int64_t>(1, slice)));
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Asks both loops to end. The flag is set before the descriptor is written, so a loop woken by the
// descriptor already finds the flag set.
void wake_loops(interact_t *it) {
  it->thread_exit_flag = 1;
  if (it->wake_fd >= 0) {
    const uint64_t one = 1;
    if (::write(it->wake_fd, &one, sizeof one) < 0) {
      // Already signalled (the counter is never read): the loops wake anyway.
    }
  }
}

// Sets the descriptor to -1 after closing, which makes a second call harmless and lets poll skip
// the entry.
void close_pipe(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// write(2) on a FIFO without the broken-pipe signal for this thread: the
// signal is held while writing and a pending one it raised is taken.
ssize_t write_nosig(int fd, const void *buf, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  // SIGPIPE from a write is raised for the writing thread, so blocking it here is enough to keep a
  // script that closed its end from killing the program.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  // A SIGPIPE that was waiting before the write belongs to someone else. It must not be consumed
  // below, so its presence is noted first.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, buf, len);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls above can change errno, and safe_pipe_write tells EPIPE, EAGAIN and EINTR
  // apart by it.
  errno = err;
  return n;
}

void trace_bytes(const uint8_t *buf, int len) {
  // Checked before the hex lines are built, since device frames pass here on each exchange.
  if (g_ems_log_level.load() < LOG_DEBUG) return;
  hex_trace_lines(buf, len, [](const char *line) {
    brelox_syslog_uid(LOG_USER | LOG_DEBUG, vb::LOG_STREAM_PROGRAM, "*%s:%d %s", vb::file_base(__FILE__), __LINE__,
                      line);
  });
}

// ---- starting programs ----

// The error file, emptied: its descriptor or -1 (logged).
vb::UniqueFd open_error_file() {
  // O_TRUNC empties the file for each program started. The output of the syntax check must
  // therefore be logged before the script itself is started.
  const std::string path = vb_path(OTA_LUA_ERROR_FILE);
  vb::make_parent_dirs(path, 0755);
  vb::UniqueFd fd(vb::open_nofollow(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) EMS_LOG(LOG_WARNING, "Failed to open log file: %s", path.c_str());
  return fd;
}

// Starts argv (argv[0] looked up in PATH unless it holds a "/") with
// standard input on /dev/null and standard output and error into the error
// file, signals reset: the pid, or -1 (logged).
pid_t spawn_to_error_file(const std::vector<std::string> &argv, const char *what) {
  vb::UniqueFd err = open_error_file();
  // Without the error file nothing is started, because the program's output would be lost.
  if (!err.valid()) return -1;
  vb::spawn_options opt;
  opt.out_fd = err.get();
  opt.err_fd = err.get();
  pid_t pid = -1;
  // spawn_argv reports failure as an error number in its result, not through errno. The error
  // file's descriptor on this side is closed when err leaves scope.
  const int rc = vb::spawn_argv(argv, opt, &pid);
  if (rc == 0) return pid;
  if (rc == EAGAIN || rc == ENOMEM)
    EMS_LOG(LOG_ERR, "Failed to fork!!!");
  else
    EMS_LOG(LOG_WARNING, "script :%s exec, error: %d", what, rc);
  EMS_LOG(LOG_ERR, "%s cannot be started: %s", argv[0].c_str(), std::strerror(rc));
  return -1;
}

// Common start of the script interpreters. The program receives, in this order, the script path,
// device number, address, firmware JSON and extra JSON; a null text becomes "" so that the later
// arguments keep their places. *pid is written only on success.
int spawn_script(pid_t *pid, const std::string &interpreter, const char *script, const char *dev_no,
                 const char *addr, const char *fw, const char *ext) {
  if (pid == nullptr || script == nullptr) return -1;
  const pid_t p = spawn_to_error_file({interpreter, script, dev_no != nullptr ? dev_no : "", addr != nullptr ? addr : "",
                                       fw != nullptr ? fw : "", ext != nullptr ? ext : ""},
                                      script);
  if (p < 0) return -1;
  *pid = p;
  return 0;
}

// Ends a started script: SIGTERM, SIGKILL when it has not ended within the
// grace time, then reaped.
void end_script(interact_t *it) {
  const pid_t pid = it->child_pid.load();
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  vb::UniqueFd pfd(pidfd_open_(pid));
  // Up to 40 rounds of 50 ms make the 2000 ms grace time. The pidfd becomes readable when the
  // script ends and cuts a round short; without a pidfd the poll is a plain 50 ms sleep.
  for (int waited = 0; !child_ended(pid) && waited < kReapGraceMs; waited += static_cast<int>(kWaitStepMs)) {
    pollfd p{pfd.get(), POLLIN, 0};
    ::poll(&p, pfd.valid() ? 1 : 0, static_cast<int>(kWaitStepMs));
  }
  if (!child_ended(pid)) ::kill(pid, SIGKILL);
  // Cleared before reaping: once waitpid returns, the number can be given to another process, and
  // a reader of child_pid must not signal that one.
  it->child_pid = -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- FIFOs ----

// Opens one FIFO of the runner: a FIFO of this user, or -1.
int open_fifo(const char *path, int flags) {
  const std::string p = vb_path(path);
  vb::UniqueFd fd(vb::open_nofollow(p.c_str(), flags | O_NONBLOCK));
  if (!fd.valid()) return -1;
  struct stat st{};
  // Type and owner are tested on the open descriptor, not on the path, so what was tested is what
  // gets used. EPERM differs from ENXIO, which makes open_response give up instead of trying
  // again.
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    EMS_LOG(LOG_ERR, "%s is not a FIFO of this program", p.c_str());
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

// Opens "/tmp/response" for writing once the script reads it: 0, or -1 when
// the script ended, the program stops or the bound passed first.
int open_response(interact_t *it) {
  const pid_t pid = it->child_pid.load();
  vb::UniqueFd pfd(pidfd_open_(pid));
  vb::Clock &c = vb::clock();
  const int64_t limit_ms = static_cast<int64_t>(ota_script_settings().response_open_timeout_s) * 1000;
  const uint64_t deadline = c.mono_ms() + static_cast<uint64_t>(limit_ms);
  for (;;) {
    const int fd = open_fifo(origin_pipes[OTA_PIPE_RESPONSE].path, O_WRONLY);
    if (fd >= 0) {
      it->pipes[OTA_PIPE_RESPONSE].fd = fd;
      return 0;
    }
    // Only ENXIO, no reader yet, is worth another try.
    if (errno != ENXIO) return -1;
    if (child_ended(pid)) {
      EMS_LOG(LOG_ERR, "update script ended before it opened %s", origin_pipes[OTA_PIPE_RESPONSE].path);
      return -1;
    }
    if (ota_stopping()) return -1;
    const uint64_t now = c.mono_ms();
    if (now >= deadline) {
      EMS_LOG(LOG_ERR, "update script did not open %s within %lld s", origin_pipes[OTA_PIPE_RESPONSE].path,
              static_cast<long long>(limit_ms / 1000));
      return -1;
    }
    pollfd p{pfd.get(), POLLIN, 0};
    const int64_t slice = std::min<int64_t>(kWaitStepMs, c.wait_slice(static_cast<int64_t>(deadline - now)).count());
    ::poll(&p, pfd.valid() ? 1 : 0, static_cast<int>(std::max<int64_t>(1, slice)));
  }
}

int open_fifos(interact_t *it) {
  // The three read ends come first: a script that opens its command, progress or log FIFO for
  // writing blocks until a reader exists. Waiting for its response end before that could leave
  // both sides waiting. After a failure the ends already open stay open for close_fifos.
  for (const int i : {OTA_PIPE_COMMAND, OTA_PIPE_PROGRESS, OTA_PIPE_LOG}) {
    it->pipes[i].fd = open_fifo(origin_pipes[i].path, O_RDONLY);
    if (it->pipes[i].fd < 0) return -1;
  }
  return open_response(it);
}

void close_fifos(interact_t *it) {
  for (pipe_info &p : it->pipes) close_pipe(p.fd);
}

// ---- the start, on the thread "monitor_loop" ----

struct start_handoff {
  ota_param_t *job = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu together with code. The waiter tests it, so a spurious wake-up, or a notify
  // sent before the wait began, does no harm.
  bool done = false;
  int code = 0;
};

// Returns false with the error in errno, where the callers read it; pthread_create itself gives
// the error as its result.
bool start_thread(pthread_t *tid, void *(*fn)(void *), void *arg, const char *name, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  // A detached thread names itself: it may be gone already.
  if (!detached) pthread_setname_np(*tid, name);
  return true;
}

// Ends and joins whichever loops were started. The has_ flags let it serve a start that failed
// after one thread, and clearing them prevents a second join of the same thread. It must not run
// on one of the loops.
void join_loops(interact_t *it) {
  wake_loops(it);
  if (it->has_l_tid) pthread_join(it->l_tid, nullptr);
  if (it->has_tid) pthread_join(it->tid, nullptr);
  it->has_l_tid = it->has_tid = false;
}

// Steps 1 to 5 of the start: 0, 415, 416 or 424; on failure everything
// taken is given back.
int run_start(ota_param_t *job) {
  interact_t *it = job->interact;
  if (it == nullptr || job->info == nullptr) return OTA_ERR_INTERNAL;
  const int claim = notify_upgrade_start(job);
  if (claim != 0) return claim;
  if (start_script(job) != 0) {
    notify_upgrade_stop(job);
    return OTA_ERR_SCRIPT_START;
  }
  if (open_fifos(it) != 0) {
    EMS_LOG(LOG_ERR, "open FIFO failed");
    end_script(it);
    close_fifos(it);
    notify_upgrade_stop(job);
    return OTA_ERR_INTERNAL;
  }
  // Set before the loops exist, so the records they handle are handled with the job already in the
  // updating state.
  job->state = OTA_UPGRADING_NODE;
  bool ok = start_thread(&it->l_tid, log_loop, job, "log_loop", false);
  if (!ok) {
    EMS_LOG(LOG_ERR, "Failed to create log_interact thread: %s", std::strerror(errno));
  } else {
    it->has_l_tid = true;
    ok = start_thread(&it->tid, interact_loop, job, "interact_loop", false);
    if (!ok)
      EMS_LOG(LOG_ERR, "Failed to create interact thread: %s", std::strerror(errno));
    else
      it->has_tid = true;
  }
  if (!ok) {
    // The loops are joined before the FIFOs are closed. A loop still running could otherwise read
    // a descriptor number that has been reused.
    join_loops(it);
    end_script(it);
    close_fifos(it);
    job->state = OTA_UPGRADE_IDLE;
    notify_upgrade_stop(job);
    return OTA_ERR_INTERNAL;
  }
  return 0;
}

// Body of the detached thread. It runs the start, reports the result and, after success, stays on
// as the monitor, which frees the job.
void *job_thread(void *arg) {
  pthread_setname_np(pthread_self(), "monitor_loop");
  auto *hold = static_cast<std::shared_ptr<start_handoff> *>(arg);
  // Takes over the heap-held shared_ptr that start_upgrade_process passed as the plain thread
  // argument, and then frees the holder.
  std::shared_ptr<start_handoff> h = std::move(*hold);
  delete hold;
  ota_param_t *job = h->job;
  const int code = run_start(job);
  {
    std::lock_guard lk(h->mu);
    h->code = code;
    h->done = true;
  }
  // The caller may return as soon as it sees done. The local h keeps the condition variable alive
  // through this call.
  h->cv.notify_all();
  // After a failed start the caller owns (and frees) the job again.
  if (code == 0) monitor_loop(job);
  h.reset();
  // Matches the ota_thread_enter in start_upgrade_process. It comes last, after the job and the
  // handoff have been let go, so a stop that waits for the count finds no work left here.
  vb::maintenance::ota_thread_leave();
  return nullptr;
}

// ---- records ----

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One accepted command frame: to the device, and its answer to the script.
void send_frame(ota_param_t *job, uint16_t timeout, const uint8_t *payload, int len) {
  interact_t *it = job->interact;
  EMS_LOG(LOG_DEBUG, "timeout: %d, [%s %d]->Tx(%d):", timeout, origin_pipes[OTA_PIPE_COMMAND].path,
          it->pipes[OTA_PIPE_COMMAND].fd, len);
  trace_bytes(payload, len);
  if (job->hd == nullptr) return;
  // Must precede ota_write, since the wait for an answer comes with each frame.
  ota_set_single_time(job->hd, timeout);
  uint8_t answer[OTA_FRAME_MAX];
  const int n = ota_write(job->hd, payload, len, answer, sizeof answer);
  if (n < 0) {
    EMS_LOG(LOG_WARNING, "device request of %d bytes not sent", len);
    return;
  }
  if (n == 0) return;
  EMS_LOG(LOG_DEBUG, "[%s %d]->Rx(%d):", origin_pipes[OTA_PIPE_RESPONSE].path, it->pipes[OTA_PIPE_RESPONSE].fd, n);
  trace_bytes(answer, n);
  safe_pipe_write(job, &it->pipes[OTA_PIPE_RESPONSE].fd, answer, n, kAnswerLimitMs);
}

// A frame is AA, timeout (2 bytes), payload length (2), payload, CRC (2), with numbers low byte
// first. AA E8 03 02 00 p1 p2 c1 c2 means: send p1 p2 and wait up to 1000 ms. Its CRC covers the
// first 7 bytes, and the parser moves on by 9.
void parse_commands(ota_param_t *job) {
  command_t &c = job->interact->command;
  uint8_t *b = c.buff;
  int i = 0;
  // 7 bytes is the shortest frame, one without payload; with fewer left, the length and CRC can't
  // both be read.
  while (c.pos - i >= 7) {
    if (b[i] != 0xAA) {
      ++i;
      continue;
    }
    const uint16_t timeout = le16(b + i + 1);
    const int len = le16(b + i + 3);
    if (len > kFramePayloadMax) {
      EMS_LOG(LOG_WARNING, "Frame length %d above %d, skipped", len, kFramePayloadMax);
      // Moves on by one byte rather than by the claimed length: this AA may be a data byte, and
      // the real frame may start just behind it. The CRC failure below does the same.
      ++i;
      continue;
    }
    // The frame is incomplete. Its bytes stay in the buffer, and the next read continues them.
    if (c.pos - i < len + 7) break;
    const uint16_t got = le16(b + i + 5 + len);
    const uint16_t calc = crc16(b + i, 5 + len);
    if (got != calc) {
      EMS_LOG(LOG_ERR, "Frame CRC error: 0x%04X != 0x%04X", got, calc);
      ++i;
      continue;
    }
    send_frame(job, timeout, b + i + 5, len);
    i += len + 7;
  }
  // Moves the unparsed rest to the front, where read_append adds to it. The ranges can overlap,
  // hence memmove.
  std::memmove(b, b + i, static_cast<std::size_t>(c.pos - i));
  c.pos -= i;
  if (c.pos > 0) EMS_LOG(LOG_DEBUG, "Keep %u bytes for next parse", static_cast<unsigned>(c.pos));
}

// One read of a script FIFO: the bytes read, 0 when the script closed it,
// -1 when nothing could be read (a read error is logged with what).
int read_pipe(int fd, uint8_t *buf, std::size_t room, const char *what) {
  // A closed pipe reads as -1, not 0, so it isn't reported as closed by the script a second time.
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, room);
  if (n < 0) {
    // An empty FIFO and an interrupted read are normal for a non-blocking descriptor and stay out
    // of the log.
    if (errno != EAGAIN && errno != EINTR) EMS_LOG(LOG_ERR, "%s read error: %s", what, std::strerror(errno));
    return -1;
  }
  return static_cast<int>(n);
}

// One read of up to 4096 bytes appended to a reassembly buffer of room
// bytes holding fill; when they do not fit, the buffered bytes are dropped
// first (logged with overflow). As read_pipe.
int read_append(int fd, uint8_t *store, int &fill, std::size_t room, const char *what, const char *overflow) {
  uint8_t buf[4096];
  const int n = read_pipe(fd, buf, sizeof buf, what);
  if (n <= 0) return n;
  // With room 4096, 100 bytes held and 4000 read, the sum 4100 doesn't fit: the 100 are dropped
  // and the 4000 stored. One read is at most 4096 bytes and the smallest buffer holds 4096, so the
  // new bytes fit once the old ones are gone.
  if (static_cast<std::size_t>(fill) + static_cast<std::size_t>(n) > room) {
    EMS_LOG(LOG_WARNING, "%s", overflow);
    fill = 0;
  }
  std::memcpy(store + fill, buf, static_cast<std::size_t>(n));
  fill += n;
  return n;
}

// The integer part of a script's number, false (logged) when it has none.
bool whole_number(float v, const char *what, int *out) {
  // Converting a float outside the int range is undefined, so it is refused first. INT_MAX as a
  // float rounds up to 2147483648, hence >=, while INT_MIN is exact and allowed. 42.9 gives 42 and
  // -1.5 gives -1.
  if (!std::isfinite(v) || v < static_cast<float>(INT_MIN) || v >= static_cast<float>(INT_MAX)) {
    EMS_LOG(LOG_ERR, "%s %f from the update script is not a number in range: not reported", what,
            static_cast<double>(v));
    return false;
  }
  *out = static_cast<int>(std::trunc(v));
  return true;
}

// rec points at 134 bytes laid out as progress_msg_t: type at 0, float at 1 to 4, file index at 5,
// version at 6 to 133. A failure or success record sends an "end" report but doesn't end the
// script; the monitor still waits for its exit.
void handle_progress_record(ota_param_t *job, const uint8_t *rec) {
  const uint8_t type = rec[0];
  // The float starts at an odd offset and is little-endian, so it is built from bytes and copied
  // rather than read through a pointer. The bytes 00 00 48 42 give 0x42480000, which is 50.0.
  uint32_t bits = static_cast<uint32_t>(rec[1]) | static_cast<uint32_t>(rec[2]) << 8 |
                  static_cast<uint32_t>(rec[3]) << 16 | static_cast<uint32_t>(rec[4]) << 24;
  float progress;
  std::memcpy(&progress, &bits, sizeof progress);
  int code = 0;
  switch (type) {
    case U_FAIL:
      if (whole_number(progress, "failure code", &code))
        mqtt_otaend_publish(job->var, job->dev_no, code, nullptr, job->seq.load());
      break;
    case U_PROGRESS:
      if (whole_number(progress, "progress", &code)) mqtt_otaprogress_publish(job, rec[5], code);
      break;
    case U_SUCCESS: {
      char ver[sizeof(progress_msg_t::ver)];
      std::memcpy(ver, rec + offsetof(progress_msg_t, ver), sizeof ver);
      // The script may fill the whole field without a terminator; the last byte is given up so
      // that the text ends.
      ver[sizeof ver - 1] = '\0';
      mqtt_otaend_publish(job->var, job->dev_no, OTA_END_SUCCESS, ver, job->seq.load());
      break;
    }
    default:
      break;
  }
}

// The log loop and the interact loop: wait on two FIFOs (and the wake
// descriptor), hand input to handle[i], until thread_exit_flag is set.
void serve_pipes(ota_param_t *job, const int which[2], const short events[2], int (*const handle[2])(ota_param_t *),
                 int wait_ms, const char *timeout_text) {
  interact_t *it = job->interact;
  while (it->thread_exit_flag.load() == 0) {
    // Built anew each round, because a pipe may have been closed since. poll ignores a negative
    // descriptor, so a loop whose pipes are both closed still waits on wake_fd until it is told to
    // end.
    pollfd fds[3] = {{it->pipes[which[0]].fd, events[0], 0},
                     {it->pipes[which[1]].fd, events[1], 0},
                     {it->wake_fd, POLLIN, 0}};
    const int n = poll_for(fds, 3, wait_ms);
    // Looked at again after the wait, so that no handler starts once the end was requested. What
    // is left in the progress and log FIFOs is taken by monitor_loop.
    if (it->thread_exit_flag.load() != 0) break;
    if (n < 0) {
      EMS_LOG(LOG_ERR, "poll error: %s", std::strerror(errno));
      break;
    }
    if (n == 0) {
      EMS_LOG(LOG_WARNING, "%s", timeout_text);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      int &fd = it->pipes[which[i]].fd;
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // poll reports these two even when events is 0. On the write end of a FIFO, POLLERR means
      // that its reader has gone, which is how the response pipe gets closed here.
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        EMS_LOG(LOG_ERR, "Pipe %d error", fd);
        close_pipe(fd);
        break;
      }
      // POLLHUP can come with data still in the pipe, so the handler reads first and the pipe is
      // closed only when a read returns 0. A result of -1 leaves it open.
      if (handle[i] != nullptr && (fds[i].revents & (POLLIN | POLLHUP)) && handle[i](job) == 0) {
        EMS_LOG(LOG_NOTICE, "Pipe %d closed by script", fd);
        close_pipe(fd);
      }
    }
  }
}

}  // namespace

// ---- the runner ----

interact_t *script_interact_init() {
  std::unique_ptr<interact_t> it(new (std::nothrow) interact_t);
  if (!it) {
    EMS_LOG(LOG_ERR, "calloc error for interact");
    return nullptr;
  }
  std::memcpy(it->pipes, origin_pipes, sizeof it->pipes);
  it->num = num_pipe;
  it->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (it->wake_fd < 0) {
    EMS_LOG(LOG_ERR, "update runner: no event descriptor: %s", std::strerror(errno));
    return nullptr;
  }
  for (const pipe_info &p : origin_pipes) {
    const std::string path = vb_path(p.path);
    vb::make_parent_dirs(path, 0755);
    // A FIFO left from an earlier job would make mkfifo fail with EEXIST, so it is removed first.
    // Finding none is the normal case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      EMS_LOG(LOG_ERR, "cannot remove the old %s: %s", path.c_str(), std::strerror(errno));
      // interact_t has no destructor that closes descriptors, so the runner goes through
      // script_interact_free, which closes wake_fd; deleting it alone would leak that descriptor.
      script_interact_free(it.release());
      return nullptr;
    }
    if (::mkfifo(path.c_str(), 0600) != 0) {
      std::fprintf(stderr, "mkfifo failed!!!\n");
      EMS_LOG(LOG_ERR, "mkfifo %s failed: %s", path.c_str(), std::strerror(errno));
      script_interact_free(it.release());
      return nullptr;
    }
    EMS_LOG(LOG_INFO, "Created FIFO: %s success", path.c_str());
  }
  return it.release();
}

// The loops must have been joined before, as they use this memory and its descriptors. The FIFO
// files stay on disk until the next script_interact_init replaces them.
void script_interact_free(interact_t *it) {
  if (it == nullptr) return;
  close_fifos(it);
  close_pipe(it->wake_fd);
  delete it;
}

// Blocks until the start has succeeded or failed, which includes the wait for the bus lock and for
// the script to open its response FIFO. After 0 the monitor thread owns the job and may already
// have freed it, so the caller must not touch it; after another code the job is still the
// caller's.
int start_upgrade_process(ota_param_t *job) {
  if (job == nullptr || job->interact == nullptr) return OTA_ERR_INTERNAL;
  auto h = std::make_shared<start_handoff>();
  h->job = job;
  auto *hold = new std::shared_ptr<start_handoff>(h);
  // Counted in before the thread exists, so that a stop waiting for the count can't miss a thread
  // that is just starting. The failure path below takes the count back.
  vb::maintenance::ota_thread_enter();
  pthread_t tid;
  if (!start_thread(&tid, job_thread, hold, "monitor_loop", true)) {
    EMS_LOG(LOG_ERR, "Failed to create monitor thread: %s", std::strerror(errno));
    delete hold;
    vb::maintenance::ota_thread_leave();
    return OTA_ERR_INTERNAL;
  }
  std::unique_lock lk(h->mu);
  h->cv.wait(lk, [&] { return h->done; });
  return h->code;
}

int notify_upgrade_start(ota_param_t *job) {
  if (job == nullptr) return OTA_ERR_INTERNAL;
  channel_t *ch = job->chan_pr;
  if (ch != nullptr) {
    int found = 0;
    // Takes the channel only from state 0, in one atomic step, so two claimants can't both win. On
    // failure found holds the state that was there.
    if (ch->proxy_state.compare_exchange(found, PROXY_MODE_OTA)) {
      job->claimed = true;
    } else if (job->same.load() == 0) {
      EMS_LOG(LOG_WARNING, "channel is busy: %d", found);
      return OTA_ERR_CHANNEL_BUSY;
    }
    // The bus lock may be held long (a remote-access client on the line):
    // the wait ends at the job's time limit as well.
    while (!ch->channel_lock.try_lock()) {
      const bool late = job->info != nullptr && vb::epoch_s() >= static_cast<int64_t>(job->info->end);
      if (ota_stopping() || late) {
        if (late) EMS_LOG(LOG_ERR, "channel %s: its bus was not free before the job's time limit", ch->channel);
        notify_upgrade_stop(job);
        return OTA_ERR_INTERNAL;
      }
      vb::sleep_ms(kLockRetryMs);
    }
    job->locked = true;
  }
  // Comes after the lock, so the channel's descriptor can't be exchanged by another holder of the
  // lock while the link takes it. A job without a channel gets here directly.
  if (job->hd != nullptr && ota_take_channel_fd(job->hd) != 0) {
    EMS_LOG(LOG_ERR, "device %s: the update link has no bus", job->dev_no);
    notify_upgrade_stop(job);
    return OTA_ERR_INTERNAL;
  }
  return 0;
}

// Gives back just what the two flags say this job took, so it can be called after a partial start
// and more than once. It must run on the thread that locked the bus.
void notify_upgrade_stop(ota_param_t *job) {
  if (job == nullptr || job->chan_pr == nullptr) return;
  if (job->locked) {
    job->locked = false;
    job->chan_pr->channel_lock.unlock();
  }
  if (job->claimed) {
    job->claimed = false;
    job->chan_pr->proxy_state = PROXY_MODE_NONE;
  }
}

// ---- the script ----

std::string creat_frimware_info(const ota_param_t *job) {
  if (job == nullptr || job->info == nullptr) return {};
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) return {};
  cJSON_AddNumberToObject(root.get(), "mode", job->mode);
  // One less than the number of update files, since the script itself is among them: three files
  // give 2.
  cJSON_AddNumberToObject(root.get(), "num", static_cast<double>(job->info->file.size()) - 1);
  cJSON *list = cJSON_AddArrayToObject(root.get(), "info");
  if (list == nullptr) return {};
  const std::string dir = vb_path(OTA_DOWNLOAD_DIR);
  for (const std::string &name : job->info->tmp) {
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), name.c_str());
    cJSON_AddItemToArray(list, cJSON_CreateString(path));
  }
  vb::JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string();
}

// Turns the request's key and value pairs into one JSON object of strings. Without pairs the
// result is "{}", which start_script accepts; an empty text means failure.
std::string creat_extend_info(const ota_info_t *info) {
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) return {};
  if (info != nullptr && info->argv)
    for (const keyvalue_t &kv : info->argv->kv_pairs) cJSON_AddStringToObject(root.get(), kv.key, kv.value);
  vb::JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string();
}

// Picks the interpreter by the script's name, runs the check for that kind and starts it.
// child_pid is set only on success; open_response, end_script and monitor_loop take the pid from
// there.
int start_script(ota_param_t *job) {
  if (job == nullptr || job->info == nullptr || job->interact == nullptr) return -1;
  const std::string fw = creat_frimware_info(job);
  const std::string ext = creat_extend_info(job->info);
  if (fw.empty() || ext.empty()) {
    EMS_LOG(LOG_ERR, "no memory for the script's arguments");
    return -1;
  }
  char path[512];
  const int plen = std::snprintf(path, sizeof path, "%s/%s", vb_path(OTA_DOWNLOAD_DIR).c_str(), job->info->script);
  if (plen < 0 || plen >= static_cast<int>(sizeof path)) {
    EMS_LOG(LOG_ERR, "script path too long: %s", job->info->script);
    return -1;
  }
  char addr[16];
  std::snprintf(addr, sizeof addr, "%u", vb::tagdb::address_number(job->dev_pr));
  const char *name = job->info->script;
  pid_t pid = -1;
  int rc = -1;
  // Looks for the ending anywhere in the name, with .lua first. "a.lua.js" therefore comes here,
  // and check_lua_legal then refuses it because its last ending is .js.
  if (std::strstr(name, ".lua") != nullptr) {
    if (check_lua_legal(path) == 0) rc = start_lua_script(&pid, path, job->dev_no, addr, fw.c_str(), ext.c_str());
  } else if (std::strstr(name, ".py") != nullptr) {
    if (check_python_legal(path) == 0)
      rc = start_python_script(&pid, path, job->dev_no, addr, fw.c_str(), ext.c_str());
  } else if (std::strstr(name, ".js") != nullptr) {
    if (check_javascript_legal(path) == 0)
      rc = start_java_script(&pid, path, job->dev_no, addr, fw.c_str(), ext.c_str());
  } else {
    EMS_LOG(LOG_WARNING, "script file_name:%s error !!!", name);
  }
  if (rc != 0) return -1;
  job->interact->child_pid = pid;
  return 0;
}

// Cheap tests come first, so the syntax checker is started only for a readable .lua file. A size
// that can be read must lie between 1 and 1048576 bytes.
int check_lua_legal(const char *path) {
  if (path == nullptr) return -1;
  if (::access(path, R_OK) != 0) {
    EMS_LOG(LOG_ERR, "Lua script not accessible: %s, error: %s", path, std::strerror(errno));
    return -1;
  }
  const char *dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strcmp(dot, ".lua") != 0) {
    EMS_LOG(LOG_ERR, "File extension is not .lua: %s", path);
    return -1;
  }
  struct stat st{};
  if (::stat(path, &st) == 0) {
    if (st.st_size == 0) {
      EMS_LOG(LOG_ERR, "Lua script is empty: %s", path);
      return -1;
    }
    if (st.st_size > kLuaMaxBytes) {
      EMS_LOG(LOG_ERR, "Lua script too large: %s (%ld bytes)", path, static_cast<long>(st.st_size));
      return -1;
    }
  }
  return check_lua_syntax(path);
}

int check_lua_syntax(const char *path) {
  if (path == nullptr) return -1;
  bool ok = false;
  // "-p" makes luac parse the script without writing a compiled file. The call blocks until luac
  // ends, with its messages going to the error file.
  const pid_t pid = spawn_to_error_file({ota_script_settings().luac, "-p", path}, path);
  if (pid > 0) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A checker that was killed by a signal, or couldn't be waited for, counts as a failed check
    // too.
    ok = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ok) {
    EMS_LOG(LOG_ERR, "Lua script syntax error: %s, Please refer to %s confirm reason", path, kLuaErrorHint);
    // Logged now, since the next program started empties the error file.
    log_lua_error();
    return -1;
  }
  return 0;
}

int check_python_legal(const char *) { return 0; }
int check_javascript_legal(const char *) { return 0; }

// A result of 0 says that the interpreter was started, not that the script runs well; later errors
// show in its exit status and the error file. The Python and JavaScript starters work the same way
// with their own interpreters.
int start_lua_script(pid_t *pid, const char *script, const char *dev_no, const char *addr, const char *fw,
                     const char *ext) {
  EMS_LOG(LOG_INFO, "start lua script...");
  return spawn_script(pid, ota_script_settings().lua, script, dev_no, addr, fw, ext);
}

int start_python_script(pid_t *pid, const char *script, const char *dev_no, const char *addr, const char *fw,
                        const char *ext) {
  EMS_LOG(LOG_INFO, "start python script...");
  return spawn_script(pid, ota_script_settings().python, script, dev_no, addr, fw, ext);
}

int start_java_script(pid_t *pid, const char *script, const char *dev_no, const char *addr, const char *fw,
                      const char *ext) {
  EMS_LOG(LOG_INFO, "start javascript script...");
  return spawn_script(pid, ota_script_settings().node, script, dev_no, addr, fw, ext);
}

// ---- the FIFO records ----

int safe_pipe_write(ota_param_t *job, int *fd, const uint8_t *buf, int len, int limit_ms) {
  if (job == nullptr || fd == nullptr || *fd < 0 || buf == nullptr || len < 0) return -1;
  vb::Clock &c = vb::clock();
  const uint64_t start = c.mono_ms();
  int done = 0;
  while (done < len) {
    const int64_t elapsed = static_cast<int64_t>(c.mono_ms() - start);
    if (limit_ms > 0 && elapsed > limit_ms) {
      EMS_LOG(LOG_WARNING, "answer to the script not taken within %d ms", limit_ms);
      return -1;
    }
    const ssize_t n = write_nosig(*fd, buf + done, static_cast<std::size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EPIPE) {
      // Closes through the pointer, so the runner's own pipe entry becomes -1 and later answers
      // fail at the first test above.
      close_pipe(*fd);
      EMS_LOG(LOG_ERR, "Read end closed!!!");
      return -1;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      EMS_LOG(LOG_ERR, "answer to the script failed: %s", std::strerror(errno));
      return -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (ota_stopping()) return -1;
    // The script has not read enough yet: wait until it has room again.
    pollfd p{*fd, POLLOUT, 0};
    // One ms past the limit, so that the test at the top of the loop is true after a full wait:
    // with limit 3000 and 1000 elapsed it waits 2001 ms, and 3001 > 3000 ends the call. Without a
    // limit, it waits in rounds of 3000 ms until there is room, an error or a stop.
    const int64_t wait = limit_ms > 0 ? std::max<int64_t>(1, limit_ms - elapsed + 1) : kAnswerLimitMs;
    if (poll_for(&p, 1, wait) < 0) return -1;
  }
  return 0;
}

// Returns the read's result, which serve_pipes needs: 0 makes it close the pipe. Frames completed
// by this read are carried out before the return.
int handle_command_pipe(ota_param_t *job) {
  if (job == nullptr || job->interact == nullptr) return -1;
  command_t &c = job->interact->command;
  const int n = read_append(job->interact->pipes[OTA_PIPE_COMMAND].fd, c.buff, c.pos, sizeof c.buff, "Frame pipe",
                            "Frame buffer overflow, truncating");
  if (n > 0) parse_commands(job);
  return n;
}

// Handles the complete 134-byte records and keeps the rest. With 300 bytes held, two records (268
// bytes) are handled and 32 bytes move to the front for the next read.
int handle_progress_pipe(ota_param_t *job) {
  if (job == nullptr || job->interact == nullptr) return -1;
  msg_t &m = job->interact->progress;
  const int n = read_append(job->interact->pipes[OTA_PIPE_PROGRESS].fd, m.msg, m.used, sizeof m.msg, "Progress pipe",
                            "Progress buffer overflow, resetting");
  if (n <= 0) return n;
  constexpr int rec = static_cast<int>(sizeof(progress_msg_t));
  int off = 0;
  while (m.used - off >= rec) {
    const uint8_t type = m.msg[off];
    if (type != U_SUCCESS && type != U_FAIL && type != U_PROGRESS) {
      EMS_LOG(LOG_WARNING, "Invalid message type: %d", type);
      // Records have no start marker, so after a wrong type byte the next boundary can't be found.
      // The whole buffer is dropped; records before this one have already been handled. Returning
      // n keeps the pipe open.
      m.used = 0;
      return n;
    }
    handle_progress_record(job, m.msg + off);
    off += rec;
  }
  std::memmove(m.msg, m.msg + off, static_cast<std::size_t>(m.used - off));
  m.used -= off;
  return n;
}

int handle_log_pipe(ota_param_t *job) {
  if (job == nullptr || job->interact == nullptr) return -1;
  log_t &l = job->interact->log;
  const int n = read_append(job->interact->pipes[OTA_PIPE_LOG].fd, reinterpret_cast<uint8_t *>(l.buff), l.pos,
                            sizeof l.buff, "Log pipe", "Log buffer overflow, truncating");
  if (n <= 0) return n;
  int start = 0;
  for (int i = 0; i < l.pos; ++i) {
    if (l.buff[i] != '\n') continue;
    const char *line = l.buff + start;
    const int len = i - start;
    // A line starts with its syslog level as one digit. "6ok" has length 3 and logs the 2
    // characters "ok" at level 6. Lines without a digit from 0 to 7, or without text after it, are
    // dropped.
    if (len >= 2 && line[0] >= '0' && line[0] <= '7') EMS_LOG(line[0] - '0', "%.*s", len - 1, line + 1);
    start = i + 1;
  }
  // An unfinished last line stays in the buffer until its newline arrives.
  std::memmove(l.buff, l.buff + start, static_cast<std::size_t>(l.pos - start));
  l.pos -= start;
  return n;
}

// Copies what the last started program wrote to the error file into the log, as pieces of at most
// 512 bytes. The monitor calls it after each script run, also a successful one, where an empty
// file is logged as such.
void log_lua_error() {
  const std::string path = vb_path(OTA_LUA_ERROR_FILE);
  vb::UniqueFd fd(vb::open_nofollow(path.c_str(), O_RDONLY));
  if (!fd.valid()) {
    EMS_LOG(LOG_ERR, "failed to open log file: %s", path.c_str());
    return;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < kLuaErrorLogMax && (n = ::read(fd.get(), buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.empty()) {
    EMS_LOG(LOG_ERR, "No error log found or empty file");
    return;
  }
  // The size is tested before a read of up to 4096 bytes, so the text can pass the limit by less
  // than one read.
  if (text.size() > kLuaErrorLogMax) text.resize(kLuaErrorLogMax);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t len = std::min<std::size_t>(512, text.size() - at);
    const void *nl = std::memchr(text.data() + at, '\n', len);
    // The piece ends with its newline, which is counted in the offsets but not printed. "abc",
    // newline, "def", newline gives the ranges [0-4] and [4-8].
    if (nl != nullptr) len = static_cast<std::size_t>(static_cast<const char *>(nl) - (text.data() + at)) + 1;
    EMS_LOG(LOG_ERR, "Lua residual log [%d-%d]: %.*s", static_cast<int>(at), static_cast<int>(at + len),
            static_cast<int>(len - 1), text.data() + at);
    at += len;
  }
}

// ---- the threads ----

void *log_loop(void *arg) {
  auto *job = static_cast<ota_param_t *>(arg);
  static const int which[2] = {OTA_PIPE_LOG, OTA_PIPE_PROGRESS};
  static const short events[2] = {POLLIN, POLLIN};
  static int (*const handle[2])(ota_param_t *) = {handle_log_pipe, handle_progress_pipe};
  serve_pipes(job, which, events, handle, kLogWaitMs, "Timeout waiting for Lua log messages");
  return nullptr;
}

// Device exchanges run on this thread, inside handle_command_pipe, so an end request is noticed
// only after the current batch of frames.
void *interact_loop(void *arg) {
  auto *job = static_cast<ota_param_t *>(arg);
  // The answer FIFO is watched for its reader going away only.
  static const int which[2] = {OTA_PIPE_COMMAND, OTA_PIPE_RESPONSE};
  static const short events[2] = {POLLIN, 0};
  static int (*const handle[2])(ota_param_t *) = {handle_command_pipe, nullptr};
  serve_pipes(job, which, events, handle, kInteractWaitMs, "Timeout waiting for Lua c/p messages");
  return nullptr;
}

// Watches the script until it ends, turns its exit into an end code, then cleans up. It needs a
// successful run_start on this same thread, and it frees the job, so nothing may use arg
// afterwards.
void *monitor_loop(void *arg) {
  auto *job = static_cast<ota_param_t *>(arg);
  interact_t *it = job->interact;
  const pid_t pid = it->child_pid.load();
  vb::UniqueFd pfd(pidfd_open_(pid));
  bool limit_ended = false;
  for (;;) {
    // limit_ended makes the signal go out once, and later tells a time limit from a stop, since
    // both end the script by SIGTERM.
    if (!limit_ended && job->info != nullptr && vb::epoch_s() >= job->info->end && !child_ended(pid)) {
      ::kill(pid, SIGTERM);
      EMS_LOG(LOG_WARNING, "Killing child process %d", static_cast<int>(pid));
      limit_ended = true;
    }
    if (child_ended(pid)) break;
    pollfd p{pfd.get(), POLLIN, 0};
    // Looks again at least every 500 ms for the time limit. With a pidfd the script's end is seen
    // at once; otherwise it is seen at the next round.
    poll_for(&p, pfd.valid() ? 1 : 0, kMonitorPeriodMs, kWaitStepMs);
  }
  // Reaped once; the pid is no longer the job's before that.
  it->child_pid = -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  log_lua_error();
  // -1 means that no end report is sent from here. That holds for exit status 0, where the
  // script's own success record has told the platform, and for statuses not listed below.
  int code = -1;
  if (r != pid) {
    EMS_LOG(LOG_ERR, "upgrade script %d: no exit status: %s", static_cast<int>(pid), std::strerror(errno));
  } else if (WIFSIGNALED(status)) {
    EMS_LOG(LOG_WARNING, "upgrade script killed by signal %d", WTERMSIG(status));
    code = limit_ended ? OTA_ERR_TIME_LIMIT : OTA_ERR_STOPPED;
  } else if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case 0:
        EMS_LOG(LOG_NOTICE, "upgrade script normal exited");
        break;
      case 1:
        EMS_LOG(LOG_ERR, "upgrade script run error!!!");
        code = OTA_ERR_SCRIPT_ERROR;
        break;
      // 128 plus signal number 15: the usual exit status of a program that handled SIGTERM and
      // then exited by itself, so it is treated like death by that signal.
      case 143:
        EMS_LOG(LOG_WARNING, "upgrade script stopped by SIGTERM");
        code = limit_ended ? OTA_ERR_TIME_LIMIT : OTA_ERR_STOPPED;
        break;
      default:
        EMS_LOG(LOG_WARNING, "upgrade script exited with status %d", WEXITSTATUS(status));
        break;
    }
  }
  // Must come before the two reads below: those handlers change the same buffers as the loops,
  // without a lock.
  join_loops(it);
  // What the script wrote just before it ended is still taken: its last
  // records come before the end report.
  while (handle_progress_pipe(job) > 0) {
  }
  while (handle_log_pipe(job) > 0) {
  }
  job->state = OTA_UPGRADE_IDLE;
  // The channel is free again before the end report goes out, so a new request made on that report
  // doesn't find it held by this job.
  notify_upgrade_stop(job);
  if (code >= 0) mqtt_otaend_publish(job->var, job->dev_no, code, "", job->seq.load());
  // Last, because the report above still reads the job. job_thread touches only its handoff after
  // this.
  free_ota_param(job);
  return nullptr;
}
