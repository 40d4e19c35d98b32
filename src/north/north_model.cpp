// The north point model: classes, address plans, the device walk, units
// and sections, point assignment, the device address file, the version
// rule and the export model.
#include "north/north_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/codec.h"
#include "common/file_util.h"
#include "common/json.h"
#include "group/slave_mirror.h"
#include "logs/business_log.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"

// Builds the in-memory point model that the northbound maps, the device address file and the
// spreadsheet are made from. mq_load_device_cfg walks the local and the slave-mirrored devices;
// each passes through mq_class_create and mq_device_create to mq_dev_add_to_class, which fixes its
// unit and section before its tags are added. mq_get_tag_info then gives a point the next free
// address of its device. The protocol and the exist flag in get_north_info steer these steps, so
// both must be set first. Saved units live in the _class_name caches, which must be loaded before
// the walk and written back after it.
const char *const protocol[N_PROTOCOL_TYPE_MAX] = {"none", "mqtt_north", "modbustcp_north", "iec104_north"};

namespace {

// Each list ends with nullptr, which is what stops the search loops. The first entry is the
// canonical key: match_rows writes it over a matched alias and the device address file uses it as
// its JSON key. A device of type "AIRCOND" thus becomes "AC", and "MPPT" becomes "PV". Changing a
// first entry orphans the saved units of that class.
const char *const k_ems[] = {"EMS", nullptr};
const char *const k_pcs[] = {"PCS", nullptr};
const char *const k_bms[] = {"BMS", nullptr};
const char *const k_cell[] = {"CELL", nullptr};
const char *const k_grid_meter[] = {"GRID_METER", nullptr};
const char *const k_pcs_meter[] = {"PCS_METER", nullptr};
const char *const k_tras_meter[] = {"TRAS_LV_METER", nullptr};
const char *const k_load_meter[] = {"LOAD_METER", nullptr};
const char *const k_pv_meter[] = {"PV_METER", "MPPT_METER", nullptr};
const char *const k_dg_meter[] = {"DG_METER", nullptr};
const char *const k_others_meter[] = {"OTHERS_METER", nullptr};
const char *const k_dido[] = {"DIDO", nullptr};
const char *const k_ac[] = {"AC", "AIRCOND", nullptr};
const char *const k_tms[] = {"TMS", "LIQUID_COOL", nullptr};
const char *const k_pv[] = {"PV", "MPPT", nullptr};
const char *const k_dg[] = {"DG", nullptr};
const char *const k_fire[] = {"FIRE", nullptr};
const char *const k_others[] = {"OTHERS", "OTHER", nullptr};

// Indexed by the class index that match_by_class_type returns, so the unit plan, the rows of
// VB_NORTH_CLASS_ROWS and _class_name must keep the same order. A row moved in one of them alone
// would give a class the unit range of another.
constexpr const north_unit_range *k_units = north_unit_plan;

// Fills 18 rows of each protocol's plan table. The match and clear functions walk 32 rows, and the
// rows left over have no key list, which match_rows skips.
#define VB_NORTH_CLASS_ROWS(MAKE)                                                                                  \
  MAKE(k_ems, 0), MAKE(k_pcs, 1), MAKE(k_bms, 2), MAKE(k_cell, 3), MAKE(k_grid_meter, 4), MAKE(k_pcs_meter, 5),   \
      MAKE(k_tras_meter, 6), MAKE(k_load_meter, 7), MAKE(k_pv_meter, 8), MAKE(k_dg_meter, 9),                      \
      MAKE(k_others_meter, 10), MAKE(k_dido, 11), MAKE(k_ac, 12), MAKE(k_tms, 13), MAKE(k_pv, 14), MAKE(k_dg, 15), \
      MAKE(k_fire, 16), MAKE(k_others, 17)

#define VB_MO_ROW(keys, i) mo_class_info_t{keys, k_units[i].str_addr, k_units[i].end_addr, 0, 0, 0, 0}
#define VB_IEC_ROW(keys, i) iec_class_info_t{keys, k_units[i].str_addr, k_units[i].end_addr, 0, 0, 0, 0}

mo_proto_info_t modbus_proto_info = {2, 502, 1, 10001, 40001, 30001, {VB_NORTH_CLASS_ROWS(VB_MO_ROW)}};
iec_proto_info_t iec104_proto_info = {2, 2404, 0, 60, 1, 16385, 24577, 25089, {VB_NORTH_CLASS_ROWS(VB_IEC_ROW)}};

// The canonical key of class index i written over the caller's buffer.
void put_canonical(char *class_type, int i) { vb::utf8_strlcpy(class_type, _class_name[i].compatible[0], 32); }

// Tries the rows of a plan table (or the class table) in order: the index
// of the first whose list holds class_type, -1 when none does.
template <class Row>
int match_rows(char *class_type, Row *rows, int n, int *p_compatible_id, int log_flag) {
  // The key is both input and output: on a match it is overwritten with up to 32 bytes, so the
  // buffer must be writable and that large. On no match it keeps its text.
  if (class_type == nullptr) return -1;
  for (int i = 0; i < n; ++i) {
    const char *const *keys = rows[i].compatible;
    if (keys == nullptr) continue;
    for (int k = 0; keys[k] != nullptr; ++k) {
      if (log_flag) EMS_LOG(LOG_DEBUG, "compatible = %s", keys[k]);
      if (std::strcmp(keys[k], class_type) == 0) {
        if (p_compatible_id != nullptr) *p_compatible_id = k;
        // The plan tables are longer than _class_name, so the index is checked before it is used
        // there.
        if (i < num_class) put_canonical(class_type, i);
        return i;
      }
    }
  }
  return -1;
}

// These classes give each device a unit of its own. In the other classes all devices share the
// first unit of the range and are told apart by section.
bool is_per_device_class(const char *key) {
  return std::strcmp(key, "PCS") == 0 || std::strcmp(key, "BMS") == 0 || std::strcmp(key, "CELL") == 0;
}

// A tag-database device with its own lists.
north_src_dev view_of(device_t *dev) {
  north_src_dev v;
  v.dev = dev;
  for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) v.ro.push_back(dev->ro_tags[i]);
  for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) v.rw.push_back(dev->rw_tags[i]);
  for (std::size_t i = 0; i < dev->sys_info_tags.size(); ++i) v.sys.push_back(dev->sys_info_tags[i]);
  return v;
}

