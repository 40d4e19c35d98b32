// The IEC 104 slave: map, reports, commands and the thread "Iec104Task".
#include "north/iec104_slave.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/codec.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "north/north.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace iec = vb::iec104;

namespace {

constexpr const char *kMapFile = "/app/config/north/iec104_north_map.json";
// build_reports sends a builder that holds this many objects before it looks at the next point. A
// list of 60 points of one kind goes out as 26, 26 and 8 objects.
constexpr int kObjectsPerAsdu = 26;
// Counted by position within one common address: a list without a type uses up a place too, so the
// fifth entry is dropped even if an earlier one was skipped.
constexpr int kMaxLists = 4;
constexpr int kStartTries = 4;

// The command log: stream 5, every line, whatever the thresholds.
#define CMD_LOG(fmt, ...) brelox_syslog_uid(LOG_USER | 7, ::vb::LOG_STREAM_IEC104, fmt, ##__VA_ARGS__)

// The value a point reports: the tag read with the point's coefficient.
// kind: 0 single point, 1 scaled, 2 short float; -1 never reported.
int report_kind(DATA_TYPE t) {
  switch (t) {
    case TYPE_BOOL: return 0;
    case TYPE_SHORT: return 1;
    // An unsigned value such as 40000 does not fit the signed 16 bits of a scaled value, while a
    // short float holds every 16-bit integer exactly.
    case TYPE_USHORT:
    case TYPE_FLOAT: return 2;
    default: return -1;
  }
}

constexpr uint8_t kKindType[3] = {iec::M_SP_NA_1, iec::M_ME_NB_1, iec::M_ME_NC_1};

// The point's object; false for a type that is never reported.
bool point_object(const point_info_104_t &p, iec::InfoObject &o, int &kind) {
  kind = report_kind(p.data_type);
  if (kind < 0 || p.tag == nullptr) return false;
  o = {};
  o.ioa = static_cast<uint32_t>(p.addr);
  tag_value_t v{};
  // Float points are read with type 1 into to_float, all others with type 0 into to_int. The same
  // flag must pick the field below, or the wrong one would be reported.
  const bool as_double = p.data_type == TYPE_FLOAT;
  read_data_form_tag_by_p(p.tag, as_double ? 1 : 0, &v, p.coefficient);
  switch (kind) {
    case 0: o.on = v.value.to_int != 0; break;
    case 1:
      // The check runs on the wide integer before the cast, which would otherwise wrap. A value of
      // 40000 is reported as 32767 and -40000 as -32768, both marked as overflow.
      if (v.value.to_int > INT16_MAX || v.value.to_int < INT16_MIN) {
        o.value = v.value.to_int > INT16_MAX ? INT16_MAX : INT16_MIN;
        o.quality = iec::kQualityOverflow;
      } else {
        o.value = static_cast<int16_t>(v.value.to_int);
      }
      break;
    default:
      o.fvalue = as_double ? static_cast<float>(v.value.to_float) : static_cast<float>(v.value.to_int);
      // A NaN or an infinity is replaced by 0, and the invalid quality tells the master not to
      // take that 0 as a measurement.
      if (!std::isfinite(o.fvalue)) {
        o.fvalue = 0;
        o.quality = iec::kQualityInvalid;
      }
      break;
  }
  return true;
}

// The report ASDUs of one common address, each handed to send.
template <class Send>
void build_reports(const iec104_param_t &ca, uint8_t cause, uint8_t originator, Send send) {
  for (const auto &list : ca.point_param_arry) {
    if (!list || !list->monitored()) continue;
    iec::AsduBuilder b[3] = {{kKindType[0], cause, static_cast<uint16_t>(ca.ca), originator},
                             {kKindType[1], cause, static_cast<uint16_t>(ca.ca), originator},
                             {kKindType[2], cause, static_cast<uint16_t>(ca.ca), originator}};
    for (const point_info_104_t &p : list->points) {
      iec::InfoObject o;
      int kind = 0;
      if (!point_object(p, o, kind)) continue;
      for (iec::AsduBuilder &x : b)
        if (x.count() >= kObjectsPerAsdu) send(x.take());
      if (!b[kind].add(o)) {  // only past 249 bytes, which 26 objects never reach
        send(b[kind].take());
        b[kind].add(o);
      }
    }
    for (iec::AsduBuilder &x : b)
      if (!x.empty()) send(x.take());
  }
}

// The loaded common address of ca (the last match), or nullptr.
const iec104_param_t *find_ca(const iec104_info_t *info, int ca) {
  // When two entries share a common address, interrogations and commands reach only the later one.
  // report_all_data goes by index and still reports both.
  const iec104_param_t *found = nullptr;
  for (const auto &p : info->param)
    if (p->ca == ca) found = p.get();
  return found;
}

// ---- the map ----

const cJSON *item(const cJSON *row, int i) { return cJSON_GetArrayItem(row, i); }

// One row into p; false (logged) when it takes no part.
bool parse_row(const cJSON *row, int index, point_param_t &list, point_info_104_t &p) {
  // A row is name, address text, type text, change flag and coefficient, in this order. Elements
  // after the fifth are ignored.
  if (!cJSON_IsArray(row) || cJSON_GetArraySize(row) < 5) {
    EMS_LOG(LOG_ERR, "invalid number of params");
    return false;
  }
  const cJSON *name = item(row, 0), *ioa = item(row, 1), *type = item(row, 2), *change = item(row, 3),
              *coef = item(row, 4);
  if (!cJSON_IsString(name) || !cJSON_IsString(ioa) || !cJSON_IsString(type) || !cJSON_IsNumber(change) ||
      !cJSON_IsNumber(coef)) {
    EMS_LOG(LOG_ERR, "invalid params list:%d", index);
    return false;
  }
  // A coefficient of 0 (or not a number) would divide a command by zero.
  if (coef->valuedouble == 0 || !std::isfinite(coef->valuedouble) ||
      !std::isfinite(static_cast<float>(coef->valuedouble))) {
    EMS_LOG(LOG_ERR, "invalid params list:%d (%s: coefficient %g), not used", index, name->valuestring,
            coef->valuedouble);
    return false;
  }
  tag_t *tag = find_tag_by_name(get_vantor_bridge_var(), name->valuestring);
  // A monitored row needs its tag, as parse_ca uses it for the key of the monitored map. In other
  // lists the row is kept with a null tag, so on_asdu finds the address and can log that it has no
  // tag.
  if (tag == nullptr && list.monitored()) {
    EMS_LOG(LOG_ERR, "no find:[%s]'s tag pr ", name->valuestring);
    return false;
  }
  // analysis_addr is given a writable buffer, so it works on a copy and the parsed JSON stays as
  // it was.
  std::string addr = ioa->valuestring;
  p.tag = tag;
  p.addr = static_cast<int>(analysis_addr(addr.data()));
  p.data_type = get_type_by_string(type->valuestring);
  p.changeReport = change->valuedouble != 0;
  p.coefficient = static_cast<float>(coef->valuedouble);
  p.list = &list;
  return true;
}

// A missing "pointInfo" or "points" array fails the whole map, and this common address is not
// added. A bad row, an untyped list or a surplus list is only logged and skipped.
int parse_ca(iec104_info_t *info, const cJSON *obj) {
  auto ca = std::make_unique<iec104_param_t>();
  const cJSON *addr = cJSON_GetObjectItemCaseSensitive(obj, "commonAddr");
  ca->ca = cJSON_IsNumber(addr) ? addr->valueint : 0;
  const cJSON *lists = cJSON_GetObjectItemCaseSensitive(obj, "pointInfo");
  if (!cJSON_IsArray(lists)) {
    EMS_LOG(LOG_ERR, "pointInfo error");
    return -1;
  }
  int n = 0;
  const cJSON *l = nullptr;
  cJSON_ArrayForEach(l, lists) {
    const cJSON *points = cJSON_GetObjectItemCaseSensitive(l, "points");
    if (!cJSON_IsArray(points)) {
      EMS_LOG(LOG_ERR, "points_list error");
      return -1;
    }
    const char *type = vb::json_text(l, "type");
    if (++n > kMaxLists || type == nullptr) {
      EMS_LOG(LOG_ERR, "common address %d: list %d %s, neither reported nor commanded", ca->ca, n,
              type == nullptr ? "has no \"type\"" : "is beyond the fourth");
      continue;
    }
    auto list = std::make_unique<point_param_t>();
    list->point_type = type;
    // A plain back pointer. It stays valid when ca is moved into info->param below, because only
    // the unique_ptr moves and not the object. change_report reads the common address through it.
    list->param = ca.get();
    list->point_num = cJSON_GetArraySize(points);
    // Sized once, before any address is taken: monitored and point_map_hash point at elements of
    // this vector, so growing it later would leave them dangling.
    list->points.resize(static_cast<std::size_t>(list->point_num));
    int i = 0;
    const cJSON *row = nullptr;
    cJSON_ArrayForEach(row, points) {
      point_info_104_t &p = list->points[static_cast<std::size_t>(i)];
      if (!parse_row(row, i++, *list, p)) {
        // The slot of a refused row stays in the vector with a null tag. Reports and the callback
        // registration skip it for that reason, and the other rows keep their index.
        p = {};
        continue;
      }
      // The key spans all common addresses. If a tag is mapped twice, the later point replaces the
      // earlier one here and is the one a change reports; periodic reports walk the lists and send
      // both.
      if (list->monitored()) info->monitored[p.tag->dev_tag_name] = &p;
      // emplace keeps the first point of an address, so a later row with the same address is
      // logged and never reached by a command.
      if (list->command() && !ca->point_map_hash.emplace(p.addr, &p).second)
        EMS_LOG(LOG_ERR, "hash_intptr_addptr failed, 104 add: %d", p.addr);
    }
    ca->point_param_arry.push_back(std::move(list));
  }
  info->param.push_back(std::move(ca));
  return 0;
}

// ---- handlers ----

void log_stats(void) {
  iec104_conn_stats_t &s = iec104_conn_stats();
  EMS_LOG(LOG_ERR, "ConnStats req=%u open=%u close=%u act=%u deact=%u open_now=%d peak=%d", s.request_cnt.load(),
          s.opened_cnt.load(), s.closed_cnt.load(), s.activated_cnt.load(), s.deactivated_cnt.load(),
          s.open_now.load(), s.open_peak.load());
}

void on_event(iec::StationConnection &sc, iec::ServerEvent e) {
  iec104_conn_stats_t &s = iec104_conn_stats();
  switch (e) {
    case iec::ServerEvent::Opened: {
      const int32_t now = s.open_now.fetch_add(1) + 1;
      int32_t peak = s.open_peak.load();
      // A failed exchange reloads peak, so the test is made against the newest value. With now 5
      // and peak 3, if another thread stores 6 first, the loop ends and the 6 stays.
      while (now > peak && !s.open_peak.compare_exchange_weak(peak, now)) {
      }
      s.opened_cnt.fetch_add(1);
      EMS_LOG(LOG_NOTICE, "Connection opened (%s)\n", sc.peer().c_str());
      BUSINESS_LOG(5, NORTH_ID_0034, "iec104", "[北向]:IEC104 Connection opened");
      break;
    }
    case iec::ServerEvent::Closed: {
      int32_t now = s.open_now.load();
      // Lowers the count only while it is above zero, so a close without a counted open cannot
      // make it negative. A failed exchange reloads now and tries again.
      while (now > 0 && !s.open_now.compare_exchange_weak(now, now - 1)) {
      }
      s.closed_cnt.fetch_add(1);
      EMS_LOG(LOG_NOTICE, "Connection closed (%s)\n", sc.peer().c_str());
      BUSINESS_LOG(5, NORTH_ID_0034, "iec104", "[北向]:IEC104 Connection closed");
      break;
    }
    case iec::ServerEvent::Activated:
      s.activated_cnt.fetch_add(1);
      EMS_LOG(LOG_NOTICE, "Connection activated (%s)\n", sc.peer().c_str());
      BUSINESS_LOG(5, NORTH_ID_0034, "iec104", "[北向]:IEC104 Connection activated");
      break;
    case iec::ServerEvent::Deactivated:
      s.deactivated_cnt.fetch_add(1);
      EMS_LOG(LOG_NOTICE, "Connection deactivated (%s)\n", sc.peer().c_str());
      BUSINESS_LOG(5, NORTH_ID_0034, "iec104", "[北向]:IEC104 Connection deactivated");
      break;
  }
  log_stats();
}

bool on_request(const iec104_info_t *info, const std::string &address) {
  // Counted before the decision, so request_cnt includes the refused masters.
  iec104_conn_stats().request_cnt.fetch_add(1);
  EMS_LOG(LOG_NOTICE, "New connection request from %s\n", address.c_str());
  // An empty list admits every master. Otherwise the address must equal an entry character for
  // character.
  if (info->allowed.empty() || std::find(info->allowed.begin(), info->allowed.end(), address) != info->allowed.end())
    return true;
  EMS_LOG(LOG_ERR, "IEC104 connection request from %s refused: not one of the masters allowed", address.c_str());
  return false;
}

void printCP56Time2a(const iec::Cp56Time &t) {
  // The ms field counts the milliseconds within the minute, seconds included: 34567 prints as 34.
  // The year is held as an offset from 2000.
  EMS_LOG(LOG_INFO, "%02i:%02i:%02i %02i/%02i/%04i", t.hour, t.minute, t.ms / 1000, t.day, t.month, t.year + 2000);
}

bool on_clock(iec::StationConnection &, const iec::Asdu &, iec::Cp56Time &time) {
  EMS_LOG(LOG_INFO, "Process time sync command with time ");
  printCP56Time2a(time);
  // The confirmation carries the controller's time; its clock stays.
  time = iec::Cp56Time::from_epoch_ms(vb::clock().epoch_ms());
  return true;
}

bool on_interrogation(const iec104_info_t *info, iec::StationConnection &sc, const iec::Asdu &a,
                      std::span<const uint8_t> bytes) {
  // An interrogation without an object counts as qualifier 0, which is not the station
  // interrogation and so gets the negative confirmation below.
  const uint8_t qoi = a.objects.empty() ? 0 : a.objects[0].qualifier;
  EMS_LOG(LOG_INFO, "Received interrogation for group %i ", qoi);
  if (qoi != iec::kQoiStation) return sc.answer(bytes, iec::kCotActivationCon, true);
  // The protocol wants this order: confirmation, then the data, then the termination that tells
  // the master the interrogation is complete. The originator of the request is repeated in the
  // data.
  sc.answer(bytes, iec::kCotActivationCon);
  if (const iec104_param_t *ca = find_ca(info, a.common_address))
    build_reports(*ca, iec::kCotInterrogatedByStation, a.originator,
                  [&sc](std::vector<uint8_t> asdu) { sc.send(asdu); });
  return sc.answer(bytes, iec::kCotActivationTermination);
}

// The command log of a received ASDU; false when its type is unsupported.
bool log_command(const iec::Asdu &a) {
  CMD_LOG("Received ASDU:");
  CMD_LOG("Type ID: %s (%d)", iec::type_name(a.type), a.type);
  CMD_LOG("Cause of Transmission: %s (%d)", iec::cause_name(a.cause), a.cause);
  CMD_LOG("Common Address: %d", a.common_address);
  CMD_LOG("Information Objects:");
  bool supported = true;
  int i = 0;
  for (const iec::InfoObject &o : a.objects) {
    CMD_LOG("  Object %d:", ++i);
    CMD_LOG("    IOA: %d", static_cast<int>(o.ioa));
    switch (a.type) {
      case iec::C_SC_NA_1:
      case iec::M_SP_NA_1: CMD_LOG("    Value: %d", o.on ? 1 : 0); break;
      case iec::C_DC_NA_1: CMD_LOG("    Value: %d", o.dpi); break;
      case iec::C_SE_NB_1:
      case iec::M_ME_NB_1: CMD_LOG("    Value: %d", o.value); break;
      case iec::C_SE_NA_1: CMD_LOG("    Value: %lf", iec::normalised_to_double(o.value)); break;
      case iec::C_SE_NC_1: CMD_LOG("    Value: %lf", static_cast<double>(o.fvalue)); break;
      case iec::M_ME_NC_1: CMD_LOG("    Value: %.4f", static_cast<double>(o.fvalue)); break;
      default:
        CMD_LOG("    Value: Unknown type");
        supported = false;
        break;
    }
  }
  // Without objects the loop never judged the type, so it is checked here. An empty ASDU of a
  // known type passes, and on_asdu then logs it and sends no answer.
  if (a.objects.empty() && !iec::known_type(a.type)) supported = false;
  CMD_LOG("-----------------------------------------------------");
  return supported;
}

// The north write event of a command.
void record_write(const char *source, const point_info_104_t &p, const tag_value_t &v, int value) {
  char text[256];
  if (p.data_type == TYPE_FLOAT)
    std::snprintf(text, sizeof text, "%s/:%s/%f", "IEC104", p.tag != nullptr ? p.tag->name : "", v.value.to_float);
  else
    std::snprintf(text, sizeof text, "%s/:%s/%d", "IEC104", p.tag != nullptr ? p.tag->name : "",
                  static_cast<int>(v.value.to_int));
  server_add_new_log(LOG_CODE_NORTH_MQTT_WRITE_POINT, source, LOG_MODE_TRIG, value, text);
}

bool on_asdu(const iec104_info_t *info, iec::StationConnection &sc, const iec::Asdu &a,
             std::span<const uint8_t> bytes) {
  // The checks run from the outside in: type, objects, cause, common address, object address, tag.
  // The first that fails decides the cause sent back, and nothing has been written by then.
  if (!log_command(a)) return sc.answer(bytes, iec::kCotUnknownType, true);
  if (a.objects.empty()) {
    EMS_LOG(LOG_ERR, "ERROR: message has no valid information object");
    return true;
  }
  if (a.cause != iec::kCotActivation) return sc.answer(bytes, iec::kCotUnknownCause, true);
  const iec104_param_t *ca = find_ca(info, a.common_address);
  if (ca == nullptr) {
    EMS_LOG(LOG_ERR, "error:not support caddr:%d", a.common_address);
    return sc.answer(bytes, iec::kCotUnknownCommonAddress, true);
  }
  // The standard gives a command ASDU a single information object, so the first one is the
  // command.
  const iec::InfoObject &o = a.objects[0];
  if (ca->point_map_hash.empty()) {
    EMS_LOG(LOG_ERR, "error:caddr not support write!!!");
    return sc.answer(bytes, iec::kCotUnknownIoa, true);
  }
  auto it = ca->point_map_hash.find(static_cast<int>(o.ioa));
  if (it == ca->point_map_hash.end()) {
    EMS_LOG(LOG_ERR, "error:not find tag addr: %d", static_cast<int>(o.ioa));
    return sc.answer(bytes, iec::kCotUnknownIoa, true);
  }
  const point_info_104_t &p = *it->second;
  if (p.tag == nullptr) {
    EMS_LOG(LOG_ERR, "error:no tag for addr: %d, not written", static_cast<int>(o.ioa));
    return sc.answer(bytes, iec::kCotUnknownIoa, true);
  }
  // Has to match the choice in point_object: a float point is written through to_float with type
  // 1, any other through to_int with type 0.
  const bool as_double = p.data_type == TYPE_FLOAT;
  tag_value_t v{};
  v.type = as_double ? 1 : 0;
  double d = 0;
  switch (a.type) {
    case iec::C_SC_NA_1: d = o.on ? 1 : 0; break;
    case iec::C_SE_NA_1: d = iec::normalised_to_double(o.value); break;
    case iec::C_SE_NB_1: d = o.value; break;
    case iec::C_SE_NC_1:
      // Stopped here because a NaN or an infinity has no integer value, and the cast to int64_t
      // further down would be undefined.
      if (!std::isfinite(o.fvalue)) {
        EMS_LOG(LOG_ERR, "IEC104 set-point for addr %d is not a number, not written", static_cast<int>(o.ioa));
        return sc.answer(bytes, iec::kCotActivationCon, true);
      }
      d = o.fvalue;
      break;
    // Reached by the double command and the monitor types that log_command lets through. The event
    // records a value of 0, as v has not been filled yet.
    default:
      record_write("EMS", p, v, 2);
      return sc.answer(bytes, iec::kCotUnknownType, true);
  }
  // An integer point loses its fraction toward zero: a set-point of 2.9 is written as 2 and one of
  // -2.9 as -2.
  if (as_double)
    v.value.to_float = d;
  else
    v.value.to_int = static_cast<int64_t>(std::trunc(d));
  EMS_LOG(LOG_NOTICE, "tag_val type:%d to_int:%ld to_float:%f", v.type, static_cast<long>(v.value.to_int),
          v.value.to_float);
  // While this is non-zero the command is confirmed as positive, but the tag is not written and no
  // event is recorded.
  if (get_north_control() != 0) return sc.answer(bytes, iec::kCotActivationCon);
  if (write_data_to_tag_by_p(p.tag, &v, p.coefficient) != 0) {
    EMS_LOG(LOG_ERR, "IEC104 write of %s refused by its channel", p.tag->dev_tag_name);
    return sc.answer(bytes, iec::kCotActivationCon, true);
  }
  const char *name = p.tag->name != nullptr ? p.tag->name : "";
  // The two heartbeat tags are written like any other but leave no write event.
  if (std::strcmp(name, "Iec104Heartbeat") != 0 && std::strcmp(name, "ModbusTcpHeartbeat") != 0)
    record_write(p.tag->dev_ptr != nullptr ? p.tag->dev_ptr->no : "", p, v, 1);
  return sc.answer(bytes, iec::kCotActivationCon);
}

// ---- spontaneous reports ----

void *change_report(void *context, tag_t *tag) {
  auto *info = static_cast<iec104_info_t *>(context);
  if (!check_change(tag)) return nullptr;
  // The shared lock keeps the server alive until the report is queued: stopping takes the
  // exclusive lock before it moves the server out. Unchanged values have returned already, without
  // touching the lock.
  std::shared_lock lk(info->slave_mu);
  // With no server, before a successful start or with no master connected, the change is dropped
  // and not kept for later. A master that connects gets the current values by interrogation.
  if (!info->slave || !info->started.load() || info->slave->open_connections() == 0) return nullptr;
  EMS_LOG(LOG_NOTICE, "take change report!");
  auto it = info->monitored.find(tag->dev_tag_name != nullptr ? tag->dev_tag_name : "");
  if (it == info->monitored.end() || it->second->list == nullptr) {
    EMS_LOG(LOG_ERR, "pointInfo pr is NULL!");
    return nullptr;
  }
  const point_info_104_t &p = *it->second;
  iec::InfoObject o;
  int kind = 0;
  if (!point_object(p, o, kind)) return nullptr;
  iec::AsduBuilder b(kKindType[kind], iec::kCotSpontaneous, static_cast<uint16_t>(p.list->param->ca), 0);
  b.add(o);
  info->slave->enqueue(b.take());
  return nullptr;
}

// ---- the thread ----

void iec104_task(iec104_info_t *info, std::stop_token stop) {
  // Up to four tries with a second between them. A stop during the wait ends the thread at once,
  // and the server is then left for iec104_server_stop to take down.
  for (int tries = 1;; ++tries) {
    bool up = false;
    {
      std::shared_lock lk(info->slave_mu);
      up = info->slave && info->slave->start();
    }
    if (up) break;
    EMS_LOG(LOG_ERR, "IEC104 Starting server failed!");
    BUSINESS_LOG(3, NORTH_ID_0031, "iec104", "[北向]:IEC104 Starting server failed");
    if (tries >= kStartTries) {
      // The server is moved out under the exclusive lock and stopped after it is released, so
      // change callbacks do not wait for the shutdown but find a null slave. The slave stays null,
      // so iec104_server_start refuses this record from then on.
      std::unique_ptr<iec::Server> gone;
      {
        std::unique_lock lk(info->slave_mu);
        gone = std::move(info->slave);
      }
      vb::sleep_ms(1500, stop);
      if (gone) gone->stop();
      gone.reset();
      vb::sleep_ms(500, stop);
      return;
    }
    if (!vb::sleep_ms(1000, stop)) return;
  }
  // Set only after the server is up; until then change_report queues nothing.
  info->started = true;
  BUSINESS_LOG(5, NORTH_ID_0031, "iec104", "[北向]:IEC104 Starting server success");
  int64_t last = 0;
  // The short sleep lets a stop be noticed soon, while the interval itself is measured by
  // check_timeout_second in whole seconds.
  while (vb::sleep_ms(500, stop)) {
    // With periodic reports off the thread keeps idling here. The server goes on serving commands,
    // interrogations and change reports without it.
    if (info->periodRepEn == 0 || info->reportInterval == 0) continue;
    const int64_t now = static_cast<int64_t>(vb::clock().mono_ms() / 1000);
    if (!check_timeout_second(now, &last, info->reportInterval)) continue;
    int open = 0;
    {
      // The lock is released before report_all_data, which takes it again: one thread must not
      // lock a shared mutex twice.
      std::shared_lock lk(info->slave_mu);
      open = info->slave ? info->slave->open_connections() : 0;
    }
    if (open == 0) continue;
    EMS_LOG(LOG_INFO, "report all data!\n");
    for (int i = 0; i < info->cacnt; ++i) report_all_data(info, i);
  }
}

// Every slave record, kept for the process: the change callbacks on its
// tags hold it.
std::mutex g_records_mu;
// Allocated and never deleted, so no destructor runs at process exit while a callback may still
// use a record.
std::vector<std::unique_ptr<iec104_slave_s>> *const g_records = new std::vector<std::unique_ptr<iec104_slave_s>>();

iec104_slave_s *keep(std::unique_ptr<iec104_slave_s> info) {
  std::lock_guard lk(g_records_mu);
  g_records->push_back(std::move(info));
  // The returned pointer stays valid as the vector grows, because only the unique_ptrs move and
  // not the records.
  return g_records->back().get();
}

// The handlers hold the bare info pointer, so the record must outlive the server. They read the
// map and the allowed masters without a lock, which is why prepare runs after parsing and before
// the thread starts the server.
void install_handlers(iec104_info_t *info) {
  iec::Server &s = *info->slave;
  s.set_request_handler([info](const std::string &a) { return on_request(info, a); });
  s.set_event_handler(on_event);
  s.set_clock_sync_handler(on_clock);
  s.set_interrogation_handler([info](iec::StationConnection &sc, const iec::Asdu &a, std::span<const uint8_t> b) {
    return on_interrogation(info, sc, a, b);
  });
  s.set_asdu_handler([info](iec::StationConnection &sc, const iec::Asdu &a, std::span<const uint8_t> b) {
    return on_asdu(info, sc, a, b);
  });
}

void log_apci(const iec::LinkSettings &l) {
  EMS_LOG(LOG_NOTICE, "APCI parameters:\n");
  EMS_LOG(LOG_NOTICE, "  t0: %i\n", static_cast<int>(l.t0_ms / 1000));
  EMS_LOG(LOG_NOTICE, "  t1: %i\n", static_cast<int>(l.t1_ms / 1000));
  EMS_LOG(LOG_NOTICE, "  t2: %i\n", static_cast<int>(l.t2_ms / 1000));
  EMS_LOG(LOG_NOTICE, "  t3: %i\n", static_cast<int>(l.t3_ms / 1000));
  EMS_LOG(LOG_NOTICE, "  k: %i\n", l.k);
  EMS_LOG(LOG_NOTICE, "  w: %i\n", l.w);
}

// The callbacks, the allowed masters and the server of a loaded map.
void prepare(iec104_info_t *info, const iec::ServerSettings &settings) {
  // Read once per record; a later change of the environment does not reach on_request.
  info->allowed = iec104_allowed_masters();
  register_iec_change_report_cb(info);
  log_apci(settings.link);
  info->slave = std::make_unique<iec::Server>(settings);
  install_handlers(info);
}

}  // namespace

