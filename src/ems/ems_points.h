// The vocabulary of the internal "EMS" device: the point record, the three
// constant point tables (the "EMS" points, the microgrid points and the
// points of a virtual local controller), the points generated from the
// period and time-of-use plans, and the registry every point of the "EMS"
// device is collected in at start-up.
//
// Threads: the registry, the tables and the generator are used on the main
// thread during start-up, before any channel thread runs; nothing locks.
// Afterwards the registry and the tables are only read.
#pragma once

#include <cstdint>

#include "common/enums.h"
#include "settings/usercfg.h"

// Value type of a point's tag: EMS_POINT_INT (integer cache) or
// EMS_POINT_FLOAT (double cache).
typedef EMS_POINT_TYPE ems_point_type;

// One point. Every text points at constant text or at text kept for the
// whole process.
typedef struct ems_base_variant_s {
  const char *dev;           // device number: "EMS" ("LC" in the virtual local-controller table)
  const char *variant;       // tag name within the device; the key is dev + "." + variant
  const char *name;          // display name; translated at start-up
  int flag;                  // 1 writable ("write_reg"), 0 read-only ("read_reg"), other: left out
  int data_type;             // ems_point_type
  int point_type;            // PROPERTY_TYPE
  const char *history_type;  // "off", "change", "period" or "both"
  const char *desc;          // value texts "0:Disabled;1:Enabled;", "" or NULL (none)
  uint8_t fun_code;          // Modbus function code on the north server: 2, 3, 4; 0 not exposed
  uint16_t addr;             // first register (or discrete input)
  DATA_TYPE type;            // register encoding
  DATA_ORDER order;          // byte order; gives the register count
  float coefficient;         // scale of the register value
  int min;                   // range, published only when min < max
  int max;
} ems_base_variant_t;

// ---- the tables ---------------------------------------------------------------
// Writable during start-up only: the translation replaces name and non-empty
// desc, set_point_desc fills the descriptions that depend on the cabinet.
inline constexpr int g_ems_base_variant_count = 219;
inline constexpr int g_ems_microgri_count = 59;
inline constexpr int g_vlc_variant_count = 87;
extern ems_base_variant_t ems_base_variant[g_ems_base_variant_count];
extern ems_base_variant_t ems_microgri_variant[g_ems_microgri_count];
extern ems_base_variant_t vlc_base_variant[g_vlc_variant_count];

// ---- the registry -------------------------------------------------------------
inline constexpr int EMS_VARIANT_MAX = 4096;

// Copies the row into the registry (its texts are shared, not copied): 0, or
// -1 when the registry holds EMS_VARIANT_MAX entries already (logged "over
// the max size:%d").
int ems_base_variant_add(const ems_base_variant_t *row);
// Adds count rows in order; stops at the first refused row and returns its
// code; 0 when all were added.
int ems_base_variant_multi_add(const ems_base_variant_t *rows, int count);
// Adds one row; the code of the add. The north node map adds its special
// "EMS" points this way before add_ems_variant runs, so they come first.
int ems_base_variant_sing_add(const ems_base_variant_t *row);
// Hands out the registry's own array of entry pointers (the caller may
// reorder it, not grow it) and its count; 0.
int ems_base_variant_get(ems_base_variant_t ***out, int *count);
// Frees every entry; the count becomes 0.
void ems_base_variant_free(void);

namespace vb::ems {
// The position at which an entry entered the registry (0 for the first), or
// -1 for a record that is not a registry entry.
int registry_rank(const ems_base_variant_t *entry);
}  // namespace vb::ems

// Fills the registry with every point of the "EMS" device: the rows of
// ems_base_variant; the period points of segments 1..96 and the time-of-use
// points of segments 1..get_tou_max_num() with their user-defined values, on
// consecutive registers from 4096; the rows of ems_microgri_variant on a
// microgrid cabinet. A user-defined value is resolved through the tag
// database, then the tables, and its data_type in g_usercfg_variant is set to
// what it resolved to. Returns 0.
int add_ems_variant(void);

// ---- descriptions that depend on the cabinet ------------------------------------
// 1 when the cabinet's microgrid mode is not MODE_MICROGRID_NONE, else 0. The
// argument is not used.
int enable_microgrid(void *unused);

typedef struct ems_point_desc_s {
  const char *tag;   // variant of an ems_base_variant row
  const char *desc;
} ems_point_desc_t;

typedef struct ems_point_desc_map_s {
  int (*test)(void *);
  int true_count;
  const ems_point_desc_t *true_list;   // when test gives non-zero
  int false_count;
  const ems_point_desc_t *false_list;  // when test gives 0
} ems_point_desc_map_t;

inline constexpr int EMS_POINT_DESC_MAP_COUNT = 1;
extern const ems_point_desc_map_t ems_point_desc_map[EMS_POINT_DESC_MAP_COUNT];

// Gives every ems_base_variant row without a description (NULL) the
// description its map entry chooses for this cabinet. Run once at start-up,
// after the cabinet settings are loaded and before the tables are translated.
void set_point_desc(void);

// ---- translation ----------------------------------------------------------------
// Registers the translators of the three tables with the language module
// (slots TRANSLATE_EMS_BASE, TRANSLATE_MICROGRID, TRANSLATE_VLC): each
// replaces every row's name, and its desc when not empty, by
// language_translate. Call before init_multilanguage().
void ems_register_table_translators(void);
