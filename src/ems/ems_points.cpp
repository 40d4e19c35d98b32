/*
 * Builds the point list of the "EMS" device at start-up and holds its storage. add_ems_variant
 * copies the fixed table rows into the registry, generates the period and time-of-use points on
 * running registers through one reused record, and adds the microgrid rows last when the cabinet
 * has that mode. User-defined values take type and description from an existing tag, else from a
 * table row with the same key. Descriptions that depend on the cabinet must be filled before
 * translation, and both before the rows are copied, because later changes to the tables do not
 * reach the copies.
 */
#include "ems/ems_points.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "settings/process.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// ---- the registry -------------------------------------------------------------

struct registry {
  std::deque<ems_base_variant_t> store;  // the copies; a deque never moves them
  // Handed out by ems_base_variant_get and sorted in place by create_modbus_server_template, so an
  // index here does not tell the order of arrival.
  std::vector<ems_base_variant_t *> ptrs;
  // Position of each copy at its arrival, kept apart from ptrs so that registry_rank still answers
  // after a sort. The key is the address of the copy in store, not of the caller's row.
  std::unordered_map<const ems_base_variant_t *, int> rank;
};

registry &reg() {
  static registry r;
  return r;
}

// ---- the generated plan points ------------------------------------------------

constexpr int kFirstPlanRegister = 4096;
constexpr int kPeriodSegments = USERCFG_TOU_SEG_MAX;

struct point_format {
  const char *tag;
  const char *name;
};

// The order of the entries fixes the registers: a segment takes eight in a row, so S1StHour is
// 4096, S1SOCLowerLimit 4103 and S2StHour 4104. An inserted entry shifts the points after it, the
// time-of-use ones included.
constexpr point_format kPeriodPoints[] = {
    {"S%dStHour", "Starting hour of the %d strategy"},
    {"S%dStMin", "Starting minute of the %d strategy"},
    {"S%dEnHour", "Ending hour of the %d strategy"},
    {"S%dEnMin", "Ending minute of the %d strategy"},
    {"S%dPower", "Executed power of the %d strategy(-charging +discharging)"},
    {"S%dRePower", "Executed repower of the %d strategy"},
    {"S%dSOCUpperLimit", "Soc Limit upper of the %d strategy"},
    {"S%dSOCLowerLimit", "Soc Limit lower of the %d strategy"},
};

// After 96 period segments of eight, TOUS1StHour is register 4864. A segment takes fourteen
// registers plus one per user-defined value, so with two such values in segment 1, TOUS2StHour is
// 4880. The refresh code lists the same tag endings in another order; the two lists meet by name,
// so a renamed tag must change in both.
constexpr point_format kTouPoints[] = {
    {"TOUS%dStHour", "Starting hour of the %d TOU strategy"},
    {"TOUS%dStMin", "Starting minute of the %d TOU strategy"},
    {"TOUS%dEnHour", "Ending hour of the %d TOU strategy"},
    {"TOUS%dEnMin", "Ending minute of the %d TOU strategy"},
    {"TOUS%dPower", "Max power of the %d TOU strategy"},
    {"TOUS%dStratagyType", "Strategy of the %d TOU strategy"},
    {"TOUS%dSOCUpperLimit", "Soc Limit upper of the %d TOU strategy"},
    {"TOUS%dSOCLowerLimit", "Soc Limit lower of the %d TOU strategy"},
    {"TOUS%dSurplusToGrid", "Surplus to the grid of the %d TOU strategy"},
    {"TOUS%dEnBatteryNet", "Enable Battery net of the %d TOU strategy"},
    {"TOUS%dChargePower", "Start charge power of the %d TOU strategy"},
    {"TOUS%dDischargePower", "Start discharge power of the %d TOU strategy"},
    {"TOUS%dChargeGrid", "Allow charge from grid of the %d TOU strategy"},
    {"TOUS%dChargeDG", "Allow charge from DG of the %d TOU strategy"},
};
// Compared with the whole format in kTouPoints, so it must stay identical to the entry there;
// otherwise the strategy point loses its value texts.
constexpr const char *kTouStrategyTag = "TOUS%dStratagyType";
constexpr const char *kTouStrategyDesc =
    "0:Self use absorption;1:To grid first;2:Emergency backup power;3:Dynamic augmentation;4:User defined";
