// The sort lists of the north maps: per device type the rows that lead a
// device's north point list (in a fixed order, so that a station finds the
// leading points of every device of a kind at the same offsets), the tag
// names never published and the summary rows of the "EMS" device.
//
// Twelve lists are built in (sort_lists_builtin.cpp, generated once by
// scripts/gen_north_sort_lists.py). A version-2 generation reads
// "/app/config/north/fixed_tags_config.json" instead, which replaces the
// built-in lists as a whole; a file that cannot be used costs only itself.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tagdb/tag.h"

// Room of a device's copy area: sort rows and special rows.
inline constexpr int NORTH_SORT_ROWS_MAX = 1000;
inline constexpr int NORTH_SPECIAL_ROWS_MAX = 32;

// The summary rows of a list.
struct special_list_t {
  int size = 0;
  const tag_t *sort_tags = nullptr;
};

// One sort list. A row is a tag_t used as a descriptor: name, disp_name,
// data_type, property, scale and active carry meaning, all else is zero.
struct mq_north_tag_sort_t {
  const char *const *dev_type = nullptr;    // NULL-terminated device types served
  int size = 0;                             // sort rows
  const tag_t *sort_tags = nullptr;
  const char *const *black_list = nullptr;  // NULL-terminated; nullptr: none
  const special_list_t *special_list = nullptr;  // nullptr: none
};

// The lookup list of one generation run, in lookup order. Lists built from
// the file live in `owned`; the built-in ones are static.
struct mq_north_tag_sort_list {
  std::vector<const mq_north_tag_sort_t *> list;
  int num = 0;
  std::shared_ptr<void> owned;
};

// The built-in lists, in lookup order.
extern const mq_north_tag_sort_t _meter_sort, _pcs_sort, _bms_sort, _cell_sort, _ac_sort, _tms_sort, _pv_sort,
    _mppt_sort, _dg_sort, _fire_sort, _ems_sort, _other_sort;

// ---- the file, while it is read ----
struct fixed_tag_config_t {
  char name[64] = {};
  char disp_name[64] = {};
  int data_type = 0;
  int property = 0;
  double scale = 0;
  int active = 0;
};
struct fixed_dev_tags_config_t {
  std::vector<std::string> dev_types;  // empty: the entry serves nothing
  int tag_count = 0;
  std::vector<fixed_tag_config_t> tags;
  bool has_black_list = false;
  std::vector<std::string> black_list;
  bool has_special_list = false;  // "special_list" was an object
  std::vector<fixed_tag_config_t> special_list;
};
struct fixed_tags_config_t {
  int version = 0;
  int dev_count = 0;
  std::vector<fixed_dev_tags_config_t> dev_configs;
};

// The lookup list of a run: with need_add_version 1 the one built from the
// file when it can be used, else (and with 0) the 12 built-in lists.
// nullptr when memory runs out.
std::unique_ptr<mq_north_tag_sort_list> init_sort_tag_list(int need_add_version);
// The first list serving dev_type, or nullptr (both logged).
const mq_north_tag_sort_t *get_mq_north_tag_sort(const char *dev_type, const mq_north_tag_sort_list *list);
// 1 when name is in the NULL-terminated list, 0 when not or without a list.
int find_blacklist(const char *const *black_list, const char *name);

// The parsed file, or nullptr (logged).
std::unique_ptr<fixed_tags_config_t> load_fixed_tags_config(void);
// A lookup list from the parsed file, or nullptr (logged): no devices, an
// entry of more than NORTH_SORT_ROWS_MAX rows or NORTH_SPECIAL_ROWS_MAX
// special rows, or no memory.
std::unique_ptr<mq_north_tag_sort_list> init_sort_tag_list_from_config(const fixed_tags_config_t &config);
