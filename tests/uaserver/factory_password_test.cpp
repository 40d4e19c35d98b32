// The methods that run a command, replace the software or write the
// configuration ("cmd", "upgrade", "WriteAnyCfg", "Download" into
// /app/config) called by node-opcua as admin: refused BadUserAccessDenied
// while admin has the factory password, with the status text in the
// operation diagnostics a client asks for and one log line per method;
// run with a password of the site's own. A download elsewhere, an upload
// and host's login on the default work either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handler_call.h"
#include "logs/event_log.h"
#include "method_call.h"
#include "method_server.h"
#include "support/cmd_server.h"
#include "uaserver/ua_file_transfer.h"

namespace {

using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;

const std::string kText = vb::uaserver::kFactoryPasswordRefusal;
const std::string kRefused = "BadUserAccessDenied []";

std::string str(const std::string &v) { return R"({"type":"String","value":")" + v + "\"}"; }
std::string call(const std::string &method, const std::vector<std::string> &inputs, const std::string &extra = "") {
  std::string in;
  for (const std::string &v : inputs) in += (in.empty() ? "" : ",") + str(v);
  if (!extra.empty()) in += "," + extra;
  return R"({"object":"ns=0;i=50000","method":"ns=1;s=)" + method + R"(","inputs":[)" + in + "]}";
}
std::string download(const std::string &name, const std::string &path) {
  return call("Download", {name, path}, R"({"type":"ByteString","value":"new"})");
}
// A Good answer of String results (JSON texts).
std::string strings(const std::vector<std::string> &values) {
  std::string out = "Good [";
  for (std::size_t i = 0; i < values.size(); ++i) out += std::string(i ? "," : "") + R"({"type":"String","value":)" + values[i] + "}";
  return out + "]";
}
const std::string kDownloaded = R"(Good [{"type":"Int16","value":0},{"type":"String","value":"Download completed"}])";
const std::string kUploaded =
    R"(Good [{"type":"Int16","value":0},{"type":"String","value":"Upload completed"},{"type":"ByteString","value":"e30="}])";

int hello(function_data *, int, function_data *output, int *output_num) {
  *output_num = vb::uaserver::ua_set_result(output[0], "hello") ? 1 : 0;
  return 0;
}

// A method server holding the four guarded methods, "Upload" and a
// viewer's "Hello"; the command server answers "echo hi" with "hi".
struct GuardedServer : vb::test::MethodServer {
  explicit GuardedServer(bool factory_password) : MethodServer(factory_password) {
    vb::event_log_reset_for_test();
    for (const char *m : {"cmd", "upgrade", "WriteAnyCfg"})
      EXPECT_EQ(vb::uaserver::add_table_method(&param, advance, vb::test::method_row(m), nullptr), 0) << m;
    EXPECT_EQ(addDownloadMethod(&param, advance), 0);
    EXPECT_EQ(addUploadMethod(&param, advance), 0);
    const char *outs[] = {"result"};
    EXPECT_EQ(addMethodToNode(&param, advance, 0, nullptr, 1, outs, "Hello", "Hello", &hello,
                              vb::uaserver::Role::viewer),
              0);
    spit(root.path("/app/config/read_me.json"), "{}");
    spit(root.path("/app/config/.keep"), "");
    EXPECT_EQ(::symlink(root.path("/app/config").c_str(), root.path("/app/cfg").c_str()), 0);
    start();
  }
  ~GuardedServer() { vb::event_log_reset_for_test(); }
  vb::test::CommandClient commands{{R"({"echo hi": {"status": 0, "resp": "hi"}})", "", {}, ""}, "factory-test"};
};

// One guarded (or free) call and its answer with a password of the site's
// own; on the factory password a guarded call is refused.
struct Row {
  const char *what;
  std::string call;
  bool guarded;
  std::string answer;  // with a password of the site's own
};

