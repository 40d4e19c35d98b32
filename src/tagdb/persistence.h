// Tag persistence: the values of the tags kept across restarts, held in a
// memory file (under /dev/shm, lost at a reboot) and copied to SQLite
// (under /app/database) by the thread the start-up starts.
//
// Concurrency: records are linked (and the memory file grows) only while
// the devices are built, before the thread starts; a link asked for later
// is refused. Updates run on the storing threads and write each word of a
// record atomically; a database pass reads them the same way. Growth and
// passes never overlap (a process-wide lock, shared by updates and passes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tagdb/tag.h"

// A record of the memory file (120 bytes, little-endian, no gaps).
struct shm_tag_info {
  int32_t status;                   // 1 once linked to a tag; else as read from the database
  char dev_tag_name[TAG_KEY_SIZE];  // the tag key, NUL-terminated
  int32_t datatype;                 // 0 integer, 1 double
  uint64_t tag_cache;               // the value: int64 or IEEE double by datatype
  tag_t *tag_cache_p;               // the linked tag of this process; cleared at every mapping
};

// The header of the memory file, followed by count records.
struct shm_tag_header {
  int32_t fd;  // descriptor of the mapping in this process
  int32_t count;
  int32_t tags_index;
  int32_t shm_adress_version;
};

static_assert(sizeof(void *) == 8, "the memory file holds 8-byte pointers");
static_assert(sizeof(shm_tag_info) == 120 && offsetof(shm_tag_info, datatype) == 100 &&
              offsetof(shm_tag_info, tag_cache) == 104 && offsetof(shm_tag_info, tag_cache_p) == 112);
static_assert(sizeof(shm_tag_header) == 16);

struct persist_state;  // descriptors, paths and the thread of a handle

// The persistence store, one per process (the root's gv).
struct data_presistence_info {
  int startup_type;
  int init_flag;                 // 1 once creation is done
  shm_tag_header *shm_info;      // the mapped memory file, or NULL
  void *db_info;                 // the SQLite connection (sqlite3 *), or NULL
  int db_update_interval;        // seconds, above 0
  persist_state *state;
};

// Opens (or makes) the store name: the memory file "/dev/shm/<name>" and
// the database "/app/database/<name>.db". NULL for a NULL name or an
// interval of 0 or less. A store without memory or database still works
// with what it has.
data_presistence_info *new_data_presistence(const char *name, int update_interval);
// Starts the thread (named thread_name) that copies the memory file of the
// store into its database every db_update_interval seconds; 0, or the
// thread-creation error. After it, links are refused.
int data_presistence_start(data_presistence_info *handle, const char *thread_name);
// Links the tag to its record (made when missing) and writes the saved value
// into the tag's read cache only (no time stamp, no callback, no write).
void get_last_data_from_data_presistence(data_presistence_info *handle, tag_t *tag);
// Copies the tag's type and read cache into its record.
void updata_data_persistence(tag_t *tag);

namespace vb::tagdb {

// Stops the thread, unmaps the memory file, closes the database and frees
// the store (the root's gv goes with it); NULL is ignored. The tags linked
// to it still point at their records: free it only when they are gone or no
// longer stored to (a test's restart).
void free_data_presistence(data_presistence_info *handle);

// One copy of the memory file into the database; the rows written, or -1
// when the store has no memory or database or a statement fails.
int persistence_db_pass(data_presistence_info *handle);

// Called for every tag as it is published: when the root has a store, the
// device is "EMS" or a local controller ("LC..." without '.') and the tag's
// history mode is both, links and restores the tag; with update_on_change
// every change of its value updates its record (without it the caller's
// own refresh callback does, as the OPC UA server's does).
void persistence_link_published_tag(vantor_bridge_t *var, device_t *dev, tag_t *tag, bool update_on_change);
// As above; the record is updated here only for a root without an OPC UA
// server (whose tag variables update it themselves).
void persistence_link_published_tag(vantor_bridge_t *var, device_t *dev, tag_t *tag);

}  // namespace vb::tagdb
