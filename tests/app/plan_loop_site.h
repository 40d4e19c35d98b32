// The daemon started in-process on the demo site against the site simulator
// (tests/peers/site_sim.py), on a manual clock, for closed-loop tests of the
// strategies: a period plan of the test's own in "/app/config/ems_user_cfg.json",
// the settings written through the "EMS" tags as an operator writes them,
// a strategy run on a thread of the site's own, and the clock moved 100 ms
// at a time, each step followed by a wait until the whole process and the
// simulator have caught up with the new time.
//
// How a step keeps the loop deterministic. Three kinds of threads act on
// the time:
// - Threads that sleep on the clock (ManualClock::sleep_ms): the main loop,
//   "all_plan_task", "loop_1s_task", "alarm_task", "pcs_sync",
//   "ems_activition" and the strategy thread. Each does its work and goes
//   back to sleep; after an advance the step waits until every one of them
//   that is alive sleeps again, so the work of the instant (a strategy pass
//   and the set-points it queued, a main-loop pass) is done. The program's
//   are counted by name (kClockSleepers), the site's own two while their
//   bodies run, so a thread that ends (the commissioning thread once
//   commissioned, the strategy once its settings no longer select it) or
//   has not started yet (the sampler, which the main loop starts after its
//   first second) is not waited for.
// - The Modbus channel threads, which talk to the simulator over sockets
//   and do not sleep on the clock: they wait for queued writes in short
//   real-time slices (at least 20 ms of clock time between two passes) and
//   poll a block once the clock has moved past its interval. The step waits
//   until no block is due (every tag of every interval block of the three
//   simulated devices was stored within its interval of the current time)
//   and until the channels have carried out every queued write (the PCS
//   channel's list is empty and the simulator's set-point and start/stop
//   registers hold the image of the value last queued).
// - The simulator itself, whose plant runs in real time (every 20 ms here):
//   the step waits until its PCS output (unless held, hold_pcs_output) and
//   its meter follow its registers and knobs (plant_settled), so a poll
//   after the step reads the plant as the set-points left it, however slow
//   this machine is.
// Polls and strategy passes never share an instant: a block polls at
// multiples of its interval (500, 1000 or 2000 ms) from its first poll, so
// all polls fall on a few 100 ms slots of a 500 ms grid, and
// start_strategy() starts the strategy in a free slot, so its passes (every
// 500 ms) fall between the polls. A pass thus always reads complete polls,
// and a poll never races a set-point written in the same instant.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ems_setting.h"
#include "app/main_loop.h"
#include "app/site_state.h"
#include "ems/ems_fixture.h"
#include "app/startup.h"
#include "common/json.h"
#include "meter/modbus_codec.h"
#include "meter/proto_modbus.h"
#include "meter/raw_transport.h"
#include "meter/site_sim_fixture.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "records/tsdb/tsdb.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "strategy/g100_protect.h"
#include "strategy/strategy.h"
#include "support/test_support.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/tag_interface.h"

namespace vb::test {

// One segment of the period plan, local time of day (the site runs in UTC).
struct PlanSegment {
  int start_hour = 0, start_min = 0, end_hour = 0, end_min = 0;
  int power = 0;                     // kW, positive discharge
  int repower = 0;                   // kvar
  int soc_upper = 0, soc_lower = 0;  // equal: the SOC window of the settings
};

struct PlanLoopOptions {
  // The simulator's starting values ("--load-kw", "--pv-kw", ...).
  std::vector<std::string> knobs;
  std::vector<PlanSegment> plan;
  // The wall clock when the site starts (UTC, the site's time zone).
  int64_t epoch_ms = utc_ms(2026, 3, 2, 10, 0, 0);
  // The simulated PCS's rating (kW and kvar): "--pcs-rated-kw" if the knobs
  // change it.
  double pcs_rated_kw = 100;
  // The time-series store in the root's "/mnt/ssd/taos": the start-up opens
  // it (and with it the G100 protection's history) only when "/mnt/ssd"
  // exists, as on a cabinet whose disk is mounted.
  bool history_store = false;
};

class PlanLoopSite {
 public:
  // The program's threads that sleep on the clock while the site runs.
  static constexpr const char *kClockSleepers[] = {"all_plan_task", "loop_1s_task", "alarm_task", "pcs_sync",
                                                   "ems_activition", "hw_monitor", "monitor_north"};
  static constexpr int64_t kStepMs = 100;
  static constexpr int64_t kPollGridMs = 500;  // every block interval is a multiple of it

