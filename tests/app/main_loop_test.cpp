// The main loop's routines cycle by cycle, and the loop itself in-process:
// a changed setting saved by the save block, a restart request repeated on
// every pass but the exit pass.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "app/main_loop.h"
#include "app/operator_site.h"
#include "common/json.h"
#include "ems/cabinet_fixture.h"
#include "ems/ems_callbacks.h"
#include "ems/ems_files.h"
#include "ems/ems_seams.h"
#include "ems/protections.h"
#include "logs/event_log.h"
#include "meter/site_sim_fixture.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/root.h"
#include "records/accident_rule.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "uaserver/ua_events.h"
#include "uaserver/ua_server.h"
#include "uaserver/ua_site.h"

using vb::test::CabinetSite;
using vb::test::meter_device;
using vb::test::PeDevice;
using vb::test::Writes;

namespace {

int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  return vb::test::utc_ms(year, month, day, hour, minute, second) / 1000;
}

using UtcZone = vb::test::ScopedTimeZone;

int events_of(LOG_CODE_LIST code, const std::string &text) {
  struct Ctx {
    LOG_CODE_LIST code;
    std::string text;
    int n = 0;
  } ctx{code, text};
  client_get_log_with_offset(
      -1, 1, get_all_log_num(),
      [](ONE_LOG_INFO *info, void *c) {
        Ctx *x = static_cast<Ctx *>(c);
        if (info->log_code == x->code && info->add != nullptr && x->text == info->add) ++x->n;
        return 0;
      },
      &ctx);
  return ctx.n;
}

int count_occurrences(const std::string &text, const std::string &needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

TEST(LoopRoutines, TheMeterClockSyncIsAskedOnceADayInHourOne) {
  UtcZone zone;
  CabinetSite c({PeDevice("PCS_METER", "", {{"SyncTime", "int"}}, "", "METER")});
  struct Cycle {
    int64_t at;
    bool sync;
  };
  const Cycle cycles[] = {
      {utc(2027, 1, 5, 0, 59, 59), false},
      {utc(2027, 1, 5, 1, 0, 2), true},
      {utc(2027, 1, 5, 1, 0, 5), false},  // the same day
      {utc(2027, 1, 5, 1, 59, 59), false},
      {utc(2027, 1, 6, 1, 0, 2), true},  // the next day
      {utc(2027, 1, 6, 2, 0, 0), false},
      {utc(2027, 2, 6, 1, 30, 0), false},  // the same day of the month is not a new day
      {utc(2027, 2, 7, 1, 30, 0), true},
  };
  // The day of the last sync lives in the process: one on the 4th first,
  // whatever an earlier test left.
  c.clock.clock->set_epoch_ms(utc(2027, 1, 4, 1, 0, 0) * 1000);
  EXPECT_EQ(check_sync_date_time(), 0);
  c.apply();
  for (const Cycle &k : cycles) {
    c.clock.clock->set_epoch_ms(k.at * 1000);
    EXPECT_EQ(check_sync_date_time(), 0);
    const Writes want = k.sync ? Writes{{"SyncTime", static_cast<double>(k.at)}} : Writes{};
    EXPECT_EQ(c.apply(), want) << k.at;
  }
}

TEST(LoopRoutines, MeterErrorNeedsAnOfflineMeterThatAnEnabledProtectionUses) {
  CabinetSite c({meter_device("GRID_METER", "GRID"), meter_device("TRAS_LV_METER", "TRAS_LV")});
  struct Case {
    bool grid_online, lv_online;
    int transf, reverse, trace, traslv;
    int microgrid;
    int error;
  };
  const Case cases[] = {
      {false, true, 0, 0, 0, 0, MODE_MICROGRID_NONE, 0},  // no protection uses the grid meter
      {false, true, 1, 0, 0, 0, MODE_MICROGRID_NONE, 1},
      {false, true, 0, 1, 0, 0, MODE_MICROGRID_NONE, 1},
      {false, true, 0, 0, 1, 0, MODE_MICROGRID_NONE, 1},
      {true, true, 1, 1, 1, 1, MODE_MICROGRID_NONE, 0},
      {true, false, 1, 1, 1, 0, MODE_MICROGRID_NONE, 0},
      {true, false, 0, 0, 0, 1, MODE_MICROGRID_NONE, 1},
      {false, false, 1, 1, 1, 1, MODE_MICROGRID_AC, 0},  // a microgrid cabinet
  };
  for (const Case &k : cases) {
    c.online("GRID_METER", k.grid_online);
    c.online("TRAS_LV_METER", k.lv_online);
    c.set_ems("EnProtectTransf", k.transf);
    c.set_ems("EnProtectReverse", k.reverse);
    c.set_ems("EnTraceLoad", k.trace);
    c.set_ems("EnProtectTrasLV", k.traslv);
    get_cabinet_info()->mode_microgrid = k.microgrid;
    EXPECT_EQ(check_meter(), k.error ? -1 : 0);
    EXPECT_EQ((vb::ems::system_status_word() >> 5) & 1u, static_cast<uint32_t>(k.error))
        << "the system state knows before the tag is applied";
    ASSERT_TRUE(c.settled());
    EXPECT_EQ(c.ems_value("MeterError"), k.error) << k.grid_online << k.lv_online << k.transf << k.reverse
                                                  << k.trace << k.traslv << k.microgrid;
  }
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_NONE;
  c.online("GRID_METER", false);
  EXPECT_EQ(check_meter(), -1);
  ASSERT_TRUE(c.settled());
  EXPECT_EQ(meter_error_clean(), 0);
  EXPECT_EQ(vb::ems::system_status_word(), 0u);
  ASSERT_TRUE(c.settled());
  EXPECT_EQ(c.ems_value("MeterError"), 0);
}

TEST(LoopRoutines, RestartCommandByBoardName) {
  struct Case {
    const char *board;
    const char *cmd;
  };
  const Case cases[] = {
      {"TARQVEX_RK3568", "systemctl restart ormd.service"},
      {"TARQVEX_PX7200_V2", "systemctl restart ormd.service"},
      {"BAU-K52-118", "systemctl restart ormd.service"},
      {"ACME_BOARD", "/etc/init.d/ormd restart"},
      {nullptr, "/etc/init.d/ormd restart"},
  };
  for (const Case &k : cases) EXPECT_STREQ(restart_command(k.board), k.cmd) << (k.board ? k.board : "unknown");
}

TEST(LoopRoutines, AnInactiveServiceIsReported) {
  vb::LogCapture cap;
  // "taosd" is not a unit of this machine (or systemctl is missing).
  EXPECT_EQ(is_service_active("taosd"), 0);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_BUSINESS, "taosd服务 未处于激活态!!!"), 1);
}

