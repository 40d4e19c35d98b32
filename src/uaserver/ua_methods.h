// The management methods of the "System" object: how a method is declared,
// how a call reaches its handler and how the outcome becomes the method's
// status; the rights each method needs; the one table of the methods of
// the "Advance" and "Debug" folders; the folder builder; "Download" and
// "Upload" (ua_file_transfer.h holds how they judge a path).
//
// The handler contract (every handler of the System object follows it):
//   int handler(function_data *input, int input_num,
//               function_data *output, int *output_num);
//   - input: one entry per declared input, each a private NUL-terminated
//     copy of the client's String that lives for the call only. input_num
//     is the number of declared inputs, or 0 when any input string is
//     empty or missing: a handler sees all its inputs or none.
//   - output: room for MAX_ARGS_NUM entries; *output_num starts at 0. The
//     handler sets it (at most the declared results) and gives each result
//     a malloc'd buffer of at least data_len + 1 bytes holding the text;
//     the plumbing takes the text up to data_len (or its first NUL) and
//     frees the buffer.
//   - a negative return makes the call's status Bad
//     (UA_METHOD_ACCESS_DENIED: BadUserAccessDenied); the results reported
//     so far still reach the client. The texts are JSON objects with the
//     key "result". UA_METHOD_ACCESS_DENIED (returned by ua_refuse_caller,
//     which logs the refusal) refuses the caller: the status is
//     BadUserAccessDenied, for requests a method gives only to higher roles;
//     ua_refuse_on_factory_password's also gives the client its status text.
//   - it runs on the server thread without the server lock and holds every
//     other OPC UA service while it runs. The caller's login is
//     ua_caller_name(); a handler that gives some requests only to higher
//     roles asks ua_caller_has_role().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ua_types.h"
#include "opcua/ua_server.h"
#include "uaserver/ua_access.h"

struct UA_SERVER_PARAM;  // uaserver/ua_server.h

// The most results a method may declare.
inline constexpr int MAX_ARGS_NUM = 3;
// A handler's return that refuses the caller (see the contract above).
inline constexpr int UA_METHOD_ACCESS_DENIED = -403;

using ua_method_handler_t = int (*)(function_data *input, int input_num, function_data *output,
                                    int *output_num);

// A scalar argument descriptor: name, description (locale "zh_CN") and
// data type (a type of namespace 0, e.g. vb::ua::ns0::String).
vb::ua::Argument createUA_Argment_Scalar(const char *name, uint32_t ns0_data_type, const char *description);

// Declares a method under parent: node id ns=1;s=<functionId>, browse name
// 1:<functionName>, display name and description <functionName> ("zh_CN"),
// executable, HasComponent from the parent; every input and result a
// String scalar named (and described) by its text. The method needs the
// role right to be called (peer: a login with the peer right may call it
// too); a caller without it is refused with BadUserAccessDenied, logged.
// 0, or -1: no server, more than MAX_ARGS_NUM results (logged "argOutNum is
// to large , you can Increment macro MAX_ARGS_NUM", nothing declared) or
// the node refused (logged "method:%s  UA_Server_addMethodNode %s").
int addMethodToNode(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent, int argInNum,
                    const char *const *argInName, int argOutNum, const char *const *argOutName,
                    const char *functionId, const char *functionName, ua_method_handler_t handler,
                    vb::uaserver::Role right = vb::uaserver::Role::admin, bool peer = false);

// The stack's handler of every method declared by addMethodToNode: copies
// the inputs, calls handler (nullptr: "method cb is NULL" and Bad), turns
// the results into String outputs and frees them. Good, Bad or
// BadOutOfMemory. name is the method's id text, for the logs.
vb::ua::MethodHandler MethodCallback(ua_method_handler_t handler, std::string name);

// Adds a folder object (FolderType, Organizes from parent) whose id is
// ua_user_string_2_node_id(name), browse name 1:<name>, display name
// display ("zh_CN"), description name; its id in *out (when not nullptr).
// 0, or -1 when the server refused it (logged).
int ua_add_file(vb::ua::Server *server, const UA_NodeId &parent, UA_NodeId *out, const char *name,
                const char *display);

// "Download" and "Upload" under parent (the Advance folder), for admin
// only: display names and argument descriptions translated at declaration.
// The server's status of the node add, or -1 without server.
int addDownloadMethod(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent);
int addUploadMethod(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent);

namespace vb::uaserver {

// The login of the method call running on this thread ("" outside a call,
// and for the server's own session).
const std::string &ua_caller_name();
// Whether the caller of the running method holds at least role need (the
// server's own session holds every role; outside a call: false).
bool ua_caller_has_role(Role need);
// Logs the refusal of what to the caller and gives UA_METHOD_ACCESS_DENIED,
// for a request the caller's role may not make.
int ua_refuse_caller(const char *what);

// The status text of a call refused because admin still has the built-in
// password (settings::kUaDefaultPassword).
inline constexpr const char *kFactoryPasswordRefusal = "Change the admin password from its factory default first";
// Whether session's call of method, one that runs a command, replaces the
// software or writes the configuration, is refused because admin's password
// is still the built-in one (the server's own session never is). A refusal
// gives the client kFactoryPasswordRefusal as the call's status text and is
// logged once per method for the life of the process.
bool ua_refused_on_factory_password(const vb::ua::SessionInfo &session, const std::string &method);
// The same for the handler of the running call: UA_METHOD_ACCESS_DENIED
// when refused, else 0 (also outside a call).
int ua_refuse_on_factory_password();
// Forgets which methods' refusals were logged (for tests).
void forget_factory_password_refusals();

// One management method of the System object.
struct ua_method_def {
  const char *name;                  // node id ns=1;s=<name>
  const char *label;                 // display label before translation
  std::vector<const char *> inputs;  // argument names (and descriptions)
  std::vector<const char *> outputs;
  const char *parent;                // "Advance" or "Debug"
  Role right;                        // the role a caller needs
  bool peer;                         // a login with the peer right may call it too
  ua_method_handler_t handler;
  bool group;                        // exists only when ctrl_mode is 1 at build time
  bool translate_inputs;             // argument names pass the message catalogue
  bool translate_label;              // false: the label is shown as it stands
};

// The methods of the Advance folder in their creation order (after
// "Download" and "Upload"; the builder puts "Timing" after
// "getNetStatus"), then those of Debug, each with its right and handler;
// "micro_dev_function" is the microgrid's model dump.
const std::vector<ua_method_def> &system_method_table();

// Declares one table row under parent with its right; as addMethodToNode.
// label_text is the display text (translated by the caller as the row
// asks).
int add_table_method(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent, const ua_method_def &def,
                     const char *label_text);


// Gives a handler's result: a malloc'd copy of text in out (its data_len
// the text's length); false when it cannot be allocated.
bool ua_set_result(function_data &out, const std::string &text);

}  // namespace vb::uaserver
