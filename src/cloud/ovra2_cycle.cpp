// The state callback and the cycle thread of a cloud-link client.
#include "cloud/ovra2_cycle.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cloud/mqtt_dp.h"
#include "cloud/ovra2_commands.h"
#include "cloud/ovra2_history.h"
#include "cloud/ovra2_login.h"
#include "cloud/ovra2_reports.h"
#include "cloud/ovra2_cabinet.h"
#include "cloud/ovra2_sync.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mqtt_session.h"
#include "platform/utils.h"
#include "records/accident_upload.h"
#include "records/alarm.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "settings/process.h"

namespace {

// Drives one client's link to its platform. The session's callback sets the state to connecting or
// logging in; the cycle thread reads it once a second and sends logins with back-off, the one-time
// reports after a login, or the periodic work of normal operation. Clients with saveDisconnectData
// also run the offline steps after that, in whatever state they are. The timers belong to the
// cycle thread and need no lock, while the state is atomic and the cycle moves it by
// compare-exchange, so a change made by another thread meanwhile is not overwritten.
constexpr int kDaySeconds = 86400;

// What the cycle keeps between its ticks.
struct cycle_state_t {
  // Index into OVRA2_BACKOFF_INTERVALS; it stops rising at backoff_count, which must stay within
  // the table (6 is the last of its seven entries).
  int retry_index = 0;
  int last_login = 0;  // second of the day of the last login attempt
  int64_t alarm_stamp = 0, heartbeat_stamp = 0, all_alarm_stamp = 0, log_stamp = 0, group_stamp = 0,
          dashboard_stamp = 0;
  bool reported_today = false;
  int full_slot = 0;  // second of the day of the last full-report slot
  int64_t last_replay = 0;
  int failed_replays = 0;
  bool purge_flag = true;
};

const char *id_of(const mqtt_ovra2_var_t *var) { return var->station_id != nullptr ? var->station_id : ""; }

// A full-report slot is due: none yet today, or reportInterval passed since
// the last one. Marks it, the slot rounded down to a multiple of the interval.
bool full_report_due(const mqtt_ovra2_var_t *var, cycle_state_t &st, int today) {
  const int interval = var->base_param.reportInterval;
  if (interval == 0) return false;
  // Example with an interval of 900: the first call at second 1000 is due and sets the slot to
  // 1000 - 100 = 900, so the next is due at 1800, on the grid. The slot is marked before anything
  // is sent, so a failed report waits for the next slot.
  if (st.reported_today && today - st.full_slot < interval) return false;
  st.reported_today = true;
  st.full_slot = interval > 0 ? today - today % interval : today;
  return true;
}

void devreporting(mqtt_ovra2_var_t *var, cycle_state_t &st) {
  const char *id = id_of(var);
  BUSINESS_LOG(5, NORTH_ID_0050, id, "[北向]:[云/站控]:%s 状态为OVRA2_DEVREPORTING 设备数据上报状态", id);
  st.retry_index = 0;
  var->offlinecount = 0;
  // With both login values back at 0, a later loss of the link is answered by a login after the
  // shortest wait, not the one reached by earlier failures.
  st.last_login = 0;
  server_add_new_log(LOG_OVRA2_LOGIN, "EMS", LOG_MODE_PERIOD, 2, nullptr);
  EMS_LOG(LOG_WARNING, "mqtt device info reporting ... !");
  check_and_upload_templates_and_alarm(var);
  mqtt_ovra2_devInfo(var);
  report_all_alarm(var, 0);
  send_sync_cabinet_info(var);
  st.heartbeat_stamp = 0;
  // A connection lost (or a new acknowledgement) meanwhile keeps its state.
  int expected = OVRA2_DEVREPORTING;
  var->ovra2_status.compare_exchange_strong(expected, OVRA2_HEARTBEAT);
}

void heartbeat_state(mqtt_ovra2_var_t *var, cycle_state_t &st, int64_t now, int today) {
  const char *id = id_of(var);
  const mqtt_ovra2_param &p = var->base_param;
  drain_sync_upload_queue(var);
  BUSINESS_LOG(5, NORTH_ID_0050, id, "[北向]:[云/站控]:%s 状态为OVRA2_HEARTBEAT 心跳正常状态", id);
  if (check_timeout_second(now, &st.alarm_stamp, 1)) check_alarm_info(var);
  // The timer is tested first, so the watched tags are read only when it is due. The check stores
  // the new values, hence one change brings one full report.
  if (check_timeout_second(now, &var->last_check_time, p.change_deadband) && check_tag_status_change(var) != 0) {
    EMS_LOG(LOG_INFO, "检测到状态变化，触发数据上报");
    report_all_data(var);
  }
  // Due on ticks whose second of the day is a multiple, with 300 at 300, 600 and so on; until then
  // the flags wait in dev_hash. The test for 0 must come first, as a modulo by 0 is undefined.
  if (p.changeReportInterval != 0 && today % p.changeReportInterval == 0) check_change_report(var);
  if (check_timeout_second(now, &st.heartbeat_stamp, 60)) mqtt_ovra2_heartBeat(var);
  if (check_timeout_second(now, &st.all_alarm_stamp, 60)) report_all_alarm(var, 0);
  const pcs_ctrl_var_t *pcb = get_pcs_ctrl_var();
  // Evaluated on its own line so that the timer is looked at on each tick, also when a pending
  // restart or reboot already forces the log report.
  const bool log_due = check_timeout_second(now, &st.log_stamp, 180) != 0;
  if (log_due || pcb->restart_code || pcb->reboot_code == REBOOT_REQUEST_CODE) report_log_info(var);
  if (check_timeout_second(now, &st.group_stamp, 300)) check_ems_num_change(var);
  if (var->pub_dev != nullptr) {
    const int64_t period = var->pub_dev->period.load();
    if (var->pub_dev->end.load() >= now && period != 0 && check_timeout_second(now, &st.dashboard_stamp, period))
      report_pub_data(var);
  }
  // full_report_due marks the slot, so just one place may ask it per client: here, or
  // offline_steps when saveDisconnectData is set.
  if (p.saveDisconnectData == 0 && full_report_due(var, st, today)) report_all_data(var);
  if (p.saveDisconnectData != 0 && var->offlinecount.load() > 3) {
    int expected = OVRA2_HEARTBEAT;
    var->ovra2_status.compare_exchange_strong(expected, OVRA2_LOGINING);
    set_alarm_need_report(false);
  }
  if (get_cabinet_info()->is_slave == 0 && var->dp != nullptr) {
    mqtt_dp_lc_info_task(var->dp, now);
    mqtt_dp_config_task(var->dp, now);
  }
  if (std::strcmp(id, "mqtt_ovra2") == 0 && accident_upload_control.send_accident_create_upload_flag.load()) {
    vb::records::accident_upload_offer_t offer{};
    if (vb::records::accident_upload_offer(&offer) &&
        accident_info_report_upload(var, "AccidentCreateUpload", offer.send_md5) != 0)
      EMS_LOG(LOG_ERR, "AccidentCreateUpload send failed");
    // Cleared whether or not an offer was found or sent, so one request brings one attempt.
    accident_upload_control.send_accident_create_upload_flag = false;
  }
  if (var->dp != nullptr) mqtt_hardware_monitor_task(var->dp, now);
}

// Reports kept for replay, the replay and the daily purge of the store.
void offline_steps(mqtt_ovra2_var_t *var, cycle_state_t &st, int64_t now, int today) {
  if (full_report_due(var, st, today)) {
    EMS_LOG(LOG_INFO, "report all data with history ... !");
    report_all_ems_data_by_type(var, "LcPost", OVRA2_TAG_TYPE_R, 0);
    report_all_dev_data_with_history(var);
  } else if (var->ovra2_status.load() == OVRA2_HEARTBEAT) {
    // Replays share the login's back-off table but keep their own index: after two failures in a
    // row the next try comes 30 s after the last.
    if (now - st.last_replay >= OVRA2_BACKOFF_INTERVALS[st.failed_replays]) {
      st.last_replay = now;
      if (report_all_dev_history_data(var) < 0) {
        if (st.failed_replays < var->backoff_count) ++st.failed_replays;
      } else {
        st.failed_replays = 0;
      }
    }
  }
  if (today > 9) {
    st.purge_flag = true;
  } else if (st.purge_flag) {
    // The flag lets the purge run once within seconds 0 to 9 of the day; from second 10 on it is
    // armed again.
    st.purge_flag = false;
    EMS_LOG(LOG_DEBUG, "delete history data!");
    if (var->offline_db != nullptr && var->offline_db->db != nullptr) {
      char sql[128];
      std::snprintf(sql, sizeof sql, "DELETE FROM ovra2_history WHERE ID < %" PRId64 ";", now - OVRA2_HISTORY_KEEP_S);
      sqlite3_exec_command(var->offline_db->db, sql);
    }
  }
}

void cycle_tick(mqtt_ovra2_var_t *var, cycle_state_t &st) {
  const int64_t now = vb::epoch_s();
  const int today = get_seconds_of_today();
  const char *id = id_of(var);
  // The second of the day fell below the slot: a new local day began (or the clock went back), so
  // the first slot is open again.
  if (today - st.full_slot < 0) {
    st.reported_today = false;
    st.full_slot = 0;
  }
  int elapsed = today - st.last_login;
  // Past midnight the second of the day restarts: a login at 86390 and a tick at 5 give 5 - 86390
  // + 86400 = 15 s.
  if (today < st.last_login) elapsed += kDaySeconds;
  const bool may_retry = elapsed >= OVRA2_BACKOFF_INTERVALS[st.retry_index];

  switch (var->ovra2_status.load()) {
    case OVRA2_LOGINING:
      BUSINESS_LOG(5, NORTH_ID_0050, id, "[北向]:[云/站控]:%s 状态为OVRA2_LOGINING 登陆中状态", id);
      if (may_retry) {
        server_add_new_log(LOG_OVRA2_LOGIN, "EMS", LOG_MODE_PERIOD, 1, nullptr);
        mqtt_ovra2_login(var);
        EMS_LOG(LOG_CRIT, "[云/站控]:%s暂未回复登陆请求,数据无法上报", id);
        st.last_login = today;
        if (st.retry_index < var->backoff_count) ++st.retry_index;
        EMS_LOG(LOG_ERR, "next retry in %d seconds", OVRA2_BACKOFF_INTERVALS[st.retry_index]);
      }
      break;
    case OVRA2_DEVREPORTING:
      devreporting(var, st);
      break;
    case OVRA2_HEARTBEAT:
      heartbeat_state(var, st, now, today);
      break;
    default:  // connecting: nothing
      break;
  }
  if (var->base_param.saveDisconnectData != 0) offline_steps(var, st, now, today);
}

}  // namespace

