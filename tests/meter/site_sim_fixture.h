// The simulated site (tests/peers/site_sim.py: a grid meter, a PCS and a
// BMS as Modbus TCP servers on loopback, a TMS and an air conditioner behind
// the BMS's port, and on request an MPPT charger on a port of its own) with
// the demo site's templates and device configuration copied into the test's
// root, its ports filled in.
#pragma once

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "modbus/modbus.h"
#include "modbus/peer_process.h"
#include "platform/root.h"
#include "support/test_support.h"

namespace vb::test {

enum class SimDevice { meter, pcs, bms, mppt };

class SiteSim {
 public:
  // Starts the simulator on free ports with extra knobs ("--capacity-kwh 1").
  explicit SiteSim(std::vector<std::string> knobs = {}) : knobs_(std::move(knobs)) { start({0, 0, 0, 0}); }
  // The same with the MPPT charger on a free port of its own (port(SimDevice::mppt)).
  struct WithMppt {};
  static constexpr WithMppt with_mppt{};
  SiteSim(WithMppt, std::vector<std::string> knobs = {}) : knobs_(std::move(knobs)), mppt_(true) {
    start({0, 0, 0, 0});
  }

  // The demo site's templates and configuration into the root, with the
  // simulator's ports and the devices' response time-out (ms).
  void install(int frame_timeout_ms = 300) const {
    install_templates();
    std::string cfg = slurp(std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/config/device_config.json");
    replace(cfg, "@METER_PORT@", std::to_string(ports_[0]));
    replace(cfg, "@PCS_PORT@", std::to_string(ports_[1]));
    replace(cfg, "@BMS_PORT@", std::to_string(ports_[2]));
    replace(cfg, "frame_timeout=1000;", "frame_timeout=" + std::to_string(frame_timeout_ms) + ";");
    spit(vb_path("/app/config/device_config.json"), cfg);
  }
  // The demo site's device templates alone (sim_grid_meter.json,
  // sim_pcs.json, sim_bms.json, sim_tms.json, sim_ac.json), for a site of a
  // test's own.
  static void install_templates() {
    const std::string src = std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/template/";
    for (const char *t : {"sim_grid_meter.json", "sim_pcs.json", "sim_bms.json", "sim_tms.json", "sim_ac.json"})
      spit(vb_path(std::string("/app/template/") + t), slurp(src + t));
  }
  // The MPPT charger's template (sim_mppt.json) too.
  static void install_mppt_template() {
    spit(vb_path("/app/template/sim_mppt.json"),
         slurp(std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/template/sim_mppt.json"));
  }
  // The demo's EMS and cabinet settings too, in manual mode: the demo's
  // plan strategy, its plan and its anti-backflow settings taken out (they
  // keep their built-in values), so that a test's own writes rule the PCS,
  // and G100 off (see g100_off).
  static void install_settings() {
    const std::string src = std::string(VB_SOURCE_DIR) + "/examples/demo-site/app/config";
    for (const char *f : {"system_cfg.json", "proto_sys.json", "north/mqtt_north_cfg.json"})
      spit(vb_path(std::string("/app/config/") + f), slurp(src + "/" + f));
    JsonPtr cfg(json_parse_string_with_comments(slurp(src + "/ems_user_cfg.json").c_str()));
    if (!cfg) return;
    for (const char *key : {"EnProtectReverse", "Pset", "EnTraceLoad", "EnSwD2C", "Adjpreriod"})
      cJSON_DeleteItemFromObjectCaseSensitive(cfg.get(), key);
    cJSON_ReplaceItemInObjectCaseSensitive(cfg.get(), "ControlMode", cJSON_CreateNumber(0));
    cJSON_ReplaceItemInObjectCaseSensitive(cfg.get(), "tou", cJSON_CreateArray());
    g100_off(cfg.get());
    char *text = cJSON_Print(cfg.get());
    if (text == nullptr) return;
    spit(vb_path("/app/config/ems_user_cfg.json"), text);
    cJSON_free(text);
  }
  // The sites of these tests have no data disk: their G100 protection,
  // which keeps the storage locked while its history cannot be opened, is
  // off in the EMS settings (the G100 tests give their site the disk and
  // switch it on).
  static void g100_off(cJSON *cfg) {
    cJSON_DeleteItemFromObjectCaseSensitive(cfg, "G100Enable");
    cJSON_AddNumberToObject(cfg, "G100Enable", 0);
  }
  // The same in the EMS settings file of the root.
  static void g100_off_in_settings() {
    const std::string path = vb_path("/app/config/ems_user_cfg.json");
    JsonPtr cfg(json_parse_string_with_comments(slurp(path).c_str()));
    if (!cfg) return;
    g100_off(cfg.get());
    char *text = cJSON_Print(cfg.get());
    if (text == nullptr) return;
    spit(path, text);
    cJSON_free(text);
  }

  int port(SimDevice d) const { return ports_[static_cast<int>(d)]; }
  std::string channel(SimDevice d) const { return "127.0.0.1:" + std::to_string(port(d)); }
  pid_t pid() const { return peer_ ? peer_->pid() : -1; }

  void freeze() const { kill(pid(), SIGSTOP); }
  void thaw() const { kill(pid(), SIGCONT); }
  // Ends the simulator (its connections close); start_again brings it back
  // on the same ports.
  void stop() { peer_.reset(); }
  void start_again() { start(ports_); }

  // A connection of the test's own to one device (unit 1), kept open for
  // as many requests as its owner makes: a probe that polls a register
  // pays one round trip a read, not a connection. A read is false when the
  // connection did not open or the request failed.
  class Connection {
   public:
    explicit Connection(vb::modbus::ContextPtr c) : c_(std::move(c)) {}
    // Holding registers, or input registers with input = true.
    bool read(int addr, int n, uint16_t *out, bool input = false) const {
      if (!c_) return false;
      return (input ? modbus_read_input_registers(c_.get(), addr, n, out)
                    : modbus_read_registers(c_.get(), addr, n, out)) == n;
    }
    // A 32-bit signed value in two holding registers, high word first.
    bool read_i32(int addr, int32_t *out) const {
      uint16_t r[2] = {};
      if (!read(addr, 2, r)) return false;
      *out = static_cast<int32_t>((static_cast<uint32_t>(r[0]) << 16) | r[1]);
      return true;
    }

   private:
    vb::modbus::ContextPtr c_;
  };
  Connection connection(SimDevice d) const { return Connection(connect(d)); }

  // Registers of a device over a connection of the test's own made for the
  // one request: holding registers, or input registers with input = true.
  bool read(SimDevice d, int addr, int n, uint16_t *out, bool input = false) const {
    return connection(d).read(addr, n, out, input);
  }
  // A coil of a device (0 or 1); -1 when the request failed.
  int coil(SimDevice d, int addr) const {
    vb::modbus::ContextPtr c = connect(d);
    uint8_t bit = 0;
    return c && modbus_read_bits(c.get(), addr, 1, &bit) == 1 ? bit : -1;
  }
  bool write(SimDevice d, int addr, uint16_t value) const {
    vb::modbus::ContextPtr c = connect(d);
    return c && modbus_write_register(c.get(), addr, value) == 1;
  }
  // A float in two registers, high word first.
  bool write_float(SimDevice d, int addr, float v) const {
    uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof bits);
    const uint16_t regs[2] = {static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits & 0xFFFF)};
    vb::modbus::ContextPtr c = connect(d);
    return c && modbus_write_registers(c.get(), addr, 2, regs) == 2;
  }
  // Holding registers of another unit behind a device's port: the TMS (2)
  // and the air conditioner (3) behind the BMS's.
  bool read_unit(SimDevice d, int unit, int addr, int n, uint16_t *out) const {
    vb::modbus::ContextPtr c = connect(d, unit);
    return c && modbus_read_registers(c.get(), addr, n, out) == n;
  }
  static constexpr int kTmsUnit = 2, kAcUnit = 3;
  // A 32-bit signed value in two registers, high word first.
  bool read_i32(SimDevice d, int addr, int32_t *out) const { return connection(d).read_i32(addr, out); }

 private:
  static void replace(std::string &s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }

  vb::modbus::ContextPtr connect(SimDevice d, int unit = 1) const {
    vb::modbus::ContextPtr c(modbus_new_tcp("127.0.0.1", port(d)));
    if (!c) return c;
    modbus_set_response_timeout(c.get(), 2, 0);
    if (modbus_set_slave(c.get(), unit) != 0 || modbus_connect(c.get()) != 0) return {};
    return c;
  }

  void start(const std::array<int, 4> &ports) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/site_sim.py",
                                     "--exit-on-stdin-eof", "--meter-port", std::to_string(ports[0]),
                                     "--pcs-port", std::to_string(ports[1]), "--bms-port", std::to_string(ports[2])};
    if (mppt_) args.insert(args.end(), {"--mppt-port", std::to_string(ports[3])});
    args.insert(args.end(), knobs_.begin(), knobs_.end());
    peer_ = std::make_unique<vb::test::modbus::PeerProcess>(args);
    if (ports[0] == 0) {
      const std::string line = peer_->wait_line("ports ");
      vb::JsonPtr j(cJSON_Parse(line.size() > 6 ? line.substr(6).c_str() : "{}"));
      int i = 0;
      for (const char *k : {"meter", "pcs", "bms", "mppt"}) {
        const cJSON *p = j ? cJSON_GetObjectItemCaseSensitive(j.get(), k) : nullptr;
        ports_[i++] = cJSON_IsNumber(p) ? p->valueint : 0;
      }
    }
    ready_ = peer_->wait_line("ready") == "ready";
  }