iec104_conn_stats_t &iec104_conn_stats(void) {
  // One set of counters for the whole process, shared by all slaves.
  static iec104_conn_stats_t s;
  return s;
}

// Any difference counts, as there is no dead band. The tag's own type picks the comparison, not
// the type of the point in the map.
bool check_change(const tag_t *tag) {
  if (tag == nullptr) return false;
  if (tag->data_type == TYPE_TAG_FLOAT) return tag->read_cache.to_float() != tag->last_read_cache.to_float();
  return tag->read_cache.to_int() != tag->last_read_cache.to_int();
}

int paser_iec104_info_file(iec104_info_t *info, const char *text) {
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return -1;
  }
  const cJSON *ver = cJSON_GetObjectItemCaseSensitive(root.get(), "ver");
  // Without "ver" the layout is 1, where the root object itself is the single common address. From
  // 2 on, "pts" holds an array of such objects.
  const int layout = cJSON_IsNumber(ver) ? ver->valueint : 1;
  const cJSON *interval = cJSON_GetObjectItemCaseSensitive(root.get(), "reportInterval");
  const cJSON *period = cJSON_GetObjectItemCaseSensitive(root.get(), "periodReportEnable");
  info->reportInterval = cJSON_IsNumber(interval) ? interval->valueint : 0;
  info->periodRepEn = cJSON_IsNumber(period) ? period->valueint : 0;
  // Both are cleared together, since monitored points into the lists owned by param.
  info->param.clear();
  info->monitored.clear();
  if (layout < 2) {
    if (parse_ca(info, root.get()) != 0) return -1;
  } else {
    const cJSON *pts = cJSON_GetObjectItemCaseSensitive(root.get(), "pts");
    if (!cJSON_IsArray(pts)) {
      EMS_LOG(LOG_ERR, "pts error");
      return -1;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, pts) {
      if (parse_ca(info, e) != 0) return -1;
    }
  }
  // Set only when the whole map was read. On a failure param may hold the addresses read so far,
  // and the callers drop the record.
  info->cacnt = static_cast<int>(info->param.size());
  return 0;
}