// A file's text (utility library), or nullptr.
std::unique_ptr<char, decltype(&std::free)> read_text(const std::string &path) {
  return {read_file_data(path.c_str()), &std::free};
}

const char *proto_word(n_protocol_type_t p) {
  switch (p) {
    case N_PROTOCOL_TYPE_MQTT: return "MQTT";
    case N_PROTOCOL_TYPE_MODBUS_TCP: return "Modbus TCP";
    case N_PROTOCOL_TYPE_IEC104: return "IEC104";
    default: return "";
  }
}

// For no known protocol this gives nullptr, on which check_config_version_and_set_flag stops with
// the flag at 0.
const char *map_file_name(n_protocol_type_t p) {
  switch (p) {
    case N_PROTOCOL_TYPE_MQTT: return "mqtt_north_map.json";
    case N_PROTOCOL_TYPE_MODBUS_TCP: return "modbustcp_north_map.json";
    case N_PROTOCOL_TYPE_IEC104: return "iec104_north_map.json";
    default: return nullptr;
  }
}

}  // namespace

// The name and the canonical key can differ: the class keyed "AC" is named "AIRCOND". The name
// goes to the spreadsheet sheet, the key to the device address file. The last member is the cache
// of saved units and sections, empty until the file is loaded or a device is added to it.
class_name_t _class_name[num_class] = {
    {k_ems, "EMS", {}},           {k_pcs, "PCS", {}},
    {k_bms, "BMS", {}},           {k_cell, "CELL", {}},
    {k_grid_meter, "GRID_METER", {}}, {k_pcs_meter, "PCS_METER", {}},
    {k_tras_meter, "TRAS_LV_METER", {}}, {k_load_meter, "LOAD_METER", {}},
    {k_pv_meter, "PV_METER", {}}, {k_dg_meter, "DG_METER", {}},
    {k_others_meter, "OTHERS_METER", {}}, {k_dido, "DIDO", {}},
    {k_ac, "AIRCOND", {}},        {k_tms, "TMS", {}},
    {k_pv, "PV", {}},             {k_dg, "DG", {}},
    {k_fire, "FIRE", {}},         {k_others, "OTHERS", {}},
};

mo_proto_info_t *get_mo_proto_info(void) { return &modbus_proto_info; }
iec_proto_info_t *get_iec104_proto_info(void) { return &iec104_proto_info; }

// One record for the whole process. Device creation, unit choice and point addressing read the
// protocol or the exist flag from it at different moments, so neither may change while a model is
// being built, or devices would lack the address record their points need.
north_info_t *get_north_info(void) {
  static north_info_t info;
  return &info;
}

int match_by_class_type(char *class_type, int *p_compatible_id, int log_flag) {
  return match_rows(class_type, _class_name, num_class, p_compatible_id, log_flag);
}

// Unlike match_by_class_type this leaves the text untouched, so constant strings can be passed.
// The list returned is static and ends with nullptr.
const char *const *external_match_by_class_type(const char *class_type) {
  if (class_type == nullptr) return nullptr;
  for (const class_name_t &c : _class_name)
    for (int k = 0; c.compatible[k] != nullptr; ++k)
      if (std::strcmp(c.compatible[k], class_type) == 0) return c.compatible;
  return nullptr;
}

// The table must have 32 rows, since the search does not stop at the first empty one.
int mo_match_by_class_type(char *class_type, mo_class_info_t *mo_class_info, int *p_compatible_id, int log_flag) {
  return match_rows(class_type, mo_class_info, 32, p_compatible_id, log_flag);
}

int iec_match_by_class_type(char *class_type, iec_class_info_t *iec_class_info, int *p_compatible_id, int log_flag) {
  return match_rows(class_type, iec_class_info, 32, p_compatible_id, log_flag);
}

bool north_class_has_own_units(const char *class_type) {
  // EMS counts here but not in is_per_device_class: its unit is the first of its class, yet its
  // addresses are not held to the size of one section.
  return class_type != nullptr && (is_per_device_class(class_type) || std::strcmp(class_type, "EMS") == 0);
}

// ---- model lifetime ----

std::unique_ptr<mq_north_inside_t> mq_north_init(void) { return std::make_unique<mq_north_inside_t>(); }
std::unique_ptr<mq_xlsx_book_t> mq_xlsx_init(void) { return std::make_unique<mq_xlsx_book_t>(); }

// Only the counters go back to 0; keys and unit ranges stay, so the table remains usable for
// matching.
void clear_mo_class_nb(mo_class_info_t *mo_class_info) {
  for (int i = 0; i < 32; ++i) {
    mo_class_info_t &r = mo_class_info[i];
    r.nb_bits = r.nb_input_bits = r.nb_registers = r.nb_input_registers = 0;
  }
}

void clear_iec104_class_nb(iec_class_info_t *iec_class_info) {
  for (int i = 0; i < 32; ++i) {
    iec_class_info_t &r = iec_class_info[i];
    r.nb_rp = r.nb_rm = r.nb_rc = r.nb_rr = 0;
  }
}

// Empties the tag lists only. Unit, section and the nb_ counters stay, so points addressed
// afterwards continue behind the earlier ones.
void init_mo_north_dev(mo_north_dev_t *dev) {
  if (dev == nullptr) return;
  dev->coil_tag.clear();
  dev->inputb_tag.clear();
  dev->hold_tag.clear();
  dev->inputr_tag.clear();
}

void init_iec_north_dev(iec_north_dev_t *dev) {
  if (dev == nullptr) return;
  dev->rp_tag.clear();
  dev->rm_tag.clear();
  dev->rc_tag.clear();
  dev->rr_tag.clear();
}

// Releases what the record holds, not the record itself. The pointers are empty afterwards, so a
// second call does nothing.
void mq_free_total(mq_north_info_t *info) {
  if (info == nullptr) return;
  info->mq_xlsx_book.reset();
  info->mq_north_inside.reset();
  info->mq_north_tag_sort_list.reset();
}

// Drops the saved units and sections of every class but keeps the class table. The next device
// cached in a class starts again at its first unit or at section 0.
void clear_dev_info(void) {
  for (class_name_t &c : _class_name) c.ptr.clear();
}

