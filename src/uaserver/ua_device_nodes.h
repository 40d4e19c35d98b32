// The device address space: every device of the tag database as an object
// ns=1;s=<no> under Objects with its four folders "<no>.STATUS", ".DATA",
// ".SETTING" and ".ALARM", every published tag as the variable
// ns=1;s=<device no>.<tag name> served live by the tag bridge, the
// enumeration data types made from a point's description, and the extra
// objects of sub-devices. The tag database calls these through its hooks
// (vb::tagdb::ua_seams(), set by install_ua_seams) while it loads the
// devices, before the server thread runs; a later caller holds the server
// lock.
//
// `server` is always the server record (UA_SERVER_PARAM); without one, or
// without its stack server, nothing is published (-1, false or nullptr).
// Display names and descriptions carry the locale "zh_CN", the fixed folder
// names translated into the configured language; enumeration types use
// "en-US".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tagdb/device_seams.h"
#include "tagdb/tag.h"
#include "uaserver/ua_server.h"

// One row of an enumeration: its number and text (at most 47 bytes, cut
// at a character boundary).
struct ua_custom_enum_map {
  int value = 0;
  char name[48] = {};
};

// The enumeration of one point, owned by the tag that uses it (its
// ua_enum_type) for the life of the process.
struct ua_custom_enum {
  std::string name;  // the data type's name
  UA_NodeId typeId;  // the data type's node id
  // The rows of the description, then one all-zero row: held once for
  // every enumeration of the same description, for the life of the process.
  std::span<const ua_custom_enum_map> enum_arr;
};

// Adds the device object and its four folders (failures ignored) and puts
// their ids into dev->node_id and dev->child_nod. 0, -1 without server. The
// channel is not used.
int ua_server_add_dev_node(void *server, channel_t *chan, device_t *dev);
// Publishes one tag in the folder of tag_type (PROPERTY_SYSTEM status,
// PROPERTY_ALARM alarm, else data when readonly is 1, setting when 0): data
// type Double for a float tag, else Int32 or the tag's enumeration; first
// value 0, or the read cache the persistence store restored for a
// persisting device's tag of history mode both; history when the server
// records it; reads and writes bound to the tag. 0, -1 without server. db
// is the legacy history file (none is passed).
int ua_server_add_data_item(vantor_bridge_t *var, device_t *dev, tag_t *tag, int tag_type, int readonly, void *db);
// The enumeration data type ns=1;s=<name> below Enumeration from a
// description "0:Offline;1:Online;" (each row a number, ':', a text up to
// the next ';'), with its "EnumValues" property; nullptr (logged) when the
// description has no ':' or no ';', breaks the alternation before its first
// ';', or a node cannot be added.
void *ua_creat_custom_enum(void *server, const char *name, const char *desc);
// The read-only String variable ns=1;s=<no>.<node> holding text in the
// status folder. 0, -1 without server, -2 not added (logged).
int ua_server_add_string_node(vantor_bridge_t *var, device_t *dev, const char *node, const char *disp,
                              const char *text);
// The read-only Int32 variable ns=1;s=<no>.<node> in the status folder
// whose every read calls cb->onRead (node id text, value): Bad when it
// gives non-zero. Sets cb->data_type to 0. 0, -1 without server or when the
// variable cannot be added or bound (logged; the caller frees cb).
int add_alarm_num_to_node(vantor_bridge_t *var, device_t *dev, const char *node, const char *disp, total_cb *cb);
// The object ns=1;s=<dev_no>.<node> (id at most 255 bytes) below the device
// object dev_no, browse name desc, with its folders "<id>.DATA" and
// "<id>.SETTING" (browse name desc as well). true when all three were added,
// their folder ids in out.
bool ua_server_add_dir_for_dev(void *server, const char *dev_no, const char *node, const char *desc,
                               const char *disp, ua_dir_ids *out);
// A tag variable ns=1;s=<key> below parent (browse name the tag's name,
// display name its disp_name, the tag as node context): Double 0.0 for a
// float tag, else Int32 0 of enum_type (an ua_custom_enum) when given; its
// id goes into the tag. Not yet bound to the tag (addValueCallbackToVariable).
// 0, -1 not added (logged).
int ua_add_tag_variable(void *server, const UA_NodeId &parent, tag_t *tag, int read_only, void *enum_type);
// Binds readTag/writeTag to an existing variable whose node context is a
// tag; a failure is logged "setVariableNode %s".
void addValueCallbackToVariable(void *server, const UA_NodeId &id);
// The device object ns=1;s=<dev_no> under Objects without folders; its id
// goes into dev->node_id (when dev is given) and is returned. A null id
// when it was not added (logged) or there is no server.
UA_NodeId ua_server_add_single_dev_node(void *server, device_t *dev, const char *dev_no, const char *desc,
                                        const char *disp);
// The text of the first row with that number; nullptr without enumeration
// or without such a row.
const char *get_enum_value_string(const ua_custom_enum *e, int value);

// 1 for a device whose values persist across restarts: "EMS", and a local
// controller's own device (number beginning "LC" without '.'); else 0.
int dev_need_data_persistence(const char *no);
// The refresh callback of every published tag (context: the server record):
// the history of the tag's values when the server records history, and the
// persistence copy of a changed "both" value of a persisting device with
// -p, whether or not history is recorded.
void *set_val_to_node_by_tag(void *ua_server_param, tag_t *tag);
