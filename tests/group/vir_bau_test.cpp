// The group's virtual battery units: the BCU list, each unit's tags and
// OPC UA object (a recording stand-in for the server), and the
// recomputations on the in-memory "EMS" device. BCUs are devices of the
// fixture's second channel; a BCU reading is a store with its callbacks
// run in the storing thread, as a BCU's channel thread stores it.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_guard.h"
#include "ems/ems_callbacks.h"
#include "ems/ems_fixture.h"
#include "ems/ems_seams.h"
#include "group/vir_bau.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "tagdb/device_seams.h"
#include "tagdb/ext_tags.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// What the stand-in server was asked for.
struct Var {
  std::string parent, key;
  int read_only;
  void *enum_type;
};
struct Enum {
  std::string name, desc;
};
struct Server {
  bool object_ok = true;
  std::vector<std::string> objects;  // "<id>|<desc>|<disp>"
  std::vector<Var> vars;
  std::deque<Enum> enums;  // the enumeration handed out is the address of its entry
  std::vector<std::string> bound;
};
Server *g_server = nullptr;

UA_NodeId fake_object(void *, device_t *dev, const char *no, const char *desc, const char *disp) {
  g_server->objects.push_back(std::string(no) + "|" + desc + "|" + disp);
  if (!g_server->object_ok) return {};
  const UA_NodeId id = UA_NodeId::string(1, no);
  if (dev != nullptr) dev->node_id = id;
  return id;
}
int fake_var(void *, const UA_NodeId &parent, tag_t *tag, int read_only, void *enum_type) {
  g_server->vars.push_back({std::string(parent.string_id()), tag->dev_tag_name, read_only, enum_type});
  tag->node_id = UA_NodeId::string(1, tag->dev_tag_name);
  return 0;
}
void *fake_enum(void *, const char *name, const char *desc) { return &g_server->enums.emplace_back(Enum{name, desc}); }
void fake_bind(void *, const UA_NodeId &id) { g_server->bound.emplace_back(id.string_id()); }

// The hooks, the BCU list, the carrying device's records and the units'
// tags as they were. Declared before the EMS device, so that it goes after
// the channel thread stopped.
class BauGuard {
 public:
  BauGuard() : ua_(vb::tagdb::ua_seams()), group_(vb::tagdb::group_seams()), ems_(vb::ems::ems_seams()) {
    var_ = vb::tagdb::make_root();
    saved_server_ = var_->ua_server_param;
    var_->ua_server_param = &server_;
    g_server = &server_;
    auto &ua = vb::tagdb::ua_seams();
    ua.ua_server_add_single_dev_node = fake_object;
    ua.ua_add_tag_variable = fake_var;
    ua.ua_creat_custom_enum = fake_enum;
    ua.addValueCallbackToVariable = fake_bind;
    vb::tagdb::group_seams().get_bcu_dev_info = get_bcu_dev_info;
    vb::tagdb::group_seams().register_vir_bau_info = register_vir_bau_info;
    vb::ems::ems_seams().bau_variant_cb_register = +[](pcs_ctrl_var_t *v) { bau_variant_cb_register(v); };
    vb::group::bcu_dev_list_clear_for_test();
  }
  ~BauGuard() {
    if (carrier_ != nullptr) {
      carrier_->ext_par = ext_par_;
      carrier_->ext_fun = ext_fun_;
      carrier_->node_id = node_id_;
    }
    // The units' tags are in no device list: they leave the map here.
    for (const std::string &bau : units_)
      for (const bau_map_desc &row : bau_desc) {
        const std::string key = bau + "." + row.no;
        if (tag_t *t = find_tag_by_name(var_, key.c_str())) var_->tag_map_hash.erase(key, t);
      }
    vb::group::bcu_dev_list_clear_for_test();
    vb::tagdb::ua_seams() = ua_;
    vb::tagdb::group_seams() = group_;
    vb::ems::ems_seams() = ems_;
    var_->ua_server_param = saved_server_;
    g_server = nullptr;
  }
  BauGuard(const BauGuard &) = delete;
  BauGuard &operator=(const BauGuard &) = delete;

  // The unit bau will be made on dev.
  void unit(device_t *dev, const std::string &bau) {
    if (carrier_ == nullptr) {
      carrier_ = dev;
      ext_par_ = dev->ext_par;
      ext_fun_ = dev->ext_fun;
      node_id_ = dev->node_id;
    }
    units_.push_back(bau);
  }

  Server server_;

