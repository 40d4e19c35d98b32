// An in-memory site for the north map generator: the tag database built
// directly, a group member whose slave devices are mirrored, a scratch
// root for /app/config/north, and helpers to read what a run left there.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "group/group.h"
#include "group/slave_mirror.h"
#include "north/north.h"
#include "north/north_model.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "support/test_support.h"
#include "tagdb/tagdb.h"

namespace vb::test::north {

// One tag of a fixture device.
struct tag_spec {
  const char *name;
  int data_type;  // 0 integer, 1 float
  int property;
  double scale;
};

// A device of the fixture: its tags by list.
struct dev_spec {
  const char *no;
  const char *type;
  const char *child = nullptr;
  std::vector<tag_spec> ro{}, sys{}, rw{};
};

inline const tag_spec kOnline{"Online", 0, PROPERTY_SYSTEM, 1};
inline const tag_spec kLock{"ChannelLock", 0, PROPERTY_SYSTEM, 1};

// Channels by name with their devices, in order.
using site_spec = std::vector<std::pair<const char *, std::vector<dev_spec>>>;

// The site of the golden files (tests/north/golden/README.md).
inline site_spec golden_channels() {
  const auto pcs = [](const char *no) {
    return dev_spec{no, "PCS", nullptr,
                    {{"ActivePower", 1, 0, 0.1}, {"DcVoltage", 1, 0, 0.1}, {"FaultCode", 0, 2, 1}},
                    {kOnline, kLock},
                    {{"PowerSet", 1, 0, 0.1}}};
  };
  const auto gm = [](const char *no) {
    return dev_spec{no, "METER", "GRID", {{"ActivePower", 1, 0, 0.1}, {"ReactivePower", 1, 0, 0.1}}, {kOnline, kLock}};
  };
  const auto dg = [](const char *no) { return dev_spec{no, "DG", nullptr, {{"ActivePower", 1, 0, 0.1}}, {kOnline}}; };
  return {
      {"EMS",
       {{"EMS",
         "EMS",
         nullptr,
         {{"SysStatus", 0, 0, 1}, {"AvgSOC", 1, 0, 0.1}, {"GridPower", 1, 0, 0.1}, {"EmsFault", 0, 2, 1},
          {"RunHours", 0, 0, 1}},
         {kOnline, kLock},
         {{"OnOff", 0, 0, 1}, {"SetPower", 1, 0, 0.1}, {"SetConnect", 0, 0, 1}, {"S1StHour", 0, 0, 1},
          {"ReserveSoc", 1, 0, 1.0}, {"FanSwitch", 0, 1, 1}}}}},
      {"tcp1",
       {pcs("PCS1"), pcs("PCS2"), pcs("PCS3"),
        {"BMS1", "BMS", nullptr, {{"SOC", 1, 0, 0.1}, {"CellVmax", 0, 0, 1}}, {kOnline, kLock}}}},
      {"rtu1",
       {gm("GM1"), gm("GM2"), gm("GM3"), gm("GM4"),
        {"M5", "METER", nullptr, {{"ActivePower", 1, 0, 0.1}}, {kOnline}},
        {"AC1", "AIRCOND", nullptr, {{"IndoorTemp", 1, 0, 0.1}}, {kOnline}},
        {"DIDO1", "DIDO", nullptr, {{"DI1", 0, 1, 1}, {"DI2", 0, 0, 1}}, {kOnline, kLock}, {{"DO1", 0, 0, 1}}}}},
      {"rtu2",
       {dg("DG1"), dg("DG2"), {"FIRE1", "FIRE", nullptr, {{"CO", 0, 0, 1}, {"FireAlarm", 0, 2, 1}}, {kOnline}}}},
  };
}

inline device_t *add_fixture_device(channel_t *chan, const dev_spec &d) {
  device_t *dev = vb::tagdb::add_device(chan, d.no, d.type);
  if (dev == nullptr) return nullptr;
  std::snprintf(dev->disp_name, sizeof dev->disp_name, "%s", d.no);
  if (d.child != nullptr) dev->dev_child_type = vb::tagdb::keep_text(d.child);
  const auto add = [dev](const std::vector<tag_spec> &tags, vb::tagdb::tag_list list) {
    for (const tag_spec &t : tags) {
      tag_t *tag = vb::tagdb::add_tag(dev, t.name, t.data_type, list);
      if (tag == nullptr) continue;
      tag->property = t.property;
      tag->scale = t.scale;
      tag->disp_name = tag->name;
    }
  };
  add(d.ro, vb::tagdb::tag_list::ro);
  add(d.sys, vb::tagdb::tag_list::sys);
  add(d.rw, vb::tagdb::tag_list::rw);
  return dev;
}

// The "node_sort" of the slave: one device "BMS7" (shown "BMS7").
inline const char *kSlaveNodeSort =
    R"([{"TYPE":"BMS","DEV_NO":"BMS7","DISP":"BMS7","CHILD_TYPE":"",)"
    R"("SETTING":[],"ALARM":[{"NAME":"RackAlarm","TYPE":0,"SCALE":1,"PROPERTY":2}],)"
    R"("DATA":[{"NAME":"SOC","TYPE":1,"SCALE":0.1,"PROPERTY":0}],)"
    R"("STATUS":[{"NAME":"Online","TYPE":0,"SCALE":1,"PROPERTY":1},{"NAME":"ChannelLock","TYPE":0,"SCALE":1,"PROPERTY":1}]}])";

// The site while it lives: a scratch root, an emptied tag database with the
// golden channels, the member "S1" with its mirror, the run's log.
class NorthSite {
 public:
  // The golden site, or the channels given (with the slave "S1" or not);
  // the north directory in a root of its own or in shared (which outlives
  // the site, for runs over several configurations).
  explicit NorthSite(const site_spec &channels = golden_channels(), bool with_slave = true,
                     const TempRoot *shared = nullptr)
      : shared_(shared) {
    if (shared_ == nullptr) own_.emplace();
    vb::tagdb::clear_root_for_test();
    root_var_ = vb::tagdb::make_root();
    saved_level_ = g_ems_log_level;
    g_ems_log_level = LOG_DEBUG;
    for (const auto &[name, devs] : channels) {
      channel_t *chan = vb::tagdb::add_channel(root_var_, name, std::string(name) == "EMS" ? PROTOCOL_TYPE_EMS
                                                                                          : PROTOCOL_TYPE_MODBUS_TCP);
      for (const dev_spec &d : devs) add_fixture_device(chan, d);
    }
    if (with_slave) add_slave("S1", kSlaveNodeSort);
  }
  ~NorthSite() {
    members_.reset();
    for (slave_ems_s *s : slaves_) vb::group::slave_ems_free_for_test(s);
    vb::tagdb::clear_root_for_test();
    g_ems_log_level = saved_level_;
  }
  NorthSite(const NorthSite &) = delete;
  NorthSite &operator=(const NorthSite &) = delete;