int load_iec104_config_file(iec104_info_t *info) {
  const std::string path = vb_path(kMapFile);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) {
    BUSINESS_LOG(3, NORTH_ID_0032, "iec104",
                 "[北向]:IEC104标准北向 加载北向设备信息失败,文件名:%s请生成IEC104北向点表后重新启动程序", kMapFile);
    EMS_LOG(LOG_CRIT, "[IEC104标准北向]:加载北向设备信息失败,文件名:%s请生成IEC104北向点表后重新启动程序", kMapFile);
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0032, "iec104", "[北向]:IEC104标准北向 加载北向设备信息成功");
  if (paser_iec104_info_file(info, text.get()) != 0) {
    BUSINESS_LOG(3, NORTH_ID_0033, "iec104", "[北向]:IEC104标准北向 解析北向设备信息失败");
    return -1;
  }
  BUSINESS_LOG(5, NORTH_ID_0033, "iec104", "[北向]:IEC104标准北向 解析北向设备信息成功");
  return 0;
}

int register_iec_change_report_cb(iec104_info_t *info) {
  // A refused tag does not stop the others. The count tells the caller how many points will report
  // without change reports, by interrogation or period only.
  int refused = 0;
  for (const auto &ca : info->param) {
    for (const auto &list : ca->point_param_arry) {
      if (!list->monitored()) continue;
      for (point_info_104_t &p : list->points) {
        if (p.tag == nullptr || !p.changeReport) continue;
        if (register_data_collect_cb_by_tag(get_vantor_bridge_var(), p.tag, change_report, info) != 0) {
          EMS_LOG(LOG_ERR, "iec 104 regist connect cb err tag name:%s\n", p.tag->dev_tag_name);
          ++refused;
        }
      }
    }
  }
  return refused;
}

