// The north point model: what one map generation turns the tag database
// into for one protocol, and the only source of every north map and of the
// spreadsheet export.
//
// A model has north classes (18 kinds of device, each with a unit plan),
// north devices and north points. A point has its place in the device's
// order, its kind (Modbus coil, input bit, holding or input register; IEC
// 104 remote point, measurement, control or regulation), its address, data
// type and coefficient. Everything of a model is made by one run and goes
// with it; what persists is on disk: the maps, the device address file that
// keeps unit addresses and sections stable from run to run, and the tag
// order files that keep point addresses stable.
//
// Address guards. The unit plan gives classes "PCS" (units 2 to 33), "BMS"
// (34 to 97) and "CELL" (98 to 161) a unit per device, and every other
// class one unit whose devices have sections of 500 addresses per Modbus
// table and 500/300/20/500 per IEC 104 kind. A device beyond its class's
// unit range is left out, and a point whose address would leave its
// section, reach the next kind's IEC 104 range or pass 65535 (Modbus) is
// not listed; both are logged with device and tag. So no point ever
// aliases another device's.
//
// Threads: a run executes in its caller's thread; runs are serialised by
// create_north_cfg (the north state and the plan counters are the
// process's). The tag database is only read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/enums.h"
#include "common/json.h"
#include "north/sort_lists.h"
#include "tagdb/tag.h"

enum n_protocol_type_t {
  N_PROTOCOL_TYPE_NONE = 0,
  N_PROTOCOL_TYPE_MQTT = 1,
  N_PROTOCOL_TYPE_MODBUS_TCP = 2,
  N_PROTOCOL_TYPE_IEC104 = 3,
  N_PROTOCOL_TYPE_MAX = 4,
};
// "none", "mqtt_north", "modbustcp_north", "iec104_north".
extern const char *const protocol[N_PROTOCOL_TYPE_MAX];

enum mo_fun_code_t { N_CODE_TYPE = 0, X_CODE_TYPE = 1, L_CODE_TYPE = 2, B_CODE_TYPE = 3, S_CODE_TYPE = 4 };
enum iec_code_t { N_CODE = 0, RP_CODE = 1, RM_CODE = 2, RC_CODE = 3, RR_CODE = 4 };

// Limits of a model.
inline constexpr int NORTH_MAX_CLASSES = 32;
inline constexpr int NORTH_MAX_CLASS_DEVS = 64;
inline constexpr int NORTH_MAX_DEV_TAGS = 3072;  // point slots of a device, and entries per kind
inline constexpr int NORTH_SPECIAL_SLOT = NORTH_SORT_ROWS_MAX;  // first slot of the special rows
inline constexpr int NORTH_MAX_XLSX_ITEMS = 2048;
inline constexpr int NORTH_DEV_NO_MAX = 31;  // device numbers and display names are cut to this

// ---- classes and the address plan ----
struct dev_cache_info_t {
  char no[32] = {};
  uint16_t addr = 0;
  uint16_t section_indx = 0;
};
// A north class. The cache holds the class's entries of the device address
// file (every entry the file has: an entry dropped would free its unit for
// another device).
struct class_name_t {
  const char *const *compatible;  // NULL-terminated; the first is the canonical key
  const char *name;               // display name, also the export's sheet name
  std::vector<dev_cache_info_t> ptr;
};
inline constexpr int num_class = 18;
// The units (Modbus unit identifiers, IEC 104 common addresses) of each
// class of both address plans, in class order.
struct north_unit_range {
  int str_addr, end_addr;
};
inline constexpr north_unit_range north_unit_plan[num_class] = {
    {1, 1},     {2, 33},    {34, 97},   {98, 161},  {162, 162}, {163, 163}, {164, 164}, {165, 165}, {166, 166},
    {167, 167}, {168, 168}, {169, 169}, {170, 170}, {171, 171}, {172, 172}, {173, 173}, {174, 174}, {175, 175}};
extern class_name_t _class_name[num_class];

