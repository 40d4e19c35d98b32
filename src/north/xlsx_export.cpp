// The spreadsheet export of the north maps (see xlsx_export.h).
#include "north/xlsx_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/enums.h"
#include "common/file_util.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/language.h"

namespace {

// Writes the north maps as workbooks, one function each for IEC 104, Modbus TCP and MQTT, from a
// book that is already filled. All three go through write_book, which opens a temporary file, adds
// the cover sheet and one sheet per class, and lets a protocol's own lambda write the device
// blocks. The sheet's cuurent_row carries the next free row from one device to the next. Rows must
// be written from top to bottom, since finished rows leave memory. Cell errors are logged and do
// not stop the export; its result is that of commit().
constexpr const char *kMax32 = "the maximum support is 32";
constexpr const char *kMax64 = "the maximum support is 64";
constexpr double kFontSize = 12;
// An RGB value: 0x00FFFF has no red and full green and blue.
constexpr lxw_color_t kCyan = 0xFFFF;
constexpr lxw_row_t kDeviceGap = 10;  // empty rows after a device block

}  // namespace

namespace {

// The cover-sheet rows: the class names and remarks, in class order.
constexpr const char *kCoverNames[num_class] = {
    "EMS",      "PCS",          "BMS",  "CELL",    "GRID_METER", "PCS_METER", "TRAS_LV_METER", "LOAD_METER", "PV_METER",
    "DG_METER", "OTHERS_METER", "DIDO", "AIRCOND", "TMS",        "PV",        "DG",            "FIRE",       "OTHERS"};

// Class 0 gets no remark, class 1 the limit of 32 and all later ones 64. The text also serves as
// the key that xlsx_home_page passes to language_translate.
constexpr const char *cover_remark(int i) { return i == 0 ? "" : i == 1 ? kMax32 : kMax64; }

// Rows with the units of the address plan, or with addresses 0 (station MQTT).
template <std::size_t... I>
constexpr std::array<home_page_t, num_class> cover_rows(bool units, std::index_sequence<I...>) {
  // The pack expansion makes one row for each index I, so kCoverNames and north_unit_plan must
  // list the classes in the same order. A name moved in one alone would get another class's
  // addresses.
  return {home_page_t{kCoverNames[I], units ? north_unit_plan[I].str_addr : 0, units ? north_unit_plan[I].end_addr : 0,
                      cover_remark(static_cast<int>(I))}...};
}

// Computed at compile time, so the page pointers below are usable before any run-time
// initialisation.
constexpr std::array<home_page_t, num_class> kPlanRows = cover_rows(true, std::make_index_sequence<num_class>{});
constexpr std::array<home_page_t, num_class> kMqttRows = cover_rows(false, std::make_index_sequence<num_class>{});

}  // namespace

// The IEC 104 and Modbus TCP cover sheets share the address plan.
const home_page_t *const _iec_home_page = kPlanRows.data();
const home_page_t *const _mo_home_page = kPlanRows.data();
// The pointer carries no row count. The num passed along with it must not exceed num_class, the
// size of the array behind it.
const home_page_t *const _mq_home_page = kMqttRows.data();

// Indexed directly by the protocol type, so the order must follow n_protocol_type_t. Neighbouring
// literals without a comma between them join into one entry, which is how the longer texts span
// two lines.
const char *const _pro_dec_CN[N_PROTOCOL_TYPE_MAX] = {
    "",
    "本协议适用于布雷洛克科技有限公司EMS北向与云平台之间的通信。采用 Ethernet(Mqtt)通信规约",
    "本协议适用于布雷洛克科技有限公司EMS北向与Modbus主站之间的通信，默认端口：502。采用 Ethernet(Modbus "
    "TCP)通信规约，多字节统一使用大端格式，设备地址和寄存器地址(十进制)",
    "本协议适用于布雷洛克科技有限公司EMS北向与104主站的通信，默认端口：2404。采用 "
    "Ethernet(IEC104规约2002版)通信规约，ASDU地址和寄存器地址(十进制)",
};

// Same order as the Chinese table, because xlsx_home_page uses one index for whichever of the two
// the language selects.
const char *const _pro_dec_US[N_PROTOCOL_TYPE_MAX] = {
    "",
    "This agreement applies to the communication between EMS and the cloud platform of Brelox Technologies Ltd. It "
    "adopts the Ethernet(MQTT) communication protocol.",
    "This agreement applies to the communication between EMS and the Modbus master station. The default port is 502. "
    "It adopts the Ethernet(Modbus TCP) communication protocol. Multi-byte data uniformly uses the big-endian format, "
    "and the device addresses and register addresses are in decimal.",
    "This agreement applies to the communication between EMS and the IEC104 master station. The default port is "
    "2404. It adopts the Ethernet(IEC104 2002 Edition) communication protocol, and the ASDU addresses and register "
    "addresses are in decimal.",
};