  vantor_bridge_t *var() { return root_var_; }
  // A member numbered no whose mirror devices come from node_sort.
  void add_slave(const char *no, const char *node_sort) {
    slave_ems_s *s = new_slave_ems("127.0.0.2", no, no, 1);
    slaves_.push_back(s);
    vb::group::slave_ems_answer_for_test(s, "node_sort", node_sort);
    slave_ems_get_cfg(s);
    ASSERT_EQ(slave_ems_creat_dev(s), 0);
    ASSERT_EQ(slave_ems_creat_dev_tag(s), 0);
    std::vector<lc_it> list;
    for (slave_ems_s *r : slaves_) {
      lc_it m{};
      std::snprintf(m.no, sizeof m.no, "%s", r->no);
      std::snprintf(m.name, sizeof m.name, "%s", r->no);
      std::snprintf(m.ipaddr, sizeof m.ipaddr, "%s", "127.0.0.2");
      m.type = eLC_TYPE_EMS;
      m.slave = r;
      list.push_back(m);
    }
    members_.reset();
    members_.emplace(std::move(list));
  }

  // A file of the north directory ("" when absent).
  std::string path(const std::string &name) const { return root().path(std::string(NORTH_DIR) + "/" + name); }
  std::string file(const std::string &name) const { return slurp(path(name)); }
  bool has(const std::string &name) const { return exists(path(name)); }
  void put(const std::string &name, const std::string &text) const { spit(path(name), text); }
  vb::JsonPtr json(const std::string &name) const { return vb::JsonPtr(cJSON_Parse(file(name).c_str())); }
  const TempRoot &root() const { return shared_ != nullptr ? *shared_ : *own_; }
  LogCapture &log() { return log_; }

  // One run of protocol p; its result and reply.
  int run(int p, std::string *reply = nullptr) {
    char out[NORTH_CFG_REPLY_SIZE] = "unchanged";
    const int r = create_north_cfg(p, out);
    if (reply != nullptr) *reply = out;
    return r;
  }

 private:
  const TempRoot *shared_;
  std::optional<TempRoot> own_;
  vantor_bridge_t *root_var_ = nullptr;
  int saved_level_ = 0;
  std::vector<slave_ems_s *> slaves_;
  std::optional<vb::ScopedLcList> members_;
  LogCapture log_;
};

}  // namespace vb::test::north
