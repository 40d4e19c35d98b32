// The north map files the station servers load: IEC 104, Modbus TCP and
// station MQTT, each written from the point model of one run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/enums.h"
#include "common/json.h"
#include "north/north_model.h"
#include "platform/log.h"

namespace {

// Turns the point model of one run into JSON trees, prints them to text and hands that text to the
// file and workbook writers. Each create_*_inside_json walks classes, then devices, then points,
// and returns null when there is no model or no root; the create_*_relate_file functions pass the
// result to finish_writer. The IEC and Modbus maps give a class without own units one element that
// its devices share, and a class with own units one element per device. The root owns every
// attached node, so the raw cJSON pointers passed between the helpers are borrowed and stay valid
// only while the root lives.
cJSON *new_root(void) {
  cJSON *root = cJSON_CreateObject();
  if (root == nullptr) EMS_LOG(LOG_NOTICE, "cJSON_CreateObject root NULL");
  return root;
}

// The root of a map: "version" in a version-2 run, then the plan's layout
// version and port.
template <class Plan>
vb::JsonPtr map_root(const Plan *p) {
  vb::JsonPtr root(new_root());
  // An empty pointer goes back to the caller, which tests it before adding anything else.
  if (!root) return root;
  // Two different numbers stand side by side: "version" appears only on request, while "ver" is
  // the one parse_addr_map of the Modbus server reads to choose between its single-unit and its
  // "pts" layout.
  if (get_north_info()->need_add_version) cJSON_AddNumberToObject(root.get(), "version", 2);
  cJSON_AddNumberToObject(root.get(), "ver", p->ver);
  cJSON_AddNumberToObject(root.get(), "server_port", p->server_port);
  return root;
}

// Addresses go out as decimal strings and table sizes as numbers. The Modbus loader depends on
// this split: its parse_u16 takes an address that is not a string as 0.
std::string decimal(unsigned v) { return std::to_string(v); }

// The range test comes before the table access, and an unknown type still yields a string, so a
// row keeps its number of columns.
const char *type_name(int t) { return t >= 0 && t < TYPE_MAX ? type_string[t] : "unknown_type"; }

// ---- IEC 104 ----

// A "pts" element with its four empty lists; the lists' arrays in order.
struct iec_element {
  // Null until add_iec_element fills them; iec_write_inside_taginfo ignores a null list, so a
  // device without an element adds no rows.
  cJSON *points[4] = {};
};

iec_element add_iec_element(cJSON *pts, unsigned common_addr) {
  // The order is shared by three places: this table, the kind argument of iec_write_inside_taginfo
  // and the lists array in create_iec_inside_json. Reordering one alone would put points under the
  // wrong type.
  static const char *const kTypes[4] = {"RemotePoint", "RemoteMeas", "RemoteCtrl", "RemoteRegu"};
  iec_element el;
  cJSON *o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "commonAddr", common_addr);
  cJSON *info = cJSON_AddArrayToObject(o, "pointInfo");
  for (int k = 0; k < 4; ++k) {
    cJSON *list = cJSON_CreateObject();
    cJSON_AddStringToObject(list, "type", kTypes[k]);
    // The array already belongs to its list object when the pointer is kept, so rows can be added
    // later without attaching it again.
    el.points[k] = cJSON_AddArrayToObject(list, "points");
    cJSON_AddItemToArray(info, list);
  }
  cJSON_AddItemToArray(pts, o);
  return el;
}

// One row of the list being written (kind 0 RP, 1 RM, 2 RC, 3 RR).
void iec_write_inside_taginfo(cJSON *points, const mq_north_tag_t *pt, int kind) {
  if (pt == nullptr) {
    EMS_LOG(LOG_ERR, "iec_write_inside_taginfo: mq_north_tag is NULL");
    return;
  }
  if (pt->tag == nullptr) {
    EMS_LOG(LOG_ERR, "iec_write_inside_taginfo: mq_north_tag->tag is NULL");
    return;
  }
  // A point without IEC data is an ordinary case and is passed over without a log line, unlike the
  // two null cases above.
  if (!pt->iec || points == nullptr) return;
  cJSON *row = cJSON_CreateArray();
  if (row == nullptr) {
    EMS_LOG(LOG_ERR, "iec_write_inside_taginfo: failed to create cJSON array");
    return;
  }
  const char *name = pt->tag->dev_tag_name;
  // Kinds 0 and 1 have an address of their own, kinds 2 and 3 share addr. The same tag can
  // therefore stand in the first two lists under different addresses.
  const unsigned ioa = kind == 0 ? pt->iec->addr_P : kind == 1 ? pt->iec->addr_S : pt->iec->addr;
  // The columns have no keys, only positions, so a missing name is replaced rather than left out;
  // otherwise the address would move into the name's place.
  cJSON_AddItemToArray(row, cJSON_CreateString(name != nullptr && name[0] != '\0' ? name : "unknown_tag"));
  cJSON_AddItemToArray(row, cJSON_CreateString(decimal(ioa).c_str()));
  cJSON_AddItemToArray(row, cJSON_CreateString(type_name(pt->iec->data_type)));
  cJSON_AddItemToArray(row, cJSON_CreateNumber(pt->iec->changeReport));
  cJSON_AddItemToArray(row, cJSON_CreateNumber(pt->iec->coefficient));
  cJSON_AddItemToArray(points, row);
}