struct mo_class_info_t {
  const char *const *compatible;
  int str_addr;
  int end_addr;
  // Table sizes of the class's shared unit: 500 per device of the class in
  // the model (a run adds them, its end sets them back to 0).
  uint16_t nb_bits, nb_input_bits, nb_registers, nb_input_registers;
};
struct mo_proto_info_t {
  char ver;
  int server_port;
  uint16_t start_bits, start_input_bits, start_registers, start_input_registers;
  mo_class_info_t mo_class_info[32];
};
struct iec_class_info_t {
  const char *const *compatible;
  int str_addr;
  int end_addr;
  uint16_t nb_rp, nb_rm, nb_rc, nb_rr;
};
struct iec_proto_info_t {
  char ver;
  int server_port;
  int periodReportEnable;
  int reportInterval;
  uint16_t start_RemotePoint, start_RemoteMeas, start_RemoteCtrl, start_RemoteRegu;
  iec_class_info_t iec_class_info[32];
};
mo_proto_info_t *get_mo_proto_info(void);
iec_proto_info_t *get_iec104_proto_info(void);

// Section sizes of the shared units.
inline constexpr int MO_SECTION_SIZE = 500;
inline constexpr int IEC_SECTION_RP = 500, IEC_SECTION_RM = 300, IEC_SECTION_RC = 20, IEC_SECTION_RR = 500;
// Smallest tables a unit of its own declares.
inline constexpr int MO_UNIT_BITS = 200, MO_UNIT_INPUT_BITS = 500, MO_UNIT_REGISTERS = 2000,
                     MO_UNIT_INPUT_REGISTERS = 2000;

// ---- the point model ----
struct mq_north_dev_t;
struct mq_north_class_t;

struct mo_north_tag_t {
  unsigned addr = 0;  // as shown in the map: from 1, 10001, 40001 or 30001
  uint8_t function_code = 0;  // mo_fun_code_t
  DATA_TYPE data_type = TYPE_BOOL;
  DATA_ORDER data_order = ORDER_A;
  double coefficient = 0;  // placeholders 1.0; else the point's coefficient counts
};
struct iec_north_tag_t {
  unsigned addr = 0;    // remote control or regulation IOA
  unsigned addr_S = 0;  // remote measurement IOA
  unsigned addr_P = 0;  // remote point IOA
  DATA_TYPE data_type = TYPE_BOOL;
  unsigned changeReport = 1;
  double coefficient = 1.0;
  iec_code_t code = N_CODE;  // the kind it was assigned as (RC, RR: addr is a command IOA)
};
struct mq_north_tag {
  tag_t *tag = nullptr;  // the live tag, a row copy or a placeholder
  mq_north_dev_t *ptr = nullptr;
  std::optional<mo_north_tag_t> mo;    // the protocol record (none in station MQTT runs)
  std::optional<iec_north_tag_t> iec;
  int limit = 0;  // 0 read-only, 1 read-write
  double coefficient = 1.0;
};
typedef struct mq_north_tag mq_north_tag_t;

struct mo_north_dev_t {
  uint16_t addr = 0;  // unit id
  std::vector<mq_north_tag_t *> coil_tag, inputb_tag, hold_tag, inputr_tag;  // entry counts: their sizes
  // Next address offsets in the section (registers take 2).
  int nb_bits = 0, nb_input_bits = 0, nb_registers = 0, nb_input_registers = 0;
  uint16_t section_indx = 0;
};
struct iec_north_dev_t {
  uint16_t addr = 0;  // common address
  std::vector<mq_north_tag_t *> rp_tag, rm_tag, rc_tag, rr_tag;
  int nb_rp = 0, nb_rm = 0, nb_rc = 0, nb_rr = 0;  // next address offsets in the section
  uint16_t section_indx = 0;
};

// Points of one kind that a device could not list, told once per device.
struct north_dropped_t {
  int count = 0;
  std::string first;  // the first point's name
  unsigned addr = 0;  // and the address it would have had (0: none left)
};

