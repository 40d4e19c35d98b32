// How long the site exports after its load drops while the storage
// discharges under anti-backflow, with the whole daemon as `make demo` runs
// it: a scratch VANTOR_ROOT (examples/demo-site: the plan strategy's all-day
// discharge under anti-backflow, "Pset" 5 kW, a new set-point every
// second), a private mosquitto on a free loopback port with the test command
// server on it (answering the data-disk check), tests/peers/site_sim.py
// (60 kW of load, 20 kW of PV), then `vantor_bridge -e -c`, on the real
// clock.
//
// Once the import has settled at Pset (the PCS discharging 35 kW), each of
// N steps writes the simulated load down to 25 kW (the meter's "LoadPower"
// knob): the PCS's 35 kW now exceed the net load, so the site exports 30 kW
// until the daemon turns the PCS down to 0 kW (the import back at 5 kW).
// The bench polls the simulated meter's active power every 20 ms over a
// Modbus TCP connection of its own; a step's export lasts from the load
// write to the first reading that is no longer negative, and its largest
// export is the most negative reading. After the import has settled again
// the load goes back up to 60 kW and settles; then the next step. Printed:
// the median and the maximum of the N durations and of the N largest
// exports, of the times from each load rise until the import was back at
// Pset (the controller raises the PCS in steps, each after its window has
// seen the import stand), how many exports the G100 protection recorded and
// whether it locked (an export is recorded once it lasts more than
// "G100BackflowSec", 5 s here), and the time the run took. No figure is
// checked.
//
//   g100_export_bench [--steps N]
//
// N: default 20, or VB_G100_BENCH_STEPS. Bounded: 30 s for the daemon to
// come up, 60 s for each settling, 30 s for an export to end; about 10
// minutes at the default, most of it the wait for the PCS to come back up
// after each load rise. Exit 1 when the run could not be made (a peer
// that does not start, a daemon that dies, an import that does not settle:
// its last console lines are shown).
//
// Left out: a real meter's measurement window and its reporting period
// (the simulated meter answers the model's value of the moment), and a real
// PCS's response time (the simulated one follows its set-point at the next
// step of the model); the simulator's own model period (200 ms: an export
// starts and ends on a model step, so each duration includes up to 200 ms of
// it, and the start of the export up to 200 ms after the write); the poll's
// own period (a duration is late by up to 20 ms and an export shorter than
// that may go unseen); a field network's latency and errors (every device
// answers at once on loopback); the target board (this is an x86-64 Release
// build sharing the machine's cores with the simulator, the broker and the
// command server). The daemon's own meter poll (once a second in the demo's
// template) and control period are what is measured, as a user runs it.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modbus.h"
#include "opcua_bench_util.h"

namespace {

using namespace vb_bench;

constexpr double kUpTimeoutS = 30;      // for the daemon's main loop to start
constexpr double kReadyTimeoutS = 20;   // for a peer to say "ready"
constexpr double kSettleTimeoutS = 60;  // for the import to settle at Pset
constexpr double kSettleHoldS = 2;      // how long it must stay there
constexpr double kExportTimeoutS = 30;  // for an export to end
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
constexpr float kHighLoadKw = 60, kLowLoadKw = 25, kPvKw = 20;
constexpr double kPsetKw = 5, kPsetBandKw = 1;
constexpr double kDischargingKw = 30;  // the PCS's output at the high load is about 35 kW
constexpr std::size_t kTailLines = 30;
// Register map of tests/peers/site_sim.py (site_sim.py --print-map).
constexpr int kMeterActivePower = 0;  // meter input registers: float, high word first, kW
constexpr int kMeterLoadPower = 0;    // meter holding registers: float, high word first, kW
constexpr int kPcsActivePower = 18;   // PCS holding registers: float, high word first, kW
const std::string kSource = VB_SOURCE_DIR;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The daemon's console, read on a thread of its own so that its pipe never
// fills: whether the main loop started, the G100 protection's record and
// lock lines, and the last lines.
class Console {
 public:
  explicit Console(Child &daemon) : thread_([this, &daemon](std::stop_token stop) { read(stop, daemon); }) {}