namespace vb::cloud {

int mqtt_state_change(void *user_data, int state) {
  auto *var = static_cast<mqtt_ovra2_var_t *>(user_data);
  if (var == nullptr) return 0;
  const char *id = id_of(var);
  EMS_LOG(LOG_ERR, "mqtt state change to %d", state);
  BUSINESS_LOG(5, NORTH_ID_0051, id, "[北向]:[云/站控]: [%s] mqtt state change to [%d] [0:正在连接;1:已连接;2:断开连接]",
               id, state);
  if (state == MQTT_CONNECTED) {
    server_add_new_log(LOG_OVRA2_NET, "EMS", LOG_MODE_PERIOD, 2, nullptr);
    // The back-off index is left alone: a link that connects but gets no login answer keeps its
    // longer waits over reconnects.
    var->ovra2_status = OVRA2_LOGINING;
  } else {
    server_add_new_log(LOG_OVRA2_NET, "EMS", LOG_MODE_PERIOD, 1, nullptr);
    var->ovra2_status = OVRA2_CONNECTING;
  }
  return 0;
}

}  // namespace vb::cloud

void mqtt_ovra2_cycle_task(mqtt_ovra2_var_t *var, std::stop_token stop) {
  if (var == nullptr || !vb::sleep_ms(OVRA2_FIRST_TICK_MS, stop)) return;
  cycle_state_t st;
  while (vb::sleep_ms(OVRA2_TICK_MS, stop)) cycle_tick(var, st);
}
