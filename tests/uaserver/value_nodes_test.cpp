// The plain and bound variables of the server and the clock variable, read
// and written by a client over loopback, with the event-log entries they
// leave; and the hardware clock setter with its device steps replaced.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "logs/event_log.h"
#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "support/broker.h"
#include "support/cmd_server.h"
#include "support/test_support.h"
#include "uaserver/log_lines.h"
#include "uaserver/rtc.h"
#include "uaserver/ua_value_nodes.h"

using namespace vb::ua;
using vb::test::program_lines;
using vb::test::utc_ms;

namespace {

NodeId s1(const std::string &s) { return NodeId::string(1, s); }

class Accounts : public AccessControl {
 public:
  StatusCode check_user(const std::string &u, const std::string &p) const override {
    return u == "tester" && p == "pw" ? status::Good : status::BadUserAccessDenied;
  }
};

// The server record with the "System" folder, its loop on a thread once
// started, and a logged-in client.
struct Site {
  // The server is owned here, and both the loop thread and the client use it, so the destructor
  // ends those two before this member goes.
  UA_SERVER_PARAM param;
  UA_NodeId folder;
  std::thread loop;
  Client client;

  // Builds the folder before the server starts, so nodes can be added to it on the test's thread
  // while no loop is running.
  Site() {
    param.ua_server = std::make_unique<Server>(vb::test::loopback_server_config(), std::make_shared<Accounts>());
    EXPECT_EQ(creat_a_base_file(&param, "系统", "System", &folder), 0);
  }
  // The order matters: the client leaves while the loop can still answer, stop makes run return,
  // and join waits for that before the server is destroyed. Tests that never call start have no
  // thread to join.
  ~Site() {
    client.disconnect();
    param.ua_server->stop();
    if (loop.joinable()) loop.join();
  }
  Server &srv() { return *param.ua_server; }
  // The server's start comes first because it settles the port that bound_port returns. The loop
  // must run before the connect, which waits for answers from it.
  void start() {
    ASSERT_EQ(srv().start(), status::Good);
    loop = std::thread([this] { srv().run(); });
    ASSERT_EQ(client.connect("opc.tcp://127.0.0.1:" + std::to_string(srv().bound_port()), "tester", "pw"),
              status::Good);
  }
  // Reads through the client's session, which is what makes bound functions run; the same read
  // made on the server object takes the internal path instead.
  DataValue read(const std::string &id) {
    ReadValueId rv;
    rv.node_id = s1(id);
    std::vector<DataValue> out;
    EXPECT_EQ(client.read({rv}, out), status::Good);
    return out.empty() ? DataValue{} : out[0];
  }
  // Folds two levels into one status: a failure of the whole request if there is one, otherwise
  // the result for the single node written.
  StatusCode write(const std::string &id, const Variant &v) {
    WriteValue wv;
    wv.node_id = s1(id);
    wv.value.value = v;
    std::vector<StatusCode> results;
    const StatusCode s = client.write({wv}, results);
    return s != status::Good || results.empty() ? s : results[0];
  }
};

// The text is optional so that an entry without text differs from one whose text is empty.
struct Event {
  int code;
  std::string source;
  int value;
  std::optional<std::string> text;
};

// The event log, oldest first.
std::vector<Event> events() {
  std::vector<Event> out;
  // The callback has to be a plain function, so it captures nothing and reaches the vector through
  // the context pointer.
  client_get_log_with_offset(
      -1, 1, -1,
      [](ONE_LOG_INFO *i, void *ctx) {
        // The strings are copied while the entry is at hand. A null source becomes "", while a
        // null text stays absent.
        static_cast<std::vector<Event> *>(ctx)->push_back(
            {i->log_code, i->no ? i->no : "", i->value,
             i->add ? std::optional<std::string>(i->add) : std::nullopt});
        return 0;
      },
      &out);
  return out;
}

// Gives nullopt for a missing value, another type, or anything but exactly one element, so a
// comparison with the expected scalar fails cleanly in each of these cases.
template <class T>
std::optional<T> scalar_of(const DataValue &dv) {
  if (!dv.value) return std::nullopt;
  const auto *p = dv.value->values<T>();
  if (!p || p->size() != 1) return std::nullopt;
  return (*p)[0];
}

// Repeats whole strings, so a multi-byte character stays intact and the byte length is n times its
// size: 100 three-byte characters make 300 bytes.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- The record functions: what they were handed ----

struct Seen {
  int calls = 0;
  std::string name;
  int value = 0;
  std::string text;
};
// The record functions get no context pointer, so their findings go through this global. It is
// reset after the server has started, just before the access being checked.
Seen seen;

// Builds the new record from the old count plus one, so calls add up while name, value and text
// show the last call.
int write_int(char *name, int *v) {
  seen = {seen.calls + 1, name, *v, ""};
  return 0;
}
// Records like write_int and then returns 1, which the server must turn into Bad after the
// function has already seen the value.
int write_int_refused(char *name, int *v) {
  write_int(name, v);
  return 1;
}
// Functions for String variables share the int pointer signature; the pointer really leads to
// NUL-terminated text and has to be cast back.
int write_text(char *name, int *v) {
  seen = {seen.calls + 1, name, 0, reinterpret_cast<char *>(v)};
  return 0;
}
int read_abc(char *name, int *buf) {
  seen = {seen.calls + 1, name, 0, ""};
  std::strcpy(reinterpret_cast<char *>(buf), "abc");
  return 0;
}
// Fills the buffer and still reports failure. The client is expected to get the text along with
// the Bad status.
int read_abc_failing(char *name, int *buf) {
  read_abc(name, buf);
  return 1;
}
int read_seven(char *name, int *buf) {
  seen = {seen.calls + 1, name, 0, ""};
  *buf = 7;
  return 0;
}
// Fills all 256 bytes: 85 three-byte characters and the first byte of one more.
int read_full_buffer(char *name, int *buf) {
  // 85 times 3 plus 1 is 256, so the buffer is full and has no terminator. The server must stop at
  // the buffer's end and drop the lone lead byte, which leaves 85 characters.
  seen = {seen.calls + 1, name, 0, ""};
  const std::string text = repeat("中", 85) + "\xE4";
  std::memcpy(buf, text.data(), 256);
  return 0;
}

// ---- Builders ----

TEST(ValueNodes, BuildersGiveTheirNodesIdsNamesTypesAndAccess) {
  // Expected state of a node straight after its builder has run. The variant in value is null for
  // nodes that have no stored value to compare.
  struct Row {
    const char *what;
    bool open_history;
    std::string id;
    std::string browse;
    std::string display;
    uint32_t data_type;
    uint8_t access_level;
    bool historizing;
    Variant value;  // the stored value; null for none
  };
  // History reading is an extra access bit that open_history adds to the base builders. It is
  // separate from historizing, which the double has set even without that bit.
  const uint8_t r = access::current_read, rw = access::current_read | access::current_write,
                rh = access::current_read | access::history_read;
  const std::vector<Row> rows = {
      {"base string", false, "Sys.Ver", "版本", "版本", ns0::String, r, false, Variant::scalar(std::string("1.2"))},
      {"base string, history", true, "Sys.Ver", "版本", "版本", ns0::String, rh, false,
       Variant::scalar(std::string("1.2"))},
      {"base double", false, "Sys.Soc", "SOC", "SOC", ns0::Double, r, true, Variant::scalar(0.0)},
      {"base double, history", true, "Sys.Soc", "SOC", "SOC", ns0::Double, rh, true, Variant::scalar(0.0)},
      {"rw string", false, "ems_cfg", "ems_cfg", "配置", ns0::String, rw, false, Variant::scalar(std::string("{}"))},
      {"int read-only", false, "EMS_Loglv", "EMS_Loglv", "日志等级", ns0::Int32, r, false, Variant()},
      {"int read-write", false, "EMS_Loglv", "EMS_Loglv", "日志等级", ns0::Int32, rw, false, Variant()},
      {"float", false, "CpuLoad", "CpuLoad", "处理器", ns0::Double, r, false, Variant::scalar(0.0)},
      {"time read-only", false, "SysTime", "SysTime", "时间", ns0::DateTime, r, false, Variant()},
      {"time read-write", false, "SysTime", "SysTime", "时间", ns0::DateTime, rw, false, Variant()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Site site;
    // Set before the builder runs, because the access level is fixed when the node is added.
    site.param.user_data.open_history = row.open_history;
    const std::string what = row.what;
    Server *srv = &site.srv();
    UA_NodeId out;
    // Neither success nor the builders' failure value, so a row whose text matches no branch below
    // fails the check of rc.
    int rc = -2;
    // The row's text selects the builder, so renaming a row can change what it tests. The base
    // builders take the id before the name, while creat_a_rw_string takes the display name first
    // and the id second.
    if (what.starts_with("base string"))
      rc = creat_a_base_string(&site.param, "Sys.Ver", "版本", &out, site.folder, "1.2");
    else if (what.starts_with("base double"))
      rc = creat_a_base_double(&site.param, "Sys.Soc", "SOC", &out, site.folder, "ignored");
    else if (what == "rw string")
      rc = creat_a_rw_string(&site.param, "配置", "ems_cfg", &out, site.folder, "{}", nullptr);
    else if (what.starts_with("int"))
      rc = add_int_to_node(srv, site.folder, what == "int read-only", &out, "EMS_Loglv", "日志等级", nullptr);
    else if (what == "float")
      rc = add_float_to_node(srv, site.folder, &out, "CpuLoad", "处理器");
    else if (what.starts_with("time"))
      rc = add_time_to_node(srv, site.folder, what == "time read-only", &out, "SysTime", "时间");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out, s1(row.id));
    const Node *n = srv->address_space().find(s1(row.id));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->node_class, NodeClass::variable);
    EXPECT_EQ(n->browse_name, (QualifiedName{1, row.browse}));
    EXPECT_EQ(n->display_name, (LocalizedText{"zh_CN", row.display}));
    EXPECT_EQ(n->variable->data_type, ns0_id(row.data_type));
    EXPECT_EQ(n->variable->access_level, row.access_level);
    EXPECT_EQ(n->variable->historizing, row.historizing);
    EXPECT_EQ(srv->address_space().type_definition(*n), ns0_id(ns0::BaseDataVariableType));
    // The clock variable alone is computed on reading. The bound variables of the other builders
    // keep their functions elsewhere and have no data source.
    EXPECT_EQ(n->data_source != nullptr, what.starts_with("time"));
    // A variable with a data source keeps no value of its own: reads ask the source.
    if (n->data_source) EXPECT_FALSE(n->value.get().value.has_value());
    else EXPECT_EQ(n->value.get().value, std::optional<Variant>(row.value));
    const Node *folder = srv->address_space().find(site.folder);
    ASSERT_NE(folder, nullptr);
    // The forward Organizes reference from the folder is what lets a browsing client reach the
    // variable; a node without it would exist and still be hard to find.
    EXPECT_NE(std::find(folder->references.begin(), folder->references.end(),
                        Reference(ns0_id(ns0::Organizes), s1(row.id), true)),
              folder->references.end());
  }
}