// ---- Modbus TCP ----

// The table sizes a unit declares: at least `floor` each, and enough for
// every point of its devices.
struct mo_tables {
  // Slot 0 is a filler that lets a function code serve directly as the index.
  unsigned nb[5] = {};  // by function code
};

// Only ever raises the sizes, so the caller sets the floor first and may call this for several
// devices in turn. The device must have its mo part.
void hold_points(mo_tables &t, const mq_north_dev_t &d) {
  const mo_proto_info_t *p = get_mo_proto_info();
  const unsigned start[5] = {0, p->start_bits, p->start_input_bits, p->start_registers, p->start_input_registers};
  for (const auto *list : {&d.mo->coil_tag, &d.mo->inputb_tag, &d.mo->hold_tag, &d.mo->inputr_tag}) {
    for (const mq_north_tag_t *pt : *list) {
      if (pt == nullptr || !pt->mo) continue;
      const int fc = pt->mo->function_code;
      // The code is checked before it indexes start. An address below the table's start is passed
      // over because the unsigned subtraction below would wrap to a huge size.
      if (fc < X_CODE_TYPE || fc > S_CODE_TYPE || pt->mo->addr < start[fc]) continue;
      // The size is the offset of the point plus its width: with a start of 1000, a point at 1005
      // that is 2 wide needs 5 + 2 = 7 entries, so a floor of 4 becomes 7 and a floor of 10 stays.
      const unsigned end = pt->mo->addr - start[fc] + north_mo_width(static_cast<mo_fun_code_t>(fc));
      t.nb[fc] = std::max(t.nb[fc], end);
    }
  }
}

// Writes the sizes as plain numbers, so hold_points must have seen every device of the unit before
// this call. The array returned takes the rows and is owned by pts.
cJSON *add_mo_element(cJSON *pts, unsigned unit, const mo_tables &t) {
  const mo_proto_info_t *p = get_mo_proto_info();
  cJSON *o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "addr", unit);
  cJSON_AddStringToObject(o, "start_bits", decimal(p->start_bits).c_str());
  cJSON_AddNumberToObject(o, "nb_bits", t.nb[X_CODE_TYPE]);
  cJSON_AddStringToObject(o, "start_input_bits", decimal(p->start_input_bits).c_str());
  cJSON_AddNumberToObject(o, "nb_input_bits", t.nb[L_CODE_TYPE]);
  cJSON_AddStringToObject(o, "start_registers", decimal(p->start_registers).c_str());
  cJSON_AddNumberToObject(o, "nb_registers", t.nb[B_CODE_TYPE]);
  cJSON_AddStringToObject(o, "start_input_registers", decimal(p->start_input_registers).c_str());
  cJSON_AddNumberToObject(o, "nb_input_registers", t.nb[S_CODE_TYPE]);
  cJSON *info = cJSON_AddArrayToObject(o, "pointInfo");
  cJSON_AddItemToArray(pts, o);
  return info;
}

void mo_write_inside_taginfo(const mq_north_tag_t *pt, cJSON *point_info) {
  if (pt == nullptr || pt->tag == nullptr || !pt->mo || point_info == nullptr) return;
  const char *order = pt->mo->data_order >= 0 && pt->mo->data_order < ORDER_MAX ? order_string[pt->mo->data_order]
                                                                                 : "unknown_order";
  // Six columns in the order and with the kinds parse_addr_map checks: string, number, three
  // strings, number. A row that differs makes that loader stop reading the map.
  cJSON *row = cJSON_CreateArray();
  cJSON_AddItemToArray(row, cJSON_CreateString(pt->tag->dev_tag_name != nullptr ? pt->tag->dev_tag_name : ""));
  cJSON_AddItemToArray(row, cJSON_CreateNumber(pt->mo->function_code));
  cJSON_AddItemToArray(row, cJSON_CreateString(decimal(pt->mo->addr).c_str()));
  cJSON_AddItemToArray(row, cJSON_CreateString(type_name(pt->mo->data_type)));
  cJSON_AddItemToArray(row, cJSON_CreateString(order));
  // The coefficient comes from the point itself here, whereas the IEC row takes it from the
  // point's iec part.
  cJSON_AddItemToArray(row, cJSON_CreateNumber(pt->coefficient));
  cJSON_AddItemToArray(point_info, row);
}

