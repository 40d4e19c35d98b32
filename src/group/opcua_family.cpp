// The family of the local controllers reached over OPC UA.
#include "group/group.h"
#include "group/opcua_channel.h"
#include "tagdb/family_support.h"

void group_register_channel_functions(void) {
  static const protocol_family f = vb::tagdb::addressless_family("opcua", PROTOCOL_TYPE_OPCUA, opcua_channel);
  tagdb_register_protocol_family(&f);
}