// ---- devices ----

std::unique_ptr<mq_north_dev_t> mq_device_create(const north_src_dev &src) {
  const device_t *dev = src.dev;
  if (dev == nullptr) return nullptr;
  auto d = std::make_unique<mq_north_dev_t>();
  vb::utf8_strlcpy(d->no, dev->no, sizeof d->no);
  vb::utf8_strlcpy(d->disp_name, dev->disp_name, sizeof d->disp_name);
  d->dev_type = dev->dev_type != nullptr ? dev->dev_type : "";
  if (d->dev_type == "METER" && dev->dev_child_type != nullptr && dev->dev_child_type[0] != '\0')
    d->dev_child_type = dev->dev_child_type;
  north_class_key(dev, d->class_type);
  const std::string key = d->class_type;
  int id = 0;
  // A match rewrites class_type to the canonical key. mq_class_create compares that text, so
  // devices typed "TMS" and "LIQUID_COOL" land in the same class.
  if (match_by_class_type(d->class_type, &id, 1) < 0) {
    EMS_LOG(LOG_NOTICE, "device no:%s parent class:%s no support!!!", d->no, key.c_str());
    return nullptr;
  }
  const n_protocol_type_t p = get_north_info()->protocol_type;
  // At most one address record exists per device, and for MQTT none. Later code takes the absence
  // of both as "no unit or section to assign".
  if (p == N_PROTOCOL_TYPE_MODBUS_TCP) d->mo = std::make_unique<mo_north_dev_t>();
  if (p == N_PROTOCOL_TYPE_IEC104) d->iec = std::make_unique<iec_north_dev_t>();
  return d;
}

namespace {

// The largest value of a member over n cache entries, or -1 below 1 entry.
int max_member(const dev_cache_info_t *entries, int n, uint16_t dev_cache_info_t::*member) {
  if (n < 1) {
    EMS_LOG(LOG_NOTICE, "Array size must be greater than 0");
    return -1;
  }
  int m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, static_cast<int>(entries[i].*member));
  return m;
}

}  // namespace

int _find_addr_max(const dev_cache_info_t *entries, int n) { return max_member(entries, n, &dev_cache_info_t::addr); }

int _find_section_indx_max(const dev_cache_info_t *entries, int n) {
  return max_member(entries, n, &dev_cache_info_t::section_indx);
}

// Finds the saved unit and section of a device by its number, or appends a new entry. Returns 0,
// -1 for an unknown class and -2 when no unit or section is left. The pointer handed out points
// into the class's vector, so the next entry added to that class can invalidate it.
int get_dev_cache_by_class_type(const mq_north_dev_t *north_dev, dev_cache_info_t **dev_cache_ptr) {
  char key[32];
  vb::utf8_strlcpy(key, north_dev->class_type, sizeof key);
  int id = 0;
  const int idx = match_by_class_type(key, &id, 0);
  if (idx < 0) return -1;
  std::vector<dev_cache_info_t> &cache = _class_name[idx].ptr;
  for (dev_cache_info_t &e : cache) {
    if (std::strcmp(e.no, north_dev->no) == 0) {
      *dev_cache_ptr = &e;
      return 0;
    }
  }
  dev_cache_info_t e;
  vb::utf8_strlcpy(e.no, north_dev->no, sizeof e.no);
  const int n = static_cast<int>(cache.size());
  // New units go behind the highest saved one and gaps are not refilled, so saved devices keep
  // their numbers and a departed device's unit is not handed on. With units 3 and 5 saved, the
  // next is 6, not 4, if the range reaches that far.
  if (is_per_device_class(key)) {
    const int addr = n > 0 ? _find_addr_max(cache.data(), n) + 1 : k_units[idx].str_addr;
    // A unit beyond the class's range would be another class's: no entry,
    // so the unit is never written to the file either.
    if (addr > k_units[idx].end_addr) return -2;
    e.addr = static_cast<uint16_t>(addr);
    e.section_indx = 0;
  } else {
    // Sections follow the same rule from 0: with 0 and 2 saved, the next is 3. The limit is tested
    // before the cast because 65536 would wrap to 0 in the 16-bit field and collide with the first
    // device.
    const int sec = n > 0 ? _find_section_indx_max(cache.data(), n) + 1 : 0;
    if (sec > 0xFFFF) return -2;
    e.addr = static_cast<uint16_t>(k_units[idx].str_addr);
    e.section_indx = static_cast<uint16_t>(sec);
  }
  cache.push_back(e);
  *dev_cache_ptr = &cache.back();
  return 0;
}