struct mq_north_dev_t {
  char no[32] = {};
  char disp_name[32] = {};
  std::string dev_type;
  std::optional<std::string> dev_child_type;  // a "METER" device's, when it has one
  char class_type[32] = {};                   // the canonical class key
  std::unique_ptr<mo_north_dev_t> mo;         // the protocol record
  std::unique_ptr<iec_north_dev_t> iec;
  mq_north_class_t *ptr = nullptr;
  // Point slots: 0 to 999 the sort rows, 1000 to 1031 the special rows,
  // then the device's other tags; an empty slot is skipped. num is size().
  std::vector<std::unique_ptr<mq_north_tag_t>> mq_north_tag;
  int num() const { return static_cast<int>(mq_north_tag.size()); }
  // Private copies of the sort rows and special rows, placeholders of saved
  // points the device no longer has, and the texts they point at.
  std::deque<tag_t> fix_tags;
  std::deque<tag_t> fix_special;
  std::deque<tag_t> placeholders;
  std::deque<std::string> texts;
  const char *keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }
  // By kind (Modbus function code, or IEC 104 code): points not listed, and
  // saved addresses not taken back.
  north_dropped_t dropped[5];
  north_dropped_t resaved;
};
// Counts one point in a tally (the first one named).
void north_tally(north_dropped_t &t, const tag_t *tag, unsigned addr);
// Logs a device's tallies, once each, and clears them.
void north_report_dropped(mq_north_dev_t *dev);

struct mq_north_class_t {
  int index = 0;  // place in the model
  std::string class_type;
  char name[64] = {};
  int str_addr = 0;  // of the class's plan entry (Modbus and IEC 104 runs)
  int end_addr = 0;
  std::vector<std::unique_ptr<mq_north_dev_t>> mq_north_dev;
  int num() const { return static_cast<int>(mq_north_dev.size()); }
};
struct mq_north_inside_t {
  std::vector<std::unique_ptr<mq_north_class_t>> mq_north_class;
  int num() const { return static_cast<int>(mq_north_class.size()); }
};

// ---- the export model ----
struct mo_xlsx_item_t {
  unsigned addr;
  uint8_t function_code;
  DATA_TYPE data_type;
  double coefficient;
};
struct iec_xlsx_item_t {
  unsigned addr;
  unsigned addr_S;
  DATA_TYPE data_type;
  double coefficient;
};
struct mq_xlsx_item_t {
  std::string name;          // 63 bytes at most
  std::string dev_tag_name;  // 95
  std::string disp_name;     // 63
  int data_type = 0;
  int property = 0;
  double scale = 0;
  int active = 0;
  int limit = 0;
  std::optional<std::string> desc;
  std::optional<mo_xlsx_item_t> mo;
  std::optional<iec_xlsx_item_t> iec;
};
struct mo_xlsx_dev_t {
  unsigned addr = 0;
  std::vector<mq_north_tag_t *> coil_tag, inputb_tag, hold_tag, inputr_tag;
};
struct iec_xlsx_dev_t {
  uint16_t addr = 0;
  std::vector<mq_north_tag_t *> rp_tag, rm_tag, rc_tag, rr_tag;
};
struct mq_xlsx_dev_t {
  char no[32] = {};
  char disp_name[32] = {};
  std::optional<mo_xlsx_dev_t> mo;
  std::optional<iec_xlsx_dev_t> iec;
  std::vector<mq_xlsx_item_t> mq_xlsx_item;
};
struct mq_xlsx_sheet_t {
  void *worksheet = nullptr;
  char name[64] = {};
  int cuurent_row = 0;
  std::vector<std::unique_ptr<mq_xlsx_dev_t>> mq_xlsx_dev;
};
struct mq_xlsx_book_t {
  void *workbook = nullptr;
  char name[128] = {};
  std::vector<std::unique_ptr<mq_xlsx_sheet_t>> mq_xlsx_sheet;
};