// The loop on its own thread against the "EMS" device as start-up builds
// it, a private broker and the test command server, on a manual clock.
class LoopSite {
 public:
  LoopSite() {
    pcs_ctrl_var_t *pcs = get_pcs_ctrl_var();
    pcs_ctrl_var_set_defaults(pcs);
    pcs->rx_sig = 0;  // (the defaults leave the signal flag as it is)
    pcs->enable_ems = true;
    g_ems_log_level = LOG_NOTICE;  // before any thread: the services' "not built yet" lines
    vb::event_log_reset_for_test();
    EXPECT_TRUE(broker_.start());
    port_ = std::make_unique<vb::test::ScopedEnv>("VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str());
    vb::test::CommandServerOptions opts;
    opts.record_file = record();
    server_ = std::make_unique<vb::test::CommandServer>(broker_.port(), opts);
    EXPECT_TRUE(server_->ready());
    EXPECT_EQ(cmd_client_init("cmdclient"), 0);
    vb::set_clock(clock_);  // the channel thread below waits on it

    cabinet_info_set_builtin(get_cabinet_info());
    get_cabinet_info()->mode_microgrid = MODE_MICROGRID_DC;  // no PCS sync thread
    var_ = vb::tagdb::make_root();
    EXPECT_EQ(device_layer_init(var_), 0);
    load_device_cfg(var_, vb_path("/app/config/ems_device_master_config.json").c_str(), 1);
    EXPECT_EQ(var_->channels.size(), 1u);
    ems_ = var_->channels.size() == 1 ? var_->channels[0] : nullptr;
    EXPECT_EQ(vb::tagdb::start_channel_thread(ems_), 0);
    variant_cb_register(pcs);
    pcs->config_save = false;
    loop_ = std::thread([this] {
      result_ = ems_loop(get_pcs_ctrl_var());
      finished_ = true;
    });
  }
  ~LoopSite() {
    get_pcs_ctrl_var()->rx_sig = 1;
    // The loop ends at its next look at the flag, asleep or at work now.
    for (int i = 0; i < 600 && loop_.joinable() && !done(); ++i)
      if (clock_->wait_for_sleepers(sleepers_due(), std::chrono::milliseconds(100))) clock_->advance(1000);
    if (loop_.joinable()) loop_.join();
    ems_stop(get_pcs_ctrl_var(), 0);  // the threads the loop started, the command client
    vb::tagdb::stop_channel_thread(ems_);
    vb::test::put_back_site_state();  // a later site loads its own channels and points only
    vb::set_clock(nullptr);
    get_pcs_ctrl_var()->rx_sig = 0;  // the next loop of the test program runs
  }

  // The loop sleeps; one second passes. The loop and the plan thread
  // "all_plan_task" sleep from the start; once the channel wait is over
  // (after a number of seconds that depends on how fast the "EMS" channel
  // comes up), the loop starts "loop_1s_task" too, which sleeps as well
  // (waiting for a grid meter that never comes), "heat_task", which
  // sleeps its cycle, and "hw_monitor", which sleeps a second between its
  // passes. Each of the others sleeps a second at a time.
  void step() {
    ASSERT_TRUE(asleep()) << "the loop does not sleep";
    clock_->advance(1000);
  }
  bool done() const { return finished_.load(); }
  // The loop asleep again after the last step.
  void idle() { ASSERT_TRUE(asleep() || done()); }
  std::string record() const { return root_.path("/commands.log"); }
  int result() const { return result_; }
  vantor_bridge_t *var() const { return var_; }
  void join() { loop_.join(); }

 private:
  // The log thresholds as before the site, put back after its threads.
  vb::test::ScopedLogLevels levels_;
  // The cabinet settings (a microgrid cabinet here), the EMS user
  // configuration and the process block put back after the site.
  vb::test::CabinetGuard settings_;
  vb::test::TempRoot root_;
  vb::test::Broker broker_;
  std::unique_ptr<vb::test::ScopedEnv> port_;
  std::unique_ptr<vb::test::CommandServer> server_;
  std::shared_ptr<vb::ManualClock> clock_ = std::make_shared<vb::ManualClock>();
  vantor_bridge_t *var_ = nullptr;
  channel_t *ems_ = nullptr;
  std::thread loop_;
  std::atomic<bool> finished_{false};
  int result_ = -1;
  // Every sleeper asleep. The sleepers are counted again after the wait: a
  // "loop_1s_task" or "heat_task" that started meanwhile may have made up
  // the count while the loop was still awake.
  // The accident threads sleep on the clock too: the upload between its
  // ticks, "accident_event" until its first pass (then it waits for
  // pushes).
  static int sleepers_due() {
    int n = 2 + vb::test::threads_named("loop_1s_task") + vb::test::threads_named("heat_task") +
            vb::test::threads_named("hw_monitor") + vb::test::threads_named("accident_upload") +
            vb::test::threads_named("monitor_north");
    if (vb::records::accident_event_passes() == 0) n += vb::test::threads_named("accident_event");
    return n;
  }
  // A count taken while a thread wakes (the event thread at the end of its
  // start delay) is tried again.
  bool asleep() const {
    for (int tries = 0; tries < 50; ++tries) {
      const int n = sleepers_due();
      if (clock_->wait_for_sleepers(n, std::chrono::milliseconds(100)) && sleepers_due() == n) return true;
    }
    return false;
  }
};

TEST(MainLoop, AChangedSettingIsSavedWithin12SecondsAndARestartRepeatsUntilTheExitPass) {
  vb::LogCapture log;
  LoopSite s;
  s.step();  // the one-time wait for the idle "EMS" channel
  s.step();  // the first pass (its save block runs at once)
  s.idle();
  // The first pass saves what the plan thread's refresh at start asked for;
  // when that pass comes depends on how fast the "EMS" channel came up.
  for (int i = 0; i < 5 && events_of(LOG_CODE_SAVE_FILE, "/app/config/ems_user_cfg.json") == 0; ++i) {
    s.step();
    s.idle();
  }

  pcs_ctrl_var_t *pcs = get_pcs_ctrl_var();
  const int saves = events_of(LOG_CODE_SAVE_FILE, "/app/config/ems_user_cfg.json");
  const int want = g_usercfg_variant.K1 + 7;
  tag_value_t v{};
  v.value.to_int = want;
  ASSERT_EQ(write_data_to_tag_by_name(s.var(), "EMS.K1", &v), 0);
  ASSERT_TRUE(vb::test::eventually([&] { return pcs->config_save.load(); }));

  const std::string file = vb_path("/app/config/ems_user_cfg.json");
  int seconds = 0;
  auto saved = [&] {
    vb::JsonPtr j = vb::json_load_file(file);
    const cJSON *k1 = j ? cJSON_GetObjectItemCaseSensitive(j.get(), "K1") : nullptr;
    return cJSON_IsNumber(k1) && k1->valueint == want;
  };
  while (!saved() && seconds < 12) {
    s.step();
    s.idle();
    ++seconds;
  }
  EXPECT_TRUE(saved()) << "not saved within 12 s";
  EXPECT_FALSE(pcs->config_save.load());
  EXPECT_EQ(events_of(LOG_CODE_SAVE_FILE, "/app/config/ems_user_cfg.json"), saves + 1);
  // A microgrid cabinet starts the microgrid engine, never the strategy dispatcher.
  EXPECT_TRUE(vb::test::eventually(
      [&] { return log.count(vb::LOG_STREAM_PROGRAM, "未配置设备分组，请先配置设备分组!!!") >= 1; }));
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "stratagy_period_ctrl_init"), 0);

  // A save that fails keeps its request and records no event; the next
  // save block writes it.
  std::remove(file.c_str());
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);  // a folder in the way: the rename fails
  pcs->config_save = true;
  for (int i = 0; i < 10; ++i) {
    s.step();
    s.idle();
  }
  EXPECT_TRUE(pcs->config_save.load());
  EXPECT_GE(log.count(vb::LOG_STREAM_PROGRAM, "failed, retried at the next save"), 1);
  EXPECT_EQ(events_of(LOG_CODE_SAVE_FILE, "/app/config/ems_user_cfg.json"), saves + 1);
  ASSERT_EQ(rmdir(file.c_str()), 0);
  for (int i = 0; i < 10 && pcs->config_save.load(); ++i) {
    s.step();
    s.idle();
  }
  EXPECT_TRUE(saved());
  EXPECT_EQ(events_of(LOG_CODE_SAVE_FILE, "/app/config/ems_user_cfg.json"), saves + 2);

  // A restart request: the command goes out on every pass (each pass also
  // sleeps 1 s before it) and is not sent again on the exit pass.
  pcs->restart_code = true;
  for (int pass = 0; pass < 3; ++pass) {
    s.step();
    s.step();
  }
  s.idle();
  pcs->restart_code = false;
  // A reboot request: sent on every pass, at once.
  pcs->reboot_code = REBOOT_REQUEST_CODE;
  for (int pass = 0; pass < 2; ++pass) s.step();
  s.idle();
  // The exit pass writes the pending save, sends neither command, ends the loop.
  pcs->restart_code = true;
  pcs->config_save = true;
  pcs->rx_sig = 1;
  s.step();
  s.join();
  pcs->restart_code = false;
  pcs->reboot_code = 0;
  EXPECT_FALSE(pcs->config_save.load());
  EXPECT_EQ(events_of(LOG_CODE_SAVE_FILE, "/app/config/ems_user_cfg.json"), saves + 3);
  EXPECT_EQ(s.result(), 0);
  EXPECT_EQ(pcs->rx_sig.load(), 0);
  // A command sent after the loop ended is answered after every earlier one.
  ASSERT_EQ(cmd_call("echo done", 5, nullptr, 1), 0);
  const std::string sent = vb::test::slurp(s.record());
  EXPECT_EQ(count_occurrences(sent, "systemctl restart ormd.service"), 3);
  EXPECT_EQ(count_occurrences(sent, "reboot -d 20 &"), 2);
}