constexpr const char *kUserdefSuffix = "of the %d TOU strategy";

constexpr std::size_t kTagSize = 96;      // tag names: at most 95 characters
constexpr std::size_t kNameSize = 224;    // display names: at most 223
constexpr std::size_t kSuffixSize = 64;   // the user-defined suffix: at most 63

// Every generated point starts from these.
ems_base_variant_t generator_defaults() {
  ems_base_variant_t g{};
  g.dev = "EMS";
  g.variant = "";
  g.name = "";
  g.flag = 1;
  g.data_type = EMS_POINT_INT;
  g.point_type = PROPERTY_REALDATA;
  g.history_type = "off";
  g.desc = nullptr;
  g.fun_code = 3;
  g.addr = 0;
  g.type = TYPE_INT;
  g.order = ORDER_AB;
  g.coefficient = 1.0f;
  g.min = 0;
  g.max = 0;
  return g;
}

// Formats with a translated format that takes the segment number.
void format_number(char *buf, std::size_t size, const char *fmt, int n) {
  // The translated format must still hold exactly one %d, as n is the single argument. Text too
  // long for the buffer is cut.
  std::snprintf(buf, size, fmt, n);
}

// Adds the generator record on the next register.
void add_generated(ems_base_variant_t &g, int &next_addr) {
  // Advances by one whatever the encoding of g. A float user-defined value also takes a single
  // number; its function code 0 keeps it off the north server.
  g.addr = static_cast<uint16_t>(next_addr);
  ++next_addr;
  ems_base_variant_sing_add(&g);
}

void add_formatted(ems_base_variant_t &g, int &next_addr, const point_format &f, int n) {
  char tag[kTagSize];
  char name[kNameSize];
  std::snprintf(tag, sizeof tag, f.tag, n);
  format_number(name, sizeof name, language_translate(f.name), n);
  // The registry copies only the pointers, so the texts are interned first; the local buffers end
  // with this call.
  g.variant = vb::settings::intern_text(tag);
  g.name = vb::settings::intern_text(name);
  add_generated(g, next_addr);
}

// Matches dev, a dot and variant without joining them. With key "EMS.SysStatus" and dev "EMS", dl
// is 3, key[3] is the dot and "SysStatus" is compared whole. key[dl] can be read because the dl
// characters before it matched.
const ems_base_variant_t *find_row_by_key(const ems_base_variant_t *rows, int count, const char *key) {
  for (int i = 0; i < count; ++i) {
    const std::size_t dl = std::strlen(rows[i].dev);
    if (std::strncmp(key, rows[i].dev, dl) == 0 && key[dl] == '.' && std::strcmp(key + dl + 1, rows[i].variant) == 0)
      return &rows[i];
  }
  return nullptr;
}

// The table row a user-defined value's tag names when no such tag exists.
const ems_base_variant_t *find_table_row(const char *key) {
  if (key == nullptr) return nullptr;
  if (const ems_base_variant_t *r = find_row_by_key(ems_base_variant, g_ems_base_variant_count, key)) return r;
  if (const ems_base_variant_t *r = find_row_by_key(ems_microgri_variant, g_ems_microgri_count, key)) return r;
  // Here only the part after the first dot counts, so LC1.X and LC2.X find the same row.
  if (std::strncmp(key, "LC", 2) == 0) {
    const char *dot = std::strchr(key, '.');
    if (dot != nullptr)
      for (const ems_base_variant_t &r : vlc_base_variant)
        if (std::strcmp(r.variant, dot + 1) == 0) return &r;
  }
  return nullptr;
}