 private:
  vb::tagdb::ua_device_seams ua_;
  vb::tagdb::group_device_seams group_;
  vb::ems::ems_seams_t ems_;
  vantor_bridge_t *var_ = nullptr;
  void *saved_server_ = nullptr;
  device_t *carrier_ = nullptr;
  void *ext_par_ = nullptr;
  decltype(device_t::ext_fun) ext_fun_ = nullptr;
  UA_NodeId node_id_;
  std::vector<std::string> units_;
};

// Every program-log level, before the channel thread that reads them starts.
struct AllLevels {
  AllLevels() {
    g_ems_log_level = LOG_DEBUG;
    g_proto_log_level = LOG_DEBUG;
  }
};

class Bau : public ::testing::Test {
 protected:
  // The BCU no with the 15 rack points, typed as the unit's.
  void bcu(const std::string &no) {
    for (const bau_map_desc &row : bau_desc) ems_.other(no, row.no, row.type);
  }
  // A unit over the BCUs (made and listed, in order).
  void group(const std::string &bau, const std::vector<std::string> &bcus) {
    for (const std::string &no : bcus) {
      bcu(no);
      get_bcu_dev_info(no.c_str(), bau.c_str());
    }
    make_unit(bau);
  }
  void make_unit(const std::string &bau) {
    guard_.unit(ems_.dev_, bau);
    ASSERT_EQ(register_vir_bau_info(ems_.chan_, ems_.dev_, "EMS", bau.c_str(), bau.c_str()), 0);
  }
  // The BCU stores a reading: its callbacks run on this thread.
  void store(const std::string &no, const std::string &point, double v) {
    tag_t *t = ems_.other(no, point);
    tag_value_t tv{};
    tv.type = t->data_type;
    if (t->data_type == TYPE_TAG_FLOAT)
      tv.value.to_float = v;
    else
      tv.value.to_int = static_cast<int64_t>(v);
    proto_set_tag_no_scale_offset(t, tv, 0);
  }
  tag_t *unit_tag(const std::string &bau, const std::string &point) {
    return find_tag_by_name(ems_.var_, (bau + "." + point).c_str());
  }
  // The unit's value once every queued write is carried out.
  double unit_value(const std::string &bau, const std::string &point) {
    EXPECT_TRUE(ems_.settled());
    const tag_t *t = unit_tag(bau, point);
    if (t == nullptr) {
      ADD_FAILURE() << bau << "." << point << " does not exist";
      return std::nan("");
    }
    return t->data_type == TYPE_TAG_FLOAT ? t->read_cache.to_float() : static_cast<double>(t->read_cache.to_int());
  }
  int lines(int level, const std::string &needle) const {
    int n = 0;
    for (const vb::LogLine &l : log_.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & LOG_PRIMASK) == level && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  vb::test::LogLevelGuard levels_;
  AllLevels all_levels_;
  vb::LogCapture log_;
  BauGuard guard_;
  vb::test::EmsDevice ems_;
};

}  // namespace

TEST_F(Bau, AUnitIsAnObjectWithFifteenReadOnlyPoints) {
  group("G1_BAU", {"B1", "B2"});
  const Server &s = guard_.server_;
  EXPECT_EQ(s.objects, (std::vector<std::string>{"G1_BAU|G1_BAU|G1_BAU"}));
  ASSERT_EQ(s.vars.size(), static_cast<std::size_t>(BAU_DESC_ROWS));
  ASSERT_EQ(s.enums.size(), 1u);
  EXPECT_EQ(s.enums[0].name, "G1_BAU.Online_enum");
  EXPECT_EQ(s.enums[0].desc, "0:离线;1:在线;");

  const auto *rec = static_cast<const bau_map_ext_info *>(ems_.dev_->ext_par);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->tag_sum, BAU_DESC_ROWS);
  EXPECT_EQ(ems_.dev_->ext_fun, bau_ex_fun);
  std::vector<std::string> bound;
  for (int i = 0; i < BAU_DESC_ROWS; ++i) {
    const bau_map_desc &row = bau_desc[i];
    SCOPED_TRACE(row.no);
    const std::string key = std::string("G1_BAU.") + row.no;
    const tag_t *t = rec->tag_arr[i];
    EXPECT_EQ(t, unit_tag("G1_BAU", row.no)) << "in the tag map under its full name";
    EXPECT_STREQ(t->name, row.no);
    EXPECT_STREQ(t->disp_name, row.displayName);
    EXPECT_EQ(t->data_type, row.type);
    EXPECT_EQ(t->dev_ptr, ems_.dev_);
    EXPECT_EQ(t->chan_ptr, ems_.chan_);
    EXPECT_EQ(t->no_fetch, 1);
    EXPECT_EQ(t->history_type, HISTORY_TYPE_OFF);
    EXPECT_EQ(s.vars[i].parent, "G1_BAU");
    EXPECT_EQ(s.vars[i].key, key);
    EXPECT_EQ(s.vars[i].read_only, 1);
    EXPECT_EQ(s.vars[i].enum_type, row.desc != nullptr ? static_cast<const void *>(&s.enums[0]) : nullptr);
    bound.push_back(key);
  }
  EXPECT_EQ(s.bound, bound) << "every variable reads its tag";
  for (std::size_t i = 0; i < ems_.dev_->rw_tags.size(); ++i)
    EXPECT_NE(std::string(ems_.dev_->rw_tags[i]->dev_tag_name).rfind("G1_BAU.", 0), 0u) << "in no device list";
}

