// The whole daemon on a large site and on the demo site, as a user runs it:
// a scratch VANTOR_ROOT, a private mosquitto on a free loopback port with
// the test command server on it (answering the data-disk check), the
// simulated devices, then `vantor_bridge -e -c`, whose console is read.
// - The large sites: bench/scale_site.py generates C Modbus TCP channels of
//   K sets of four devices each (PCS, BMS, meter, PV inverter on real
//   templates, two 64-register blocks polled every second; 60 channels of
//   one set make about 20,000 tags with the "EMS" device) on the demo's
//   cabinet settings, with the OPC UA server on and about R tags recorded
//   into the history every second, and serves all of them from one process
//   with values that drift. The sizes run are 10, 26, 60 and 60x2 channels
//   (about 5,000, 10,000, 20,000 and 40,000 tags), and over them the
//   least-squares slope of VmRSS per device tag is printed (the "EMS"
//   device's tags, the same on every size, fall into the base).
// - The demo site: examples/demo-site against tests/peers/site_sim.py, as
//   scripts/demo runs it.
// For each: the time from the exec of the daemon to every channel's first
// "[数采]: <channel> 通信正常" line, then over S seconds its VmRSS (at the
// end, and the highest sample), its CPU time as a share of one core, its
// peak VmHWM and how the last VmRSS splits (RssAnon, RssFile, Pss), the
// bytes it wrote to the disk a second (/proc's write_bytes), and which of
// its threads woke most (context switches a second, by thread name, with
// their share of a core); then SIGTERM and its exit status. Targets are
// printed beside the figures, never enforced: VmRSS <= 24 MiB, CPU < 2 % of
// a core, all channels up in < 2 s.
//
//   site_scale_bench [--seconds S] [--sizes C[xK],...] [--recorded R]
//
// S: default 60, or VB_SCALE_BENCH_SECONDS; sizes default "10,26,60,60x2"
// (VB_SCALE_BENCH_SIZES); R default 1000 (VB_SCALE_BENCH_RECORDED). Bounded: 30 s for the
// channels to come up, 10 s for each stop, so about 2.5 minutes at the
// default. Exit 1 when a site could not be run (a peer that does not start,
// a daemon that dies: its last console lines are shown).
//
// Left out: the north interfaces and the cloud (off in the demo's settings,
// as on a standalone cabinet); the demo site's history (off); a field network's
// latency and errors (every device answers at once on loopback); the
// target board (this is an x86-64 Release build, and the simulator, broker
// and command server share the machine's cores with the daemon). The
// console is read by a thread of this program, so reading it costs the
// daemon nothing but its writes.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "opcua_bench_util.h"

namespace {

using namespace vb_bench;

constexpr double kUpTimeoutS = 30;     // for every channel to communicate
constexpr double kReadyTimeoutS = 20;  // for a peer to say "ready"
constexpr long kRssTargetKib = 24 * 1024;
constexpr double kCpuTarget = 0.02;
constexpr double kUpTargetS = 2;
constexpr std::size_t kTailLines = 30;
constexpr std::size_t kErrorsShown = 16;
constexpr std::size_t kWakersShown = 8;
const std::string kHost = "127.0.0.1:";
const std::string kSource = VB_SOURCE_DIR;

// The daemon's console, read on a thread of its own: each channel's first
// "通信正常" line with its time, the [ERR] lines and the last lines.
class Console {
 public:
  Console(Child &daemon, Clock::time_point start, std::set<std::string> channels)
      : start_(start), channels_(std::move(channels)), thread_([this, &daemon](std::stop_token stop) {
          read(stop, daemon);
        }) {}

