// The method plumbing: how inputs reach a text handler, how its results
// and return become the call's outputs and status, declaration limits, the
// folder id mapping, the method table, and the rights of the four logins
// seen from node-opcua.
#include "uaserver/ua_methods.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "method_server.h"

namespace {

namespace ua = vb::ua;
using ua::status::Bad;
using ua::status::Good;
using vb::uaserver::Role;

// What the recording handler last saw.
struct Seen {
  // Counts runs, so a test can tell a handler called with no inputs from one that was not called.
  int calls = 0;
  // Starts at -1, which no call passes, so a recorded 0 proves that the handler ran and was told
  // of no inputs.
  int input_num = -1;
  std::vector<std::string> inputs;
};
// Handlers are plain function pointers without a context argument, so what they record has to live
// in a global. Tests reset it before each call they check.
Seen g_seen;

// Overwrites the previous record rather than adding to it: inputs holds the last call's arguments,
// while calls keeps counting until the whole record is reset.
int recording_handler(function_data *input, int input_num, function_data *output, int *output_num) {
  ++g_seen.calls;
  g_seen.input_num = input_num;
  g_seen.inputs.clear();
  for (int i = 0; i < input_num; ++i) {
    // Handlers may treat data as a C string, so the terminator must sit exactly at data_len. A
    // longer strlen would mean a missing NUL, a shorter one a NUL inside the text.
    EXPECT_EQ(static_cast<int>(std::strlen(input[i].data)), input[i].data_len) << "NUL-terminated copies";
    g_seen.inputs.emplace_back(input[i].data, input[i].data_len);
  }
  // Two results; the second holds more bytes than its length tells.
  vb::uaserver::ua_set_result(output[0], R"({"result":"0"})");
  // Stores 8 bytes, then the length is lowered to 4. The caller must receive "tail", which shows
  // that outputs are built from data_len and not from the terminator.
  vb::uaserver::ua_set_result(output[1], "tail-cut");
  output[1].data_len = 4;
  *output_num = 2;
  return 0;
}

// Fills a result and still returns -1, so a test can check that a failure status does not discard
// the outputs.
int failing_handler(function_data *, int, function_data *output, int *output_num) {
  vb::uaserver::ua_set_result(output[0], R"({"result":"-1","info":"refused"})");
  *output_num = 1;
  return -1;
}

// Answers the caller's name and whether it holds the admin role.
int caller_handler(function_data *, int, function_data *output, int *output_num) {
  // The caller is looked up from inside the running handler, since its arguments carry no session.
  // For the login host the answer is "host:-".
  const std::string text = vb::uaserver::ua_caller_name() + (vb::uaserver::ua_caller_has_role(Role::admin) ? ":admin" : ":-");
  vb::uaserver::ua_set_result(output[0], text);
  *output_num = 1;
  return 0;
}

std::vector<ua::Variant> strings(const std::vector<std::string> &v) {
  std::vector<ua::Variant> out;
  for (const std::string &s : v) out.push_back(ua::Variant::scalar<std::string>(s));
  return out;
}

// Returns a marker instead of dereferencing null when the variant holds another type or not
// exactly one element, so a mismatch shows up as a readable comparison failure.
std::string text_of(const ua::Variant &v) {
  const auto *s = v.values<std::string>();
  return s != nullptr && s->size() == 1 ? (*s)[0] : "<not a String>";
}

TEST(MethodPlumbing, HandlerSeesAllInputsOrNone) {
  struct Case {
    std::vector<ua::Variant> input;
    int input_num;
    std::vector<std::string> seen;
  };
  // Inputs are all or nothing: one empty or missing String makes the count 0, yet the handler is
  // still called. With "abc" and "" it sees no inputs, not just "abc".
  std::vector<Case> cases = {
      {strings({"abc", "def"}), 2, {"abc", "def"}},
      {strings({"abc", ""}), 0, {}},
      {strings({"", "def"}), 0, {}},
      {{ua::Variant::scalar<std::string>("abc"), ua::Variant()}, 0, {}},  // missing
      {{}, 0, {}},
  };
  const ua::MethodHandler h = MethodCallback(&recording_handler, "Rec");
  const ua::SessionInfo session;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    g_seen = {};
    std::vector<ua::Variant> out;
    EXPECT_EQ(h(session, {}, {}, nullptr, cases[i].input, out), Good);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.input_num, cases[i].input_num);
    EXPECT_EQ(g_seen.inputs, cases[i].seen);
    // Stops here on a wrong count, because the next lines index both outputs.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(text_of(out[0]), R"({"result":"0"})");
    EXPECT_EQ(text_of(out[1]), "tail") << "the result ends at its data_len";
  }
}