// The arguments are display name first, id second: "System" becomes both the id and the browse
// name, and "系统" is what a client displays.
TEST(ValueNodes, FolderSitsUnderObjects) {
  Site site;
  EXPECT_EQ(site.folder, s1("System"));
  const Node *n = site.srv().address_space().find(s1("System"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->node_class, NodeClass::object);
  EXPECT_EQ(n->browse_name, (QualifiedName{1, "System"}));
  EXPECT_EQ(n->display_name, (LocalizedText{"zh_CN", "系统"}));
  EXPECT_EQ(site.srv().address_space().type_definition(*n), ns0_id(ns0::FolderType));
  const Node *objects = site.srv().address_space().find(ns0_id(ns0::ObjectsFolder));
  EXPECT_NE(std::find(objects->references.begin(), objects->references.end(),
                      Reference(ns0_id(ns0::Organizes), s1("System"), true)),
            objects->references.end());
}

TEST(ValueNodes, BuildersWithoutServerOrOnAnIdInUse) {
  vb::LogCapture log;
  // data_type starts at -1, a value that binding does not leave there, so the record itself shows
  // whether a binding took place.
  total_cb cb{write_int, nullptr, -1};
  UA_SERVER_PARAM none;
  // Starts with a recognisable id, so the check after the failed calls proves that none of them
  // wrote to the out parameter.
  UA_NodeId out = s1("untouched");
  EXPECT_EQ(creat_a_base_string(nullptr, "a", "a", &out, s1("System"), "x"), -1);
  EXPECT_EQ(creat_a_base_string(&none, "a", "a", &out, s1("System"), "x"), -1);
  EXPECT_EQ(creat_a_base_double(&none, "a", "a", &out, s1("System"), "x"), -1);
  EXPECT_EQ(creat_a_rw_string(&none, "a", "a", &out, s1("System"), "x", &cb), -1);
  EXPECT_EQ(add_int_to_node(nullptr, s1("System"), 0, &out, "a", "a", &cb), -1);
  EXPECT_EQ(add_float_to_node(nullptr, s1("System"), &out, "a", "a"), -1);
  EXPECT_EQ(add_time_to_node(nullptr, s1("System"), 0, &out, "a", "a"), -1);
  EXPECT_EQ(creat_a_base_file(&none, "a", "a", &out), -1);
  EXPECT_EQ(out, s1("untouched"));

  // An id already in use: the stored builders log and go on, the bound
  // and numbered ones fail.
  Site site;
  Server *srv = &site.srv();
  // "System" is already the folder's id. This builder returns 0 all the same and reports the clash
  // in the log, so a return of 0 is no proof that the variable exists.
  EXPECT_EQ(creat_a_base_string(&site.param, "System", "dup", nullptr, site.folder, "x"), 0);
  EXPECT_EQ(program_lines(log, LOG_ERR, "tag:dup  UA_Server_addVariableNode BadNodeIdExists"), 1);
  // Unlike the stored builder above, this one passes the clash on to its caller. The out pointer
  // is null here, which the builders accept.
  EXPECT_EQ(add_int_to_node(srv, site.folder, 0, nullptr, "System", "dup", &cb), -1);
  EXPECT_EQ(program_lines(log, LOG_ERR, "UA_Server_addVariableNode err System[BadNodeIdExists]"), 1);
  EXPECT_EQ(add_float_to_node(srv, site.folder, nullptr, "System", "dup"), -1);
  EXPECT_EQ(add_time_to_node(srv, site.folder, 0, nullptr, "System", "dup"), -1);
  EXPECT_EQ(creat_a_base_file(&site.param, "dup", "System", nullptr), -1);
  // Added, but not a variable: the binding fails.
  EXPECT_EQ(creat_a_rw_string(&site.param, "dup", "System", nullptr, site.folder, "x", &cb), -1);
  EXPECT_EQ(program_lines(log, LOG_ERR, "setVariableNode System["), 1);
  // Without a function there is nothing to bind.
  total_cb empty{nullptr, nullptr, -1};
  // The clash is logged and passed over, and with both functions null no binding is tried. The
  // call therefore gives 0, and data_type keeps its -1.
  EXPECT_EQ(creat_a_rw_string(&site.param, "dup", "System", nullptr, site.folder, "x", &empty), 0);
  EXPECT_EQ(empty.data_type, -1);
}

// ---- Bound reads and writes ----

TEST(ValueNodes, BoundReads) {
  struct Row {
    const char *what;
    bool text;  // String variable, else Int32
    total_cb cb;
    bool internal;
    // An absent status means Good in the protocol, so both sides are normalised to Good before
    // they are compared.
    std::optional<StatusCode> status;  // of the value read; nullopt: none
    std::optional<Variant> value;
    int calls;
  };
  // The function's return sets the status and its buffer sets the value, independently: a return
  // of 1 gives Bad together with "abc". Without a read function there is a Bad status and no value
  // at all.
  const std::vector<Row> rows = {
      {"text filled, 0", true, {nullptr, read_abc, 0}, false, status::Good, Variant::scalar(std::string("abc")), 1},
      {"text filled, 1", true, {nullptr, read_abc_failing, 0}, false, status::Bad,
       Variant::scalar(std::string("abc")), 1},
      {"Int32 7", false, {nullptr, read_seven, 0}, false, status::Good, Variant::scalar<int32_t>(7), 1},
      {"full buffer ending in part of a character", true, {nullptr, read_full_buffer, 0}, false, status::Good,
       Variant::scalar(repeat("中", 85)), 1},
      {"no read function", false, {write_int, nullptr, 0}, false, status::Bad, std::nullopt, 0},
      {"internal session", true, {nullptr, read_abc, 0}, true, std::nullopt, std::nullopt, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Site site;
    // A copy, because binding writes data_type into the record and the rows are const.
    total_cb cb = row.cb;
    if (row.text)
      ASSERT_EQ(creat_a_rw_string(&site.param, "值", "Val", nullptr, site.folder, "default", &cb), 0);
    else
      ASSERT_EQ(add_int_to_node(&site.srv(), site.folder, 1, nullptr, "Val", "值", &cb), 0);
    // Binding records the kind of variable: 2 for a String, 0 for an Int32. The text rows start at
    // 0, so their 2 shows that the builder really wrote it.
    EXPECT_EQ(cb.data_type, row.text ? 2 : 0);
    site.start();
    // Cleared after the start, so the count covers just the read that follows.
    seen = {};
    DataValue dv;
    if (row.internal)
      EXPECT_EQ(site.srv().read(s1("Val"), dv), status::Good);
    else
      dv = site.read("Val");
    EXPECT_EQ(dv.status.value_or(status::Good), row.status.value_or(status::Good));
    EXPECT_EQ(dv.value, row.value);
    // A read on the server object must leave this at 0. It succeeds without a value, even though
    // the builder was given "default".
    EXPECT_EQ(seen.calls, row.calls);
    if (row.calls) {
      EXPECT_EQ(seen.name, "Val");
    }
  }
}

TEST(ValueNodes, BoundWrites) {
  struct Row {
    const char *what;
    std::string name;
    bool text;
    total_cb cb;
    bool internal;
    Variant written;
    StatusCode answer;
    int calls;
    int value;                              // handed to an Int32 function
    std::string text_seen;                  // handed to a String function
    // The event is expected to carry the name, a comma and the value written, even when the
    // function was given a shortened text.
    std::optional<std::string> event_text;  // nullopt: no event
  };
  // The String function gets at most 127 bytes: 300 ASCII bytes are cut to 127. The three-byte
  // text is cut to 42 characters, 126 bytes, because a 43rd would end at 129.
  const std::string long_ascii(300, 'a');
  const std::string long_wide = repeat("中", 100);  // 300 bytes
  // Long enough to cut the event text as well: "Cfg1," takes 5 bytes and 680 characters take 2040,
  // which makes 2045. One more character would reach 2048 and does not fit.
  const std::string very_long = repeat("中", 700);  // 2100 bytes
  // An event is left once the function has been called, whether it accepted the value or not. A
  // missing function answers Bad and an internal write answers Good, and neither of these leaves
  // an event.
  const std::vector<Row> rows = {
      {"Int32 3", "EMS_Loglv", false, {write_int, nullptr, 0}, false, Variant::scalar<int32_t>(3), status::Good, 1,
       3, "", "EMS_Loglv,3"},
      {"Int32 refused by the function", "EMS_Loglv", false, {write_int_refused, nullptr, 0}, false,
       Variant::scalar<int32_t>(-5), status::Bad, 1, -5, "", "EMS_Loglv,-5"},
      {"text", "Cfg", true, {write_text, nullptr, 0}, false, Variant::scalar(std::string("hello")), status::Good, 1,
       0, "hello", "Cfg,hello"},
      {"300 ASCII bytes", "Cfg", true, {write_text, nullptr, 0}, false, Variant::scalar(long_ascii), status::Good, 1,
       0, long_ascii.substr(0, 127), "Cfg," + long_ascii},
      {"300 bytes of three-byte characters", "Cfg", true, {write_text, nullptr, 0}, false, Variant::scalar(long_wide),
       status::Good, 1, 0, repeat("中", 42), "Cfg," + long_wide},
      {"2100 bytes: the event text is cut too", "Cfg1", true, {write_text, nullptr, 0}, false,
       Variant::scalar(very_long), status::Good, 1, 0, repeat("中", 42), "Cfg1," + repeat("中", 680)},
      {"no write function", "EMS_Loglv", false, {nullptr, read_seven, 0}, false, Variant::scalar<int32_t>(3),
       status::Bad, 0, 0, "", std::nullopt},
      {"internal session", "EMS_Loglv", false, {write_int, nullptr, 0}, true, Variant::scalar<int32_t>(3),
       status::Good, 0, 0, "", std::nullopt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Site site;
    total_cb cb = row.cb;
    if (row.text)
      ASSERT_EQ(creat_a_rw_string(&site.param, "值", row.name.c_str(), nullptr, site.folder, "", &cb), 0);
    else
      ASSERT_EQ(add_int_to_node(&site.srv(), site.folder, 0, nullptr, row.name.c_str(), "值", &cb), 0);
    site.start();
    // The event log belongs to the process, so entries from earlier rows or from the set-up have
    // to be cleared before entries are counted.
    vb::event_log_reset_for_test();
    seen = {};
    DataValue dv;
    dv.value = row.written;
    // Writing on the server object stands for the internal session. It must store the value
    // without calling the function or logging an event.
    EXPECT_EQ(row.internal ? site.srv().write(s1(row.name), dv) : site.write(row.name, row.written), row.answer);
    EXPECT_EQ(seen.calls, row.calls);
    if (row.calls) {
      EXPECT_EQ(seen.name, row.name);
      EXPECT_EQ(seen.value, row.value);
      EXPECT_EQ(seen.text, row.text_seen);
    }
    const std::vector<Event> ev = events();
    if (!row.event_text) {
      EXPECT_TRUE(ev.empty());
      continue;
    }
    // Stops on a wrong count, because the next lines index the first entry.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, LOG_CODE_OPC_CLIENT_WTIRE);
    EXPECT_EQ(ev[0].source, "EMS");
    // The value is 1 for the refused write too, so this event tells that a client wrote, not that
    // the write was accepted.
    EXPECT_EQ(ev[0].value, 1);
    EXPECT_EQ(ev[0].text, row.event_text);
  }
}

TEST(ValueNodes, NodeNameIsCutAtACharacterBoundary) {
  Site site;
  total_cb cb{write_int, nullptr, 0};
  const std::string id = "N" + repeat("中", 30);  // 91 bytes
  ASSERT_EQ(add_int_to_node(&site.srv(), site.folder, 0, nullptr, id.c_str(), "值", &cb), 0);
  site.start();
  seen = {};
  // The write addresses the node by its full 91-byte id and succeeds. Just the name handed to the
  // function is shortened, so two long ids with the same start would look alike to it.
  EXPECT_EQ(site.write(id, Variant::scalar<int32_t>(1)), status::Good);
  EXPECT_EQ(seen.name, "N" + repeat("中", 20));  // 61 bytes: a 21st character would need 64
}

// ---- The clock variable ----

// TZ set for the object's life, then restored.
class ScopedTz {
 public:
  // The old value is copied into a string first, since the pointer from getenv may no longer be
  // valid after setenv. tzset makes the C library take up the new zone.
  explicit ScopedTz(const char *tz) {
    if (const char *old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores an unset variable by removing it: an empty TZ would count as a setting of its own.
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTz(const ScopedTz &) = delete;
  ScopedTz &operator=(const ScopedTz &) = delete;

 private:
  std::optional<std::string> old_;
};

// A clock setter that keeps what it was asked and answers rc.
class FakeRtc : public vb::uaserver::RtcSetter {
 public:
  explicit FakeRtc(int rc) : rc_(rc) {}
  // Reads the fields as UTC, which is how the server hands them over. The copy is needed because
  // timegm may adjust the structure it is given.
  int set(const std::tm &t) override {
    std::tm copy = t;
    asked.push_back(static_cast<int64_t>(timegm(&copy)) * 1000);
    return rc_;
  }
  std::vector<int64_t> asked;  // epoch ms

 private:
  int rc_;
};

// Installs a setter for the object's life; the hardware afterwards.
struct ScopedRtc {
  explicit ScopedRtc(std::shared_ptr<vb::uaserver::RtcSetter> s) { vb::uaserver::set_rtc_setter(std::move(s)); }
  // A null setter brings the hardware one back, so a fake does not stay in force for later tests.
  ~ScopedRtc() { vb::uaserver::set_rtc_setter(nullptr); }
};

struct ClockSite : Site {
  // The 0 makes the variable writable. It is added before start, while no loop is running.
  ClockSite() { EXPECT_EQ(add_time_to_node(&srv(), folder, 0, nullptr, "SysTime", "系统时间"), 0); }
};

DateTime shown(int64_t ms) { return DateTime::from_unix_ms(ms); }

// One server serves all the rows while TZ changes between them, so the zone must be looked up at
// each read. At 04:00 UTC in Shanghai the client is shown 12:00, labelled as UTC.
TEST(ClockVariable, ReadsLocalWallClockTimeAsUtc) {
  struct Row {
    const char *tz;
    int64_t now;       // UTC
    int64_t expected;  // the local wall-clock time, shown as UTC
  };
  // Berlin appears in both seasons: noon local time is 10:00 UTC in July and 11:00 UTC in January,
  // so a fixed offset would fail one of the two rows.
  const std::vector<Row> rows = {
      {"Asia/Shanghai", utc_ms(2026, 5, 1, 4, 0, 0), utc_ms(2026, 5, 1, 12, 0, 0)},
      {"Europe/Berlin", utc_ms(2026, 7, 1, 10, 0, 0), utc_ms(2026, 7, 1, 12, 0, 0)},  // summer time
      {"Europe/Berlin", utc_ms(2026, 1, 1, 11, 0, 0), utc_ms(2026, 1, 1, 12, 0, 0)},
      {"UTC", utc_ms(2026, 1, 1, 12, 0, 0), utc_ms(2026, 1, 1, 12, 0, 0)},
  };
  vb::ScopedManualClock clock;
  ClockSite site;
  site.start();
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.tz) + " " + std::to_string(row.now));
    ScopedTz tz(row.tz);
    // The extra 250 ms must come through the conversion unchanged, although the zone arithmetic
    // works on whole seconds.
    clock->set_epoch_ms(row.now + 250);
    const DataValue dv = site.read("SysTime");
    EXPECT_EQ(dv.status.value_or(status::Good), status::Good);
    EXPECT_EQ(scalar_of<DateTime>(dv), shown(row.expected + 250));
  }
  // The server's own session gets nothing.
  DataValue dv;
  // An internal read gives Good and no value, the same rule as for the bound variables.
  EXPECT_EQ(site.srv().read(s1("SysTime"), dv), status::Good);
  EXPECT_FALSE(dv.value);
}

// The inverse of reading: the written fields are taken as local time and converted. 08:30:15 in
// Shanghai asks the setter for 00:30:15 UTC.
TEST(ClockVariable, WriteSetsTheClockToTheUtcTimeOfTheLocalTimeWritten) {
  struct Row {
    const char *what;
    const char *tz;
    int setter_rc;
    StatusCode answer;
    int event_value;
    int64_t written;  // local wall-clock time, shown as UTC
    int64_t asked;    // UTC
  };
  // The last row crosses a boundary: five seconds into 2026 in Shanghai is still 31 December 2025
  // in UTC, so day, month and year have to change along with the hour.
  const std::vector<Row> rows = {
      {"Shanghai, set", "Asia/Shanghai", 0, status::Good, 1, utc_ms(2026, 5, 2, 8, 30, 15),
       utc_ms(2026, 5, 2, 0, 30, 15)},
      {"Shanghai, setter fails", "Asia/Shanghai", -1, status::Bad, 2, utc_ms(2026, 5, 2, 8, 30, 15),
       utc_ms(2026, 5, 2, 0, 30, 15)},
      {"Berlin in summer", "Europe/Berlin", 0, status::Good, 1, utc_ms(2026, 7, 1, 12, 0, 0),
       utc_ms(2026, 7, 1, 10, 0, 0)},
      {"Shanghai, just after midnight", "Asia/Shanghai", 0, status::Good, 1, utc_ms(2026, 1, 1, 0, 0, 5),
       utc_ms(2025, 12, 31, 16, 0, 5)},
  };
  vb::ScopedManualClock clock;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ScopedTz tz(row.tz);
    // Shared with the server side, so the test can still look at what was asked after the write
    // has returned.
    auto fake = std::make_shared<FakeRtc>(row.setter_rc);
    ScopedRtc installed(fake);
    ClockSite site;
    site.start();
    vb::event_log_reset_for_test();
    // The milliseconds are dropped: the clock keeps seconds.
    EXPECT_EQ(site.write("SysTime", Variant::scalar(shown(row.written + 900))), row.answer);
    // One request with the written time cut down, not rounded: 900 ms above the second still asks
    // for that second. A failing setter is asked once too and not retried.
    EXPECT_EQ(fake->asked, std::vector<int64_t>{row.asked});
    const std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, LOG_CODE_OPC_SET_TIMING);
    EXPECT_EQ(ev[0].source, "EMS");
    // The event tells the outcome in its value: 1 when the clock was set, 2 when the setter
    // failed.
    EXPECT_EQ(ev[0].value, row.event_value);
    EXPECT_EQ(ev[0].text, std::nullopt);
  }
}