// Takes ownership of the device. A device left out is logged and destroyed, and the result is
// still 0; -1 means only that the device or the class was missing. Callers therefore cannot tell
// from the result whether the device was kept.
int mq_dev_add_to_class(const north_src_dev &src, std::unique_ptr<mq_north_dev_t> north_dev, mq_north_class_t *cls) {
  if (!north_dev || cls == nullptr) return -1;
  if (cls->num() >= NORTH_MAX_CLASS_DEVS) {
    EMS_LOG(LOG_ERR, "class[%s] created device[%s] error, devs_num=%d", cls->class_type.c_str(), north_dev->no,
            cls->num());
    return 0;
  }
  north_info_t *info = get_north_info();
  north_dev->ptr = cls;
  if (north_dev->mo || north_dev->iec) {
    const bool per_device = is_per_device_class(cls->class_type.c_str());
    int addr = 0, sec = 0;
    // Without a device address file the position in the class decides. The third PCS gets the
    // first unit plus 2 and section 0; the third grid meter gets the first unit and section 2.
    // Otherwise the cache decides, so numbers survive a change in the order of devices.
    if (!info->exist) {
      addr = per_device ? cls->str_addr + cls->num() : cls->str_addr;
      sec = per_device ? 0 : cls->num();
    } else {
      dev_cache_info_t *e = nullptr;
      const int r = get_dev_cache_by_class_type(north_dev.get(), &e);
      if (r == 0) {
        addr = e->addr;
        sec = e->section_indx;
      } else if (r == -2) {
        addr = cls->end_addr + 1;  // beyond the range: left out below
      }
    }
    if (per_device && (addr < cls->str_addr || addr > cls->end_addr)) {
      EMS_LOG(LOG_ERR, "class[%s] device[%s]: unit %d is outside the class's units %d to %d, device left out",
              cls->class_type.c_str(), north_dev->no, addr, cls->str_addr, cls->end_addr);
      return 0;
    }
    // A unit (or a section of a shared unit) is one device's: a device
    // address file that gives two devices the same one is obeyed for the
    // first only.
    for (const auto &other : cls->mq_north_dev) {
      const unsigned oa = other->mo ? other->mo->addr : other->iec ? other->iec->addr : 0;
      const unsigned os = other->mo ? other->mo->section_indx : other->iec ? other->iec->section_indx : 0;
      // Devices of a shared class all carry the same unit, so comparing units would reject each
      // one after the first; there the section has to differ.
      if (per_device ? oa == static_cast<unsigned>(addr) : os == static_cast<unsigned>(sec)) {
        EMS_LOG(LOG_ERR, "class[%s] device[%s]: unit %d section %d is device[%s]'s already, device left out",
                cls->class_type.c_str(), north_dev->no, addr, sec, other->no);
        return 0;
      }
    }
    if (sec > 0xFFFF) {
      EMS_LOG(LOG_ERR, "class[%s] device[%s]: no section left, device left out", cls->class_type.c_str(),
              north_dev->no);
      return 0;
    }
    if (north_dev->mo) {
      north_dev->mo->addr = static_cast<uint16_t>(addr);
      north_dev->mo->section_indx = static_cast<uint16_t>(sec);
    }
    if (north_dev->iec) {
      north_dev->iec->addr = static_cast<uint16_t>(addr);
      north_dev->iec->section_indx = static_cast<uint16_t>(sec);
    }
  }
  const mq_north_tag_sort_t *sort =
      get_mq_north_tag_sort(north_dev->dev_type.c_str(), info->mq_north_info.mq_north_tag_sort_list.get());
  // Must follow the lines that store unit and section, because point addresses are computed from
  // the section. It must also come before the push_back below, which moves the device away and
  // leaves north_dev empty.
  mq_tag_add_to_dev(src, north_dev.get(), sort);
  EMS_LOG(LOG_NOTICE, "class[%d] created device %s", cls->index, north_dev->no);
  cls->mq_north_dev.push_back(std::move(north_dev));
  return 0;
}

// Puts a device into the class with its canonical key and creates that class when it is the first
// of its kind. Returns the class, or nullptr when the device has no supported class or the class
// limit is reached. A class is returned even if mq_dev_add_to_class left the device out.
mq_north_class_t *mq_class_create(vantor_bridge_t *, mq_north_inside_t *inside, const north_src_dev &src) {
  if (inside == nullptr) return nullptr;
  if (inside->num() >= NORTH_MAX_CLASSES) {
    EMS_LOG(LOG_ERR, "created class[%d] error", inside->num());
    return nullptr;
  }
  std::unique_ptr<mq_north_dev_t> nd = mq_device_create(src);
  if (!nd) {
    EMS_LOG(LOG_WARNING, "failed to create mq_north_dev!!!");
    return nullptr;
  }
  for (auto &c : inside->mq_north_class) {
    if (c->class_type == nd->class_type) {
      EMS_LOG(LOG_INFO, "find type:%s as same as others", nd->class_type);
      mq_dev_add_to_class(src, std::move(nd), c.get());
      return c.get();
    }
  }
  char key[32];
  vb::utf8_strlcpy(key, nd->class_type, sizeof key);
  int id = 0;
  const int idx = match_by_class_type(key, &id, 0);
  if (idx < 0) return nullptr;
  auto cls = std::make_unique<mq_north_class_t>();
  // Taken before the push_back, so the index equals the position in the list.
  cls->index = inside->num();
  cls->class_type = nd->class_type;
  vb::utf8_strlcpy(cls->name, _class_name[idx].name, sizeof cls->name);
  cls->str_addr = k_units[idx].str_addr;
  cls->end_addr = k_units[idx].end_addr;
  EMS_LOG(LOG_NOTICE, "created class[%d-%s] success, name:%s", cls->index, cls->class_type.c_str(), cls->name);
  // The raw pointer stays valid after the move, since the class object itself does not move when
  // the list grows.
  mq_north_class_t *c = cls.get();
  // The class enters the model before its first device is accepted. If that device is left out,
  // the class stays, with an empty array in the address file and an empty sheet in the export.
  inside->mq_north_class.push_back(std::move(cls));
  mq_dev_add_to_class(src, std::move(nd), c);
  return c;
}

// Calls f for the local devices first, with a null view, then for the mirrored ones with their
// view. A null root skips only the local part. The order matters: without saved units devices are
// numbered as they come, and of two devices with the same unit the first is kept.
void for_each_north_device(vantor_bridge_t *root,
                           const std::function<void(device_t *, const slave_ems_dev_view *)> &f) {
  if (root != nullptr) {
    for (std::size_t c = 0; c < root->channels.size(); ++c) {
      channel_t *chan = root->channels[c];
      for (std::size_t d = 0; d < chan->devs.size(); ++d) f(chan->devs[d], nullptr);
    }
  }
  // The devices mirrored from slave controllers, member by member.
  const vb::LcListSnapshot members = vb::lc_list_snapshot();
  for (const lc_it &m : members) {
    if (m.slave == nullptr) continue;
    for (const slave_ems_dev_view &v : slave_ems_get_devs(m.slave)) f(v.dev, &v);
  }
}

// A meter's key joins child type and type: "GRID" and "METER" give "GRID_METER". A meter without a
// child type stays "METER", which no class lists, so mq_device_create refuses it.
void north_class_key(const device_t *dev, char (&key)[32]) {
  const char *type = dev->dev_type != nullptr ? dev->dev_type : "";
  if (std::strcmp(type, "METER") == 0 && dev->dev_child_type != nullptr && dev->dev_child_type[0] != '\0') {
    const std::string k = std::string(dev->dev_child_type) + "_" + type;
    vb::utf8_strlcpy(key, k.c_str(), sizeof key);
  } else {
    vb::utf8_strlcpy(key, type, sizeof key);
  }
}

