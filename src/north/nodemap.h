// The custom north node map "/app/config/nodemap.json": per device, maps
// from local tag names to north-side names with a scale (one for alarm
// tags, one for data tags), and special points, new tags of a device with
// their source tags and value pairs. Loaded once at start-up into the
// root's northdevs (the record north_node_map_new makes); nothing reads the
// maps afterwards and nothing computes a special point: it holds 0.
//
// Limits, and how input beyond them is refused (a log line at level 3
// naming the entry and the point; what fits stays loaded):
//   - at most NORTH_NODEMAP_MAX_DEVS entries: the entries after the 64th
//     taken are refused;
//   - "dev" at most 31 characters, "devtype" at most 11: the entry is
//     refused (it takes no place);
//   - "newtag" and "name" at most 63 characters: the special point is
//     refused (not stored, no tag, no EMS point; the load goes on);
//   - a device other than "EMS" has TAGDB_MAX_SYS_TAGS system-tag slots:
//     a special point beyond them is stored, its tag is not created.
// Map member names, north names and source tag texts are cut to their
// fields (63 characters, a source "devname" 31), as the file format says.
//
// A special point of "EMS" becomes a point of the "EMS" point registry,
// from which the "EMS" device is built after this load; so it needs no
// "EMS" device to exist yet. A special point of any other device needs its
// device (the field devices are loaded before the node map).
//
// Threads: loaded on the main thread during start-up; afterwards read only.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tagdb/tag.h"

inline constexpr int NORTH_NODEMAP_MAX_DEVS = 64;
// The first register of the special "EMS" points; each further one takes the next.
inline constexpr int NORTH_NODEMAP_EMS_FIRST_ADDR = 112;

struct north_customtag {
  char cloudtag[64] = {};
  int scale = 0;
};

struct nodemap_entry {
  char uatag[64] = {};  // the local tag name, also the key
  std::unique_ptr<north_customtag> customtag;
};

struct nodetrans {
  int source_value = 0;
  int expect_value = 0;
};

struct inside_node {
  char devname[32] = {};
  char inside_tag[64] = {};
  std::unique_ptr<nodetrans[]> trans;  // trans_count pairs, or none when a pair was malformed
  int trans_count = 0;
};

struct special_point {
  std::string newtag;
  std::string name;
  std::string desc;
  int othervalue = 0;
  std::unique_ptr<inside_node[]> node;  // node_count source tags, or none when one was malformed
  int node_count = 0;
};

struct dev_entry {
  char devname[32] = {};
  char devtype[12] = {};
  int lcnum = 0;
  std::unordered_map<std::string, nodemap_entry> alarmentry;
  std::unordered_map<std::string, nodemap_entry> dataentry;
  std::vector<special_point> special;  // the special points kept, in file order
  int special_count = 0;               // special.size()
};

struct northdev_t {
  std::vector<dev_entry> devs;  // at most NORTH_NODEMAP_MAX_DEVS
  int devnum = 0;
};

// Loads the node map file into the root's northdevs: 0, or -1 when the
// root or its node map is missing, the file cannot be read or is not JSON,
// or a special point is malformed (the entries before it stay loaded).
int north_cloud_load_nodemap(const char *path);

// The tag of one special point of a device other than "EMS": "<no>.<newtag>"
// (integer, property 0, point type 2, history "both"), its OPC UA
// enumeration "<no>.<newtag>_enum" from desc, published read-only in the
// device's status folder and appended to its system tags. NULL when it
// cannot be made (the key is taken, or the device's system-tag slots are
// full).
tag_t *sys_special_tags_create(channel_t *chan, vantor_bridge_t *var, device_t *dev, special_point *special,
                               const char *newtag, const char *name, const char *desc);

// The source tags of a special point; their number in *count (the array's
// size). NULL when an element lacks "devname", "tag" or "valuelist".
std::unique_ptr<inside_node[]> parse_inside_node(const cJSON *array, int *count);
// The value pairs of a source tag; their number in *count. NULL when an
// element lacks the numbers "src" and "dest".
std::unique_ptr<nodetrans[]> parse_nodetrans(const cJSON *array, int *count);

namespace vb::north {
// A zeroed node map record, kept for the process (the tag database's
// seam north_node_map_new).
northdev_t *north_node_map_new();
}  // namespace vb::north