  struct State {
    std::size_t up = 0;           // channels seen communicating
    double last_up_s = 0;         // when the last of them was first seen
    std::map<std::string, double> up_at;  // each channel's first time
    bool ended = false;           // the output ended
    std::size_t lines = 0, err_lines = 0;
    // The longest silence of the console before every channel was up, and
    // the line it followed: where the start waits.
    double gap_s = 0;
    std::string gap_after;
  };
  State state() {
    std::lock_guard lk(mu_);
    return state_;
  }
  // The [ERR] lines from now on are counted apart (err_since_mark).
  void mark() {
    std::lock_guard lk(mu_);
    err_at_mark_ = state_.err_lines;
  }
  std::size_t err_since_mark() {
    std::lock_guard lk(mu_);
    return state_.err_lines - err_at_mark_;
  }
  std::vector<std::string> tail() {
    std::lock_guard lk(mu_);
    return {tail_.begin(), tail_.end()};
  }
  // The [ERR] lines by shape (their texts with every number as "#"), first
  // seen first: the first line of each shape, and how many had it.
  std::vector<std::pair<std::string, int>> errors() {
    std::lock_guard lk(mu_);
    std::vector<std::pair<std::string, int>> out;
    for (const std::string &shape : error_order_) out.emplace_back(error_first_[shape], error_count_[shape]);
    return out;
  }
  // Waits for the output to end (2 s at most), then stops reading.
  void join() {
    if (!thread_.joinable()) return;
    const auto deadline = after(2);
    while (!state().ended && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread_.request_stop();
    thread_.join();
  }

 private:
  // The text after the "program[pid]: " prefix of a syslog console line.
  static std::string text_of(const std::string &line) {
    const std::size_t p = line.find("]: ");
    return p == std::string::npos ? line : line.substr(p + 3);
  }
  static std::string shape_of(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool digit = text[i] >= '0' && text[i] <= '9';
      if (!digit)
        out += text[i];
      else if (out.empty() || out.back() != '#')
        out += '#';
    }
    return out;
  }

  void take(const std::string &line) {
    static const std::string up_mark = "[数采]: ", up_text = " 通信正常";
    std::lock_guard lk(mu_);
    ++state_.lines;
    const auto now = Clock::now();
    if (seen_.size() < channels_.size()) {
      const double gap = std::chrono::duration<double>(now - last_line_).count();
      if (gap > state_.gap_s) {
        state_.gap_s = gap;
        state_.gap_after = tail_.empty() ? std::string("(the exec)") : text_of(tail_.back());
      }
    }
    last_line_ = now;
    tail_.push_back(line);
    if (tail_.size() > kTailLines) tail_.pop_front();
    const std::size_t end = line.rfind(up_text);
    const std::size_t begin = line.find(up_mark);
    if (end != std::string::npos && begin != std::string::npos && begin + up_mark.size() <= end &&
        end + up_text.size() == line.size()) {
      const std::string chan = line.substr(begin + up_mark.size(), end - begin - up_mark.size());
      if (channels_.count(chan) != 0 && seen_.insert(chan).second) {
        state_.up = seen_.size();
        state_.last_up_s = std::chrono::duration<double>(Clock::now() - start_).count();
        state_.up_at[chan] = state_.last_up_s;
      }
    }
    if (line.find("[ERR]") != std::string::npos) {
      ++state_.err_lines;
      const std::string text = text_of(line), shape = shape_of(text);
      if (error_count_[shape]++ == 0) {
        error_order_.push_back(shape);
        error_first_[shape] = text;
      }
    }
  }

  void read(std::stop_token stop, Child &daemon) {
    std::string line;
    try {
      while (!stop.stop_requested()) {
        if (daemon.poll_line(line, after(0.2), "the daemon")) take(line);
      }
    } catch (const std::runtime_error &) {
      // its output ended
    }
    std::lock_guard lk(mu_);
    state_.ended = true;
  }