// A device that cannot be placed is logged and the walk goes on, so one unsupported device does
// not cost the others their points.
void mq_load_device_cfg(vantor_bridge_t *root, mq_north_inside_t *inside) {
  EMS_LOG(LOG_NOTICE, "mqtt_north_devs load start...");
  for_each_north_device(root, [&](device_t *dev, const slave_ems_dev_view *v) {
    north_src_dev src;
    if (v == nullptr) {
      src = view_of(dev);
    } else {
      src.dev = v->dev;
      src.ro.assign(v->ro, v->ro + v->ro_num);
      src.rw.assign(v->rw, v->rw + v->rw_num);
      src.sys.assign(v->sys, v->sys + v->sys_num);
    }
    if (mq_class_create(root, inside, src) == nullptr) EMS_LOG(LOG_ERR, "failed to create mqtt north class!!!");
  });
}

// ---- points ----

namespace {

// Single-precision bounds of "a scale of 1".
const double kOneHigh = static_cast<double>(1.00001f);
const double kOneLow = static_cast<double>(0.9999f);

}  // namespace

// The coefficient is the reciprocal of the tag's scale: 0.1 gives 10. A scale of 0 or a non-finite
// one would yield an unusable factor, so 1 is taken and a warning logged. The scale is read once,
// so the tests and the division see the same value.
double north_coefficient(const tag_t *tag) {
  const double scale = tag->scale.load();
  if (check_float_is_1(scale)) return 1.0;
  if (scale == 0 || !std::isfinite(scale)) {
    EMS_LOG(LOG_WARNING, "north point %s: scale %g gives no coefficient, 1 taken",
            tag->dev_tag_name != nullptr ? tag->dev_tag_name : "", scale);
    return 1.0;
  }
  return 1.0 / scale;
}

// Integer tags give TYPE_INT whatever their scale. For float tags the scale decides: 1 and 10 give
// TYPE_FLOAT, while 0.1, whose magnitude is below 1, gives TYPE_INT. Tags of other types give
// TYPE_BOOL.
DATA_TYPE north_register_type(const tag_t *tag) {
  if (tag->data_type == TYPE_TAG_INT) return TYPE_INT;
  if (tag->data_type != TYPE_TAG_FLOAT) return TYPE_BOOL;
  const double s = tag->scale.load();
  if (s > kOneLow && s < kOneHigh) return TYPE_FLOAT;
  if (s > kOneHigh || s < -kOneHigh) return TYPE_FLOAT;
  if ((s > 0 && s < kOneLow) || (s < 0 && s > -kOneLow)) return TYPE_INT;
  return TYPE_BOOL;
}

namespace {

// Describes one Modbus table: its first address, how many addresses a point takes (1 for bits, 2
// for registers) and which device counter tracks the space used. The member pointer lets the same
// code serve all four tables.
struct mo_table {
  unsigned start;
  int width;
  int mo_north_dev_t::*offset;
};

mo_table mo_table_of(mo_fun_code_t fc) {
  const mo_proto_info_t &p = modbus_proto_info;
  switch (fc) {
    case X_CODE_TYPE: return {p.start_bits, 1, &mo_north_dev_t::nb_bits};
    case L_CODE_TYPE: return {p.start_input_bits, 1, &mo_north_dev_t::nb_input_bits};
    case B_CODE_TYPE: return {p.start_registers, 2, &mo_north_dev_t::nb_registers};
    default: return {p.start_input_registers, 2, &mo_north_dev_t::nb_input_registers};
  }
}

}  // namespace

// Requires dev->mo. A shared unit is divided into blocks of MO_SECTION_SIZE from the table's
// start, one per section. The whole point must fit: a register pair at 65534 ends at 65535 and
// passes, one at 65535 would need 65536 and fails. The last test keeps both registers inside the
// block, except for classes with their own units.
bool north_mo_address_fits(const mq_north_dev_t *dev, mo_fun_code_t fc, unsigned addr) {
  const mo_table t = mo_table_of(fc);
  const bool own = north_class_has_own_units(dev->class_type);
  const unsigned base = t.start + (own ? 0u : static_cast<unsigned>(dev->mo->section_indx) * MO_SECTION_SIZE);
  if (addr < base || addr + t.width - 1 > 65535u) return false;
  return own || addr + t.width <= base + MO_SECTION_SIZE;
}

namespace {

struct iec_kind {
  unsigned start;
  unsigned section;
  unsigned range_end;  // last IOA before the next kind's range
};

// Each kind ends one below the start of the next, so the four starts must rise in the order point,
// measurement, control, regulation. With neighbouring starts 1 and 16385, the first range ends at
// 16384. The last kind ends at 0xFFFFFF because an IEC 104 object address has three octets.
iec_kind iec_kind_of(iec_code_t code) {
  const iec_proto_info_t &p = iec104_proto_info;
  switch (code) {
    case RP_CODE: return {p.start_RemotePoint, IEC_SECTION_RP, p.start_RemoteMeas - 1u};
    case RM_CODE: return {p.start_RemoteMeas, IEC_SECTION_RM, p.start_RemoteCtrl - 1u};
    case RC_CODE: return {p.start_RemoteCtrl, IEC_SECTION_RC, p.start_RemoteRegu - 1u};
    default: return {p.start_RemoteRegu, IEC_SECTION_RR, 0xFFFFFFu};
  }
}

}  // namespace

// The end of the kind's range binds every class, since a higher address would be read as the next
// kind. The section limit applies only to classes without their own units.
bool north_iec_address_fits(const mq_north_dev_t *dev, iec_code_t code, unsigned addr) {
  const iec_kind k = iec_kind_of(code);
  const unsigned base = k.start + static_cast<unsigned>(dev->iec->section_indx) * k.section;
  if (addr < base || addr > k.range_end) return false;
  return north_class_has_own_units(dev->class_type) || addr < base + k.section;
}

// Start, section offset and space already used: after two register points the counter is 4, so the
// next address is the base plus 4. The counter is not moved here; mq_get_tag_info advances it once
// the address has been accepted, so a refused point uses up no room.
unsigned north_mo_fresh_address(mq_north_dev_t *dev, mo_fun_code_t fc) {
  const mo_table t = mo_table_of(fc);
  const bool own = north_class_has_own_units(dev->class_type);
  return t.start + (own ? 0u : static_cast<unsigned>(dev->mo->section_indx) * MO_SECTION_SIZE) +
         static_cast<unsigned>((*dev->mo).*t.offset);
}