TEST_F(Bau, ARefusedPointOrAMissingObjectLeavesTheRestWorking) {
  // "G7_BAU.SOC" is taken by another device's tag (it leaves the map with
  // the unit's): the unit goes without it.
  tag_t *taken = vb::tagdb::add_tag(ems_.other("X", "Online")->dev_ptr, "SOC", TYPE_TAG_FLOAT,
                                    vb::tagdb::tag_list::none, "G7_BAU.SOC");
  ASSERT_NE(taken, nullptr);
  guard_.server_.object_ok = false;
  group("G7_BAU", {"B1", "B2"});
  EXPECT_EQ(lines(LOG_ERR, "hash_intptr_addptr failed, key: G7_BAU.SOC"), 1);
  EXPECT_EQ(lines(LOG_WARNING, "BAU G7_BAU: no OPC UA object"), 1);
  EXPECT_TRUE(guard_.server_.vars.empty()) << "nothing published without the object";
  EXPECT_EQ(static_cast<const bau_map_ext_info *>(ems_.dev_->ext_par)->tag_sum, BAU_DESC_ROWS - 1);
  EXPECT_EQ(unit_tag("G7_BAU", "SOC"), taken);

  // The other points are still computed.
  ASSERT_EQ(bau_variant_cb_register(nullptr), 0);
  store("B1", "RackVoltage", 700);
  store("B2", "RackVoltage", 710);
  EXPECT_EQ(unit_value("G7_BAU", "RackVoltage"), 710);
}

TEST_F(Bau, EachRuleOverTheGroupsBcus) {
  group("G1_BAU", {"B1", "B2"});
  ASSERT_EQ(bau_variant_cb_register(nullptr), 0);
  EXPECT_EQ(lines(LOG_NOTICE, "BCU add monitor success:B"), 2 * BAU_DESC_ROWS);
  struct Row {
    const char *what, *bcu, *point;
    double v, want;
  };
  const Row rows[] = {
      {"the average of whole numbers: (50 + 0) / 2", "B1", "SOC", 50.7, 25.0},
      {"... (50 + 60) / 2, written as a double", "B2", "SOC", 60.6, 55.0},
      {"the sum", "B1", "RackMaxChargeCur", 100, 100},
      {"... of both", "B2", "RackMaxChargeCur", 120, 220},
      {"the other limit sums on its own", "B2", "RackMaxDisChaCur", 90, 90},
      {"OR: one warning", "B1", "CellVolLowWarn2", 1, 1},
      {"... the other BCU's as well", "B2", "CellVolLowWarn2", 1, 1},
      {"... one left", "B1", "CellVolLowWarn2", 0, 1},
      {"... none left: no stale warning", "B2", "CellVolLowWarn2", 0, 0},
      {"OR of another point", "B2", "RackVolHighWarn3", 2, 1},
      {"AND: one BCU online", "B1", "Online", 1, 0},
      {"... both", "B2", "Online", 1, 1},
      {"... one offline", "B1", "Online", 0, 0},
      {"the minimum", "B1", "RackMinVoltage", 3200, 0},
      {"... of both", "B2", "RackMinVoltage", 3187, 3187},
      {"... one rises", "B1", "RackMinVoltage", 3300, 3187},
      {"the maximum", "B1", "RackMaxVoltage", 3400, 3400},
      {"... the other below", "B2", "RackMaxVoltage", 3350, 3400},
      {"... the first falls below", "B1", "RackMaxVoltage", 3300, 3350},
      {"the rack voltage of the last BCU", "B2", "RackVoltage", 770, 770},
      {"... whichever changed", "B1", "RackVoltage", 760, 770},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    store(row.bcu, row.point, row.v);
    EXPECT_EQ(unit_value("G1_BAU", row.point), row.want);
  }
  EXPECT_EQ(unit_value("G1_BAU", "SOC"), 55.0) << "a change of another point leaves it";
}