// A client's event item on the Server object, in place while the loop
// still waits for the idle "EMS" channel, receives the announcement that
// the control has started, as the start-up wires it.
TEST(MainLoop, TheStartOfTheControlReachesAnEventItemOfTheServerObject) {
  namespace ua = vb::ua;
  LoopSite s;  // the loop sleeps on the clock before its channel wait
  auto *param = static_cast<UA_SERVER_PARAM *>(ua_server_init(nullptr));
  ASSERT_NE(param, nullptr);
  param->ua_server = std::make_unique<ua::Server>(vb::test::loopback_server_config(),
                                                  std::make_shared<vb::test::AnyUserWithPw>());
  UA_Event_Init(param);
  vb::ems::ems_seams_t &hooks = vb::ems::ems_seams();
  const auto before = hooks.callBaseEvent;
  hooks.callBaseEvent = callBaseEvent;
  ASSERT_EQ(param->ua_server->start(), ua::status::Good);
  std::thread serving([param] { param->ua_server->run(); });

  std::vector<std::vector<ua::Variant>> events;
  {
    ua::Client client;
    ASSERT_EQ(client.connect("opc.tcp://127.0.0.1:" + std::to_string(param->ua_server->bound_port()), "admin", "pw"),
              ua::status::Good);
    uint32_t sub = 0, item = 0;
    ua::Client::SubscriptionSettings fast;
    fast.publishing_interval_ms = 100;
    ASSERT_EQ(client.create_subscription(sub, fast), ua::status::Good);
    ASSERT_EQ(client.monitor_events(sub, ua::ns0_id(ua::ns0::Server), {"SourceName", "Severity", "Message"},
                                    [&](const std::vector<ua::Variant> &f) { events.push_back(f); }, item),
              ua::status::Good);
    // The channel wait ends within a few seconds of clock.
    for (int i = 0; i < 30 && events.empty(); ++i) {
      s.step();
      for (int k = 0; k < 10 && events.empty(); ++k) client.run_iterate(20);
    }
    s.idle();
    for (int k = 0; k < 20; ++k) client.run_iterate(10);  // nothing more comes
  }
  hooks.callBaseEvent = before;
  param->ua_server->stop();
  serving.join();
  param->ua_server.reset();

  ASSERT_EQ(events.size(), 1u);
  const std::vector<ua::Variant> &e = events.front();
  ASSERT_EQ(e.size(), 3u);
  ASSERT_NE(e[0].values<std::string>(), nullptr);
  EXPECT_EQ(e[0].values<std::string>()->front(), "SysStatus");
  ASSERT_NE(e[1].values<uint16_t>(), nullptr);
  EXPECT_EQ(e[1].values<uint16_t>()->front(), 1000);
  ASSERT_NE(e[2].values<ua::LocalizedText>(), nullptr);
  EXPECT_EQ(e[2].values<ua::LocalizedText>()->front(), (ua::LocalizedText{"zh_CN", "系统初始化完成!!"}));
}