// No client is needed, so the server is not started. The write is accepted with Good but reaches
// neither the setter nor the event log.
TEST(ClockVariable, InternalWriteSetsNothing) {
  auto fake = std::make_shared<FakeRtc>(0);
  ScopedRtc installed(fake);
  ClockSite site;
  vb::event_log_reset_for_test();
  DataValue dv;
  dv.value = Variant::scalar(shown(utc_ms(2026, 1, 1, 0, 0, 0)));
  EXPECT_EQ(site.srv().write(s1("SysTime"), dv), status::Good);
  EXPECT_TRUE(fake->asked.empty());
  EXPECT_TRUE(events().empty());
}

TEST(ClockVariable, WithoutTheClockDeviceTheWriteIsBad) {
  vb::test::TempRoot root;  // holds no dev/rtc0
  const std::string device = vb_path("/dev/rtc0");
  // Has to hold before anything is written: it proves that the device path leads into the scratch
  // root, so the machine's own clock is out of reach.
  ASSERT_EQ(device, root.path("/dev/rtc0"));
  ScopedTz tz("Asia/Shanghai");
  // Puts the hardware setter in force explicitly, whatever setter was installed before.
  ScopedRtc hardware(nullptr);
  vb::LogCapture log;
  ClockSite site;
  site.start();
  vb::event_log_reset_for_test();
  EXPECT_EQ(site.write("SysTime", Variant::scalar(shown(utc_ms(2026, 5, 2, 8, 30, 15)))), status::Bad);
  // The line comes before the device is opened, so it appears although the write fails. It shows
  // the UTC time, 00:30:15 for 08:30:15 in Shanghai, with the day and month unpadded.
  EXPECT_EQ(program_lines(log, LOG_WARNING, "write RTC date/time is 2-5-2026,00:30:15."), 1);
  EXPECT_EQ(program_lines(log, LOG_ERR, device + ": No such file or directory"), 1);
  const std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, LOG_CODE_OPC_SET_TIMING);
  EXPECT_EQ(ev[0].value, 2);
}