// Indexed by the data_type of the IEC and Modbus records: 1 is I32 and 3 is F32. The MQTT items
// count differently and have their own table in create_mq_external_xlsx.
const char *const xlsx_data_type[XLSX_DATA_TYPE_COUNT] = {"BOOL", "I32", "U32", "F32", "U8", "I16", "U16"};

namespace {
constexpr const char *kDynCn = "动态增容模式使用";
constexpr const char *kDynEn = "Use of dynamic capacity expansion mode";
constexpr const char *kBeatCn = "每5秒对该点位进行0/1切换写入,当该点位1分钟未变化时,自动停机";
constexpr const char *kBeatEn =
    "Switch the value of this point between 0 and 1 every 5 seconds. If the value remains unchanged for 1 minute, "
    "trigger an automatic shutdown.";
}  // namespace

// Searched by exact tag name, and used for tags that bring no description of their own. Several
// tags share one text pair.
const dynamic_desc_entry_t g_dynamic_desc_tab[DYNAMIC_DESC_COUNT] = {
    {"DemandStartHour", kDynCn, kDynEn},    {"DemandStartMin", kDynCn, kDynEn},
    {"DemandEndHour", kDynCn, kDynEn},      {"DemandEndMin", kDynCn, kDynEn},
    {"chargeStartPower", kDynCn, kDynEn},   {"dischargeThreshold", kDynCn, kDynEn},
    {"Iec104Heartbeat", kBeatCn, kBeatEn},  {"ModbusTcpHeartbeat", kBeatCn, kBeatEn},
};

// ---- formats ----

namespace {

// The workbook owns the format and frees it, so the pointer must not be used after commit(). A
// null result may still be passed to the cell writers, which then use the default format.
lxw_format *new_format(lxw_workbook *workbook, uint8_t align, bool wrap, bool bold, double font_size) {
  if (workbook == nullptr) return nullptr;
  lxw_format *f = workbook_add_format(workbook);
  if (f == nullptr) return nullptr;
  format_set_align(f, align);
  if (wrap) format_set_text_wrap(f);
  if (bold) format_set_bold(f);
  format_set_font_size(f, font_size);
  return f;
}

}  // namespace

lxw_format *create_center_format(lxw_workbook *workbook, double font_size) {
  return new_format(workbook, LXW_ALIGN_CENTER, true, false, font_size);
}

lxw_format *create_center_bold_format(lxw_workbook *workbook, double font_size) {
  return new_format(workbook, LXW_ALIGN_CENTER, true, true, font_size);
}

lxw_format *create_center_bold_bg_format(lxw_workbook *workbook, lxw_color_t bg_color, double font_size) {
  lxw_format *f = new_format(workbook, LXW_ALIGN_CENTER, false, true, font_size);
  // The background colour is enough on its own: with no pattern set, the library fills the cell
  // solid.
  if (f != nullptr) format_set_bg_color(f, bg_color);
  return f;
}

lxw_format *create_left_format(lxw_workbook *workbook, double font_size) {
  return new_format(workbook, LXW_ALIGN_LEFT, true, false, font_size);
}

lxw_format *create_left_bold_format(lxw_workbook *workbook, double font_size) {
  return new_format(workbook, LXW_ALIGN_LEFT, true, true, font_size);
}

// ---- cell writers ----

int write_string_cell(lxw_worksheet *worksheet, lxw_row_t row, lxw_col_t col, const char *string, lxw_format *format) {
  // The code is returned as well as logged, but the sheet writers ignore it, so one rejected cell
  // does not cost the workbook. A null or empty text with a format is written as a blank formatted
  // cell.
  const lxw_error e = worksheet_write_string(worksheet, row, col, string, format);
  if (e != LXW_NO_ERROR)
    EMS_LOG(LOG_ERR, "Error in worksheet_write_string().\nstring %s，Error %d = %s\n", string != nullptr ? string : "",
            static_cast<int>(e), lxw_strerror(e));
  return static_cast<int>(e);
}