  struct State {
    bool loop_started = false, ended = false;
    int records = 0, locks = 0;
  };
  State state() {
    std::lock_guard lk(mu_);
    return state_;
  }
  std::vector<std::string> tail() {
    std::lock_guard lk(mu_);
    return {tail_.begin(), tail_.end()};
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
  void take(const std::string &line) {
    std::lock_guard lk(mu_);
    tail_.push_back(line);
    if (tail_.size() > kTailLines) tail_.pop_front();
    if (line.find("ems channel idle......") != std::string::npos && line.find("wait ems") == std::string::npos)
      state_.loop_started = true;
    if (line.find("本次逆流被记录") != std::string::npos) ++state_.records;
    if (line.find("设备锁定") != std::string::npos && line.find("ems_syslog") != std::string::npos) ++state_.locks;
  }

  void read(std::stop_token stop, Child &daemon) {
    std::string line;
    try {
      while (!stop.stop_requested())
        if (daemon.poll_line(line, after(0.2), "the daemon")) take(line);
    } catch (const std::runtime_error &) {
      // its output ended
    }
    std::lock_guard lk(mu_);
    state_.ended = true;
  }

  std::mutex mu_;
  State state_;
  std::deque<std::string> tail_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// One persistent Modbus TCP connection to a simulated device (unit 1).
class Device {
 public:
  Device(int port, const char *name) : name_(name), c_(modbus_new_tcp("127.0.0.1", port)) {
    if (!c_ || modbus_set_slave(c_.get(), 1) != 0 || modbus_set_response_timeout(c_.get(), 2, 0) != 0 ||
        modbus_connect(c_.get()) != 0)
      throw std::runtime_error(std::string("cannot connect to the simulated ") + name);
  }
  // A float in two registers, high word first: holding registers, or input
  // registers with input = true.
  double read_float(int addr, bool input = false) const {
    uint16_t r[2] = {};
    const int n = input ? modbus_read_input_registers(c_.get(), addr, 2, r) : modbus_read_registers(c_.get(), addr, 2, r);
    if (n != 2) throw std::runtime_error(std::string("a read of the simulated ") + name_ + " failed");
    const uint32_t bits = (static_cast<uint32_t>(r[0]) << 16) | r[1];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  void write_float(int addr, float v) const {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint16_t r[2] = {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits & 0xFFFF)};
    if (modbus_write_registers(c_.get(), addr, 2, r) != 2)
      throw std::runtime_error(std::string("a write to the simulated ") + name_ + " failed");
  }

 private:
  const char *name_;
  vb::modbus::ContextPtr c_;
};

struct Step {
  double export_s = 0;   // the load write to the first reading no longer negative
  double largest_kw = 0; // the largest export seen (kW, positive)
  int samples = 0;       // readings while it lasted
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(int steps) {
  ScratchDir root("vb_g100_bench");
  std::filesystem::copy(kSource + "/examples/demo-site", root.path,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(root.path + "/mnt/ssd");
  const std::vector<int> ports = free_ports(5);  // the broker, the meter, the PCS, the BMS, OPC UA
  daemon_ua_port(root.path, ports[4]);
  const std::string config = root.path + "/app/config/device_config.json";
  std::string text = read_text(config);
  const char *marks[] = {"@METER_PORT@", "@PCS_PORT@", "@BMS_PORT@"};
  for (int i = 0; i < 3; ++i)
    for (std::size_t p; (p = text.find(marks[i])) != std::string::npos;)
      text.replace(p, std::strlen(marks[i]), std::to_string(ports[static_cast<std::size_t>(i) + 1]));
  write_text(config, text);

  // The broker and the command server, as scripts/demo starts them; the
  // data-disk check names the disk under the root.
  write_text(root.path + "/mosquitto.conf", "listener " + std::to_string(ports[0]) + " 127.0.0.1\nallow_anonymous true\n");
  ErrorLog broker_log, cmd_log, sim_log;
  const char *mosquitto = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
  Child broker({mosquitto, "-c", root.path + "/mosquitto.conf"}, broker_log.fd);
  if (!wait_port(ports[0], after(10))) {
    broker_log.show("mosquitto");
    throw std::runtime_error("mosquitto does not listen");
  }
  write_text(root.path + "/cmd_script.json",
             "{\"df -h |grep '" + root.path + "/mnt/ssd'\": {\"status\": 0, \"resp\": \"demo-disk\"}}\n");
  Child cmd_server({kPython, kSource + "/tests/peers/cmd_server.py", "--port", std::to_string(ports[0]), "--script",
                    root.path + "/cmd_script.json", "--record", root.path + "/commands.log"},
                   cmd_log.fd);
  wait_ready(cmd_server, "the command server", cmd_log, kReadyTimeoutS);
  char load[16], pv[16];
  snprintf(load, sizeof load, "%g", kHighLoadKw);
  snprintf(pv, sizeof pv, "%g", kPvKw);
  Child simulator({kPython, kSource + "/tests/peers/site_sim.py", "--meter-port", std::to_string(ports[1]),
                   "--pcs-port", std::to_string(ports[2]), "--bms-port", std::to_string(ports[3]), "--load-kw", load,
                   "--pv-kw", pv, "--exit-on-stdin-eof"},
                  sim_log.fd);
  wait_ready(simulator, "the simulator", sim_log, kReadyTimeoutS);

  const auto start = Clock::now();
  // -n lo: the grid meter's sharing frames stay on this machine.
  Child daemon({VB_DAEMON, "-e", "-c", "-u", "-n", "lo"}, kErrToOut,
               {"VANTOR_ROOT=" + root.path, "VANTOR_MQTT_PORT=" + std::to_string(ports[0])});
  Console console(daemon);
  auto fail = [&](const std::string &why) {
    console.join();  // what it wrote before it ended
    fprintf(stderr, "g100_export_bench: %s; the daemon's last console lines:\n", why.c_str());
    for (const std::string &l : console.tail()) fprintf(stderr, "  %s\n", l.c_str());
    return std::runtime_error(why);
  };
  const auto up_deadline = after(kUpTimeoutS);
  while (!console.state().loop_started && daemon.running() && Clock::now() < up_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!daemon.running()) throw fail("the daemon ended early");
  if (!console.state().loop_started) throw fail("the daemon's main loop did not start within 30 s");

  const Device meter(ports[1], "meter"), pcs(ports[2], "PCS");
  // Waits until the import has stayed at Pset for kSettleHoldS (with the
  // PCS discharging when discharging is set); when it got there.
  auto settle = [&](bool discharging, const char *what) {
    const auto deadline = after(kSettleTimeoutS);
    Clock::time_point since{};
    bool in = false;
    double grid = 0, out = 0;
    while (Clock::now() < deadline) {
      if (!daemon.running()) throw fail(std::string("the daemon ended ") + what);
      grid = meter.read_float(kMeterActivePower, true);
      out = pcs.read_float(kPcsActivePower);
      const bool ok = std::abs(grid - kPsetKw) <= kPsetBandKw && (!discharging || out > kDischargingKw);
      if (!ok)
        in = false;
      else if (!in) {
        in = true;
        since = Clock::now();
      }
      if (in && seconds_since(since) >= kSettleHoldS) return since;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    char why[160];
    snprintf(why, sizeof why, "the import did not settle at Pset %s (last: grid %.2f kW, PCS %.2f kW)", what, grid, out);
    throw fail(why);
  };
  settle(true, "after the start");
  const double settled_s = seconds_since(start);

  std::vector<Step> measured;
  std::vector<double> recovered;  // s from each load rise until the import was back at Pset
  for (int i = 0; i < steps; ++i) {
    char what[64];
    snprintf(what, sizeof what, "after load step %d down", i + 1);
    Step s;
    meter.write_float(kMeterLoadPower, kLowLoadKw);
    const auto t0 = Clock::now();
    auto next = t0;
    bool seen = false, ended = false;
    const auto deadline = after(kExportTimeoutS);
    while (!ended && Clock::now() < deadline) {
      const double grid = meter.read_float(kMeterActivePower, true);
      if (grid < 0) {
        seen = true;
        ++s.samples;
        s.largest_kw = std::max(s.largest_kw, -grid);
      } else if (seen) {
        s.export_s = seconds_since(t0);
        ended = true;
      }
      next += kPollPeriod;
      std::this_thread::sleep_until(next);
    }
    if (!ended) {
      char why[120];
      snprintf(why, sizeof why, "%s: the export %s within %.0f s", what, seen ? "did not end" : "was not seen",
               kExportTimeoutS);
      throw fail(why);
    }
    measured.push_back(s);
    settle(false, what);
    meter.write_float(kMeterLoadPower, kHighLoadKw);
    snprintf(what, sizeof what, "after load step %d up", i + 1);
    const auto up = Clock::now();
    recovered.push_back(std::chrono::duration<double>(settle(true, what) - up).count());
  }
  const Console::State st = console.state();
  const double took_s = seconds_since(start);
  daemon.stop(SIGTERM);
  console.join();
  simulator.stop(SIGTERM);
  cmd_server.stop(SIGTERM);
  broker.stop(SIGTERM);

  std::vector<double> durations, largest;
  int samples = 0;
  for (const Step &s : measured) {
    durations.push_back(s.export_s * 1000);
    largest.push_back(s.largest_kw);
    samples += s.samples;
  }
  printf("  the import settled at Pset %.1f s after exec; %d load steps %g -> %g kW with the PCS at about %.0f kW\n",
         settled_s, steps, kHighLoadKw, kLowLoadKw, kHighLoadKw - kPvKw - kPsetKw);
  printf("    export after a step: median %.0f ms, max %.0f ms (min %.0f ms; %d readings < 0 kW in all)\n",
         median(durations), *std::max_element(durations.begin(), durations.end()),
         *std::min_element(durations.begin(), durations.end()), samples);
  printf("    largest export of a step: median %.1f kW, max %.1f kW\n", median(largest),
         *std::max_element(largest.begin(), largest.end()));
  printf("    after the load rose again, the import back at Pset (the PCS at 35 kW): median %.1f s, max %.1f s\n",
         median(recovered), *std::max_element(recovered.begin(), recovered.end()));
  printf("    G100 protection: %d exports recorded, %d locks; the run took %.0f s\n", st.records, st.locks, took_s);
  printf("    left out: a real meter's window and a real PCS's response, the simulator's 200 ms model period\n"
         "    (in each duration), the 20 ms poll period, network latency (loopback)\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const double steps = number_setting(argc, argv, "--steps", "VB_G100_BENCH_STEPS", 20);
  if (steps < 1) {
    fprintf(stderr, "usage: %s [--steps N]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("g100_export_bench: vantor_bridge -e -c on the demo site, the export after a load drop under "
         "anti-backflow:\n");
  fflush(stdout);
  try {
    return run(static_cast<int>(steps));
  } catch (const std::exception &e) {
    fprintf(stderr, "g100_export_bench: %s\n", e.what());
    return 1;
  }
}