// ---- The hardware setter ----

std::tm utc_tm(int64_t ms) {
  // The inverse of timegm for whole seconds; the milliseconds are dropped by the division.
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

// The hardware setter with its device steps replaced: the write answers
// write_rc, the read-back answers read_rc with the time written moved by
// drift_s.
class DeviceRtc : public vb::uaserver::HardwareRtc {
 public:
  int write_rc = 0, read_rc = 0;
  long drift_s = 0;
  // Shows whether the read-back was tried at all, since a failed write must end the attempt before
  // it.
  int reads = 0;

 protected:
  int write_device(const std::tm &t) override {
    written_ = t;
    return write_rc;
  }
  int read_device(std::tm &out) override {
    ++reads;
    // Fills in a time even when read_rc reports failure, so a setter that ignored the return code
    // would be caught going on with it.
    out = utc_tm((static_cast<int64_t>(timegm(&written_)) + drift_s) * 1000);
    return read_rc;
  }

 private:
  std::tm written_{};
};

class HardwareClock : public ::testing::Test {
 protected:
  // Ends the command client while the broker and the command server are still alive; the members
  // are destroyed after this body.
  ~HardwareClock() override { cmd_client_shutdown(); }
  // The command server answering "hwclock -s -u" with status.
  void start(int hwclock_status) {
    // The order is broker, command server, client: the server and the client both connect through
    // the broker. Waiting for ready keeps the first command from being sent before anyone listens
    // for it.
    ASSERT_TRUE(broker_.start());
    vb::test::CommandServerOptions o;
    // With a status of 1 the script reads {"hwclock -s -u": {"status": 1}}, so the command is
    // answered without running hwclock.
    o.script = "{\"hwclock -s -u\": {\"status\": " + std::to_string(hwclock_status) + "}}";
    o.record_file = record_.path("/requests");
    server_.emplace(broker_.port(), o);
    ASSERT_TRUE(server_->ready());
    ASSERT_EQ(cmd_client_init("rtc-test"), 0);
  }
  // The commands received, with their time-outs.
  std::vector<std::pair<std::string, int>> commands() const {
    std::vector<std::pair<std::string, int>> out;
    // The command server records one JSON object per line. The command text is the third element
    // of argv. A "?" or -1 stands in for a missing or wrongly typed field, so a malformed record
    // fails the comparison.
    std::istringstream in(vb::test::slurp(record_.path("/requests")));
    for (std::string line; std::getline(in, line);) {
      vb::JsonPtr j(cJSON_Parse(line.c_str()));
      const cJSON *argv = cJSON_GetObjectItem(j.get(), "argv");
      const cJSON *cmd = cJSON_GetArrayItem(argv, 2);
      const cJSON *timeout = cJSON_GetObjectItem(j.get(), "timeout");
      out.emplace_back(cJSON_IsString(cmd) ? cmd->valuestring : "?", cJSON_IsNumber(timeout) ? timeout->valueint : -1);
    }
    return out;
  }

  vb::test::TempRoot record_;
  // Declared before the environment settings because port_ asks it for its port. That happens on
  // construction, before the broker is started.
  vb::test::Broker broker_;
  vb::test::ScopedEnv host_{"VANTOR_MQTT_HOST", "127.0.0.1"};
  vb::test::ScopedEnv port_{"VANTOR_MQTT_PORT", std::to_string(broker_.port()).c_str()};
  std::optional<vb::test::CommandServer> server_;
};

// A time whose fields all differ, 4 March 2026 05:06:07, so two swapped fields would show in the
// log lines.
const int64_t kAsked = utc_ms(2026, 3, 4, 5, 6, 7);
using Commands = std::vector<std::pair<std::string, int>>;

// A drift of 10 seconds still passes and 11 fails, in both directions. The system clock is loaded
// from the device just when the written time was read back within that range.
TEST_F(HardwareClock, SetsTheSystemClockOnlyWhenTheDeviceKeepsTheTime) {
  struct Row {
    const char *what;
    int write_rc, read_rc;
    long drift_s;
    int rc;
    int reads;
    bool hwclock_sent;
  };
  const std::vector<Row> rows = {
      {"kept", 0, 0, 0, 0, 1, true},
      {"10 s ahead", 0, 0, 10, 0, 1, true},
      {"10 s behind", 0, 0, -10, 0, 1, true},
      {"11 s ahead", 0, 0, 11, -1, 1, false},
      {"11 s behind", 0, 0, -11, -1, 1, false},
      {"write fails", -1, 0, 0, -1, 0, false},
      {"read fails", 0, -1, 0, -1, 1, false},
  };
  start(0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Removes the previous row's record. Without this, an hwclock request from an earlier row
    // would be counted for a row that must send none.
    std::remove(record_.path("/requests").c_str());
    DeviceRtc rtc;
    rtc.write_rc = row.write_rc;
    rtc.read_rc = row.read_rc;
    rtc.drift_s = row.drift_s;
    vb::LogCapture log;
    EXPECT_EQ(rtc.set(utc_tm(kAsked)), row.rc);
    EXPECT_EQ(rtc.reads, row.reads);
    EXPECT_EQ(program_lines(log, LOG_WARNING, "write RTC date/time is 4-3-2026,05:06:07."), 1);
    // The device's time is logged just when both steps succeeded. After a failed write or read
    // there is no time to show.
    const bool read_back = row.write_rc == 0 && row.read_rc == 0;
    // The same shift that the fake device applies, so with a drift of 10 the expected line shows
    // 05:06:17.
    const std::tm back = utc_tm(kAsked + row.drift_s * 1000);
    char text[96];
    std::snprintf(text, sizeof text, "Current RTC date/time is %d-%d-%d,%02d:%02d:%02d.", back.tm_mday,
                  back.tm_mon + 1, back.tm_year + 1900, back.tm_hour, back.tm_min, back.tm_sec);
    EXPECT_EQ(program_lines(log, LOG_WARNING, text), read_back ? 1 : 0);
    // The complaint about the difference belongs to the drift alone; failures of the device steps
    // must not produce it.
    EXPECT_EQ(program_lines(log, LOG_ERR, "Update failed, difference too much ,need less than 10S"),
              read_back && !row.hwclock_sent ? 1 : 0);
    // Checks the time-out of 5 along with the command, and that it is sent once at most.
    EXPECT_EQ(commands(), (row.hwclock_sent ? Commands{{"hwclock -s -u", 5}} : Commands{}));
  }
}

// The device keeps the time exactly, so the command's status is the one thing that can fail. The
// record shows a single request: a failure is not retried.
TEST_F(HardwareClock, FailsWhenHwclockFails) {
  start(1);
  DeviceRtc rtc;
  vb::LogCapture log;
  EXPECT_EQ(rtc.set(utc_tm(kAsked)), -1);
  EXPECT_EQ(program_lines(log, LOG_ERR, "hwclock -s -u failed (1)"), 1);
  EXPECT_EQ(commands(), (Commands{{"hwclock -s -u", 5}}));
}

// The real device steps against what is there in place of the device (never
// a real clock): nothing, or a plain file, which refuses the clock requests.
TEST(HardwareRtcDevice, FailsWithTheSystemError) {
  vb::test::TempRoot root;
  const std::string device = vb_path("/dev/rtc0");
  // Ends the test before the real device steps run if the path does not lead into the scratch
  // root.
  ASSERT_EQ(device, root.path("/dev/rtc0"));
  const std::tm t = utc_tm(utc_ms(2026, 3, 4, 5, 6, 7));
  {
    vb::LogCapture log;
    EXPECT_EQ(vb::uaserver::HardwareRtc().set(t), -1);
    EXPECT_EQ(program_lines(log, LOG_ERR, device + ": No such file or directory"), 1);
  }
  // An empty plain file opens without trouble, so the failure moves from the open to the clock
  // request, which a plain file does not support.
  vb::test::spit(device, "");
  {
    vb::LogCapture log;
    EXPECT_EQ(vb::uaserver::HardwareRtc().set(t), -1);
    EXPECT_EQ(program_lines(log, LOG_ERR, "write rtc: Inappropriate ioctl for device"), 1);
  }
  {
    // A device that took the write: the read-back is refused.
    struct WriteTaken : vb::uaserver::HardwareRtc {
      // Skips just the write, so the setter goes on to the real read step, which the plain file
      // then refuses.
      int write_device(const std::tm &) override { return 0; }
    };
    vb::LogCapture log;
    EXPECT_EQ(WriteTaken().set(t), -1);
    EXPECT_EQ(program_lines(log, LOG_ERR, "read rtc: Inappropriate ioctl for device"), 1);
  }
  {
    // The clock variable's path: the setter in force is the hardware.
    vb::LogCapture log;
    // The function takes a pointer to non-const, and t is const.
    std::tm copy = t;
    EXPECT_EQ(UA_SetHardwareRtc(&copy), -1);
    // A null time is refused before the device is touched: two failing calls leave one write error
    // in the log.
    EXPECT_EQ(UA_SetHardwareRtc(nullptr), -1);
    EXPECT_EQ(program_lines(log, LOG_ERR, "write rtc: Inappropriate ioctl for device"), 1);
  }
}

}  // namespace