// Mind the argument order: the format comes before the number here, while write_string_cell takes
// it last.
int write_number_cell(lxw_worksheet *worksheet, lxw_row_t row, lxw_col_t col, lxw_format *format, double number) {
  const lxw_error e = worksheet_write_number(worksheet, row, col, number, format);
  if (e != LXW_NO_ERROR)
    EMS_LOG(LOG_ERR, "Error in worksheet_write_number().\nnumber %f，Error %d = %s\n", number, static_cast<int>(e),
            lxw_strerror(e));
  return static_cast<int>(e);
}

int set_column_width(lxw_worksheet *worksheet, lxw_col_t first_col, lxw_col_t last_col, double width) {
  // Both columns are included, so 0 and 2 set three columns. The null format leaves the cells to
  // their own formats.
  const lxw_error e = worksheet_set_column(worksheet, first_col, last_col, width, nullptr);
  if (e != LXW_NO_ERROR)
    EMS_LOG(LOG_ERR, "Error in worksheet_set_column().\nError %d = %s\n", static_cast<int>(e), lxw_strerror(e));
  return static_cast<int>(e);
}

int set_row_height(lxw_worksheet *worksheet, lxw_row_t row, double height) {
  const lxw_error e = worksheet_set_row(worksheet, row, height, nullptr);
  if (e != LXW_NO_ERROR)
    EMS_LOG(LOG_ERR, "Error in worksheet_set_row().\nError %d = %s\n", static_cast<int>(e), lxw_strerror(e));
  return static_cast<int>(e);
}

int merge_cells(lxw_worksheet *worksheet, lxw_row_t first_row, lxw_col_t first_col, lxw_row_t last_row,
                lxw_col_t last_col, const char *data, lxw_format *format) {
  // Rows and columns count from 0 and the last ones are included. The library refuses to merge a
  // single cell, so the range must span at least two.
  const lxw_error e = worksheet_merge_range(worksheet, first_row, first_col, last_row, last_col, data, format);
  if (e != LXW_NO_ERROR)
    EMS_LOG(LOG_ERR, "Error in worksheet_merge_range().\nError %d = %s\n", static_cast<int>(e), lxw_strerror(e));
  return static_cast<int>(e);
}

// ---- descriptions ----

std::optional<std::string> dup_lang_desc(const char *desc_cn, const char *desc_en, int language, const char *tagname) {
  // Any language other than 0 selects the Chinese text. A missing text and a failed copy take the
  // same way out: one log line and no value.
  const char *text = language != 0 ? desc_cn : desc_en;
  try {
    if (text != nullptr) return std::string(text);
  } catch (const std::bad_alloc &) {
  }
  EMS_LOG(LOG_ERR, "add_dynamic_desc: strdup failed for tag %s", tagname != nullptr ? tagname : "");
  return std::nullopt;
}

std::optional<std::string> add_dynamic_desc(const char *tagname) {
  if (tagname == nullptr || tagname[0] == '\0') return std::nullopt;
  const north_info_t *info = get_north_info();
  if (info == nullptr) return std::nullopt;
  // For "Iec104Heartbeat" and language 0 this returns the English heartbeat text. A tag that is
  // not in the table is the ordinary case and is not logged.
  for (const dynamic_desc_entry_t &e : g_dynamic_desc_tab)
    if (std::strcmp(e.tag, tagname) == 0) return dup_lang_desc(e.desc_cn, e.desc_en, info->language, tagname);
  return std::nullopt;
}

// ---- cover sheet ----