  explicit PlanLoopSite(PlanLoopOptions o)
      : opts_(std::move(o)),
        sim(with_fast_plant(opts_.knobs)),
        clock_(std::make_shared<ManualClock>(1'000'000, opts_.epoch_ms)) {
    // The start-up blocks the stop signals in this thread for the signal
    // thread to take them; they are unblocked again at the end, so that
    // the peers a later site starts here can be stopped.
    pthread_sigmask(SIG_SETMASK, nullptr, &signals_);
    if (!broker.start()) {
      why_not_ready = "the broker did not start";
      return;
    }
    port_ = std::make_unique<ScopedEnv>("VANTOR_MQTT_PORT", std::to_string(broker.port()).c_str());
    server_ = std::make_unique<CommandServer>(broker.port());
    if (!server_->ready() || !sim.ready()) {
      why_not_ready = "the command server or the simulator did not start";
      return;
    }
    sim.install(500);
    sim.install_settings();
    if (opts_.history_store) {
      mkdir(vb_path("/mnt").c_str(), 0755);
      mkdir(vb_path("/mnt/ssd").c_str(), 0755);
      vb::tsdb::set_directory("");
    }
    if (!write_plan()) {
      why_not_ready = "the period plan was not written";
      return;
    }
    // The process settings and the cabinet's, as the process entry loads
    // them before the start-up: the demo cabinet has no cloud platform, so
    // the plan task keeps the configured period plan (with the built-in
    // cabinet settings it would replace it by the platform's dated plan).
    cabinet_info_set_builtin(get_cabinet_info());
    if (load_cabinet_info_cfg(get_cabinet_info()) != 0) {
      why_not_ready = "the cabinet settings were not loaded";
      return;
    }
    pcs_ctrl_var_set_defaults(var);
    var->rx_sig = 0;  // (the defaults leave the signal flag, which an earlier site of the program set)
    load_sys_cfg();
    g_ems_log_level = LOG_NOTICE;
    var->enable_ems = true;
    std::snprintf(var->net_node, sizeof var->net_node, "lo");
    // A lone cabinet that cannot open the group channel: after its tries
    // (four seconds of the clock, in the warm-up) it polls its grid meter
    // unshared, and no thread waits on a socket in real time.
    vb::meter::set_raw_opener([](const char *, uint8_t *) { return -1; });
    // The command client waits for its broker on the clock: on the system
    // clock still, then every thread started from here on runs on the
    // manual one.
    if (cmd_client_init("cmdclient") != 0) {
      why_not_ready = "the command client did not start";
      return;
    }
    set_clock(clock_);
    clock_installed_ = true;
    start_mono_ = clock_->mono_ms();
    var->param.enable_open_ua = false;  // the OPC UA server is tested on its own
    if (ems_init(var) != 0) {
      why_not_ready = "the start-up failed";
      return;
    }
    root = var->device_layer_ptr;
    for (const char *no : {"GRID_METER", "PCS", "BMS"}) {
      channel_t *c = nullptr;
      device_t *d = nullptr;
      if (find_dev_channel_pr_by_dev_no(root, no, &c, &d) != 0) {
        why_not_ready = std::string("no device ") + no;
        return;
      }
      devices_.push_back(d);
      if (std::strcmp(no, "PCS") == 0) pcs_channel_ = c;
    }
    loop_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ems_loop");
      loop_tid_ = gettid();
      ems_loop(var);
      loop_tid_ = 0;
    });
    pcs_conn_.emplace(sim.connection(SimDevice::pcs));
    meter_conn_.emplace(sim.connection(SimDevice::meter));
    // The main loop has loaded the settings into the "EMS" device (it does
    // so before its first sleep).
    if (!eventually([&] { return tag("EMS.dischargeMaxPower")->read_cache.to_int() == 100; })) {
      why_not_ready = "the settings did not reach the EMS device";
      return;
    }
    // A channel waits at least 20 ms of clock time between two passes, so
    // the first polls come with the first steps. Warm-up: every device
    // answered, the PCS reported its start/stop word (a start goes only to
    // a PCS known to be stopped), the main loop's first second is over (it
    // waits for the idle "EMS" channel, then starts the sampler), and every
    // block was read at least once since (the longest interval is 2 s).
    auto warm = [&] {
      for (const device_t *d : devices_)
        if (d->dev_data.last_refresh_time.load() == 0 || dev_online(d) != 1) return false;
      return tag("PCS.StartStopCtr")->read_cache.to_int() == 0x00FF && threads_named("loop_1s_task") > 0 &&
             threads_named("EmsCtrlLoop") > 0;
    };
    int64_t warm_at = -1;
    for (int i = 0; i < 100 && (warm_at < 0 || clock_ms() < warm_at + 2000); ++i) {
      if (!step()) return;
      if (warm_at < 0 && warm()) warm_at = clock_ms();
    }
    if (warm_at < 0) {
      why_not_ready = "not warm: " + polls_report();
      return;
    }
    // The strategies run on a thread of the test's own: the dispatcher the
    // start-up started (in manual mode it zeroed the request once and then
    // only waits) is stopped.
    stratagy_period_ctrl_stop();
    warming_ = false;
    ready = true;
  }

  ~PlanLoopSite() {
    stop_strategy();
    var->rx_sig = 1;
    request_shutdown();
    if (loop_.joinable()) loop_.join();
    if (root != nullptr) ems_stop(var, 0);
    put_back_site_state();
    // The protection's store handle is the process's own: closed with the
    // site whose root holds its file.
    g100_protect_reset_for_test(&g100_protect);
    reset_shutdown_for_test();
    if (clock_installed_) set_clock(nullptr);
    vb::meter::set_raw_opener(nullptr);
    cabinet_info_set_builtin(get_cabinet_info());
    pthread_sigmask(SIG_SETMASK, &signals_, nullptr);
  }
  PlanLoopSite(const PlanLoopSite &) = delete;
  PlanLoopSite &operator=(const PlanLoopSite &) = delete;

  tag_t *tag(const char *key) const { return find_tag_by_name(root, key); }

  // An "EMS" setting, or several in order, as an operator writes them;
  // true once all hold.
  bool set_ems(const char *key, double value) { return set_ems_setting(root, key, value); }
  bool set_ems(std::initializer_list<std::pair<const char *, double>> settings) {
    return set_ems_settings(root, settings);
  }

  // Runs body(var) (a strategy: it sleeps on the clock and returns once its
  // settings no longer select it) on the thread "plan_strategy", started
  // between two instants of the polls; true once its first sleep began.
  bool start_strategy(std::function<int(pcs_ctrl_var_t *)> body) {
    if (strategy_.joinable()) {
      if (!strategy_done_) {
        ADD_FAILURE() << "a strategy runs already";
        return false;
      }
      strategy_.join();
    }
    const int64_t phase = free_phase();
    if (phase < 0) {
      ADD_FAILURE() << "every 100 ms of the polls' 500 ms has a poll: " << polls_report();
      return false;
    }
    while (clock_ms() % kPollGridMs != phase)
      if (!step()) return false;
    const int before = clock_->sleepers();
    strategy_done_ = false;
    strategy_ = std::thread([this, body = std::move(body)] {
      pthread_setname_np(pthread_self(), "plan_strategy");
      strategy_tid_ = gettid();
      strategy_result_ = body(var);
      // Done before the thread leaves the count of sleepers: a step that
      // no longer waits for it sees it done.
      strategy_done_ = true;
      strategy_tid_ = 0;
    });
    const bool asleep = clock_->wait_for_sleepers(before + 1);
    EXPECT_TRUE(asleep) << "the strategy thread does not sleep on the clock";
    return asleep;
  }
  // Ends the strategy the way its settings do ("ControlMode" no longer 1)
  // and moves the clock until it has returned.
  void stop_strategy() {
    if (!strategy_.joinable()) return;
    g_usercfg_variant.ControlMode = 0;
    for (int i = 0; i < 100 && !strategy_done_; ++i) {
      clock_->advance(kStepMs);
      eventually([&] { return clock_->sleepers() >= sleepers_expected(); }, std::chrono::seconds(2));
    }
    if (strategy_done_)
      strategy_.join();
    else
      ADD_FAILURE() << "the strategy did not return";
    if (strategy_.joinable()) strategy_.detach();  // never reached while the test passes
  }
  bool strategy_done() const { return strategy_done_.load(); }
  int strategy_result() const { return strategy_result_; }

  // One step: 100 ms more, then the wait until every thread and the
  // simulator have caught up (see the top of this file). false (and a
  // failure naming what did not catch up) when something never did.
  bool step() {
    clock_->advance(kStepMs);
    return settle();
  }
  // Steps until pred() holds after a step or limit_ms of clock time have
  // passed; true when it held, false also when a step failed.
  template <class Pred>
  bool run_until(Pred pred, int64_t limit_ms) {
    for (int64_t t = 0; t < limit_ms; t += kStepMs) {
      if (!step()) return false;
      if (pred()) return true;
    }
    return false;
  }
  int64_t clock_ms() const { return static_cast<int64_t>(clock_->mono_ms() - start_mono_); }

  // The simulator now, from its registers.
  SimPlant plant() const { return read_plant(*pcs_conn_, *meter_conn_); }
  // A knob of the simulator: the site's load (kW, kvar) or its PV output.
  bool set_load(double kw) const { return sim.write_float(SimDevice::meter, 0, static_cast<float>(kw)); }
  bool set_load_reactive(double kvar) const { return sim.write_float(SimDevice::meter, 2, static_cast<float>(kvar)); }
  bool set_pv(double kw) const { return sim.write_float(SimDevice::meter, 4, static_cast<float>(kw)); }
  // The simulated PCS's "HoldOutput" knob: held, its output stays as it is
  // whatever its set-points say, as a PCS that no longer follows its
  // controller; a step then no longer waits for it to follow them.
  bool hold_pcs_output(bool held) {
    if (!sim.write(SimDevice::pcs, kHoldOutputReg, held ? 1 : 0)) return false;
    pcs_held_ = held;
    return true;
  }

  // The last lines the program logged (NOTICE and above), for a failed
  // check: the set-points, the controllers' inputs and the refusals.
  // With a source, only its lines ("proto_syslog": the channels'); with a
  // level, only the lines at it or worse.
  std::string program_log(std::size_t last = 40, const char *source = nullptr, int level = LOG_DEBUG) const {
    std::vector<LogLine> lines = log.lines(LOG_STREAM_PROGRAM);
    if (source != nullptr)
      std::erase_if(lines, [&](const LogLine &l) { return l.text.find(source) == std::string::npos; });
    std::erase_if(lines, [&](const LogLine &l) { return (l.priority & LOG_PRIMASK) > level; });
    std::string out;
    for (std::size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); ++i)
      out += "\n  " + lines[i].text;
    return out;
  }

 private:
  static std::vector<std::string> with_fast_plant(std::vector<std::string> knobs) {
    // The plant follows a new set-point within 20 ms of real time, which is
    // how long a step waits for it at most on a quiet machine.
    knobs.insert(knobs.end(), {"--step-ms", "20"});
    return knobs;
  }
  // The demo's settings with the test's period plan.
  bool write_plan() const {
    const std::string path = vb_path("/app/config/ems_user_cfg.json");
    JsonPtr cfg(json_parse_string_with_comments(slurp(path).c_str()));
    if (!cfg) return false;
    cJSON *tou = cJSON_CreateArray();
    for (const PlanSegment &s : opts_.plan) {
      cJSON *e = cJSON_CreateObject();
      cJSON_AddNumberToObject(e, "StHour", s.start_hour);
      cJSON_AddNumberToObject(e, "StMin", s.start_min);
      cJSON_AddNumberToObject(e, "EnHour", s.end_hour);
      cJSON_AddNumberToObject(e, "EnMin", s.end_min);
      cJSON_AddNumberToObject(e, "Power", s.power);
      cJSON_AddNumberToObject(e, "RePower", s.repower);
      cJSON_AddNumberToObject(e, "SOCUpperLimit", s.soc_upper);
      cJSON_AddNumberToObject(e, "SOCLowerLimit", s.soc_lower);
      cJSON_AddItemToArray(tou, e);
    }
    cJSON_ReplaceItemInObjectCaseSensitive(cfg.get(), "tou", tou);
    char *text = cJSON_Print(cfg.get());
    if (text == nullptr) return false;
    spit(path, text);
    cJSON_free(text);
    return true;
  }

  int dev_online(const device_t *d) const {
    const tag_t *t = tag((std::string(d->no) + ".Online").c_str());
    return t == nullptr ? -1 : static_cast<int>(t->read_cache.to_int());
  }
  // Threads alive now that sleep on the clock: the program's by name, the
  // main loop and the strategy thread (whose names the threads they start
  // inherit) while their bodies run.
  int sleepers_expected() const {
    int n = (loop_tid_ != 0 ? 1 : 0) + (strategy_tid_ != 0 ? 1 : 0);
    for (const char *s : kClockSleepers) n += threads_named(s);
    return n;
  }

  // When the block was last read: the oldest store among its tags.
  static int64_t read_at(const chunk_interv_t *c) {
    const auto *blk = static_cast<const modbus_poll_info_t *>(c->chunk_proto_ptr);
    int64_t oldest = INT64_MAX;
    for (const tag_t *t : blk->p_tag)
      if (t != nullptr) oldest = std::min(oldest, t->read_cache_time.load());
    return oldest;
  }
  // Every interval block of the simulated devices was read within its
  // interval of now: no poll is due, none is half done.
  bool polls_done() const {
    const int64_t now = static_cast<int64_t>(clock_->mono_ms());
    for (const device_t *d : devices_)
      for (const chunk_interv_t *c : d->chunks_interv)
        if (now - read_at(c) >= static_cast<int64_t>(c->poll_interv) &&
            !(warming_ && d->dev_data.last_refresh_time.load() == 0))
          return false;
    return true;
  }
  // A 100 ms slot of the 500 ms grid (ms after a multiple of 500 from the
  // start) in which no block is read, or -1.
  int64_t free_phase() const {
    bool taken[kPollGridMs / kStepMs] = {};
    for (const device_t *d : devices_)
      for (const chunk_interv_t *c : d->chunks_interv)
        taken[((read_at(c) - static_cast<int64_t>(start_mono_)) % kPollGridMs) / kStepMs] = true;
    for (int64_t phase : {200, 300, 400, 100, 0})
      if (!taken[phase / kStepMs]) return phase;
    return -1;
  }
  // The devices' last exchanges and the blocks' last reads, ms before now.
  std::string polls_report() const {
    const int64_t now = static_cast<int64_t>(clock_->mono_ms());
    std::string out;
    for (const device_t *d : devices_) {
      const uint64_t last = d->dev_data.last_refresh_time.load();
      out += std::string(" ") + d->no + ": exchange " +
             (last == 0 ? "never" : std::to_string(now - static_cast<int64_t>(last))) + ", blocks";
      for (const chunk_interv_t *c : d->chunks_interv)
        out += " " + std::to_string(now - read_at(c)) + "/" + std::to_string(c->poll_interv) + " (tried " +
               std::to_string(now - c->last_poll) + ")";
      out += ";";
    }
    return out;
  }
  // The PCS channel has no write queued and the simulator's registers hold
  // the value last queued for each set-point and for the start/stop word
  // (which only counts once it was written: its map never writes 0).
  bool writes_done() const {
    {
      std::lock_guard lk(pcs_channel_->list_rwlock);
      if (!pcs_channel_->wirte_list.empty()) return false;
    }
    for (const char *key : {"PCS.ActPowSet", "PCS.ReactPowSet", "PCS.StartStopCtr"}) {
      const tag_t *t = tag(key);
      const auto *rule = static_cast<const modbus_reg_info_t *>(t->proto_ptr);
      if (rule == nullptr) return false;
      if (std::strcmp(key, "PCS.StartStopCtr") == 0 && t->write_cache.to_int() == 0) continue;
      uint16_t image[4] = {};
      const int bytes = tag_2_modbus_data(t, rule, image);
      const int regs = bytes <= 2 ? 1 : bytes / 2;
      uint16_t held[4] = {};
      if (!pcs_conn_->read(rule->reg_addr, regs, held)) return false;
      if (!std::equal(image, image + regs, held)) return false;
    }
    return true;
  }

 public:
  // The simulator's PCS output and meter follow its registers and knobs.
  bool plant_settled(SimPlant *seen = nullptr) const {
    const SimPlant p = plant();
    if (seen != nullptr) *seen = p;
    if (!p.read) return false;
    const bool on = p.start_stop == 0xFF00;
    if (p.run != (on ? 1 : 0)) return false;
    const double r = opts_.pcs_rated_kw;
    const double want_p = on ? std::clamp(p.pcs_set, -r, r) : 0.0;
    const double want_q = on ? std::clamp(p.pcs_reset, -r, r) : 0.0;
    // A held output follows nothing while the PCS runs; stopped it is 0.
    const bool follows = !(pcs_held_ && on);
    return (!follows || (std::fabs(p.pcs_p - want_p) < 0.01 && std::fabs(p.pcs_q - want_q) < 0.01)) &&
           std::fabs(p.grid_p - (p.load_p - p.pcs_p - p.pv_p)) < 0.01 &&
           std::fabs(p.grid_q - (p.load_q - p.pcs_q)) < 0.01;
  }

 private:
  bool caught_up() const { return polls_done() && writes_done() && plant_settled(); }

  // The wait after an advance; false (and a failure) when something never
  // caught up.
  bool settle() {
    // The expected count is taken again at every look: a sleeper may start
    // or end (the strategy returning) meanwhile.
    if (!eventually([&] { return clock_->sleepers() >= sleepers_expected(); }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "at " << clock_ms() << " ms: " << clock_->sleepers() << " threads sleep on the clock, "
                    << sleepers_expected() << " should" << program_log();
      return false;
    }
    if (!eventually([&] { return caught_up(); }, std::chrono::seconds(10))) {
      SimPlant p;
      const bool plant = plant_settled(&p);
      ADD_FAILURE() << "at " << clock_ms() << " ms: polls done " << polls_done() << " (" << polls_report()
                    << "), writes done " << writes_done() << ", plant settled " << plant << " (" << show(p) << ")"
                    << program_log() << "\n the channels:" << program_log(10, "proto_syslog");
      return false;
    }
    return true;
  }

 public:
  // The log thresholds as before the site, put back after its threads.
  ScopedLogLevels levels;
  // The cabinet settings, the EMS user configuration and the process block as
  // before the site (an operator's writes stay in them), put back after it.
  CabinetGuard settings_guard;
  LogCapture log;

 private:
  TempRoot temp_;
  // The site's time zone, UTC, from its start until its threads have ended.
  ScopedTimeZone zone_;
  PlanLoopOptions opts_;

 public:
  Broker broker;
  SiteSim sim;

 private:
  sigset_t signals_{};
  std::unique_ptr<ScopedEnv> port_;
  std::unique_ptr<CommandServer> server_;
  std::shared_ptr<ManualClock> clock_;
  bool clock_installed_ = false;
  // Until every device answered: a device never read yet (the grid meter
  // behind its tries of the group channel) keeps no step waiting.
  bool warming_ = true;
  uint64_t start_mono_ = 0;
  std::vector<device_t *> devices_;
  channel_t *pcs_channel_ = nullptr;
  std::optional<SiteSim::Connection> pcs_conn_, meter_conn_;
  std::thread loop_;
  std::atomic<pid_t> loop_tid_{0};
  std::thread strategy_;
  std::atomic<pid_t> strategy_tid_{0};
  std::atomic<bool> strategy_done_{false};
  std::atomic<int> strategy_result_{-1};
  static constexpr int kHoldOutputReg = 28;  // the simulator's PCS holding register
  std::atomic<bool> pcs_held_{false};

 public:
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  vantor_bridge_t *root = nullptr;
  bool ready = false;
  std::string why_not_ready;
};

}  // namespace vb::test