void report_all_data(iec104_info_t *info, int index) {
  // The index is a position in param, not a common address.
  if (info == nullptr || index < 0 || index >= static_cast<int>(info->param.size())) return;
  // Held over the whole build, because each finished ASDU is queued on info->slave from within it.
  std::shared_lock lk(info->slave_mu);
  if (!info->slave) return;
  build_reports(*info->param[static_cast<std::size_t>(index)], iec::kCotPeriodic, 0,
                [info](std::vector<uint8_t> asdu) { info->slave->enqueue(asdu); });
}

std::vector<std::string> iec104_allowed_masters(void) { return address_list(std::getenv("VANTOR_IEC104_ALLOW")); }

vb::iec104::ServerSettings iec104_slave_settings(void) {
  iec::ServerSettings s;
  if (const char *a = std::getenv("VANTOR_IEC104_ADDRESS"); a != nullptr && a[0] != '\0') s.address = a;
  if (const char *p = std::getenv("VANTOR_IEC104_PORT"); p != nullptr && p[0] != '\0') {
    char *end = nullptr;
    const long v = std::strtol(p, &end, 10);
    // The whole text must be a number in range: "2404x" and "70000" are logged and leave the
    // default port, while "0" is accepted.
    if (end != p && *end == '\0' && v >= 0 && v <= 65535)
      s.port = static_cast<uint16_t>(v);
    else
      EMS_LOG(LOG_ERR, "VANTOR_IEC104_PORT \"%s\" is no port, %u taken", p, s.port);
  }
  s.max_connections = 10;
  s.high_queue = 100;
  s.low_queue = 100;
  return s;
}

