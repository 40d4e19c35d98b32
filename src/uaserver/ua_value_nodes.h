// Plain variables of the OPC UA server (the "System" object is made of
// them): fixed texts and numbers that the value writers refresh, variables
// whose reads and writes are answered by a callbacks record (total_cb), and
// the clock variable that sets the controller's clock.
//
// Every builder adds the node in namespace 1 with a string id, type
// BaseDataVariableType, an Organizes reference from the parent and a
// display name with locale "zh_CN". The builders run during start-up; the
// callbacks run on the server thread.
//
// A total_cb belongs to the caller and must live as long as the node. The
// builders that bind one set its data_type (0 Int32, 2 String); a record
// that is absent or has neither function leaves the variable a plain
// stored one. The functions are called with the node's string id (at most
// 63 bytes, cut at a character boundary; "" for a numeric id) and:
//   onRead:  a zeroed 256-byte buffer, passed as the int * of the record.
//            An Int32 variable reads the int in its first four bytes, a
//            String variable the NUL-terminated text in it. 0: status Good,
//            else Bad (the value is still shown).
//   onWrite: for an Int32 variable a pointer to the written value; for a
//            String variable the written text cut to 127 bytes at a
//            character boundary and NUL-terminated, passed as the int *
//            (cast it back to char *). 0: the write is answered Good, else
//            Bad.
// Every write that reaches a write function is recorded in the event log
// (70201, source "EMS", value 1) with "<name>,<value>".
//
// Requests made through the server's own internal session are answered
// Good at once, without calling anything.
#pragma once

#include "opcua/ua_server.h"
#include "tagdb/device_seams.h"
#include "uaserver/ua_server.h"

// A read-only String variable ns=1;s=<id> (browse name 1:<name>, display
// name <name>) holding a copy of text; access level CurrentRead, with
// HistoryRead when the server's open_history is set. Its id goes into out
// when out is not NULL. 0, or -1 without a server; a failed add is logged
// and still gives 0.
int creat_a_base_string(UA_SERVER_PARAM *param, const char *id, const char *name, UA_NodeId *out,
                        const UA_NodeId &parent, const char *text);
// As creat_a_base_string, a Double 0.0 with Historizing true; text is not
// used.
int creat_a_base_double(UA_SERVER_PARAM *param, const char *id, const char *name, UA_NodeId *out,
                        const UA_NodeId &parent, const char *text);
// A read-write String variable ns=1;s=<name> (display name disp) holding
// def, answered by cb when it has a read or a write function. 0; -1
// without a server or when cb cannot be bound.
int creat_a_rw_string(UA_SERVER_PARAM *param, const char *disp, const char *name, UA_NodeId *out,
                      const UA_NodeId &parent, const char *def, total_cb *cb);
// An Int32 variable ns=1;s=<name> (display name disp) without a value,
// read-only or read-write, answered by cb when it has a function. 0; -1
// without a server, when it cannot be added or cb cannot be bound.
int add_int_to_node(vb::ua::Server *server, const UA_NodeId &parent, int read_only, UA_NodeId *out,
                    const char *name, const char *disp, total_cb *cb);
// A read-only Double variable ns=1;s=<name> (display name disp) holding
// 0.0. 0; -1 without a server or when it cannot be added.
int add_float_to_node(vb::ua::Server *server, const UA_NodeId &parent, UA_NodeId *out, const char *name,
                      const char *disp);
// The clock variable ns=1;s=<name> (display name disp): a DateTime answered
// by time_read_cb and time_write_cb, read-only or read-write. 0; -1 without
// a server, when it cannot be added or its callbacks cannot be bound.
int add_time_to_node(vb::ua::Server *server, const UA_NodeId &parent, int read_only, UA_NodeId *out,
                     const char *name, const char *disp);
// A folder ns=1;s=<id> (browse name 1:<id>, display name disp) organised by
// Objects. 0; -1 without a server or when it cannot be added.
int creat_a_base_file(UA_SERVER_PARAM *param, const char *disp, const char *id, UA_NodeId *out);

// The data-source callbacks of variables bound to a total_cb (the node's
// context).
vb::ua::StatusCode total_read_cb(const vb::ua::SessionInfo &session, const vb::ua::NodeId &node,
                                 void *context, vb::ua::DataValue &out);
vb::ua::StatusCode total_write_cb(const vb::ua::SessionInfo &session, const vb::ua::NodeId &node,
                                  void *context, const vb::ua::DataValue &in);

// The data-source callbacks of the clock variable. A read gives the
// controller's local wall-clock time as a DateTime, so a client that shows
// DateTime as UTC sees the local time. A write takes the DateTime as local
// wall-clock time, sets the clock to it (UA_SetHardwareRtc) and records
// event 70207 (source "EMS"): value 1 and Good when the clock was set,
// value 2 and Bad when it was not.
vb::ua::StatusCode time_read_cb(const vb::ua::SessionInfo &session, const vb::ua::NodeId &node,
                                void *context, vb::ua::DataValue &out);
vb::ua::StatusCode time_write_cb(const vb::ua::SessionInfo &session, const vb::ua::NodeId &node,
                                 void *context, const vb::ua::DataValue &in);
