// The spreadsheet export of the north maps: one workbook per protocol
// ("iec104_north.xlsx", "modbustcp_north.xlsx", "mqtt_north.xlsx") in the
// web UI's export folder, documenting the point table a generation run
// made. A workbook holds the cover sheet "Address code allocation" (the
// address plan of the 18 classes) and one sheet per class of the export
// model with a block per device: a merged header, the title row(s) and one
// row per point.
//
// Files. The folder is vb_path(XLSX_EXPORT_DIR), created 0755 when missing.
// A workbook is written by full path under a temporary name in that folder
// (".<name>.tmp-XXXXXX"), flushed and renamed over the old one once it is
// complete, so a download of the old file reads a whole file, old or new.
// The process's working directory is never changed.
//
// Rows are written in ascending order (the library's constant-memory mode:
// a row goes to disk once a later one is begun), so no writer goes back to
// an earlier row.
//
// Errors. A cell the library refuses is logged at error level and the rest
// of the workbook is written; a sheet that cannot be added is logged and
// left out. None of this touches the map files.
//
// Choices where the layout leaves room: a device block is followed by ten
// empty rows before the next device's header; a list entry without a tag
// or protocol record keeps its (empty) row; each sheet starts at row 0.
#pragma once

#include <xlsxwriter.h>

#include <cstdint>
#include <optional>
#include <string>

#include "north/north_model.h"

inline constexpr const char *XLSX_EXPORT_DIR = "/opt/elect_resources/resources/app/web/dist/exdata";

// One row of a cover-sheet address table.
struct home_page_t {
  const char *name;  // class name, translated when written
  int s_addr;
  int e_addr;
  const char *dec;  // remark, translated; "" for none
};
inline constexpr int num_iec = 18;
inline constexpr int num_mo = 18;
inline constexpr int num_mq = 18;
// The cover-sheet tables (num_iec, num_mo, num_mq rows): the class names
// and remarks with the units of the address plan (north_unit_plan), and
// with addresses 0 for station MQTT.
extern const home_page_t *const _iec_home_page;
extern const home_page_t *const _mo_home_page;
extern const home_page_t *const _mq_home_page;

// Protocol descriptions by n_protocol_type_t ("" for none).
extern const char *const _pro_dec_CN[N_PROTOCOL_TYPE_MAX];
extern const char *const _pro_dec_US[N_PROTOCOL_TYPE_MAX];

// Spreadsheet names of DATA_TYPE 0..6.
inline constexpr int XLSX_DATA_TYPE_COUNT = 7;
extern const char *const xlsx_data_type[XLSX_DATA_TYPE_COUNT];

struct dynamic_desc_entry_t {
  const char *tag;
  const char *desc_cn;
  const char *desc_en;
};
inline constexpr int DYNAMIC_DESC_COUNT = 8;
extern const dynamic_desc_entry_t g_dynamic_desc_tab[DYNAMIC_DESC_COUNT];

// ---- formats (each a new format of the workbook) ----
lxw_format *create_center_format(lxw_workbook *workbook, double font_size);
lxw_format *create_center_bold_format(lxw_workbook *workbook, double font_size);
// bg_color as 0xRRGGBB (0xFFFF: cyan).
lxw_format *create_center_bold_bg_format(lxw_workbook *workbook, lxw_color_t bg_color, double font_size);
lxw_format *create_left_format(lxw_workbook *workbook, double font_size);
lxw_format *create_left_bold_format(lxw_workbook *workbook, double font_size);

// ---- cell writers: the library's result (0 written); an error is logged ----
int write_string_cell(lxw_worksheet *worksheet, lxw_row_t row, lxw_col_t col, const char *string, lxw_format *format);
int write_number_cell(lxw_worksheet *worksheet, lxw_row_t row, lxw_col_t col, lxw_format *format, double number);
int set_column_width(lxw_worksheet *worksheet, lxw_col_t first_col, lxw_col_t last_col, double width);
int set_row_height(lxw_worksheet *worksheet, lxw_row_t row, double height);
int merge_cells(lxw_worksheet *worksheet, lxw_row_t first_row, lxw_col_t first_col, lxw_row_t last_row,
                lxw_col_t last_col, const char *data, lxw_format *format);

// The cover sheet of protocol type with the num rows of home_page: 0, or -1
// when the sheet cannot be added (logged).
int xlsx_home_page(lxw_workbook *workbook, n_protocol_type_t type, const home_page_t *home_page, int num);

// The dynamic description of a tag name in the export language; none for
// NULL, "" or a name the table does not hold.
std::optional<std::string> add_dynamic_desc(const char *tagname);
// desc_cn when language is non-zero, else desc_en; none when the copy
// cannot be made (logged with tagname).
std::optional<std::string> dup_lang_desc(const char *desc_cn, const char *desc_en, int language, const char *tagname);

// ---- the sheet writers' pieces ----
void iec_write_worksheet_title(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format, iec_code_t iec_code);
void iec_write_worksheet_item(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format,
                              const mq_north_tag_t *mq_north_tag, iec_code_t iec_code);
// Orders by the telemeasurement address; 0 when either side or its record
// is missing.
int iec_compare_rm_tag_by_addr_S(const mq_north_tag_t *a, const mq_north_tag_t *b);
void mo_write_worksheet_title(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format);
void mo_write_worksheet_item(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format,
                             const mq_north_tag_t *mq_north_tag);
void mq_write_worksheet_title(lxw_worksheet *worksheet, lxw_row_t row, lxw_format *format);

// The full path of a workbook of the export folder.
std::string xlsx_export_path(const char *name);