  std::vector<std::string> knobs_;
  std::unique_ptr<vb::test::modbus::PeerProcess> peer_;
  std::array<int, 4> ports_{};  // 0 for the MPPT of a simulator without one
  bool mppt_ = false;
  bool ready_ = false;

 public:
  bool ready() const { return ready_; }
};

// The simulator's state as its registers show it.
struct SimPlant {
  bool read = false;                        // false: a request failed
  int start_stop = -1;                      // PCS "StartStopCtr"
  int run = -1;                             // PCS "RunStatu": 0 stopped, 1 running, 2 fault
  double pcs_set = 0, pcs_reset = 0;        // PCS set-points (kW, kvar)
  double pcs_p = 0, pcs_q = 0;              // PCS output (kW, kvar, positive discharge)
  double grid_p = 0, grid_q = 0;            // meter (kW, kvar, positive import)
  double load_p = 0, load_q = 0, pv_p = 0;  // knobs
};

inline std::string show(const SimPlant &p) {
  char t[256];
  std::snprintf(t, sizeof t,
                "grid %.2f kW %.2f kvar, PCS %.2f kW %.2f kvar (set %.1f / %.1f, start/stop 0x%04X, run %d), load %.2f "
                "kW %.2f kvar, PV %.2f kW",
                p.grid_p, p.grid_q, p.pcs_p, p.pcs_q, p.pcs_set, p.pcs_reset, p.start_stop, p.run, p.load_p, p.load_q,
                p.pv_p);
  return t;
}