int north_mo_width(mo_fun_code_t fc) { return mo_table_of(fc).width; }
int &north_mo_offset(mq_north_dev_t *dev, mo_fun_code_t fc) { return (*dev->mo).*mo_table_of(fc).offset; }

unsigned north_iec_fresh_address(mq_north_dev_t *dev, iec_code_t code) {
  const iec_kind k = iec_kind_of(code);
  const int off = code == RP_CODE ? dev->iec->nb_rp
                  : code == RM_CODE ? dev->iec->nb_rm
                  : code == RC_CODE ? dev->iec->nb_rc
                                    : dev->iec->nb_rr;
  return k.start + static_cast<unsigned>(dev->iec->section_indx) * k.section + static_cast<unsigned>(off);
}

// Must pick the same counter per kind as north_iec_fresh_address; otherwise the counter read and
// the one advanced would differ and addresses would repeat.
int &north_iec_offset(mq_north_dev_t *dev, iec_code_t code) {
  switch (code) {
    case RP_CODE: return dev->iec->nb_rp;
    case RM_CODE: return dev->iec->nb_rm;
    case RC_CODE: return dev->iec->nb_rc;
    default: return dev->iec->nb_rr;
  }
}

void north_mo_record(mq_north_tag_t *pt, mo_fun_code_t fc, unsigned addr) {
  mo_north_tag_t r;
  r.function_code = static_cast<uint8_t>(fc);
  r.addr = addr;
  if (fc == X_CODE_TYPE || fc == L_CODE_TYPE) {
    r.data_type = TYPE_BOOL;
    r.data_order = ORDER_A;
  } else {
    r.data_type = north_register_type(pt->tag);
    r.data_order = ORDER_ABCD;
  }
  pt->mo = r;
}

// Replaces the whole record, so addresses have to be written after this call. Points and controls
// are TYPE_BOOL; for measurements and regulations an integer tag gives TYPE_SHORT and any other
// TYPE_FLOAT. The coefficient here is 1, independent of the one derived from the tag's scale.
void north_iec_record(mq_north_tag_t *pt, iec_code_t code) {
  iec_north_tag_t r;
  r.code = code;
  r.changeReport = 1;
  r.coefficient = 1.0;
  if (code == RP_CODE || code == RC_CODE)
    r.data_type = TYPE_BOOL;
  else
    r.data_type = pt->tag->data_type == TYPE_TAG_INT ? TYPE_SHORT : TYPE_FLOAT;
  pt->iec = r;
}

// Only the first name and address are kept and the rest counted, so a full section produces one
// log line instead of one per point.
void north_tally(north_dropped_t &t, const tag_t *tag, unsigned addr) {
  if (t.count++ == 0) {
    t.first = tag != nullptr && tag->dev_tag_name != nullptr ? tag->dev_tag_name : "";
    t.addr = addr;
  }
}

void north_report_dropped(mq_north_dev_t *dev) {
  static const char *const mo_kinds[5] = {"", "coil", "input bit", "holding register", "input register"};
  static const char *const iec_kinds[5] = {"", "remote point", "remote measurement", "remote control",
                                           "remote regulation"};
  // The index is the function code or IEC code the point was tallied under, so the label tables
  // must follow the order of those codes. Each tally is cleared once logged, and a second call
  // does not repeat it.
  for (int k = 1; k < 5; ++k) {
    north_dropped_t &t = dev->dropped[k];
    if (t.count == 0) continue;
    EMS_LOG(LOG_ERR, "device[%s]: %d %s points leave the device's section or range, not listed (the first: %s at %u)",
            dev->no, t.count, dev->iec ? iec_kinds[k] : mo_kinds[k], t.first.c_str(), t.addr);
    t = {};
  }
  if (dev->resaved.count > 0) {
    EMS_LOG(LOG_WARNING,
            "device[%s]: %d saved addresses lie outside the device's section or are taken, new addresses given (the "
            "first: %s at %u)",
            dev->no, dev->resaved.count, dev->resaved.first.c_str(), dev->resaved.addr);
    dev->resaved = {};
  }
}

// Gives a point its coefficient, its access limit and the next free address of its device. Returns
// -1 when the point is refused; coefficient and limit may then be set already. limit must not be
// null: "ro" and "sys" give 0, other texts 1. For MQTT no address is needed and the result is 0.
int mq_get_tag_info(mq_north_tag_t *pt, const char *limit, mo_fun_code_t fun_code, iec_code_t iec_code) {
  if (pt == nullptr || pt->tag == nullptr || pt->ptr == nullptr) return -1;
  mq_north_dev_t *dev = pt->ptr;
  pt->coefficient = north_coefficient(pt->tag);
  pt->limit = (std::strcmp(limit, "ro") == 0 || std::strcmp(limit, "sys") == 0) ? 0 : 1;
  const n_protocol_type_t p = get_north_info()->protocol_type;
  if (p == N_PROTOCOL_TYPE_MODBUS_TCP) {
    char key[32];
    // The match writes the canonical key into its argument, hence the copy instead of the device's
    // own text.
    vb::utf8_strlcpy(key, dev->class_type, sizeof key);
    int id = 0;
    if (dev->mo == nullptr || mo_match_by_class_type(key, modbus_proto_info.mo_class_info, &id, 0) < 0) return -1;
    if (fun_code < X_CODE_TYPE || fun_code > S_CODE_TYPE) return -1;
    const unsigned addr = north_mo_fresh_address(dev, fun_code);
    if (!north_mo_address_fits(dev, fun_code, addr)) {
      north_tally(dev->dropped[fun_code], pt->tag, addr);
      // A refused point keeps no earlier address record; the export then shows it with address 0.
      pt->mo.reset();
      return -1;
    }
    north_mo_record(pt, fun_code, addr);
    north_mo_offset(dev, fun_code) += north_mo_width(fun_code);
    return 0;
  }
  if (p == N_PROTOCOL_TYPE_IEC104) {
    char key[32];
    vb::utf8_strlcpy(key, dev->class_type, sizeof key);
    int id = 0;
    if (dev->iec == nullptr || iec_match_by_class_type(key, iec104_proto_info.iec_class_info, &id, 0) < 0) return -1;
    if (iec_code < RP_CODE || iec_code > RR_CODE) return -1;
    // A command has a status (remote point) or a measurement of its own.
    const iec_code_t fb = iec_code == RC_CODE ? RP_CODE : iec_code == RR_CODE ? RM_CODE : N_CODE;
    // Both addresses are worked out and tested before anything is stored, so a command gets its
    // feedback address too or nothing at all. With 2 controls and 5 points used, a control takes
    // offset 2 in its own range and offset 5 in the points' range, and the counters become 3 and
    // 6.
    const unsigned a = north_iec_fresh_address(dev, iec_code);
    const unsigned f = fb != N_CODE ? north_iec_fresh_address(dev, fb) : 0;
    if (!north_iec_address_fits(dev, iec_code, a) || (fb != N_CODE && !north_iec_address_fits(dev, fb, f))) {
      // The address reported is the one that failed: the feedback's if the command's own fits,
      // otherwise the command's. The count goes to the command's kind.
      north_tally(dev->dropped[iec_code], pt->tag, fb != N_CODE && north_iec_address_fits(dev, iec_code, a) ? f : a);
      pt->iec.reset();
      return -1;
    }
    north_iec_record(pt, iec_code);
    // addr_P holds a status address and addr_S a measurement address; addr is written for commands
    // only.
    switch (iec_code) {
      case RP_CODE: pt->iec->addr_P = a; break;
      case RM_CODE: pt->iec->addr_S = a; break;
      case RC_CODE:
        pt->iec->addr = a;
        pt->iec->addr_P = f;
        break;
      default:
        pt->iec->addr = a;
        pt->iec->addr_S = f;
        break;
    }
    north_iec_offset(dev, iec_code) += 1;
    if (fb != N_CODE) north_iec_offset(dev, fb) += 1;
    return 0;
  }
  return 0;
}

