// The user settings of a virtual local controller, kept in its own
// "lc_user_cfg.json" in the member's directory under "/app/config/lc_devs":
// a JSON array of {"type", "name", "int_value" | "double_value"} objects,
// one per setting tag of the controller's device. At start-up the file is
// completed with the built-in defaults (vlc_def_cfg; a stored value always
// wins), a refresh callback is put on every setting tag and the values are
// queued into the tags. Every carried-out write to a setting tag stamps the
// list; once the settings have been left alone for more than 10 s the sync
// thread rewrites the file from the tags' current values.
//
// The file is read as plain JSON (comments make it unreadable, and it is
// then taken as empty) and written formatted, members in the order "type",
// "name", value, through vb::atomic_write_file.
//
// Threads: vlc_cfg_cb runs on the "LC" channel thread; the getter, the due
// test and the save on the sync thread. The stamp is an atomic: a save takes
// it (sets it to 0) before it reads the tags, so a write that lands while a
// save runs keeps its stamp and is written by the next save. A save that
// cannot write the file leaves the list pending again, so it is tried once
// more after the next quiet period. Saves of one list are serialised.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/root.h"
#include "tagdb/tag.h"

// One setting.
struct vlc_cfg_it {
  int type;           // 0 integer, 1 floating; -1 an entry without "type" or "name"; others stay (type errors)
  char name[96];      // the tag name on the controller's device (at most 95 characters kept)
  int int_value;      // the value of an integer setting
  double double_value;  // the value of a floating setting, always finite
};

// The settings of one virtual local controller. Made once per controller
// and never freed (the tags' callbacks hold it).
struct vlc_cfg_it_list {
  char cfg_file[vb::VB_PATH_MAX];  // the settings file, as given
  char lc_no[32];                  // member number = device number (at most 31 characters kept)
  // Monotonic milliseconds (vb::clock()) of the latest write seen on a
  // setting tag; 0 when nothing waits to be saved.
  std::atomic<uint64_t> update_time{0};
  int it_sum = 0;                    // number of entries
  std::unique_ptr<vlc_cfg_it[]> it;  // the entries in file order
  std::mutex save_mu;                // one save at a time
};

// The built-in defaults, a JSON array in the file's format: "PowerLimit"
// (kW) and "Installedcab_coeff" (share of the installed capacity), both
// floating, both 100.
extern const char vlc_def_cfg[];

// The quiet period after the latest write before a save is due.
inline constexpr uint64_t VLC_CFG_QUIET_MS = 10'000;

// Loads cfg_file (missing, unreadable or not a JSON array: no entries),
// completes it with vlc_def_cfg, registers the watch and queues every value
// into its tag. nullptr (logged) for null arguments, a path longer than
// cfg_file holds, a default text or merged text that does not parse.
vlc_cfg_it_list *new_vlc_cfg_it_list(const char *cfg_file, const char *lc_no);

// The source array (none, or not a JSON array: an empty one) with every
// entry of the default array appended whose string "name" no source entry
// has; source entries stay as they are and in their order. A new unformatted
// text, freed with cJSON_free; nullptr when there is no default text or it is
// not a JSON array.
char *merge_json_cfg_with_default(const char *source_cfg_data, const char *def_cfg_data);

// Registers vlc_cfg_cb, with the list as context, as a refresh callback on
// "<lc_no>.<name>" of every entry; failures are logged and the next entry
// tried. 0, or -1 for a null list.
int vlc_cfg_it_list_register_cb(vlc_cfg_it_list *vlc_cfg_list);

// Queues every setting into its tag (integer or floating write by type; any
// other type is logged). 0, or -1 for a null list.
int vlc_cfg_it_list_sync_to_tag(vlc_cfg_it_list *vlc_cfg_list);

// Saves now: takes the stamp, reads every setting from its tag (a tag that
// cannot be read, or holds no finite number, keeps the entry's value,
// logged), and rewrites the whole file. 0 when written; -1 for a null list
// or when the file could not be written (logged, and the list is pending
// again from now).
int vlc_cfg_it_list_sync_to_file(vlc_cfg_it_list *vlc_cfg_list);

// The stamp (monotonic ms of the latest write), 0 when nothing is pending
// or for a null list.
uint64_t vlc_cfg_it_list_get_update_time(vlc_cfg_it_list *vlc_cfg_list);

// Whether a save is due: something pending and more than VLC_CFG_QUIET_MS
// since the latest write. false for a null list.
bool vlc_cfg_it_list_save_due(vlc_cfg_it_list *vlc_cfg_list);
// For the sync thread: saves when due. 1 nothing due, 0 saved, -1 a null
// list or a failed save.
int vlc_cfg_it_list_save_if_due(vlc_cfg_it_list *vlc_cfg_list);

// The watch callback: stamps the list (par) with the current monotonic
// time. nullptr.
void *vlc_cfg_cb(char *name, tag_value_t *data_value, void *par);

namespace vb::group {

// For tests: a function a save calls after it read the tags and before it
// writes the file (nullptr: none). Returns the one it replaces.
using vlc_cfg_save_hook = void (*)(vlc_cfg_it_list *list);
vlc_cfg_save_hook vlc_cfg_set_save_hook_for_test(vlc_cfg_save_hook hook);

}  // namespace vb::group