int xlsx_home_page(lxw_workbook *workbook, n_protocol_type_t type, const home_page_t *home_page, int num) {
  const char *sheet_name = language_translate("Address code allocation");
  lxw_worksheet *ws = workbook != nullptr ? workbook_add_worksheet(workbook, sheet_name) : nullptr;
  if (ws == nullptr) {
    // Adding a sheet reports failure just by a null pointer, so the name is validated again to get
    // a reason for the log. Without a workbook there is nothing to validate, hence the fixed code.
    const lxw_error e = workbook != nullptr ? workbook_validate_sheet_name(workbook, sheet_name) : LXW_ERROR_NULL_PARAMETER_IGNORED;
    EMS_LOG(LOG_ERR, "Error in workbook_add_worksheet()Error = %s\n", lxw_strerror(e));
    EMS_LOG(LOG_ERR, "Failed to create the worksheet!!!");
    return -1;
  }
  lxw_format *head = create_center_bold_bg_format(workbook, kCyan, kFontSize);
  lxw_format *bold = create_left_bold_format(workbook, kFontSize);
  lxw_format *left = create_left_format(workbook, kFontSize);
  set_column_width(ws, 0, 2, 30);
  set_column_width(ws, 3, 3, 40);
  // Set while row 0 is still the current row. Once row 1 is begun, constant-memory mode has
  // written row 0 out and its height can no longer change.
  set_row_height(ws, 0, 80);

  const int lang = get_north_info()->language;
  // Guards the table index below; a type outside the range gives an empty description instead of a
  // read past the table.
  const bool known = type > N_PROTOCOL_TYPE_NONE && type < N_PROTOCOL_TYPE_MAX;
  const char *desc = known ? (lang != 0 ? _pro_dec_CN[type] : _pro_dec_US[type]) : "";
  merge_cells(ws, 0, 0, 0, 3, desc, head);

  static const char *const headings[] = {"Device name", "Start address code", "End address code", "Remarks"};
  for (lxw_col_t c = 0; c < 4; ++c) write_string_cell(ws, 1, c, language_translate(headings[c]), bold);

  // Rows 0 and 1 hold the description and the headings. The loop leaves row just past the last
  // class: 18 classes fill rows 2 to 19 and the creation time goes to row 20. A null home_page
  // puts it in row 2.
  lxw_row_t row = 2;
  for (int i = 0; home_page != nullptr && i < num; ++i, ++row) {
    const home_page_t &h = home_page[i];
    write_string_cell(ws, row, 0, language_translate(h.name), left);
    write_number_cell(ws, row, 1, left, h.s_addr);
    write_number_cell(ws, row, 2, left, h.e_addr);
    if (h.dec != nullptr && h.dec[0] != '\0') write_string_cell(ws, row, 3, language_translate(h.dec), left);
  }

  const std::time_t now = static_cast<std::time_t>(vb::epoch_s());
  std::tm tm{};
  // The _r form fills a local tm and so does not share a static buffer with other threads.
  localtime_r(&now, &tm);
  char stamp[64] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char line[128] = {};
  std::snprintf(line, sizeof line, "%s: %s", language_translate("Creation time"), stamp);
  merge_cells(ws, row, 0, row, 3, line, left);
  return 0;
}

// ---- sheet pieces ----

namespace {

const char *text_or(const char *s, const char *fallback) { return s != nullptr && s[0] != '\0' ? s : fallback; }

// Data types come from the records unchecked, so negative and too large values are caught here
// before they index the table. property_text does the same for properties.
const char *data_type_name(int t) { return t >= 0 && t < XLSX_DATA_TYPE_COUNT ? xlsx_data_type[t] : "unknown"; }

const char *property_text(int p) { return p >= 0 && p < PROPERTY_MAX ? property_name[p] : "unknown"; }

// The description column: the tag's own, else its dynamic one.
void write_desc(lxw_worksheet *ws, lxw_row_t row, lxw_col_t col, lxw_format *f, const char *own, const char *name) {
  if (own != nullptr && own[0] != '\0') {
    write_string_cell(ws, row, col, own, f);
    return;
  }
  // d keeps the string alive during the write. When neither source has a text, the cell is left
  // unwritten.
  if (const auto d = add_dynamic_desc(name)) write_string_cell(ws, row, col, d->c_str(), f);
}

void write_reserved(lxw_worksheet *ws, lxw_row_t row, lxw_col_t name_col, lxw_col_t valid_col, lxw_format *f) {
  // Call this last for a row: it replaces the name that the item writer has already put there.
  // That works in constant-memory mode as long as no later row has been started.
  write_string_cell(ws, row, valid_col, language_translate("Invalid"), f);
  write_string_cell(ws, row, name_col, language_translate("Reserved"), f);
}

}  // namespace

void iec_write_worksheet_title(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format, iec_code_t iec_code) {
  const char *first = "Not supported";
  switch (iec_code) {
    case RP_CODE: first = "Teleindication address"; break;
    case RM_CODE: first = "Telemeasurement address"; break;
    case RC_CODE: first = "Telecommand address"; break;
    case RR_CODE: first = "Teleadjusting address"; break;
    default: break;
  }
  // Copied into a string because utf8_cut shortens it in place and the translated text is not ours
  // to change.
  std::string head = language_translate(first);
  vb::utf8_cut(head, 31);
  write_string_cell(worksheet, row, 0, head.c_str(), format);
  static const char *const rest[] = {"Name", "Permission", "Data type", "Precision", "Attribute", "Description",
                                     "Is it valid (default: valid)"};
  // Column 0 holds the address heading, so these seven shift by one into columns 1 to 7, matching
  // iec_write_worksheet_item.
  for (lxw_col_t c = 0; c < 7; ++c) write_string_cell(worksheet, row, c + 1, language_translate(rest[c]), format);
}