void mo_write_device_rows(const mq_north_dev_t &d, cJSON *point_info) {
  for (const auto *list : {&d.mo->coil_tag, &d.mo->inputb_tag, &d.mo->hold_tag, &d.mo->inputr_tag})
    for (const mq_north_tag_t *pt : *list) mo_write_inside_taginfo(pt, point_info);
}

// ---- station MQTT ----

const char *mq_property_name(int p) {
  static const char *const names[] = {"realdata", "system", "alarm", "sf"};
  // Null tells create_mq_inside_json that the property has no name, and the point is then logged
  // and left out.
  return p >= 0 && p < 4 ? names[p] : nullptr;
}

// Replaces the map file and writes the workbook; the text is returned.
vb::JsonText finish_writer(vb::JsonText text, const char *map_name, const char *what, int (*xlsx)(mq_xlsx_book_t *),
                           mq_xlsx_book_t *book, int *written) {
  // Cleared first, so that a failed text or a failed file leaves 0; it becomes 1 only after
  // north_write_file returned 0.
  if (written != nullptr) *written = 0;
  if (!text) {
    EMS_LOG(LOG_ERR, "create %s error!!!!", what);
  } else if (north_write_file(map_name, text.get()) == 0) {
    if (written != nullptr) *written = 1;
  }
  // Runs even when the text is missing or the map was not written: the workbook does not wait for
  // the map's success.
  xlsx(book);
  return text;
}

}  // namespace

vb::JsonText create_iec_inside_json(const mq_north_inside_t *inside) {
  const iec_proto_info_t *p = get_iec104_proto_info();
  vb::JsonPtr root = map_root(p);
  if (!root || inside == nullptr) return nullptr;
  cJSON_AddNumberToObject(root.get(), "periodReportEnable", p->periodReportEnable);
  cJSON_AddNumberToObject(root.get(), "reportInterval", p->reportInterval);
  cJSON *pts = cJSON_AddArrayToObject(root.get(), "pts");
  for (const auto &c : inside->mq_north_class) {
    iec_element shared;
    if (!north_class_has_own_units(c->class_type.c_str())) {
      // The lookup gets a local copy of the class type, cut to 31 characters.
      char key[32];
      std::snprintf(key, sizeof key, "%s", c->class_type.c_str());
      int id = 0;
      const int row = iec_match_by_class_type(key, get_iec104_proto_info()->iec_class_info, &id, 0);
      // A class without a row in the plan is left out together with all its devices.
      if (row < 0) continue;
      // Made before the devices are looked at, so a class without any IEC device still appears
      // with four empty lists.
      shared = add_iec_element(pts, static_cast<unsigned>(p->iec_class_info[row].str_addr));
    }
    for (const auto &d : c->mq_north_dev) {
      if (!d->iec) continue;
      // Copies four pointers, not the lists: devices of a shared class append to the same arrays
      // one after another.
      const iec_element el =
          north_class_has_own_units(d->class_type) ? add_iec_element(pts, d->iec->addr) : shared;
      const std::vector<mq_north_tag_t *> *lists[4] = {&d->iec->rp_tag, &d->iec->rm_tag, &d->iec->rc_tag,
                                                       &d->iec->rr_tag};
      for (int k = 0; k < 4; ++k)
        for (const mq_north_tag_t *pt : *lists[k])
          if (pt != nullptr) iec_write_inside_taginfo(el.points[k], pt, k);
    }
  }
  // The text is a separate allocation that outlives the tree. Printing can fail and give null,
  // which finish_writer checks for.
  return vb::JsonText(cJSON_Print(root.get()));
}