// The plant as the simulator's registers show it, over a connection to its
// PCS and one to its meter.
inline SimPlant read_plant(const SiteSim::Connection &pcs_conn, const SiteSim::Connection &meter_conn) {
  auto float_abcd = [](const uint16_t *r) {
    const uint32_t bits = (static_cast<uint32_t>(r[0]) << 16) | r[1];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
  };
  SimPlant p;
  uint16_t pcs[22] = {}, ir[6] = {}, hr[6] = {};
  if (!pcs_conn.read(0, 22, pcs) || !meter_conn.read(0, 6, ir, true) || !meter_conn.read(0, 6, hr)) return p;
  p.read = true;
  p.start_stop = pcs[0];
  p.pcs_set = static_cast<int32_t>((static_cast<uint32_t>(pcs[4]) << 16) | pcs[5]) * 0.1;
  p.pcs_reset = static_cast<int32_t>((static_cast<uint32_t>(pcs[7]) << 16) | pcs[6]) * 0.1;
  p.run = pcs[16];
  p.pcs_p = float_abcd(pcs + 18);
  p.pcs_q = float_abcd(pcs + 20);
  p.grid_p = float_abcd(ir);
  p.grid_q = static_cast<int32_t>((static_cast<uint32_t>(ir[3]) << 16) | ir[2]) * 0.001;
  p.load_p = float_abcd(hr);
  p.load_q = float_abcd(hr + 2);
  p.pv_p = float_abcd(hr + 4);
  return p;
}

}  // namespace vb::test