  Clock::time_point start_;
  Clock::time_point last_line_ = start_;
  std::set<std::string> channels_;
  std::mutex mu_;
  State state_;
  std::set<std::string> seen_;
  std::deque<std::string> tail_;
  std::map<std::string, int> error_count_;
  std::map<std::string, std::string> error_first_;
  std::vector<std::string> error_order_;
  std::size_t err_at_mark_ = 0;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// A site to run: its name, how its scratch root is filled and its devices
// are served (the simulator's command line), and its channels.
struct Site {
  std::string name;
  std::vector<std::string> simulator;
  std::set<std::string> channels;
  // The channel of the grid meter: it first listens for another
  // controller's broadcast of the meter ("ch_broadcast_timeout", 2 s in
  // the demo's settings) and polls only when none comes.
  std::string sharing_channel;
  std::string summary;  // what the site holds, one line
  long device_tags = 0;  // the generated devices' tags (0: not a generated site)
};

// One size of the generated site.
struct Size {
  int channels = 60, sets = 1;
  std::string text() const { return std::to_string(channels) + (sets > 1 ? "x" + std::to_string(sets) : ""); }
};

// A large site: generated into root, served by the same script.
Site scale_site(const std::string &root, const Size &size, int recorded) {
  std::vector<std::string> out;
  const int rc = run_to_end({kPython, kSource + "/bench/scale_site.py", "generate", root, "--channels",
                             std::to_string(size.channels), "--sets", std::to_string(size.sets), "--recorded",
                             std::to_string(recorded)},
                            60, &out);
  if (rc != 0) throw std::runtime_error("scale_site.py generate failed: " + (out.empty() ? "" : out.back()));
  Site s{"scale site", {kPython, kSource + "/bench/scale_site.py", "serve", root, "--exit-on-stdin-eof"}, {}, {}, {}, 0};
  const std::string ports = read_text(root + "/scale_site.json");
  for (const char *p = std::strchr(ports.c_str(), '['); p != nullptr && *p != ']' && *p != '\0';) {
    char *end = nullptr;
    const long port = std::strtol(p + 1, &end, 10);
    if (end == p + 1) break;
    s.channels.insert(kHost + std::to_string(port));
    if (s.sharing_channel.empty()) s.sharing_channel = kHost + std::to_string(port);
    p = end;
  }
  if (s.channels.size() != static_cast<std::size_t>(size.channels))
    throw std::runtime_error("scale_site.json does not list the ports");
  const std::string last = out.empty() ? std::string() : out.back();
  s.name = "scale site " + size.text();
  s.summary = last.substr(0, last.find(", ports"));
  const std::size_t paren = last.find(" (");
  if (paren != std::string::npos) s.device_tags = std::strtol(last.c_str() + paren + 2, nullptr, 10);
  return s;
}

// The demo site as scripts/demo makes it: the copy's placeholders become
// the simulator's ports.
Site demo_site(const std::string &root) {
  std::filesystem::copy(kSource + "/examples/demo-site", root,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  const std::vector<int> ports = free_ports(3);
  const std::string config = root + "/app/config/device_config.json";
  std::string text = read_text(config);
  const char *marks[] = {"@METER_PORT@", "@PCS_PORT@", "@BMS_PORT@"};
  for (int i = 0; i < 3; ++i)
    for (std::size_t p; (p = text.find(marks[i])) != std::string::npos;)
      text.replace(p, std::strlen(marks[i]), std::to_string(ports[static_cast<std::size_t>(i)]));
  write_text(config, text);
  Site s{"demo site",
         {kPython, kSource + "/tests/peers/site_sim.py", "--meter-port", std::to_string(ports[0]), "--pcs-port",
          std::to_string(ports[1]), "--bms-port", std::to_string(ports[2]), "--exit-on-stdin-eof"},
         {},
         {},
         "examples/demo-site: 3 channels (grid meter, PCS, BMS on tests/peers/site_sim.py)",
         0};
  for (int port : ports) s.channels.insert(kHost + std::to_string(port));
  s.sharing_channel = kHost + std::to_string(ports[0]);
  return s;
}

struct Result {
  std::string name, summary;
  long device_tags = 0;
  std::size_t channels = 0, up = 0;
  double up_s = -1;  // exec to every channel up; -1: not all came up
  double others_up_s = -1;  // the same without the grid meter's channel
  double gap_s = 0;  // the console's longest silence before that
  std::string gap_after;
  double window_s = 0;
  long rss_kib = 0, rss_max_kib = 0, hwm_kib = 0;
  long anon_kib = 0, file_kib = 0, pss_kib = 0;  // at the end of the window
  double cpu = 0;      // share of one core over the window
  double sim_cpu = 0;  // the same, of the simulator
  double written_bps = 0;  // bytes a second the daemon had written to the disk over the window
  // Over the window, by thread name: wake-ups a second, share of a core,
  // the number of threads of that name; most wake-ups first.
  struct Waker {
    std::string name;
    double per_s = 0, cpu = 0;
    int threads = 0;
  };
  std::vector<Waker> wakers;
  std::string stop_text;
  std::size_t lines = 0, err_lines = 0, err_after_up = 0;
  std::vector<std::pair<std::string, int>> errors;
};

// What the daemon's threads did, summed by thread name: wake-ups (context
// switches) and CPU seconds.
struct ThreadUse {
  long switches = 0;
  double cpu = 0;
  int threads = 0;
};
using ThreadUses = std::map<std::string, ThreadUse>;

ThreadUses thread_uses(pid_t pid) {
  ThreadUses out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream status(e.path() / "status");
    std::string key, name;
    long voluntary = 0, involuntary = 0;
    while (status >> key) {
      if (key == "Name:") status >> name;
      else if (key == "voluntary_ctxt_switches:") status >> voluntary;
      else if (key == "nonvoluntary_ctxt_switches:") status >> involuntary;
      status.ignore(1 << 20, '\n');
    }
    if (name.empty()) continue;
    ThreadUse &u = out[name];
    u.switches += voluntary + involuntary;
    u.cpu += std::max(0.0, stat_cpu_seconds((e.path() / "stat").string()));
    ++u.threads;
  }
  return out;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

Result measure(const std::function<Site(const std::string &root)> &make, double seconds) {
  ScratchDir root("vb_scale_bench");
  const Site site = make(root.path);
  Result r;
  r.name = site.name;
  r.summary = site.summary;
  r.device_tags = site.device_tags;
  r.channels = site.channels.size();
  std::filesystem::create_directories(root.path + "/mnt/ssd");

  // The broker and the command server, as scripts/demo starts them. The
  // data-disk check names the disk under the root ("df -h |grep
  // '<root>/mnt/ssd'"); the demo's unprefixed answer is kept beside it.
  const std::vector<int> own_ports = free_ports(2);  // the broker, the OPC UA server
  const int broker_port = own_ports[0];
  daemon_ua_port(root.path, own_ports[1]);
  write_text(root.path + "/mosquitto.conf",
             "listener " + std::to_string(broker_port) + " 127.0.0.1\nallow_anonymous true\n");
  ErrorLog broker_log, cmd_log, sim_log;
  const char *mosquitto = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
  Child broker({mosquitto, "-c", root.path + "/mosquitto.conf"}, broker_log.fd);
  if (!wait_port(broker_port, after(10))) {
    broker_log.show("mosquitto");
    throw std::runtime_error("mosquitto does not listen");
  }
  const std::string answer = "{\"status\": 0, \"resp\": \"demo-disk\"}";
  write_text(root.path + "/cmd_script.json", "{\"df -h |grep '/mnt/ssd'\": " + answer + ",\n \"df -h |grep '" +
                                                 root.path + "/mnt/ssd'\": " + answer + "}\n");
  Child cmd_server({kPython, kSource + "/tests/peers/cmd_server.py", "--port", std::to_string(broker_port),
                    "--script", root.path + "/cmd_script.json", "--record", root.path + "/commands.log"},
                   cmd_log.fd);
  wait_ready(cmd_server, "the command server", cmd_log, kReadyTimeoutS);
  Child simulator(site.simulator, sim_log.fd);
  wait_ready(simulator, "the simulator", sim_log, kReadyTimeoutS);

  const auto start = Clock::now();
  // -n lo: the grid meter's sharing frames stay on this machine.
  Child daemon({VB_DAEMON, "-e", "-c", "-u", "-n", "lo"}, kErrToOut,
               {"VANTOR_ROOT=" + root.path, "VANTOR_MQTT_PORT=" + std::to_string(broker_port)});
  Console console(daemon, start, site.channels);
  auto fail = [&](const std::string &why) {
    console.join();  // what it wrote before it ended
    fprintf(stderr, "--- %s: %s; the daemon's last console lines:\n", site.name.c_str(), why.c_str());
    for (const std::string &l : console.tail()) fprintf(stderr, "  %s\n", l.c_str());
    return std::runtime_error(site.name + ": " + why);
  };

  const auto up_deadline = after(kUpTimeoutS);
  Console::State st = console.state();
  while (st.up < r.channels && !st.ended && daemon.running() && Clock::now() < up_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    st = console.state();
  }
  if (!daemon.running()) throw fail("the daemon ended early, " + exit_text(daemon.wait_status()));
  r.up = st.up;
  if (st.up == r.channels) r.up_s = st.last_up_s;
  if (st.up == r.channels && r.channels > 1) {
    r.others_up_s = 0;
    for (const auto &[chan, at] : st.up_at)
      if (chan != site.sharing_channel) r.others_up_s = std::max(r.others_up_s, at);
  }
  r.gap_s = st.gap_s;
  r.gap_after = st.gap_after;
  console.mark();

  // The window: CPU time at both ends, VmRSS sampled every second.
  const double cpu_start = cpu_seconds(daemon.pid()), sim_cpu_start = cpu_seconds(simulator.pid());
  const ThreadUses threads_start = thread_uses(daemon.pid());
  const long written_start = proc_number(daemon.pid(), "io", "write_bytes:");
  const auto window_start = Clock::now();
  const auto window_end = after(seconds);
  while (Clock::now() < window_end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::seconds(1), window_end - Clock::now()));
    if (!daemon.running()) throw fail("the daemon ended while measured, " + exit_text(daemon.wait_status()));
    r.rss_max_kib = std::max(r.rss_max_kib, rss_kib(daemon.pid()));
  }
  r.window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
  r.cpu = (cpu_seconds(daemon.pid()) - cpu_start) / r.window_s;
  r.sim_cpu = (cpu_seconds(simulator.pid()) - sim_cpu_start) / r.window_s;
  r.written_bps = static_cast<double>(proc_number(daemon.pid(), "io", "write_bytes:") - written_start) / r.window_s;
  for (const auto &[name, end] : thread_uses(daemon.pid())) {
    auto it = threads_start.find(name);
    const ThreadUse begin = it != threads_start.end() ? it->second : ThreadUse{};
    r.wakers.push_back({name, static_cast<double>(end.switches - begin.switches) / r.window_s,
                        (end.cpu - begin.cpu) / r.window_s, end.threads});
  }
  std::sort(r.wakers.begin(), r.wakers.end(), [](const auto &a, const auto &b) { return a.per_s > b.per_s; });
  r.rss_kib = rss_kib(daemon.pid());
  r.rss_max_kib = std::max(r.rss_max_kib, r.rss_kib);
  r.hwm_kib = status_kib(daemon.pid(), "VmHWM:");
  r.anon_kib = status_kib(daemon.pid(), "RssAnon:");
  r.file_kib = status_kib(daemon.pid(), "RssFile:");
  r.pss_kib = proc_kib(daemon.pid(), "smaps_rollup", "Pss:");
  r.err_after_up = console.err_since_mark();