vb::JsonText create_mo_inside_json(const mq_north_inside_t *inside) {
  const mo_proto_info_t *p = get_mo_proto_info();
  vb::JsonPtr root = map_root(p);
  if (!root || inside == nullptr) return nullptr;
  cJSON *pts = cJSON_AddArrayToObject(root.get(), "pts");
  for (const auto &c : inside->mq_north_class) {
    // Stays null for a class with own units; mo_write_inside_taginfo ignores a null array.
    cJSON *shared = nullptr;
    if (!north_class_has_own_units(c->class_type.c_str())) {
      char key[32];
      std::snprintf(key, sizeof key, "%s", c->class_type.c_str());
      int id = 0;
      const int row = mo_match_by_class_type(key, get_mo_proto_info()->mo_class_info, &id, 0);
      if (row < 0) continue;
      const mo_class_info_t &r = p->mo_class_info[row];
      // The plan's sizes are the floor. All devices of the class are measured in a first pass,
      // because the element below already contains the final sizes, and their rows follow in a
      // second pass.
      mo_tables t;
      t.nb[X_CODE_TYPE] = r.nb_bits;
      t.nb[L_CODE_TYPE] = r.nb_input_bits;
      t.nb[B_CODE_TYPE] = r.nb_registers;
      t.nb[S_CODE_TYPE] = r.nb_input_registers;
      for (const auto &d : c->mq_north_dev)
        if (d->mo) hold_points(t, *d);
      shared = add_mo_element(pts, static_cast<unsigned>(r.str_addr), t);
    }
    for (const auto &d : c->mq_north_dev) {
      if (!d->mo) continue;
      cJSON *info = shared;
      if (north_class_has_own_units(d->class_type)) {
        // Fresh for every device, so the points of one unit never enlarge the tables of the next.
        mo_tables t;
        t.nb[X_CODE_TYPE] = MO_UNIT_BITS;
        t.nb[L_CODE_TYPE] = MO_UNIT_INPUT_BITS;
        t.nb[B_CODE_TYPE] = MO_UNIT_REGISTERS;
        t.nb[S_CODE_TYPE] = MO_UNIT_INPUT_REGISTERS;
        hold_points(t, *d);
        info = add_mo_element(pts, d->mo->addr, t);
      }
      mo_write_device_rows(*d, info);
    }
  }
  return vb::JsonText(cJSON_Print(root.get()));
}

vb::JsonText create_mq_inside_json(const mq_north_inside_t *inside) {
  vb::JsonPtr root(new_root());
  if (!root || inside == nullptr) return nullptr;
  // This map has no plan behind it, so it carries neither "ver" nor "server_port" and does not use
  // map_root.
  if (get_north_info()->need_add_version) cJSON_AddNumberToObject(root.get(), "version", 2);
  cJSON *classes = cJSON_AddArrayToObject(root.get(), "dev_class");
  for (const auto &c : inside->mq_north_class) {
    cJSON *co = cJSON_CreateObject();
    cJSON_AddStringToObject(co, "class_type", c->class_type.c_str());
    cJSON_AddStringToObject(co, "name", c->name);
    cJSON *devs = cJSON_AddArrayToObject(co, "devs");
    for (const auto &d : c->mq_north_dev) {
      cJSON *dobj = cJSON_CreateObject();
      cJSON_AddStringToObject(dobj, "no", d->no);
      cJSON_AddStringToObject(dobj, "name", d->disp_name);
      cJSON *tags = cJSON_AddArrayToObject(dobj, "tag_info");
      for (const auto &pt : d->mq_north_tag) {
        if (!pt || pt->tag == nullptr) continue;
        const tag_t *t = pt->tag;
        const char *prop = mq_property_name(t->property);
        // Lets through only the two value types that have a name, which is why the row below can
        // take everything that is not an integer as "F32".
        if (prop == nullptr || (t->data_type != TYPE_TAG_INT && t->data_type != TYPE_TAG_FLOAT)) {
          EMS_LOG(LOG_ERR, "device[%s] point %s: property %d or value type %d has no name, not listed", d->no,
                  t->name != nullptr ? t->name : "", t->property, t->data_type);
          continue;
        }
        cJSON *row = cJSON_CreateArray();
        cJSON_AddItemToArray(row, cJSON_CreateString(t->name != nullptr ? t->name : ""));
        cJSON_AddItemToArray(row, cJSON_CreateString(prop));
        cJSON_AddItemToArray(row, cJSON_CreateString(t->data_type == TYPE_TAG_INT ? "I32" : "F32"));
        cJSON_AddItemToArray(tags, row);
      }
      cJSON_AddItemToArray(devs, dobj);
    }
    cJSON_AddItemToArray(classes, co);
  }
  return vb::JsonText(cJSON_Print(root.get()));
}

// The text returned and written answer different questions: a text with written at 0 means that
// the map was built but its file could not be replaced.
vb::JsonText create_iec_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book, int *written) {
  return finish_writer(create_iec_inside_json(inside), "iec104_north_map.json", "iec104_north.json",
                       create_iec_external_xlsx, book, written);
}

vb::JsonText create_mo_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book, int *written) {
  return finish_writer(create_mo_inside_json(inside), "modbustcp_north_map.json", "modbustcp_north.json",
                       create_mo_external_xlsx, book, written);
}

vb::JsonText create_mq_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book, int *written) {
  return finish_writer(create_mq_inside_json(inside), "mqtt_north_map.json", "north_mqtt.json",
                       create_mq_external_xlsx, book, written);
}
