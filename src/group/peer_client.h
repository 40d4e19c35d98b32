// The OPC UA client layer a controller of a group talks to its peers with:
// slave controllers (this program's server) and local-controller agents.
// A connection logs in with a user name and password over the most secure
// endpoint the peer offers, with the client certificate and key of
// "/app/cert" and the one trusted server certificate; a peer that offers no
// secure endpoint gets a password only when it is at a configured member's
// address (a slave started with -u), with a warning. A connection belongs to
// the thread that opened it. ("Advance" is ns=0;i=50000, every other name
// ns=1;s=<name>: ua_user_string_2_node_id of common/ua_types.h.)
#pragma once

#include "opcua/ua_client.h"

using UA_Client = vb::ua::Client;

// Connects to url ("opc.tcp://<host>:<port>") as name: the client, which
// ua_client_delete ends, or nullptr (logged "Failed to connect to %s: %s").
UA_Client *ua_connect_opcua_ps(const char *url, const char *name, const char *passwd);
// The same, for a peer whose address nobody vouches for (one a discovery
// announcement named): a login goes only over a secure endpoint (Sign or
// SignAndEncrypt with the client certificate) of a server whose certificate
// is the trusted one; any other peer is refused ("Failed to connect to %s:
// %s" with the reason) before the login, a configured member's address or
// not. Without a name it connects anonymously as ua_connect_opcua_ps does.
UA_Client *ua_connect_opcua_secure(const char *url, const char *name, const char *passwd);
// Disconnects and deletes; nullptr is ignored. 0.
int ua_client_delete(UA_Client *client);

// "ReadCfg" (one String, par) and "WriteCfg" (name, then exactly
// content_len bytes of content) of the peer's "Advance": the first output
// if it is a String, as a malloc'd text the caller frees; nullptr for a Bad
// call, no output or another type.
char *ua_client_call_read_cfg_by_hd(UA_Client *client, char *par);
char *ua_client_call_write_cfg_by_hd(UA_Client *client, char *name, const char *content, int content_len);

// The Int32 / Double value of ns=1;s=<node_id>; -1 / -1.0 when the read
// fails or the value is of another type.
int ua_client_read_node_value_int(UA_Client *client, char *node_id);
double ua_client_read_node_value_float(UA_Client *client, char *node_id);
// Writes the value as an Int32 / a Double: the status code (0 Good).
int ua_client_write_node_value_int(UA_Client *client, char *node_id, int value);
int ua_client_write_node_value_float(UA_Client *client, char *node_id, double value);

// The user name and password of the element of cfg's "info" whose "url"
// is url (plain JSON): 0 with both copied (cut to max - 1 characters); -1
// unreadable, -2 not JSON, -3 no "info", -4 no "username", -5 no
// "password" (in the first matching element), -6 none matches.
int get_ps_by_chan_name(const char *cfg, const char *url, char *name, long name_max, char *pass, long pass_max);

// Reserved; does nothing. 0.
int ua_mul_read(void);

namespace vb::group {

// The first output of a method call when it is one scalar String, else
// nullptr (no output, another type, an array).
const std::string *first_string_output(const std::vector<vb::ua::Variant> &output);

// The one-shot calls of member_call_seams(): connect as "host" with the
// group's peer password, call, disconnect. A URL whose host is 0.0.0.0 is
// refused (logged once).
char *peer_read_cfg(const char *url, char *par);
char *peer_write_cfg(const char *url, char *name, char *content, int content_len);

}  // namespace vb::group