// The user-defined values of time-of-use segment m (from 1).
void add_userdef_points(ems_base_variant_t &g, int &next_addr, int m) {
  TOU_local_info_t &seg = g_usercfg_variant.TOU_info[m - 1];
  const int num = std::clamp(seg.userdefNum.load(), 0, USERCFG_USERDEF_MAX);
  vantor_bridge_t *var = get_vantor_bridge_var();
  for (int j = 0; j < num; ++j) {
    TOU_local_userdef_info_t &u = seg.userdef[j];
    const char *id = u.id;
    const char *key = u.tag;
    const char *uname = u.name;
    if (id == nullptr) {
      // An entry of the time-of-use file that was refused: no point, but its
      // register stays taken, so the points after it keep their addresses.
      EMS_LOG(LOG_WARNING, "TOU userdef[%d] of segment %d has no id: no point, register %d left unused", j, m,
              next_addr);
      ++next_addr;
      continue;
    }
    char tag[kTagSize];
    std::snprintf(tag, sizeof tag, "TOUS%d%s", m, id);
    tag_t *t = (var != nullptr && key != nullptr) ? find_tag_by_name(var, key) : nullptr;

    char suffix[kSuffixSize];
    format_number(suffix, sizeof suffix, language_translate(kUserdefSuffix), m);
    char name[kNameSize];
    if (uname != nullptr) {
      std::snprintf(name, sizeof name, "%s %s", uname, suffix);
    } else if (t != nullptr) {
      std::snprintf(name, sizeof name, "%s %s", t->dev_tag_name, suffix);
    } else {
      PROTO_LOG(LOG_ERR, "TOU ERR time %d info %d not find!", m - 1, j);
      // Named after the tag it refers to, as it would be if that tag existed
      // (or after its id when it names no tag).
      const char *base = (key != nullptr && key[0] != '\0') ? key : id;
      std::snprintf(name, sizeof name, "%s %s", base, suffix);
      EMS_LOG(LOG_NOTICE, "TOU userdef %s of segment %d: no name and no tag %s, named \"%s\"", id, m,
              key != nullptr ? key : "", name);
    }

    // An existing tag wins over the tables. Only a float tag changes the encoding, since g already
    // stands at the integer settings; a value found in neither place stays an integer point
    // without a description.
    if (t != nullptr) {
      g.desc = t->desc;
      if (t->data_type == TYPE_TAG_FLOAT) {
        g.data_type = EMS_POINT_FLOAT;
        g.type = TYPE_FLOAT;
        g.order = ORDER_ABCD;
      }
    } else if (const ems_base_variant_t *r = find_table_row(key)) {
      g.desc = r->desc;
      g.data_type = r->data_type;
      g.type = r->type;
      g.order = r->order;
    }
    {
      std::lock_guard lk(usercfg_lock());
      u.data_type = g.data_type;
    }

    g.variant = vb::settings::intern_text(tag);
    g.name = vb::settings::intern_text(name);
    g.fun_code = 0;
    add_generated(g, next_addr);

    // g is shared with the points that follow, so its settings are put back. Otherwise the fixed
    // points of the next segment would inherit function code 0 and perhaps a float encoding.
    g.desc = nullptr;
    g.data_type = EMS_POINT_INT;
    g.type = TYPE_INT;
    g.order = ORDER_AB;
    g.fun_code = 3;
  }
}

// ---- descriptions and translation -------------------------------------------------

const ems_point_desc_t kMicrogridDescs[] = {
    {"StratagyType", "0:Planning Mode;1:Dynamic Expansion;2:Grid First;3:Self Consumption;4:Backup Power;5:TOU;"},
};
const ems_point_desc_t kStandardDescs[] = {
    {"StratagyType", "0:Planning Mode;1:Dynamic Expansion;"},
};

void translate_rows(ems_base_variant_t *rows, int count) {
  for (int i = 0; i < count; ++i) {
    rows[i].name = language_translate(rows[i].name);
    if (rows[i].desc != nullptr && rows[i].desc[0] != '\0') rows[i].desc = language_translate(rows[i].desc);
  }
}

void translate_ems_base_variant(void) { translate_rows(ems_base_variant, g_ems_base_variant_count); }
void translate_ems_microgri_variant(void) { translate_rows(ems_microgri_variant, g_ems_microgri_count); }
void translate_vlc_base_variant(void) { translate_rows(vlc_base_variant, g_vlc_variant_count); }

}  // namespace

// ---- the registry -------------------------------------------------------------

int ems_base_variant_add(const ems_base_variant_t *row) {
  if (row == nullptr) return -1;
  registry &r = reg();
  if (r.ptrs.size() >= static_cast<std::size_t>(EMS_VARIANT_MAX)) {
    EMS_LOG(LOG_ERR, "over the max size:%d", EMS_VARIANT_MAX);
    return -1;
  }
  ems_base_variant_t *copy = &r.store.emplace_back(*row);
  // Reads the size before push_back, so the first entry gets rank 0; swapping the two lines would
  // start the ranks at 1.
  r.rank.emplace(copy, static_cast<int>(r.ptrs.size()));
  r.ptrs.push_back(copy);
  return 0;
}