// The meter check of the 3 s block on a slave, in the whole program
// in-process on the real clock against the site simulator, in manual mode
// at 50 kW: the grid meter stops answering (its "Silent" knob). While no
// protection needs the meter the PCS runs on; with anti-backflow enabled
// "EMS.MeterError" rises and the PCS set-point register goes to 0, as on a
// master: a slave's own grid reading guards its own PCS. (One site a test:
// the program runs once in a process.)
TEST(LoopRoutinesOnASlave, AnOffLineGridMeterUnderAntiBackflowStopsTheSlavesPcs) {
  struct SlaveGuard {
    SlaveGuard() : saved(get_cabinet_info()->is_slave) { get_cabinet_info()->is_slave = 1; }
    ~SlaveGuard() { get_cabinet_info()->is_slave = saved; }
    int saved;
  } slave;
  vb::test::OperatorSite s;
  ASSERT_TRUE(s.ready);
  auto active = [&] {
    int32_t v = INT32_MIN;
    return s.sim.connection(vb::test::SimDevice::pcs).read_i32(4, &v) ? v : INT32_MIN;
  };
  // The 3 s blocks run so far: each sums the energy first.
  auto blocks = [&] { return s.log.count(vb::LOG_STREAM_PROGRAM, "开始更新总能量"); };
  ASSERT_TRUE(s.set_ems({{"EnProtectReverse", 0}, {"EnProtectTransf", 0}, {"EnTraceLoad", 0}}));
  ASSERT_TRUE(s.write("EMS.SetPower", 50));
  ASSERT_TRUE(vb::test::eventually([&] { return active() == 500; }, std::chrono::seconds(10))) << s.program_log();

  constexpr int kMeterSilent = 6;  // the meter's "Silent" knob
  ASSERT_TRUE(s.sim.write(vb::test::SimDevice::meter, kMeterSilent, 1));
  ASSERT_TRUE(vb::test::eventually([&] { return s.tag("GRID_METER.Online")->read_cache.to_int() == 0; },
                                   std::chrono::seconds(30)))
      << s.program_log();
  const int seen = blocks();
  ASSERT_TRUE(vb::test::eventually([&] { return blocks() >= seen + 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(s.tag("EMS.MeterError")->read_cache.to_int(), 0) << "no protection needs the meter";
  EXPECT_EQ(active(), 500);

  ASSERT_TRUE(s.set_ems({{"EnProtectReverse", 1}}));
  EXPECT_TRUE(vb::test::eventually([&] { return s.tag("EMS.MeterError")->read_cache.to_int() == 1; },
                                   std::chrono::seconds(15)))
      << s.program_log();
  EXPECT_TRUE(vb::test::eventually([&] { return active() == 0; }, std::chrono::seconds(10)))
      << "set-point " << active() << s.program_log();
}
