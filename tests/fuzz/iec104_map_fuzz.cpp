// The IEC 104 slave's map loader on arbitrary text, over a small tag
// database built once. For every input: the result is 0 or -1; on 0 no
// list holds more points than its element gave rows, no point has a
// coefficient of 0 or one that is not finite, the command table holds
// exactly the first command point of each IOA of its common address, and
// the table of monitored points holds, for each tag, the monitored point
// loaded last on it. Then every common address's periodic report is built
// (on a server never started), and for one input in eight a slave of the
// same text is made (its server created, never started): its change
// callbacks registered, its reports built, a monitored tag stored; then
// the slave is ended. No crash, no leak, no undefined behaviour.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "iec104/server.h"
#include "north/iec104_slave.h"
#include "platform/log.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

vantor_bridge_t *g_var = nullptr;
uint64_t g_now = 1;

void store(tag_t *t, double v) {
  if (t == nullptr) std::abort();
  tag_value_t tv{};
  tv.type = t->data_type;
  if (t->data_type == TYPE_TAG_FLOAT)
    tv.value.to_float = v;
  else
    tv.value.to_int = static_cast<int64_t>(v);
  proto_set_tag(t, tv, g_now++);
}

void store(const char *key, double v) { store(find_tag_by_name(g_var, key), v); }

// "EMS" with commands and values, a PCS with single points and values some
// of which a report must clamp or mark invalid.
void build_site() {
  g_var = vb::tagdb::make_root();
  device_t *ems = vb::tagdb::add_device(vb::tagdb::add_channel(g_var, "EMS", PROTOCOL_TYPE_EMS), "EMS", "EMS");
  for (const char *n : {"OnOff", "Level", "Iec104Heartbeat"}) vb::tagdb::add_tag(ems, n, TYPE_TAG_INT, vb::tagdb::tag_list::rw);
  vb::tagdb::add_tag(ems, "SetPower", TYPE_TAG_FLOAT, vb::tagdb::tag_list::rw);
  device_t *pcs = vb::tagdb::add_device(vb::tagdb::add_channel(g_var, "tcp", PROTOCOL_TYPE_MODBUS_TCP), "PCS1", "PCS");
  for (const char *n : {"S0", "S1", "S2", "U", "Big", "Neg"}) vb::tagdb::add_tag(pcs, n, TYPE_TAG_INT);
  for (const char *n : {"F", "Nan", "Inf"}) vb::tagdb::add_tag(pcs, n, TYPE_TAG_FLOAT);
  store("EMS.OnOff", 1);
  store("EMS.Level", 1234);
  store("EMS.SetPower", -12.5);
  store("PCS1.S1", 1);
  store("PCS1.U", 65535);
  store("PCS1.Big", 70000);
  store("PCS1.Neg", -70000);
  store("PCS1.F", 3.25);
  store("PCS1.Nan", std::numeric_limits<double>::quiet_NaN());
  store("PCS1.Inf", std::numeric_limits<double>::infinity());
}

// The elements of the text's common addresses, in the loader's order
// ("ver" 2 and above: the elements of "pts"; below: the root).
std::vector<const cJSON *> ca_elements(const cJSON *root) {
  std::vector<const cJSON *> out;
  const cJSON *ver = cJSON_GetObjectItemCaseSensitive(root, "ver");
  if ((cJSON_IsNumber(ver) ? ver->valueint : 1) < 2) {
    out.push_back(root);
    return out;
  }
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(root, "pts")) out.push_back(e);
  return out;
}

// The rows of each list the loader keeps: the first four elements of
// "pointInfo" that have a "type".
std::vector<int> kept_rows(const cJSON *ca) {
  std::vector<int> rows;
  int n = 0;
  const cJSON *l = nullptr;
  cJSON_ArrayForEach(l, cJSON_GetObjectItemCaseSensitive(ca, "pointInfo")) {
    if (++n > 4 || vb::json_text(l, "type") == nullptr) continue;
    rows.push_back(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(l, "points")));
  }
  return rows;
}