TEST(MethodPlumbing, FailingHandlerGivesBadWithItsResult) {
  vb::LogCapture log;
  const ua::SessionInfo session;
  std::vector<ua::Variant> out;
  EXPECT_EQ(MethodCallback(&failing_handler, "Fail")(session, {}, {}, nullptr, strings({"x"}), out), Bad);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text_of(out[0]), R"({"result":"-1","info":"refused"})");

  out.clear();
  // A null handler can still be wrapped; the failure comes when it is called, as Bad with no
  // outputs and one log line.
  EXPECT_EQ(MethodCallback(nullptr, "None")(session, {}, {}, nullptr, {}, out), Bad);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "method cb is NULL"), 1);
}

TEST(MethodPlumbing, DeclarationLimits) {
  vb::test::MethodServer s;
  const char *in[] = {"a", "b", "c", "d", "e"};
  const char *out4[] = {"r1", "r2", "r3", "r4"};
  // Four outputs are refused while three are accepted below, so the limit lies between them. The
  // refusal comes before the node is added, as the read of its browse name confirms.
  EXPECT_EQ(addMethodToNode(&s.param, s.advance, 1, in, 4, out4, "Four", "Four", &recording_handler), -1);
  EXPECT_EQ(s.program("argOutNum is to large , you can Increment macro MAX_ARGS_NUM"), 1);
  ua::DataValue v;
  EXPECT_NE(s.param.ua_server->read(ua::NodeId::string(1, "Four"), v, ua::AttributeId::browse_name), Good)
      << "nothing declared";

  EXPECT_EQ(addMethodToNode(&s.param, s.advance, 5, in, 3, out4, "Five", "Five", &recording_handler), 0)
      << "inputs have no limit";
  // The same id again: the first "Five" stays in the address space, so the second declaration
  // fails with the server's own status in the log.
  EXPECT_EQ(addMethodToNode(&s.param, s.advance, 0, in, 1, out4, "Five", "Five", &recording_handler), -1);
  EXPECT_EQ(s.program("method:Five  UA_Server_addMethodNode BadNodeIdExists"), 1);
  EXPECT_EQ(addMethodToNode(nullptr, s.advance, 0, in, 1, out4, "No", "No", &recording_handler), -1);
}

TEST(MethodPlumbing, FolderIds) {
  struct Case {
    const char *name;
    UA_NodeId id;
  };
  // The mapping is exact and case-sensitive: "Advance" alone here gets the numeric id in namespace
  // 0. Other names, the empty one included, become string ids in namespace 1.
  const Case cases[] = {
      {"Advance", ua::NodeId::numeric(0, 50000)},
      {"advance", ua::NodeId::string(1, "advance")},
      {"Config", ua::NodeId::string(1, "Config")},
      {"", ua::NodeId::string(1, "")},
  };
  for (const Case &c : cases) EXPECT_EQ(ua_user_string_2_node_id(c.name), c.id) << c.name;

  vb::test::MethodServer s;
  EXPECT_EQ(s.advance, ua::NodeId::numeric(0, 50000));
  UA_NodeId debug;
  ASSERT_EQ(ua_add_file(s.param.ua_server.get(), s.advance, &debug, "Debug", "Debugging"), 0);
  EXPECT_EQ(debug, ua::NodeId::string(1, "Debug"));
  ua::DataValue v;
  ASSERT_EQ(s.param.ua_server->read(debug, v, ua::AttributeId::display_name), Good);
  const auto *dn = v.value->values<ua::LocalizedText>();
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ((*dn)[0], (ua::LocalizedText{"zh_CN", "Debugging"}));
  // The out pointer may be null. The call fails because ns=1;s=Debug was added above, whatever the
  // new display name is.
  EXPECT_EQ(ua_add_file(s.param.ua_server.get(), s.advance, nullptr, "Debug", "Again"), -1);
}