iec104_slave_s *iec104_slave_from_text(const char *text, const vb::iec104::ServerSettings &settings) {
  auto info = std::make_unique<iec104_slave_s>();
  if (text == nullptr || paser_iec104_info_file(info.get(), text) != 0) return nullptr;
  prepare(info.get(), settings);
  return keep(std::move(info));
}

void iec104_slave_free_for_test(iec104_slave_s *info) {
  if (info == nullptr) return;
  // The thread goes first, so that it is not still starting or reporting when the server is taken
  // away. The record itself is not freed, as callbacks on its tags still hold it.
  info->task.stop();
  std::unique_ptr<iec::Server> gone;
  {
    std::unique_lock lk(info->slave_mu);
    gone = std::move(info->slave);
  }
  if (gone) gone->stop();
}

iec104_slave_s *iec104_server_init(void) {
  auto info = std::make_unique<iec104_slave_s>();
  // A map that fails to load is dropped here, before prepare has registered callbacks, so nothing
  // is left pointing at the destroyed record.
  if (load_iec104_config_file(info.get()) != 0) return nullptr;
  prepare(info.get(), iec104_slave_settings());
  return keep(std::move(info));
}

void iec104_server_start(iec104_slave_s *info) {
  // The slave is also null after a stop, so a stopped record cannot be started again; a new one
  // from iec104_server_init is needed.
  if (info == nullptr || !info->slave) {
    EMS_LOG(LOG_ERR, "param is NULL or server init err task return!");
    return;
  }
  if (!info->task.start("Iec104Task", [info](std::stop_token stop) { iec104_task(info, stop); }))
    EMS_LOG(LOG_ERR, "iec104 server start error!!");
}

void iec104_server_stop(iec104_slave_s *info) {
  if (info == nullptr) return;
  info->task.stop();
  std::unique_ptr<iec::Server> gone;
  {
    // The exclusive lock waits for reports that are being queued. Later callbacks find a null
    // slave and return, and the server is stopped after the lock is released.
    std::unique_lock lk(info->slave_mu);
    gone = std::move(info->slave);
  }
  info->started = false;
  if (gone) gone->stop();
}