const std::vector<Row> &rows() {
  static const std::vector<Row> r = {
      {"cmd", call("cmd", {"echo hi"}), true, strings({"\"hi\""})},
      {"upgrade", call("upgrade", {"file:///etc/passwd"}), true,
       strings({"\"-1\"", "\"File retrieval failed\""})},
      {"WriteAnyCfg", call("WriteAnyCfg", {"/app/config/any.json", "{}"}), true,
       strings({R"("{\"result\":\"ok\"}")"})},
      {"Download into the configuration", download("dl.txt", "/app/config"), true, kDownloaded},
      {"Download through a link into it", download("link.txt", "/app/cfg"), true, kDownloaded},
      {"Download elsewhere in /app", download("dl.txt", ""), false, kDownloaded},
      {"Download out of it by ..", download("up.txt", "/app/config/.."), false, kDownloaded},
      {"Upload from the configuration", call("Upload", {"read_me.json", "/app/config"}), false, kUploaded},
  };
  return r;
}

// The rows, each twice, as one node-opcua request.
std::string calls_twice() {
  std::string json = "[";
  for (int round = 0; round < 2; ++round)
    for (const Row &r : rows()) json += (json.size() > 1 ? "," : "") + r.call;
  return json + "]";
}

// The files the guarded rows write.
const std::vector<std::string> kGuardedFiles = {"/app/config/any.json", "/app/config/dl.txt", "/app/config/link.txt"};

int refusal_lines(const vb::test::MethodServer &s) {
  return s.program("still has the factory default password");
}

}  // namespace

TEST(FactoryPassword, TheGuardedMethodsAreRefusedWithTheirTextAndLoggedOncePerMethod) {
  ASSERT_TRUE(exists("/usr/bin/node")) << "run scripts/bootstrap";
  GuardedServer s(true);
  ASSERT_TRUE(s.commands.ready());
  const std::size_t n = rows().size();
  // The diagnostics asked for: the localized text and the additional info,
  // none, the localized text alone.
  struct Ask {
    const char *mask;
    std::string diag;  // of a refused call
  };
  const std::vector<Ask> asks = {{"192", R"({"text":")" + kText + R"(","info":")" + kText + "\"}"},
                                 {"", ""},
                                 {"64", R"({"text":")" + kText + R"(","info":null})"}};
  for (const Ask &ask : asks) {
    SCOPED_TRACE(std::string("returnDiagnostics ") + ask.mask);
    const vb::test::NodeLines got = vb::test::node_lines(s, "admin", calls_twice(), 2 * n, ask.mask);
    for (std::size_t i = 0; i < 2 * n; ++i) {
      const Row &r = rows()[i % n];
      EXPECT_EQ(got.calls[i], r.guarded ? kRefused : r.answer) << r.what;
      EXPECT_EQ(got.diags[i], r.guarded ? ask.diag : "") << r.what;
    }
  }
  for (const char *m : {"cmd", "upgrade", "WriteAnyCfg", "Download"})
    EXPECT_EQ(s.program(std::string("OPC UA ") + m + " refused to admin: admin still has the factory default password"),
              1)
        << m << ": six refused calls, one line";
  EXPECT_EQ(refusal_lines(s), 4);
  EXPECT_EQ(s.program(vb::settings::kUaDefaultPassword), 0) << "no password in the log";
  for (const std::string &f : kGuardedFiles) EXPECT_FALSE(exists(s.root.path(f))) << f;
  EXPECT_EQ(slurp(s.root.path("/app/dl.txt")), "new");
  EXPECT_EQ(slurp(s.root.path("/app/up.txt")), "new");
  EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_CONSOLE).size(), 0u) << "no command ran";

  // Host logs in on the default password, as the controllers of a group do.
  EXPECT_EQ(vb::test::node_calls(s, "host", "[" + call("Hello", {}) + "]", 1)[0], strings({"\"hello\""}));
}

TEST(FactoryPassword, WithAPasswordOfTheSitesOwnTheGuardedMethodsRun) {
  ASSERT_TRUE(exists("/usr/bin/node")) << "run scripts/bootstrap";
  GuardedServer s(false);
  ASSERT_TRUE(s.commands.ready());
  const std::size_t n = rows().size();
  const vb::test::NodeLines got = vb::test::node_lines(s, "admin", calls_twice(), 2 * n, "192");
  for (std::size_t i = 0; i < 2 * n; ++i) {
    EXPECT_EQ(got.calls[i], rows()[i % n].answer) << rows()[i % n].what;
    EXPECT_EQ(got.diags[i], "") << rows()[i % n].what;
  }
  EXPECT_EQ(refusal_lines(s), 0);
  for (const std::string &f : kGuardedFiles) EXPECT_TRUE(exists(s.root.path(f))) << f;
  EXPECT_EQ(slurp(s.root.path("/app/config/dl.txt")), "new");
  EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_CONSOLE).size(), 2u) << "each echo ran";
  EXPECT_EQ(vb::test::node_calls(s, "host", "[" + call("Hello", {}) + "]", 1)[0], strings({"\"hello\""}));
}