TEST_F(Bau, FloatingReadingsOfIntegerPoints) {
  // A BCU template may give any point as a double: the sums cut each
  // partial sum to a whole number, the extremes go through single precision
  // into the unit's integer point.
  for (const char *no : {"F1", "F2"})
    for (const char *p : {"RackMaxChargeCur", "RackMinVoltage"}) ems_.other(no, p, TYPE_TAG_FLOAT);
  group("G3_BAU", {"F1", "F2"});
  ASSERT_EQ(bau_variant_cb_register(nullptr), 0);
  store("F1", "RackMaxChargeCur", 100.9);
  store("F2", "RackMaxChargeCur", 119.9);
  EXPECT_EQ(unit_value("G3_BAU", "RackMaxChargeCur"), 219) << "100 + 119.9 cut";
  store("F1", "RackMinVoltage", 3187.2);
  store("F2", "RackMinVoltage", 3187.6);
  EXPECT_EQ(unit_value("G3_BAU", "RackMinVoltage"), 3187);
}

TEST_F(Bau, OneBcuGivesNoUnitAndAPairIsListedOnce) {
  vb::test::TempRoot root;
  // G1: two BCUs; G2: one (and one under a battery unit, which is not
  // counted); a PCS in G1 is no BCU.
  vb::test::spit(root.path("/app/config/dev_group_info.json"), R"({"dev_tree": [
    {"no": "B1", "type": "BMS", "subtype": "BCU", "group": "G1"},
    {"no": "P1", "type": "PCS", "subtype": "PCS", "group": "G1"},
    {"no": "B3", "type": "BMS", "subtype": "BCU", "group": "G2"},
    {"no": "B4", "type": "BMS", "subtype": "BCU", "group": "G2", "parent": "U1"},
    {"no": "B2", "type": "BMS", "subtype": "BCU", "group": "G1"}]})");
  for (const char *no : {"B1", "B2", "B3", "B4"}) bcu(no);
  guard_.unit(ems_.dev_, "G1_BAU");
  guard_.unit(ems_.dev_, "G2_BAU");
  ASSERT_EQ(add_vir_bau_node(ems_.chan_, ems_.dev_), 0);
  EXPECT_NE(unit_tag("G1_BAU", "SOC"), nullptr);
  EXPECT_EQ(unit_tag("G2_BAU", "SOC"), nullptr) << "one BCU is no unit";
  EXPECT_EQ(guard_.server_.objects, (std::vector<std::string>{"G1_BAU|G1_BAU|G1_BAU"}));

  // A pair already listed is not listed again; a BCU in a second unit is.
  EXPECT_EQ(get_bcu_dev_info("B1", "G1_BAU"), 2);
  EXPECT_EQ(get_bcu_dev_info("B2", "G1_BAU"), 2);
  EXPECT_EQ(get_bcu_dev_info("B1", "G5_BAU"), 3);
  EXPECT_EQ(get_bcu_dev_info(nullptr, "G1_BAU"), 3);
  EXPECT_EQ(lines(LOG_ERR, "BCU not listed: no BCU number"), 1);
  std::vector<std::string> listed;
  for (const bcu_dev_info &e : vb::group::bcu_dev_list()) listed.push_back(e.no + ">" + e.group);
  EXPECT_EQ(listed, (std::vector<std::string>{"B1>G1_BAU", "B2>G1_BAU", "B1>G5_BAU"}));

  // A listed BCU counts once in its unit's average.
  ASSERT_EQ(bau_variant_cb_register(nullptr), 0);
  store("B1", "SOC", 40);
  store("B2", "SOC", 60);
  EXPECT_EQ(unit_value("G1_BAU", "SOC"), 50);
}