void check_loaded(const iec104_info_t &info, const char *text) {
  vb::JsonPtr root(json_parse_string_with_comments(text));
  if (!root) std::abort();  // the loader parsed it
  const std::vector<const cJSON *> cas = ca_elements(root.get());
  if (info.param.size() != cas.size() || info.cacnt != static_cast<int>(cas.size())) std::abort();
  std::unordered_map<std::string_view, const point_info_104_t *> last_monitored;
  for (std::size_t c = 0; c < cas.size(); ++c) {
    const iec104_param_t &ca = *info.param[c];
    const std::vector<int> rows = kept_rows(cas[c]);
    if (ca.point_param_arry.size() != rows.size() || ca.point_param_arry.size() > 4) std::abort();
    std::map<int, const point_info_104_t *> first_command;
    for (std::size_t l = 0; l < rows.size(); ++l) {
      const point_param_t &list = *ca.point_param_arry[l];
      if (list.param != &ca) std::abort();
      if (list.point_num < 0 || list.point_num > rows[l] ||
          list.points.size() != static_cast<std::size_t>(list.point_num))
        std::abort();
      for (const point_info_104_t &p : list.points) {
        if (p.coefficient == 0 || !std::isfinite(p.coefficient)) std::abort();
        if (p.list == nullptr) {  // a row that takes no part
          if (p.tag != nullptr) std::abort();
          continue;
        }
        if (p.list != &list) std::abort();
        if (list.monitored()) {
          if (p.tag == nullptr) std::abort();  // a monitored row needs its tag
          last_monitored[p.tag->dev_tag_name] = &p;
        }
        if (list.command()) first_command.emplace(p.addr, &p);
      }
    }
    // The command table: the first command point of each IOA, nothing else.
    if (ca.point_map_hash.size() != first_command.size()) std::abort();
    for (const auto &[ioa, p] : ca.point_map_hash) {
      auto it = first_command.find(ioa);
      if (it == first_command.end() || it->second != p || p->addr != ioa || !p->list->command()) std::abort();
    }
  }
  if (info.monitored.size() != last_monitored.size()) std::abort();
  for (const auto &[tag, p] : info.monitored) {
    auto it = last_monitored.find(tag);
    if (it == last_monitored.end() || it->second != p || tag != p->tag->dev_tag_name || !p->list->monitored())
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  g_ems_log_level = 0;
  g_proto_log_level = 0;
  unsetenv("VANTOR_IEC104_ALLOW");
  build_site();
  return 0;
}

// One input in kSlaveEvery also makes a whole slave: its record stays for
// the process (the callbacks on the tags keep it), so each one grows the
// heap and makes the fuzzer re-run the input for leaks.
constexpr uint32_t kSlaveEvery = 8;

uint32_t fnv1a(const uint8_t *data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  vb::iec104::ServerSettings s;
  s.address = "127.0.0.1";
  s.port = 0;
  {
    iec104_info_t info;
    const int r = paser_iec104_info_file(&info, text.c_str());
    if (r != 0 && r != -1) std::abort();
    if (r != 0) return 0;
    check_loaded(info, text.c_str());
    // The reports of every common address, on a server never started (no
    // connection takes them), out-of-range indexes included.
    info.slave = std::make_unique<vb::iec104::Server>(s);
    for (int i = -1; i <= info.cacnt; ++i) report_all_data(&info, i);
  }
  if (fnv1a(data, size) % kSlaveEvery != 0) return 0;
  iec104_slave_s *slave = iec104_slave_from_text(text.c_str(), s);
  if (slave == nullptr) std::abort();  // the same text loaded above
  check_loaded(*slave, text.c_str());
  for (int i = 0; i < slave->cacnt; ++i) report_all_data(slave, i);
  if (!slave->monitored.empty()) {  // its change callbacks, on a slave not started
    tag_t *t = slave->monitored.begin()->second->tag;
    const double was = t->data_type == TYPE_TAG_FLOAT ? t->read_cache.to_float()
                                                      : static_cast<double>(t->read_cache.to_int());
    store(t, was + 1);
    store(t, was);
  }
  iec104_slave_free_for_test(slave);
  return 0;
}
