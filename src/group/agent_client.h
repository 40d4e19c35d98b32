// The client side of the local controllers' management agents: a master
// passes an operator's command to the agent of a member found through the
// controller discovery (lc_discovery.h) by calling the agent's
// "lcAgentSet" (object "Advance", ns=0;i=50000; method ns=1;s=lcAgentSet;
// three Strings: the member's serial number, the command, this
// controller's own address) and hands the agent's text reply back.
//
// The member's address comes from an announcement, which nobody
// authenticates: anyone on the segment may announce any serial number at
// any address. The group's password therefore goes only over a secure
// channel to the server whose certificate is the trusted one of "/app/cert"
// (ua_connect_opcua_secure of peer_client.h), never in the clear.
//
// A connection is private to the call that makes it and to its thread.
#pragma once

#include "group/peer_client.h"

// Connection options; the texts are borrowed, not copied.
struct cli_opcua_option {
  const char *uaurl;
  const char *username;
  const char *passwd;
};

// Fills the defaults: "opc.tcp://127.0.0.1:<agent port>" (4841, the setting
// VANTOR_LC_AGENT_PORT), user "host" and the group's peer password. The URL
// and password texts are this thread's own copies, valid until the same
// thread calls lc_opcua_option_default again. nullptr is ignored.
void lc_opcua_option_default(cli_opcua_option *loo);
// Sets the URL (borrowed) unless uaurl is nullptr; nullptr loo is ignored.
void lc_opcua_option_setname(cli_opcua_option *loo, const char *uaurl);

// Connects to loo->uaurl: with a user-name login when username and passwd
// are both non-empty (then only over a secure channel to the trusted
// server), else anonymously. The connected client, with TCP keep-alive on
// its socket (first probe after 10 s idle, every 15 s, dropped after 4
// unanswered; a failure to set it is logged and the connection used all
// the same), or nullptr (logged "Failed to connect to %s: %s"; nullptr loo
// or URL: "Failed to create new UA client.").
UA_Client *lc_connect_opcua(cli_opcua_option *loo);
// Disconnects and deletes a client of lc_connect_opcua; nullptr is ignored.
void lc_client_free(void *uacli);
// 1 when the connection must be considered closed, 0 when it is usable.
// *errorp (when given) gets the socket's pending error (0 first), which
// reading clears. Closed: no client, no socket, a connection status that is
// not Good, a pending error that cannot be read, or EPIPE pending (the peer
// reset a connection it had half closed). Another pending error is logged
// and reported through *errorp with 0.
int lc_client_closed(void *uacli, int *errorp);

namespace vb::group {

// What discovery_device_cmd of group.h does: the command to the agent of
// the first enabled configured member numbered devno, at the address the
// discovery heard from it and the agent port. 0 with *reply untouched (no
// text reply) or a new malloc'd copy of the agent's non-empty String reply
// that the caller frees; -1, logged, when the member is not configured, not
// discovered, has no valid IPv4 address, is this controller, cannot be
// reached or the call fails.
int agent_device_cmd(const char *devno, const char *command, char **reply);

}  // namespace vb::group