// ---- the device address file ----

int mq_load_dev_addr_info(const char *path) {
  EMS_LOG(LOG_NOTICE, "dev_addr_info_file: %s", path);
  auto text = read_text(path);
  if (!text) {
    EMS_LOG(LOG_ERR, "read dev_addr_info file %s error", path);
    BUSINESS_LOG(3, NORTH_ID_0038, "north", "[北向]:加载 北向设备地址表失败!，文件名[%s]", path);
    return 0;
  }
  BUSINESS_LOG(5, NORTH_ID_0038, "north", "[北向]:加载 北向设备地址表成功!，文件名[%s]", path);
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse pdata %s error", text.get());
    BUSINESS_LOG(3, NORTH_ID_0039, "north", "[北向]:解析 北向设备地址表失败!，文件名[%s]", path);
    return 0;
  }
  // Reached only after a successful parse, so a missing or broken file leaves the caches as they
  // were. After that, each class is emptied even if the file does not name it, and no entries of
  // an earlier load remain.
  for (class_name_t &c : _class_name) {
    c.ptr.clear();
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root.get(), c.compatible[0]);
    if (!cJSON_IsArray(arr)) {
      EMS_LOG(LOG_WARNING, "get class no exist %s", c.compatible[0]);
      continue;
    }
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, arr) {
      dev_cache_info_t d;
      if (const char *no = vb::json_text(e, "no")) vb::utf8_strlcpy(d.no, no, sizeof d.no);
      const cJSON *a = cJSON_GetObjectItemCaseSensitive(e, "addr");
      const cJSON *s = cJSON_GetObjectItemCaseSensitive(e, "section_indx");
      // Values are reduced to 16 bits, not rejected: 65537 becomes 1. For classes with a unit per
      // device, mq_dev_add_to_class later refuses a unit outside the class's range.
      if (cJSON_IsNumber(a)) d.addr = static_cast<uint16_t>(static_cast<unsigned>(a->valueint) & 0xFFFFu);
      if (cJSON_IsNumber(s)) d.section_indx = static_cast<uint16_t>(static_cast<unsigned>(s->valueint) & 0xFFFFu);
      EMS_LOG(LOG_NOTICE, "dev no: %s, addr: %d section_indx: %d", d.no, d.addr, d.section_indx);
      c.ptr.push_back(d);
    }
  }
  return 1;
}

namespace {

cJSON *dev_entry(const char *no, unsigned addr, unsigned sec) {
  cJSON *o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "no", no);
  cJSON_AddNumberToObject(o, "addr", addr);
  cJSON_AddNumberToObject(o, "section_indx", sec);
  return o;
}

}  // namespace

// Writes the caches, not the model, so a device that is saved but currently absent keeps its entry
// and gets its old unit back when it returns. Classes without entries are omitted. Returns nullptr
// on failure.
vb::JsonText much_create_dev_info(void) {
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return nullptr;
  }
  for (const class_name_t &c : _class_name) {
    if (c.ptr.empty()) continue;
    cJSON *arr = cJSON_AddArrayToObject(root.get(), c.compatible[0]);
    for (const dev_cache_info_t &e : c.ptr) cJSON_AddItemToArray(arr, dev_entry(e.no, e.addr, e.section_indx));
  }
  return vb::JsonText(cJSON_Print(root.get()));
}

// Writes the devices of the model, which is right only when no saved units exist: absent devices
// would lose theirs. Devices that were left out do not appear.
vb::JsonText single_create_dev_info(const mq_north_inside_t *inside, int) {
  vb::JsonPtr root(cJSON_CreateObject());
  if (!root || inside == nullptr) {
    EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
    return nullptr;
  }
  for (const auto &c : inside->mq_north_class) {
    cJSON *arr = cJSON_AddArrayToObject(root.get(), c->class_type.c_str());
    for (const auto &d : c->mq_north_dev) {
      const unsigned addr = d->mo ? d->mo->addr : d->iec ? d->iec->addr : 0;
      const unsigned sec = d->mo ? d->mo->section_indx : d->iec ? d->iec->section_indx : 0;
      cJSON_AddItemToArray(arr, dev_entry(d->no, addr, sec));
    }
  }
  return vb::JsonText(cJSON_Print(root.get()));
}