TEST_F(Bau, AFortyCharacterGroupNameWorks) {
  const std::string g(40, 'g');
  const std::string bau = g + "_BAU";
  vb::test::TempRoot root;
  vb::test::spit(root.path("/app/config/dev_group_info.json"),
                 R"({"dev_tree": [{"no": "B1", "type": "BMS", "subtype": "BCU", "group": ")" + g +
                     R"("}, {"no": "B2", "type": "BMS", "subtype": "BCU", "group": ")" + g + R"("}]})");
  bcu("B1");
  bcu("B2");
  guard_.unit(ems_.dev_, bau);
  ASSERT_EQ(add_vir_bau_node(ems_.chan_, ems_.dev_), 0);
  ASSERT_EQ(vb::group::bcu_dev_list().size(), 2u);
  EXPECT_EQ(vb::group::bcu_dev_list()[0].group, bau) << "the whole unit number";
  ASSERT_EQ(bau_variant_cb_register(nullptr), 0);
  store("B1", "RackMaxChargeCur", 30);
  store("B2", "RackMaxChargeCur", 45);
  store("B2", "RackVoltage", 770);
  EXPECT_EQ(unit_value(bau, "RackMaxChargeCur"), 75);
  EXPECT_EQ(unit_value(bau, "RackVoltage"), 770);
}

TEST_F(Bau, ATooLongUnitNumberIsRefusedPointByPoint) {
  // A tag name holds 95 characters: a unit number of 88 leaves room for
  // "SOC" and "Online" only, and says so for the others.
  const std::string bau(84, 'u');
  group(bau + "_BAU", {"B1", "B2"});
  EXPECT_NE(unit_tag(bau + "_BAU", "SOC"), nullptr);
  EXPECT_EQ(lines(LOG_ERR, "BAU tag " + bau + "_BAU.RackMaxVoltage refused"), 1);
  EXPECT_EQ(static_cast<const bau_map_ext_info *>(ems_.dev_->ext_par)->tag_sum, 2) << "SOC and Online";
}

TEST_F(Bau, WithGroupControlNoRecomputationIsRegistered) {
  vb::test::CabinetGuard cabinet;
  vb::test::TempRoot root;
  group("G1_BAU", {"B1", "B2"});
  cabinet_info_tm *cab = get_cabinet_info();
  cab->ms_mode = 1;
  cab->mode_microgrid = MODE_MICROGRID_DC;  // no PCS sync thread
  struct Row {
    int ctrl_mode;
    double want;
  };
  // Registered once without group control, the unit follows.
  for (const Row row : {Row{1, 0}, Row{0, 35}}) {
    SCOPED_TRACE(row.ctrl_mode);
    cab->ctrl_mode = row.ctrl_mode;
    variant_cb_register(get_pcs_ctrl_var());
    store("B1", "RackMaxChargeCur", 10 + row.ctrl_mode);
    store("B2", "RackMaxChargeCur", 25 - row.ctrl_mode);
    EXPECT_EQ(unit_value("G1_BAU", "RackMaxChargeCur"), row.want);
  }
}

// Two BCUs on two channels store rising readings at once. Every
// recomputation reads both BCUs afresh and queues its write before the
// next one reads, so the unit's values, in the order the "EMS" channel
// carries the writes out, never fall back; the last ones are computed from
// the newest readings, and no warning both cleared stays.
TEST_F(Bau, TwoChannelsAtOnceEndOnTheNewestValues) {
  group("G1_BAU", {"B1", "B2"});
  ASSERT_EQ(bau_variant_cb_register(nullptr), 0);
  struct Carried {
    std::mutex mu;
    std::vector<int64_t> values;
  } carried;
  ASSERT_EQ(collector_variant_monitor_add_one_with_par(
                nullptr, "G1_BAU.RackMaxChargeCur",
                [](char *, tag_value_t *v, void *par) -> void * {
                  auto *c = static_cast<Carried *>(par);
                  std::lock_guard lk(c->mu);
                  c->values.push_back(v->value.to_int);
                  return nullptr;
                },
                &carried, 1),
            0);
  constexpr int kRounds = 200;
  {
    std::vector<std::jthread> channels;
    for (int c = 1; c <= 2; ++c)
      channels.emplace_back([this, c] {
        const std::string no = "B" + std::to_string(c);
        for (int i = 1; i <= kRounds; ++i) {
          store(no, "RackMaxChargeCur", c * 1000 + i);
          store(no, "CellVolHighWarn2", i % 2);  // ends at 0
        }
      });
  }
  EXPECT_EQ(unit_value("G1_BAU", "RackMaxChargeCur"), 3000 + 2 * kRounds);
  EXPECT_EQ(unit_value("G1_BAU", "CellVolHighWarn2"), 0);
  std::lock_guard lk(carried.mu);
  ASSERT_FALSE(carried.values.empty());
  for (std::size_t i = 1; i < carried.values.size(); ++i)
    ASSERT_GE(carried.values[i], carried.values[i - 1]) << "write " << i << " of " << carried.values.size();
}