// Every row of the table declares, with its handler.
TEST(MethodPlumbing, TableDeclares) {
  vb::test::MethodServer s;
  UA_NodeId debug;
  ASSERT_EQ(ua_add_file(s.param.ua_server.get(), s.advance, &debug, "Debug", "Debugging"), 0);
  for (const vb::uaserver::ua_method_def &d : vb::uaserver::system_method_table()) {
    SCOPED_TRACE(d.name);
    EXPECT_NE(d.handler, nullptr);
    EXPECT_LE(d.outputs.size(), static_cast<std::size_t>(MAX_ARGS_NUM));
    // Rows whose parent is "Debug" go under that folder and the others under Advance, so the
    // folder has to exist before the loop. A result of 0 also shows that no two rows share an id.
    EXPECT_EQ(add_table_method(&s.param, std::string(d.parent) == "Debug" ? debug : s.advance, d, d.label), 0);
  }
}

// Each login calls a method of each right; refusals are BadUserAccessDenied
// and logged. A handler learns its caller.
TEST(MethodRights, EachLoginCallsEachRight) {
  vb::test::MethodServer s;
  const char *out[] = {"result"};
  ASSERT_EQ(addMethodToNode(&s.param, s.advance, 0, nullptr, 1, out, "ViewM", "ViewM", &caller_handler, Role::viewer), 0);
  ASSERT_EQ(addMethodToNode(&s.param, s.advance, 0, nullptr, 1, out, "OperM", "OperM", &caller_handler,
                            Role::operator_),
            0);
  ASSERT_EQ(addMethodToNode(&s.param, s.advance, 0, nullptr, 1, out, "AdminM", "AdminM", &caller_handler), 0)
      << "admin by default";
  ASSERT_EQ(addMethodToNode(&s.param, s.advance, 0, nullptr, 1, out, "PeerM", "PeerM", &caller_handler, Role::admin,
                            true),
            0);
  s.start();
  // The order of the calls must match the order of the allowed array below, because results are
  // compared by index.
  const std::string calls = R"([
    {"object":"ns=0;i=50000","method":"ns=1;s=ViewM"},
    {"object":"ns=0;i=50000","method":"ns=1;s=OperM"},
    {"object":"ns=0;i=50000","method":"ns=1;s=AdminM"},
    {"object":"ns=0;i=50000","method":"ns=1;s=PeerM"}])";
  struct Row {
    const char *user;
    bool view, oper, admin, peer;
    const char *answer;  // what the handler tells of the caller
  };
  // PeerM asks for the admin role but is declared with the extra flag set. That lets host in,
  // while smu is refused, and host still answers "host:-" because the flag does not give it the
  // role.
  const Row rows[] = {
      {"admin", true, true, true, true, "admin:admin"},
      {"host", true, true, false, true, "host:-"},
      {"smu", true, true, false, false, "smu:-"},
      {"user", true, false, false, false, "user:-"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.user);
    const std::vector<std::string> got = vb::test::node_calls(s, r.user, calls, 4);
    const bool allowed[] = {r.view, r.oper, r.admin, r.peer};
    for (int i = 0; i < 4; ++i) {
      if (allowed[i])
        EXPECT_EQ(got[i], std::string(R"(Good [{"type":"String","value":")") + r.answer + R"("}])") << i;
      else
        EXPECT_EQ(got[i], "BadUserAccessDenied []") << i;
    }
  }
  // One line for each refused call. The user login is refused three times, but just its OperM
  // refusal is counted here.
  EXPECT_EQ(s.program("OPC UA call of ns=1;s=OperM refused to user (role viewer)"), 1);
  EXPECT_EQ(s.program("OPC UA call of ns=1;s=AdminM refused to smu (role operator)"), 1);
  EXPECT_EQ(s.program("OPC UA call of ns=1;s=PeerM refused to smu (role operator)"), 1);
  EXPECT_EQ(s.program("refused to admin"), 0);
}

}  // namespace
