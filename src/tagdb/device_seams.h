// Calls of the device construction into libraries above the tag database,
// which set these hooks at start-up before the device configuration is
// loaded: the OPC UA address space of the devices and the group members'
// battery units. Until a library sets its hooks the defaults do the least
// (no node) and say so once in the log. (The protocol families plug in
// through the registry of dispatch.h.)
#pragma once

#include <cstdint>

#include "common/ua_types.h"
#include "tagdb/tag.h"

// A value node whose value is computed on every read.
struct total_cb {
  int (*onWrite)(char *name, int *value);
  int (*onRead)(char *name, int *value_v);  // 0 and the value; non-zero: bad status
  int data_type;
};

// The folders of an extra object below a device's object.
struct ua_dir_ids {
  UA_NodeId data;
  UA_NodeId setting;
};

namespace vb::tagdb {

// The OPC UA server's address space of the devices. server is the root's
// ua_server_param; every hook does nothing (and gives -1 or NULL) without one.
struct ua_device_seams {
  // The device object ns=1;s=<no> with its folders "<no>.STATUS", ".DATA",
  // ".SETTING", ".ALARM"; their ids go into the device. 0, -1 no server.
  int (*ua_server_add_dev_node)(void *server, channel_t *chan, device_t *dev);
  // The tag as variable ns=1;s=<key> in the folder of tag_type (1 status,
  // 2 alarm, else data when readonly, setting when not). 0, -1 no server.
  int (*ua_server_add_data_item)(vantor_bridge_t *var, device_t *dev, tag_t *tag, int tag_type, int readonly,
                                 void *db);
  // An enumeration data type ns=1;s=<name> from "n:text;..." pairs; NULL
  // when the text does not parse or there is no server.
  void *(*ua_creat_custom_enum)(void *server, const char *name, const char *desc);
  // A read-only String variable ns=1;s=<no>.<node> in the status folder.
  // 0, -1 no server, -2 not added.
  int (*ua_server_add_string_node)(vantor_bridge_t *var, device_t *dev, const char *node, const char *disp,
                                   const char *text);
  // An Int32 variable ns=1;s=<no>.<node> in the status folder, computed by
  // cb->onRead at every read. 0, -1 not added (the caller frees cb).
  int (*add_alarm_num_to_node)(vantor_bridge_t *var, device_t *dev, const char *node, const char *disp,
                               total_cb *cb);
  // The object ns=1;s=<no>.<node> below the device object with its folders
  // "<no>.<node>.DATA" and ".SETTING". true with their ids in out.
  bool (*ua_server_add_dir_for_dev)(void *server, const char *dev_no, const char *node, const char *desc,
                                    const char *disp, ua_dir_ids *out);
  // A variable ns=1;s=<key> organised by parent: browse name the tag's name,
  // display name its disp_name, read-only or read-write, Double 0.0 for a
  // double tag, else Int32 0 or the enumeration enum_type; the node id goes
  // into the tag. 0, -1 not added.
  int (*ua_add_tag_variable)(void *server, const UA_NodeId &parent, tag_t *tag, int read_only, void *enum_type);
  // Binds the tag data-source callbacks to an existing variable node.
  void (*addValueCallbackToVariable)(void *server, const UA_NodeId &id);
  // A device object ns=1;s=<dev_no> under Objects without folders (display
  // name disp, description desc); its id goes into dev->node_id and is
  // returned. A null id when it was not added or there is no server.
  UA_NodeId (*ua_server_add_single_dev_node)(void *server, device_t *dev, const char *dev_no, const char *desc,
                                             const char *disp);
};

// The group members' virtual battery units.
struct group_device_seams {
  // Publishes the virtual battery unit bau_no (15 points) on dev and makes
  // it the device's extension record; 0.
  int (*register_vir_bau_info)(channel_t *chan, device_t *dev, const char *dev_no, const char *bau_no,
                               const char *disp);
  // Adds the BCU (no, group) to the group's BCU list; the list's size.
  int (*get_bcu_dev_info)(const char *no, const char *group);
};

ua_device_seams &ua_seams();
ua_device_seams default_ua_seams();
group_device_seams &group_seams();
group_device_seams default_group_seams();

}  // namespace vb::tagdb