// ---- the north state ----
// One saved point of a tag order file.
struct tag_order_t {
  char tag_name[64] = {};
  char dev_no[32] = {};
  char dev_type[64] = {};
  int address = 0;
  int active = 0;
  int protocol_type = 0;
  bool has_ctrl_address = false;  // IEC 104 command IOA recorded
  int ctrl_address = 0;
};
struct mq_north_info_t {
  std::unique_ptr<mq_xlsx_book_t> mq_xlsx_book;
  std::unique_ptr<mq_north_inside_t> mq_north_inside;
  std::unique_ptr<::mq_north_tag_sort_list> mq_north_tag_sort_list;
};
struct north_info_t {
  n_protocol_type_t protocol_type = N_PROTOCOL_TYPE_NONE;
  mq_north_info_t mq_north_info;
  int exist = 0;            // the device address cache was loaded this run
  int tag_order_exist = 0;  // a tag order file was loaded this run
  int language = 0;         // 1 Chinese, 0 English
  int need_add_version = 0;
  std::vector<tag_order_t> tag_order_list;
  int tag_order_count = 0;
  // Entries of the running protocol by device number, in file order.
  std::unordered_map<std::string, std::vector<const tag_order_t *>> tag_order_by_dev;
};
north_info_t *get_north_info(void);

// ---- a device of the tag database as the walk hands it over ----
struct north_src_dev {
  device_t *dev = nullptr;
  std::vector<tag_t *> ro, rw, sys;
};

struct slave_ems_dev_view;
// Calls f(dev, view) for every device the north interfaces cover, in
// order: every device of every channel of root (view nullptr; none when
// root is nullptr), then the mirrored devices of every group member with a
// mirror record (view: the mirror's lists, valid during the call).
void for_each_north_device(vantor_bridge_t *root,
                           const std::function<void(device_t *, const slave_ems_dev_view *)> &f);
// A device's north class key: its dev_type, "<child>_<dev_type>" for a
// meter with a sub-type ("GRID_METER"), cut to the buffer.
void north_class_key(const device_t *dev, char (&key)[32]);

// ---- classes ----
// The class whose compatible list holds the key in class_type (a buffer of
// 32 bytes): its index, with the canonical key written over the buffer and
// the key's place in the list in *p_compatible_id; -1 when none holds it.
int match_by_class_type(char *class_type, int *p_compatible_id, int log_flag);
// The compatible list of the class holding the key, or nullptr.
const char *const *external_match_by_class_type(const char *class_type);
int mo_match_by_class_type(char *class_type, mo_class_info_t *mo_class_info, int *p_compatible_id, int log_flag);
int iec_match_by_class_type(char *class_type, iec_class_info_t *iec_class_info, int *p_compatible_id, int log_flag);
// "PCS", "BMS", "CELL" and "EMS" have a unit (and a map element) per device.
bool north_class_has_own_units(const char *class_type);

// ---- building the model ----
std::unique_ptr<mq_north_inside_t> mq_north_init(void);
std::unique_ptr<mq_xlsx_book_t> mq_xlsx_init(void);
std::unique_ptr<mq_north_dev_t> mq_device_create(const north_src_dev &dev);
mq_north_class_t *mq_class_create(vantor_bridge_t *root, mq_north_inside_t *inside, const north_src_dev &dev);
// Places north_dev in its class (or drops it: class full, unit beyond the
// class's range); 0, -1 without a device or class.
int mq_dev_add_to_class(const north_src_dev &dev, std::unique_ptr<mq_north_dev_t> north_dev, mq_north_class_t *cls);
void mq_load_device_cfg(vantor_bridge_t *root, mq_north_inside_t *inside);
// The device's cache entry, found or made: 0; -1 its key matches no class;
// -2 a new unit would be beyond the class's range (no entry made).
int get_dev_cache_by_class_type(const mq_north_dev_t *north_dev, dev_cache_info_t **dev_cache_ptr);
int _find_addr_max(const dev_cache_info_t *entries, int n);
int _find_section_indx_max(const dev_cache_info_t *entries, int n);

// Gives a point its coefficient, limit and (Modbus, IEC 104 runs) its
// record with a fresh address: 0; -1 when it gets no record (no plan entry,
// or the address would leave its section: logged).
int mq_get_tag_info(mq_north_tag_t *point, const char *limit, mo_fun_code_t fun_code, iec_code_t iec_code);
// The coefficient of a tag's scale: 1 for a scale of 1, else 1/scale; a
// scale of 0 (or not finite) gives 1, with a warning naming the point.
double north_coefficient(const tag_t *tag);
// The Modbus register type of a tag.
DATA_TYPE north_register_type(const tag_t *tag);