  const auto stop_start = Clock::now();
  daemon.stop(SIGTERM);
  char took[64];
  snprintf(took, sizeof took, " after %.2f s", std::chrono::duration<double>(Clock::now() - stop_start).count());
  r.stop_text = exit_text(daemon.wait_status()) + took;
  console.join();
  const Console::State end = console.state();
  r.lines = end.lines;
  r.err_lines = end.err_lines;
  r.errors = console.errors();
  simulator.stop(SIGTERM);
  cmd_server.stop(SIGTERM);
  broker.stop(SIGTERM);
  return r;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
const char *met(bool ok) { return ok ? "met" : "NOT met"; }

void print(const Result &r) {
  printf("  %s: %s\n", r.name.c_str(), r.summary.c_str());
  if (r.up_s >= 0)
    printf("    all %zu channels communicating %.3f s after exec (target < %.0f s: %s)\n", r.channels, r.up_s,
           kUpTargetS, met(r.up_s < kUpTargetS));
  else
    printf("    only %zu of %zu channels communicating %.0f s after exec (target < %.0f s: NOT met)\n", r.up,
           r.channels, kUpTimeoutS, kUpTargetS);
  if (r.others_up_s >= 0)
    printf("    all but the grid meter's channel %.3f s after exec (that one listens for a sharing peer's\n"
           "    broadcast of the meter first)\n", r.others_up_s);
  if (r.gap_s >= 0.5) printf("    before that the console was silent %.2f s at most, after: %.120s\n", r.gap_s, r.gap_after.c_str());
  printf("    over %.1f s: VmRSS %.1f MiB at the end, %.1f MiB at most (target <= %.0f MiB: %s); VmHWM %.1f MiB\n",
         r.window_s, mib(r.rss_kib), mib(r.rss_max_kib), mib(kRssTargetKib), met(r.rss_max_kib <= kRssTargetKib),
         mib(r.hwm_kib));
  printf("    of the end's VmRSS: %.1f MiB the process's own (RssAnon), %.1f MiB mapped files (RssFile: the\n"
         "    program and its shared libraries, whose pages other processes share); Pss %.1f MiB\n",
         mib(r.anon_kib), mib(r.file_kib), mib(r.pss_kib));
  printf("    CPU %.2f %% of one core (target < %.0f %%: %s); the simulator's %.2f %%\n", 100 * r.cpu,
         100 * kCpuTarget, met(r.cpu < kCpuTarget), 100 * r.sim_cpu);
  printf("    written to the disk: %.2f MB/s (the history's journal and checkpoints)\n", r.written_bps / 1e6);
  double all = 0;
  for (const auto &w : r.wakers) all += w.per_s;
  printf("    the threads woke %.0f times a second, most:", all);
  for (std::size_t i = 0; i < r.wakers.size() && i < kWakersShown; ++i)
    printf("%s %s x%d %.0f/s %.2f %%", i == 0 ? "" : ",", r.wakers[i].name.c_str(), r.wakers[i].threads,
           r.wakers[i].per_s, 100 * r.wakers[i].cpu);
  printf("\n");
  printf("    SIGTERM: %s\n", r.stop_text.c_str());
  printf("    console: %zu lines, %zu [ERR] lines (%zu while measured), by shape:\n", r.lines, r.err_lines,
         r.err_after_up);
  for (std::size_t i = 0; i < r.errors.size() && i < kErrorsShown; ++i)
    printf("      %dx %s\n", r.errors[i].second, r.errors[i].first.c_str());
  if (r.errors.size() > kErrorsShown) printf("      (+%zu other shapes)\n", r.errors.size() - kErrorsShown);
}

}  // namespace

// "10,26,60,60x2": the sizes; empty when one does not read.
std::vector<Size> parse_sizes(const std::string &text) {
  std::vector<Size> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    Size s;
    char *end = nullptr;
    s.channels = static_cast<int>(std::strtol(item.c_str(), &end, 10));
    if (*end == 'x') s.sets = static_cast<int>(std::strtol(end + 1, &end, 10));
    if (end == item.c_str() || *end != '\0' || s.channels < 1 || s.channels > 62 || s.sets < 1 || s.sets > 16)
      return {};
    out.push_back(s);
  }
  return out;
}