void iec_write_worksheet_item(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format,
                              const mq_north_tag_t *mq_north_tag, iec_code_t iec_code) {
  // Nothing is written for such an entry, but the caller has already counted its row, so an empty
  // row remains in the sheet.
  if (mq_north_tag == nullptr || mq_north_tag->tag == nullptr || !mq_north_tag->iec) return;
  const tag_t *t = mq_north_tag->tag;
  const iec_north_tag_t &r = *mq_north_tag->iec;
  // One record can carry several addresses: RP_CODE shows addr_P, RM_CODE shows addr_S, and the
  // other two codes show addr. The same tag may thus appear under different addresses in different
  // sections.
  unsigned ioa = r.addr;
  if (iec_code == RP_CODE) ioa = r.addr_P;
  if (iec_code == RM_CODE) ioa = r.addr_S;
  write_number_cell(worksheet, row, 0, format, ioa);
  write_string_cell(worksheet, row, 1, text_or(t->disp_name, "unknown"), format);
  write_string_cell(worksheet, row, 2, iec_code == RP_CODE || iec_code == RM_CODE ? "RO" : "WO", format);
  write_string_cell(worksheet, row, 3, data_type_name(r.data_type), format);
  // The precision here is the record's own coefficient, whereas the Modbus sheet shows the tag's
  // scale.
  write_number_cell(worksheet, row, 4, format, r.coefficient);
  write_string_cell(worksheet, row, 5, property_text(t->property), format);
  write_desc(worksheet, row, 6, format, t->desc, t->name);
  // The value 0 marks a valid point and any other one a reserved point, contrary to what the
  // member's name suggests.
  if (t->active.load() != 0) write_reserved(worksheet, row, 1, 7, format);
}

int iec_compare_rm_tag_by_addr_S(const mq_north_tag_t *a, const mq_north_tag_t *b) {
  // Missing records compare as equal to everything, which alone is no proper sort order.
  // create_iec_external_xlsx therefore sorts such entries out before it calls this.
  if (a == nullptr || b == nullptr || !a->iec || !b->iec) return 0;
  if (a->iec->addr_S < b->iec->addr_S) return -1;
  return a->iec->addr_S > b->iec->addr_S ? 1 : 0;
}

void mo_write_worksheet_title(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format) {
  static const char *const titles[] = {"Function code", "Address",   "Name",        "Permission",
                                       "Data type",     "Precision", "Attribute",   "Description",
                                       "Is it valid (default: valid)"};
  // The nine headings must stay in step with the column numbers 0 to 8 in mo_write_worksheet_item.
  for (lxw_col_t c = 0; c < 9; ++c) write_string_cell(worksheet, row, c, language_translate(titles[c]), format);
}

void mo_write_worksheet_item(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format,
                             const mq_north_tag_t *mq_north_tag) {
  if (mq_north_tag == nullptr || mq_north_tag->tag == nullptr || !mq_north_tag->mo) return;
  const tag_t *t = mq_north_tag->tag;
  const mo_north_tag_t &r = *mq_north_tag->mo;
  write_number_cell(worksheet, row, 0, format, r.function_code);
  write_number_cell(worksheet, row, 1, format, r.addr);
  write_string_cell(worksheet, row, 2, text_or(t->disp_name, ""), format);
  // A limit of exactly 1 means writable; any other value is shown as read-only. The MQTT sheet
  // uses the same rule.
  write_string_cell(worksheet, row, 3, mq_north_tag->limit == 1 ? "RW" : "RO", format);
  write_string_cell(worksheet, row, 4, data_type_name(r.data_type), format);
  write_number_cell(worksheet, row, 5, format, t->scale.load());
  write_string_cell(worksheet, row, 6, property_text(t->property), format);
  write_desc(worksheet, row, 7, format, t->desc, t->name);
  if (t->active.load() != 0) write_reserved(worksheet, row, 2, 8, format);
}

void mq_write_worksheet_title(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format) {
  static const char *const titles[] = {"TAG",       "Name",        "Permission", "Data type",
                                       "Attribute", "Description", "Is it valid (default: valid)"};
  // The matching cells are written in the lambda of create_mq_external_xlsx, so a changed column
  // order must be changed there too.
  for (lxw_col_t c = 0; c < 7; ++c) write_string_cell(worksheet, row, c, language_translate(titles[c]), format);
}

std::string xlsx_export_path(const char *name) {
  return vb_path(std::string(XLSX_EXPORT_DIR) + "/" + (name != nullptr ? name : ""));
}