// ---- the device address file ----
int mq_load_dev_addr_info(const char *path);
vb::JsonText much_create_dev_info(void);
vb::JsonText single_create_dev_info(const mq_north_inside_t *inside, int state);
// 0 written, -1 not.
int save_dev_addr_info_file(const mq_north_inside_t *inside);
void clear_dev_info(void);

// ---- the version rule ----
int check_json_version(const char *path);
void check_config_version_and_set_flag(void);

// ---- the export model ----
void mq_inside_sync_xlsx(const mq_north_inside_t *inside, mq_xlsx_book_t *book, n_protocol_type_t proto);

// ---- admission and saved order ----
int mq_tag_add_to_dev(const north_src_dev &dev, mq_north_dev_t *north_dev, const mq_north_tag_sort_t *sort_list);
void read_tag_order(void);
// 0 written, -1 not.
int save_tag_order(const mq_north_inside_t *inside);
// The tag order file of a protocol (its path under the root).
std::string tag_order_path(n_protocol_type_t proto);

// ---- plan counters and point lists ----
void clear_mo_class_nb(mo_class_info_t *mo_class_info);
void clear_iec104_class_nb(iec_class_info_t *iec_class_info);
void init_mo_north_dev(mo_north_dev_t *dev);
void init_iec_north_dev(iec_north_dev_t *dev);
void mq_free_total(mq_north_info_t *info);

// ---- helpers of the admission (address plan of one device) ----
// Whether addr keeps a point of that table or kind inside the device's
// section (shared units) and its table's or kind's range.
bool north_mo_address_fits(const mq_north_dev_t *dev, mo_fun_code_t fc, unsigned addr);
bool north_iec_address_fits(const mq_north_dev_t *dev, iec_code_t code, unsigned addr);
// The next address of the table or kind from the device's offset, and the
// offset itself.
unsigned north_mo_fresh_address(mq_north_dev_t *dev, mo_fun_code_t fc);
unsigned north_iec_fresh_address(mq_north_dev_t *dev, iec_code_t code);
int &north_mo_offset(mq_north_dev_t *dev, mo_fun_code_t fc);
int &north_iec_offset(mq_north_dev_t *dev, iec_code_t code);
int north_mo_width(mo_fun_code_t fc);
// A new record of that table or kind (addresses: Modbus addr; IEC 104 none).
void north_mo_record(mq_north_tag_t *pt, mo_fun_code_t fc, unsigned addr);
void north_iec_record(mq_north_tag_t *pt, iec_code_t code);

// ---- the map writers (each: map text, replaced file, workbook) ----
// The map text, or an empty handle.
vb::JsonText create_iec_inside_json(const mq_north_inside_t *inside);
vb::JsonText create_mo_inside_json(const mq_north_inside_t *inside);
vb::JsonText create_mq_inside_json(const mq_north_inside_t *inside);
// Writer entries of the run: the map text (empty when it could not be
// made); *written 1 when the map file was replaced.
vb::JsonText create_iec_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book, int *written);
vb::JsonText create_mo_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book, int *written);
vb::JsonText create_mq_relate_file(mq_north_inside_t *inside, mq_xlsx_book_t *book, int *written);
// The workbooks of the export: 0, -1 not made.
int create_iec_external_xlsx(mq_xlsx_book_t *book);
int create_mo_external_xlsx(mq_xlsx_book_t *book);
int create_mq_external_xlsx(mq_xlsx_book_t *book);

// ---- the run ----
inline constexpr const char *NORTH_DIR = "/app/config/north";
// 1 when the path exists, else 0.
int file_exists(const char *path);
// The directory of the north files, created 0755 when missing: 0, -1.
int check_dir(void);
// Writes one file of the north directory whole (the old one stays until
// the new one is complete): 0, -1 (logged).
int north_write_file(const char *name, const char *text);
// One generation run for protocol_type of the north state: 0, -1 when it
// could not make its models or directory or write the map file.
int automatic_north_start(void);
int north_init(void);