int ems_base_variant_multi_add(const ems_base_variant_t *rows, int count) {
  if (rows == nullptr) return count > 0 ? -1 : 0;
  for (int i = 0; i < count; ++i) {
    const int rc = ems_base_variant_add(&rows[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int ems_base_variant_sing_add(const ems_base_variant_t *row) { return ems_base_variant_add(row); }

int ems_base_variant_get(ems_base_variant_t ***out, int *count) {
  registry &r = reg();
  if (out != nullptr) *out = r.ptrs.data();
  if (count != nullptr) *count = static_cast<int>(r.ptrs.size());
  return 0;
}

// ptrs and rank refer to records in store, so all three are emptied together. Entry pointers
// handed out earlier must not be used after this call.
void ems_base_variant_free(void) {
  registry &r = reg();
  r.ptrs.clear();
  r.rank.clear();
  r.store.clear();
}

namespace vb::ems {

int registry_rank(const ems_base_variant_t *entry) {
  const registry &r = reg();
  auto it = r.rank.find(entry);
  return it == r.rank.end() ? -1 : it->second;
}

}  // namespace vb::ems

// ---- the "EMS" points ---------------------------------------------------------

int add_ems_variant(void) {
  ems_base_variant_multi_add(ems_base_variant, g_ems_base_variant_count);

  ems_base_variant_t g = generator_defaults();
  int next_addr = kFirstPlanRegister;
  for (int n = 1; n <= kPeriodSegments; ++n)
    for (const point_format &f : kPeriodPoints) add_formatted(g, next_addr, f, n);

  // Limits the time-of-use segments only: the period points above are made for all 96 segments,
  // and a count of 0 or less gives no time-of-use points.
  const int tou = std::clamp(get_tou_max_num(), 0, USERCFG_TOU_SEG_MAX);
  for (int m = 1; m <= tou; ++m) {
    for (const point_format &f : kTouPoints) {
      const bool strategy = std::strcmp(f.tag, kTouStrategyTag) == 0;
      if (strategy) g.desc = language_translate(kTouStrategyDesc);
      add_formatted(g, next_addr, f, m);
      g.desc = nullptr;
    }
    add_userdef_points(g, next_addr, m);
  }

  if (get_cabinet_info()->mode_microgrid != MODE_MICROGRID_NONE)
    ems_base_variant_multi_add(ems_microgri_variant, g_ems_microgri_count);
  return 0;
}

// ---- descriptions that depend on the cabinet ------------------------------------

int enable_microgrid(void *) { return get_cabinet_info()->mode_microgrid != MODE_MICROGRID_NONE ? 1 : 0; }

const ems_point_desc_map_t ems_point_desc_map[EMS_POINT_DESC_MAP_COUNT] = {
    {enable_microgrid, 1, kMicrogridDescs, 1, kStandardDescs},
};

void set_point_desc(void) {
  for (const ems_point_desc_map_t &e : ems_point_desc_map) {
    const bool yes = e.test != nullptr && e.test(nullptr) != 0;
    const ems_point_desc_t *list = yes ? e.true_list : e.false_list;
    const int count = yes ? e.true_count : e.false_count;
    for (ems_base_variant_t &row : ems_base_variant) {
      // Only NULL is filled; an empty text stays, as it already says "none". A row filled once is
      // no longer NULL, so a second run would keep the first choice.
      if (row.desc != nullptr) continue;
      for (int i = 0; i < count; ++i) {
        if (std::strcmp(row.variant, list[i].tag) == 0) {
          row.desc = list[i].desc;
          break;
        }
      }
    }
  }
}

// ---- translation ----------------------------------------------------------------

void ems_register_table_translators(void) {
  // The translator passes over a NULL desc, so a description that set_point_desc adds after the
  // translation stays untranslated.
  language_register_table(TRANSLATE_EMS_BASE, translate_ems_base_variant);
  language_register_table(TRANSLATE_MICROGRID, translate_ems_microgri_variant);
  language_register_table(TRANSLATE_VLC, translate_vlc_base_variant);
}