// ---- workbooks ----

namespace {

// A workbook being written under a temporary name of the export folder;
// commit() closes it and puts it in place. Dropped uncommitted, the
// library's memory is freed and the temporary removed.
class XlsxFile {
 public:
  // A constructor that fails halfway returns with book_ still null. Callers must test get() before
  // using the object, as write_book does.
  explicit XlsxFile(const char *name) : target_(xlsx_export_path(name)) {
    const std::string dir = vb_path(XLSX_EXPORT_DIR);
    if (vb::make_parent_dirs(target_, 0755) != 0) {
      EMS_LOG(LOG_ERR, "xlsx: cannot create %s: %s", dir.c_str(), std::strerror(errno));
      return;
    }
    // Must run before mkstemp, as the new temporary has the same prefix and would be deleted too.
    // For the same reason two exports of one workbook must not overlap.
    remove_leftovers(dir, name);
    // The temporary lives in the folder of the target because rename cannot cross file systems.
    std::string tmpl = dir + "/." + name + ".tmp-XXXXXX";
    // mkstemp overwrites the six X characters with the name it chose, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // The descriptor serves just to create the file and set its mode: mkstemp makes it 0600, and
    // 0644 lets other users read the export. The library opens the file again by its path.
    vb::UniqueFd fd(::mkstemp(buf.data()));
    if (!fd.valid()) {
      EMS_LOG(LOG_ERR, "xlsx: cannot create a temporary file in %s: %s", dir.c_str(), std::strerror(errno));
      return;
    }
    ::fchmod(fd.get(), 0644);
    // Set once the file exists, so the destructor has nothing to unlink after an earlier failure.
    tmp_ = buf.data();
    lxw_workbook_options opt{};
    opt.constant_memory = LXW_TRUE;  // rows are written in order: each goes to disk when done
    opt.tmpdir = nullptr;
    opt.use_zip64 = LXW_FALSE;
    book_ = workbook_new_opt(tmp_.c_str(), &opt);
  }
  ~XlsxFile() {
    // Frees the workbook without writing it. After commit() book_ is null, and after a successful
    // rename tmp_ is empty, so neither step then touches anything.
    if (book_ != nullptr) lxw_workbook_free(book_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  // A copy would free the same workbook and unlink the same file a second time.
  XlsxFile(const XlsxFile &) = delete;
  XlsxFile &operator=(const XlsxFile &) = delete;

  lxw_workbook *get() const { return book_; }

  // The close result (0 written and in place).
  int commit() {
    lxw_workbook *b = book_;
    // Cleared before the close, because workbook_close frees the workbook even when it fails and
    // the destructor must not free it again. Call commit() once, and with a workbook present.
    book_ = nullptr;
    const lxw_error e = workbook_close(b);
    if (e != LXW_NO_ERROR) {
      EMS_LOG(LOG_ERR, "Error in workbook_close().\nError %d = %s\n", static_cast<int>(e), lxw_strerror(e));
      return static_cast<int>(e);
    }
    {
      // The library has closed its own handle, so the file is opened again for the fsync. Its data
      // must be on disk before the rename, or a power loss could leave the final name on an
      // incomplete file.
      vb::UniqueFd fd(::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || ::fsync(fd.get()) != 0) {
        EMS_LOG(LOG_ERR, "xlsx: cannot flush %s: %s", tmp_.c_str(), std::strerror(errno));
        return -1;
      }
    }
    // Replaces an older export in one step, so a reader gets either the old file or the whole new
    // one. On any earlier return the old export stays as it was and the destructor removes the
    // temporary.
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      EMS_LOG(LOG_ERR, "xlsx: cannot rename %s to %s: %s", tmp_.c_str(), target_.c_str(), std::strerror(errno));
      return -1;
    }
    tmp_.clear();
    // Flushing the folder makes the rename itself survive a power loss. Its result is ignored,
    // since the workbook is already in place.
    vb::UniqueFd dir(::open(vb_path(XLSX_EXPORT_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return 0;
  }

 private:
  std::string target_;
  std::string tmp_;
  lxw_workbook *book_ = nullptr;

  // Temporaries of an earlier, interrupted write of the same workbook.
  static void remove_leftovers(const std::string &dir, const char *name) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return;
    const std::string prefix = std::string(".") + name + ".tmp-";
    // Names are collected first and removed afterwards, so the folder does not change while
    // readdir walks it. They are copied because readdir may reuse its entry.
    std::vector<std::string> old;
    while (const dirent *e = ::readdir(d.get()))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) old.emplace_back(e->d_name);
    for (const std::string &f : old) ::unlink((dir + "/" + f).c_str());
  }
};

// Created once per workbook and shared by its class sheets. The formats die with the workbook, so
// they must not be used after commit().
struct Formats {
  lxw_format *header, *title, *item;
  explicit Formats(lxw_workbook *wb)
      : header(create_center_bold_bg_format(wb, kCyan, kFontSize)),
        title(create_left_bold_format(wb, kFontSize)),
        item(create_left_format(wb, kFontSize)) {}
};

struct ColumnWidth {
  lxw_col_t first, last;
  double width;
};

// The workbook's frame: the file, the cover sheet, the class sheets (each
// added with its widths and handed to write_sheet), the close.
template <typename WriteSheet>
int write_book(mq_xlsx_book_t *book, n_protocol_type_t proto, const home_page_t *home, int num,
               std::initializer_list<ColumnWidth> widths, WriteSheet write_sheet) {
  if (book == nullptr) return -1;
  XlsxFile file(book->name);
  lxw_workbook *wb = file.get();
  if (wb == nullptr) {
    EMS_LOG(LOG_ERR, "Error in workbook_new()Error = %s\n", std::strerror(errno));
    EMS_LOG(LOG_ERR, "Failed to create the workbook!!!");
    return -1;
  }
  // A failed cover sheet is logged there and does not stop the export; the class sheets follow
  // anyway.
  xlsx_home_page(wb, proto, home, num);
  const Formats f(wb);
  for (const auto &sheet : book->mq_xlsx_sheet) {
    const char *name = language_translate(sheet->name);
    lxw_worksheet *ws = workbook_add_worksheet(wb, name);
    if (ws == nullptr) {
      EMS_LOG(LOG_ERR, "Error in workbook_add_worksheet()Name %s，Error = %s\n", name,
              lxw_strerror(workbook_validate_sheet_name(wb, name)));
      EMS_LOG(LOG_ERR, "Failed to create the worksheet!!!");
      // A name the library rejects, such as a duplicate or one that is too long, costs this sheet
      // alone.
      continue;
    }
    sheet->worksheet = ws;
    // Each export starts at the top of a fresh sheet, so the same book can be written more than
    // once.
    sheet->cuurent_row = 0;
    for (const ColumnWidth &w : widths) set_column_width(ws, w.first, w.last, w.width);
    write_sheet(*sheet, ws, f);
  }
  const int r = file.commit();
  for (const auto &sheet : book->mq_xlsx_sheet) sheet->worksheet = nullptr;  // freed with the workbook
  return r;
}

std::string device_header(const char *fmt, const mq_xlsx_dev_t &d, int addr) {
  char line[128] = {};
  // fmt must take two strings and an int, in this order. The line is cut to 127 bytes when the
  // names are long.
  std::snprintf(line, sizeof line, fmt, d.no, d.disp_name, addr);
  return line;
}

}  // namespace

int create_iec_external_xlsx(mq_xlsx_book_t *book) {
  return write_book(
      book, N_PROTOCOL_TYPE_IEC104, _iec_home_page, num_iec, {{0, 1, 40}, {2, 5, 20}, {6, 7, 50}},
      [](mq_xlsx_sheet_t &sheet, lxw_worksheet *ws, const Formats &f) {
        for (const auto &d : sheet.mq_xlsx_dev) {
          // A device without an IEC record takes up no rows, not even a gap.
          if (!d->iec) continue;
          lxw_row_t row = static_cast<lxw_row_t>(sheet.cuurent_row);
          merge_cells(ws, row, 0, row, 6, device_header("no:%s  name:%s  commonAddr:%d", *d, d->iec->addr).c_str(),
                      f.header);
          ++row;
          // Sorted as a copy, so that the order in the device's own record stays untouched. The
          // pointers still refer to the same tags.
          std::vector<mq_north_tag_t *> rm = d->iec->rm_tag;
          if (std::strcmp(d->no, "EMS") == 0 && rm.size() > 1)
            std::stable_sort(rm.begin(), rm.end(), [](const mq_north_tag_t *a, const mq_north_tag_t *b) {
              // Entries without a record (written as empty rows) go last.
              const bool ha = a != nullptr && a->iec, hb = b != nullptr && b->iec;
              // The entry that has a record comes first. If both lack one, the next line yields
              // false both ways, so they count as equal and the stable sort keeps their order.
              if (ha != hb) return ha;
              return ha && iec_compare_rm_tag_by_addr_S(a, b) < 0;
            });
          // Holds pointers, so the lists are not copied; the RM_CODE entry points to the sorted
          // copy instead of the record's list. The order here is the order of the sections.
          const std::pair<iec_code_t, const std::vector<mq_north_tag_t *> *> kinds[] = {
              {RP_CODE, &d->iec->rp_tag}, {RM_CODE, &rm}, {RC_CODE, &d->iec->rc_tag}, {RR_CODE, &d->iec->rr_tag}};
          for (const auto &[code, list] : kinds) {
            iec_write_worksheet_title(ws, row++, f.title, code);
            for (const mq_north_tag_t *pt : *list) iec_write_worksheet_item(ws, row++, f.item, pt, code);
            if (code != RR_CODE) ++row;
          }
          // With one RP point, two RM points and nothing else, the header is in row 0, the
          // sections start in rows 1, 4, 8 and 10, and the next device begins in row 21.
          sheet.cuurent_row = static_cast<int>(row + kDeviceGap);
        }
      });
}

int create_mo_external_xlsx(mq_xlsx_book_t *book) {
  return write_book(book, N_PROTOCOL_TYPE_MODBUS_TCP, _mo_home_page, num_mo,
                    {{0, 0, 20}, {1, 1, 10}, {2, 2, 40}, {3, 6, 20}, {7, 8, 50}},
                    [](mq_xlsx_sheet_t &sheet, lxw_worksheet *ws, const Formats &f) {
                      for (const auto &d : sheet.mq_xlsx_dev) {
                        if (!d->mo) continue;
                        lxw_row_t row = static_cast<lxw_row_t>(sheet.cuurent_row);
                        merge_cells(ws, row, 0, row, 7,
                                    device_header("no:%s  name:%s  Addr:%d", *d, static_cast<int>(d->mo->addr)).c_str(),
                                    f.header);
                        ++row;
                        mo_write_worksheet_title(ws, row++, f.title);
                        // The four lists follow one another under a single title without blank
                        // rows; the function code column tells them apart. Three points in all
                        // fill rows 2 to 4, and the next device begins in row 15.
                        for (const auto *list : {&d->mo->coil_tag, &d->mo->inputb_tag, &d->mo->hold_tag,
                                                 &d->mo->inputr_tag})
                          for (const mq_north_tag_t *pt : *list) mo_write_worksheet_item(ws, row++, f.item, pt);
                        sheet.cuurent_row = static_cast<int>(row + kDeviceGap);
                      }
                    });
}

int create_mq_external_xlsx(mq_xlsx_book_t *book) {
  // Static, so the lambda can use it without a capture. Here 0 is I32 and 1 is F32, unlike in
  // xlsx_data_type.
  static const char *const kTypes[] = {"I32", "F32"};
  return write_book(
      book, N_PROTOCOL_TYPE_MQTT, _mq_home_page, num_mq, {{0, 0, 30}, {1, 1, 40}, {2, 4, 20}, {5, 6, 50}},
      [](mq_xlsx_sheet_t &sheet, lxw_worksheet *ws, const Formats &f) {
        for (const auto &d : sheet.mq_xlsx_dev) {
          lxw_row_t row = static_cast<lxw_row_t>(sheet.cuurent_row);
          char head[128] = {};
          // Formatted here and not by device_header, which expects an address as well.
          std::snprintf(head, sizeof head, "no:%s  name:%s", d->no, d->disp_name);
          merge_cells(ws, row, 0, row, 5, head, f.header);
          ++row;
          mq_write_worksheet_title(ws, row++, f.title);
          for (const mq_xlsx_item_t &it : d->mq_xlsx_item) {
            write_string_cell(ws, row, 0, it.name.c_str(), f.item);
            write_string_cell(ws, row, 1, it.disp_name.c_str(), f.item);
            write_string_cell(ws, row, 2, it.limit == 1 ? "RW" : "RO", f.item);
            write_string_cell(ws, row, 3, it.data_type == 0 || it.data_type == 1 ? kTypes[it.data_type] : "unknown",
                              f.item);
            write_string_cell(ws, row, 4, property_text(it.property), f.item);
            write_desc(ws, row, 5, f.item, it.desc ? it.desc->c_str() : nullptr, it.name.c_str());
            // Has to come before the row is advanced, as it overwrites the name in column 1 of the
            // row just written.
            if (it.active != 0) write_reserved(ws, row, 1, 6, f.item);
            ++row;
          }
          sheet.cuurent_row = static_cast<int>(row + kDeviceGap);
        }
      });
}