// The least-squares line of VmRSS (KiB) over the generated devices' tags.
void print_slope(const std::vector<Result> &rs) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Result &r : rs) {
    if (r.device_tags <= 0 || r.rss_kib <= 0) continue;
    const double x = static_cast<double>(r.device_tags), y = static_cast<double>(r.rss_kib) * 1024.0;
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  if (n < 2 || n * sxx - sx * sx <= 0) return;
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx), base = (sy - slope * sx) / n;
  printf("  VmRSS over the %.0f generated sites: %.0f bytes per device tag over a base of %.1f MiB (the\n"
         "  program, its libraries, the \"EMS\" device and the demo's settings)\n",
         n, slope, base / (1024.0 * 1024.0));
}

int main(int argc, char **argv) {
  const double seconds = number_setting(argc, argv, "--seconds", "VB_SCALE_BENCH_SECONDS", 60);
  const int recorded = static_cast<int>(number_setting(argc, argv, "--recorded", "VB_SCALE_BENCH_RECORDED", 1000));
  std::string sizes_text = getenv("VB_SCALE_BENCH_SIZES") != nullptr ? getenv("VB_SCALE_BENCH_SIZES") : "10,26,60,60x2";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--sizes") == 0) sizes_text = argv[i + 1];
  const std::vector<Size> sizes = parse_sizes(sizes_text);
  if (seconds <= 0 || recorded < 0 || sizes.empty()) {
    fprintf(stderr, "usage: %s [--seconds S] [--sizes C[xK],...] [--recorded R]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("site_scale_bench: vantor_bridge -e -c, from exec until every channel communicates, then %.0f s:\n",
         seconds);
  fflush(stdout);
  int status = 0;
  std::vector<std::function<Site(const std::string &)>> sites;
  for (const Size &size : sizes)
    sites.push_back([size, recorded](const std::string &root) { return scale_site(root, size, recorded); });
  sites.push_back(demo_site);
  std::vector<Result> results;
  for (const auto &make : sites) {
    try {
      results.push_back(measure(make, seconds));
      print(results.back());
    } catch (const std::exception &e) {
      fprintf(stderr, "site_scale_bench: %s\n", e.what());
      status = 1;
    }
    fflush(stdout);
  }
  print_slope(results);
  return status;
}