// Call it after the device walk, which adds new devices to the caches or the model. If no text can
// be made, the result is -1 and nothing is written.
int save_dev_addr_info_file(const mq_north_inside_t *inside) {
  vb::JsonText text = get_north_info()->exist ? much_create_dev_info() : single_create_dev_info(inside, 0);
  if (!text) {
    EMS_LOG(LOG_ERR, "create dev_addr_info.json error!!!!");
    return -1;
  }
  return north_write_file("dev_addr_info.json", text.get());
}

// ---- the version rule ----

int check_json_version(const char *path) {
  if (!file_exists(path)) return 0;
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    EMS_LOG(LOG_ERR, "Failed to open file: %s", path);
    return -1;
  }
  std::fclose(f);
  auto text = read_text(path);
  if (!text) {
    EMS_LOG(LOG_ERR, "Failed to read file: %s", path);
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "Failed to parse JSON file: %s", path);
    return -1;
  }
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(root.get(), "version");
  // Only a JSON number equal to 2 counts; a text "2", another number or a missing field gives 0,
  // the same as a missing file.
  return cJSON_IsNumber(v) && v->valuedouble == 2 ? 1 : 0;
}

// The version field is added when the map is absent or already of version 2. A map of another
// version leaves the flag at 0, as does one that cannot be read or parsed. The answer comes from
// the map on disk, so this has to run before a new one is written over it.
void check_config_version_and_set_flag(void) {
  north_info_t *info = get_north_info();
  info->need_add_version = 0;
  const char *name = map_file_name(info->protocol_type);
  if (name == nullptr) return;
  const std::string path = vb_path(std::string(NORTH_DIR) + "/" + name);
  const char *w = proto_word(info->protocol_type);
  if (!file_exists(path.c_str())) {
    info->need_add_version = 1;
    EMS_LOG(LOG_NOTICE, "%s configuration file does not exist: %s, will add version field", w, path.c_str());
    return;
  }
  const int r = check_json_version(path.c_str());
  if (r == 1) {
    info->need_add_version = 1;
    EMS_LOG(LOG_NOTICE, "%s configuration file exists and is version 2: %s, will add version field", w, path.c_str());
  } else if (r == 0) {
    EMS_LOG(LOG_NOTICE, "%s configuration file exists but is not version 2, will not add version field: %s", w,
            path.c_str());
  } else {
    EMS_LOG(LOG_ERR, "Failed to check %s configuration file version: %s, will not add version field", w,
            path.c_str());
  }
}

// ---- the export model ----

namespace {

// Null becomes an empty string, since a std::string cannot be built from nullptr.
std::string cut(const char *text, std::size_t max) {
  std::string s = text != nullptr ? text : "";
  vb::utf8_cut(s, max);
  return s;
}

}  // namespace

// Copies the model into the book, with scale and active state as they are at this moment. Sheets,
// devices and items beyond their limits are silently dropped. Sheets are appended, so a book that
// is passed twice would hold each class twice.
void mq_inside_sync_xlsx(const mq_north_inside_t *inside, mq_xlsx_book_t *book, n_protocol_type_t proto) {
  if (inside == nullptr || book == nullptr) return;
  const char *pname = proto > N_PROTOCOL_TYPE_NONE && proto < N_PROTOCOL_TYPE_MAX ? protocol[proto] : protocol[0];
  std::snprintf(book->name, sizeof book->name, "%s.xlsx", pname);
  for (const auto &c : inside->mq_north_class) {
    if (book->mq_xlsx_sheet.size() >= NORTH_MAX_CLASSES) break;
    auto sheet = std::make_unique<mq_xlsx_sheet_t>();
    vb::utf8_strlcpy(sheet->name, c->name, sizeof sheet->name);
    for (const auto &d : c->mq_north_dev) {
      if (sheet->mq_xlsx_dev.size() >= NORTH_MAX_CLASS_DEVS) break;
      auto xd = std::make_unique<mq_xlsx_dev_t>();
      // The sizes are those of the destination, so the arrays of both device types must keep equal
      // lengths.
      std::memcpy(xd->no, d->no, sizeof xd->no);
      std::memcpy(xd->disp_name, d->disp_name, sizeof xd->disp_name);
      if (d->mo) xd->mo = mo_xlsx_dev_t{d->mo->addr, d->mo->coil_tag, d->mo->inputb_tag, d->mo->hold_tag,
                                        d->mo->inputr_tag};
      if (d->iec) xd->iec = iec_xlsx_dev_t{d->iec->addr, d->iec->rp_tag, d->iec->rm_tag, d->iec->rc_tag,
                                           d->iec->rr_tag};
      for (const auto &pt : d->mq_north_tag) {
        if (xd->mq_xlsx_item.size() >= NORTH_MAX_XLSX_ITEMS) break;
        if (!pt || pt->tag == nullptr) continue;
        const tag_t *t = pt->tag;
        mq_xlsx_item_t it;
        it.name = cut(t->name, 63);
        it.dev_tag_name = cut(t->dev_tag_name, TAG_KEY_SIZE - 1);
        it.disp_name = cut(t->disp_name, 63);
        it.data_type = t->data_type;
        it.property = t->property;
        it.scale = t->scale.load();
        it.active = t->active.load();
        it.limit = pt->limit;
        if (t->desc != nullptr) it.desc = std::string(t->desc);
        if (proto == N_PROTOCOL_TYPE_MODBUS_TCP) {
          // A point without an address record is still listed, with address 0, the B_CODE_TYPE
          // function code and coefficient 1, so the sheet shows the tags that got no address.
          if (pt->mo)
            it.mo = mo_xlsx_item_t{pt->mo->addr, pt->mo->function_code, pt->mo->data_type, pt->coefficient};
          else
            it.mo = mo_xlsx_item_t{0, B_CODE_TYPE, static_cast<DATA_TYPE>(t->data_type), 1.0};
        } else if (proto == N_PROTOCOL_TYPE_IEC104) {
          if (pt->iec)
            it.iec = iec_xlsx_item_t{pt->iec->addr, pt->iec->addr_S, pt->iec->data_type, pt->iec->coefficient};
          else
            it.iec = iec_xlsx_item_t{0, 0, static_cast<DATA_TYPE>(t->data_type), 1.0};
        }
        xd->mq_xlsx_item.push_back(std::move(it));
      }
      sheet->mq_xlsx_dev.push_back(std::move(xd));
    }
    book->mq_xlsx_sheet.push_back(std::move(sheet));
  }
}
