// "WriteAnyCfg" and the template methods through node-opcua: files written
// below the three configuration directories (a missing folder made one
// level), every other place refused without touching the file system (a
// "..", another directory, links, the accounts file); the template
// replies for missing inputs, path errors, missing and broken templates,
// and a set that writes the bytes as sent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg_fixture.h"

namespace {

using namespace vb::test;  // the fixture of the configuration methods

// The same text is expected for a bad path and for empty content, so the reply alone does not tell
// which check refused the write.
constexpr const char *kAnyError = "{\"result\":\"error\",\"info\":\"write any configuration file\"}";
constexpr const char *kOk = "{\"result\":\"ok\"}";

// lstat describes a link itself, not its target. The mask drops the file type bits, so a regular
// file of st_mode 0100644 gives 0644; a path that cannot be read gives 0.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// umask has no read-only form: the first call returns the mask by setting 0, the second puts it
// back. The mask belongs to the whole process, so call this once the server has answered, not
// while it may be creating files.
mode_t umask_now() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(WriteAnyCfg, WritesBelowTheConfigurationDirectories) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  CfgServer s;
  s.put("/app/config/kept.json", "old");
  // 0600 differs from what a new file gets under a mask of 022 (0644), so the mode check below
  // would notice the file being replaced by a fresh one.
  ASSERT_EQ(::chmod(s.server.root.path("/app/config/kept.json").c_str(), 0600), 0);
  // Leaves the template directory in place without "sub", so that the write to sub/t.json has one
  // folder to make.
  s.put("/app/template/.keep", "");
  // The odd spacing and the trailing comment would be lost if the method parsed and reprinted the
  // text.
  const std::string body = "{ \"raw\" : true } // as sent\n";
  const std::vector<CfgCall> calls = {
      {"WriteAnyCfg", {"/app/config/new.json", body}},
      {"WriteAnyCfg", {"/app/config/kept.json", "new"}},
      {"WriteAnyCfg", {"/app/template/sub/t.json", body}},
      {"WriteAnyCfg", {"/app/adapter/a.json", body}},
      {"WriteAnyCfg", {"/app/config/./dot.json", body}},
  };
  const std::vector<CfgAnswer> got = s.call(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(got[i].result, kOk) << calls[i].inputs[0];
  EXPECT_EQ(s.file("/app/config/new.json"), body);
  // With a mask of 022 this expects 0644, with 027 it expects 0640.
  EXPECT_EQ(mode_of(s.server.root.path("/app/config/new.json")), 0644 & ~umask_now());
  EXPECT_EQ(s.file("/app/config/kept.json"), "new");
  EXPECT_EQ(mode_of(s.server.root.path("/app/config/kept.json")), 0600u) << "an existing file keeps its mode";
  EXPECT_EQ(s.file("/app/template/sub/t.json"), body);
  EXPECT_EQ(s.file("/app/adapter/a.json"), body) << "the missing directory is made";
  EXPECT_EQ(s.file("/app/config/dot.json"), body);
  // One event per write, in call order, with the path as the client sent it: "./dot.json" keeps
  // its "./" although the file is dot.json.
  EXPECT_EQ(write_events(), (std::vector<std::string>{"/app/config/new.json", "/app/config/kept.json",
                                                      "/app/template/sub/t.json", "/app/adapter/a.json",
                                                      "/app/config/./dot.json"}));
}

TEST(WriteAnyCfg, RefusesEveryOtherPlaceAndChangesNothing) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  CfgServer s;
  const std::string root = s.server.root.dir();
  s.put("/etc/target", "system file");
  s.put("/app/config/ua_accounts.json", "{}");
  // One link stands for a folder in the middle of a path, the next for the file itself. Both point
  // inside the scratch root, so a write that followed them would show up in /etc/target or
  // /etc/new.json there.
  ASSERT_EQ(::symlink((root + "/etc").c_str(), (root + "/app/config/etc").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/etc/target").c_str(), (root + "/app/config/evil.json").c_str()), 0);
  // "/app/configx" would pass a bare prefix comparison with "/app/config", and "a/b/c.json" needs
  // two missing folders where one is the limit.
  const std::vector<std::string> paths = {
      "/app/config/../etc/target", "/app/other/x.json",        "app/config/x.json",
      "/app/config",               "/app/config/etc/target",   "/app/config/etc/new.json",
      "/app/config/evil.json",     "/app/config/ua_accounts.json", "/app/config/a/b/c.json",
      "/etc/target",               "/app/configx/y.json",
  };
  std::vector<CfgCall> calls;
  for (const std::string &p : paths) calls.push_back({"WriteAnyCfg", {p, "{\"x\":1}"}});
  // Empty content is refused even for a path in an allowed directory.
  calls.push_back({"WriteAnyCfg", {"/app/config/x.json", ""}});
  const std::vector<CfgAnswer> got = s.call(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].inputs[0]);
    // A refused path is still a completed call: the refusal is in the result text, not in the
    // status.
    EXPECT_EQ(got[i].status, "Good");
    EXPECT_EQ(got[i].result, kAnyError);
  }
  EXPECT_EQ(s.file("/etc/target"), "system file");
  EXPECT_EQ(s.file("/app/config/ua_accounts.json"), "{}");
  EXPECT_FALSE(s.has("/etc/new.json"));
  // The first of the two missing folders must not be left behind by the refused write.
  EXPECT_FALSE(s.has("/app/config/a"));
  EXPECT_FALSE(s.has("/app/other"));
  EXPECT_FALSE(s.has("/app/config/x.json"));
  EXPECT_TRUE(write_events().empty());
  // Only the admin may write anywhere.
  EXPECT_EQ(s.call({{"WriteAnyCfg", {"/app/config/y.json", "{}"}}}, "smu")[0].status, "BadUserAccessDenied");
  EXPECT_FALSE(s.has("/app/config/y.json"));
}

TEST(Templates, GetAndSet) {
  ASSERT_TRUE(vb::test::exists("/usr/bin/node")) << "run scripts/bootstrap";
  CfgServer s;
  s.put("/app/global/template/zh_CN/pcs.json", "{ \"info\" : {\"model\" : \"X\"} /* c */ }");
  s.put("/app/global/template/zh_CN/broken.json", "{ \"info\" : ");
  // The line breaks and the comment show whether set stores the text itself or a reprint of the
  // parsed JSON.
  const std::string sent = "{\n  \"info\": {\"model\": \"Y\"}  // kept\n}\n";
  struct Row {
    CfgCall call;
    const char *result;
  };
  // The calls run in this order in one session. The reply for pcs.json has lost the comment and
  // spacing of its file, so get reprints what it parsed. Set does not make the missing fr_FR
  // folder, unlike WriteAnyCfg with its one level.
  const Row rows[] = {
      {{"template_get", {"zh_CN", ""}}, R"({"result":"error","message":"input num error"})"},
      {{"template_get", {"zh_CN", "../pcs.json"}}, R"({"result":"error","message":"path error"})"},
      {{"template_get", {"..", "pcs.json"}}, R"({"result":"error","message":"path error"})"},
      {{"template_get", {"zh_CN", "a/pcs.json"}}, R"({"result":"error","message":"path error"})"},
      {{"template_get", {"zh_CN", "a\\pcs.json"}}, R"({"result":"error","message":"path error"})"},
      {{"template_get", {"zh_CN", "none.json"}}, R"({"result":"error","message":"template not exist"})"},
      {{"template_get", {"zh_CN", "broken.json"}}, R"({"result":"error","message":"template json parse error"})"},
      {{"template_get", {"zh_CN", "pcs.json"}}, R"({"info":{"model":"X"}})"},
      {{"template_set", {"zh_CN", "pcs.json", ""}}, R"({"result":"error","message":"input num error"})"},
      {{"template_set", {"zh_CN", "../x.json", sent}}, R"({"result":"error","message":"path error"})"},
      {{"template_set", {"zh_CN", "pcs.json", "{nope"}}, R"({"result":"error","message":"json parse error"})"},
      {{"template_set", {"fr_FR", "pcs.json", sent}}, R"({"result":"error","message":"write file error"})"},
      {{"template_set", {"zh_CN", "new.json", sent}}, R"({"result":"success"})"},
  };
  std::vector<CfgCall> calls;
  for (const Row &r : rows) calls.push_back(r.call);
  const std::vector<CfgAnswer> got = s.call(calls, "smu");
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, "Good");
    EXPECT_EQ(got[i].result, rows[i].result);
  }
  EXPECT_EQ(s.file("/app/global/template/zh_CN/new.json"), sent) << "the bytes as sent";
  EXPECT_FALSE(s.has("/app/global/template/fr_FR"));
  // A viewer reads templates but does not write them.
  const std::vector<CfgAnswer> viewer =
      s.call({{"template_get", {"zh_CN", "new.json"}}, {"template_set", {"zh_CN", "new.json", "{}"}}}, "user");
  // Reads the file stored by the earlier session, so this must follow the table; "Y" comes from
  // the sent text, without its comment.
  EXPECT_EQ(viewer[0].result, R"({"info":{"model":"Y"}})");
  EXPECT_EQ(viewer[1].status, "BadUserAccessDenied");
  EXPECT_EQ(s.file("/app/global/template/zh_CN/new.json"), sent);
}

TEST(Templates, PathCheck) {
  EXPECT_NE(template_path_invalid(nullptr, "a"), 0);
  EXPECT_NE(template_path_invalid("zh_CN", ""), 0);
  // Two dots in a row are refused even inside a name, while the single dots of "pcs.v2.json" pass.
  EXPECT_NE(template_path_invalid("zh..CN", "a"), 0);
  EXPECT_EQ(template_path_invalid("zh_CN", "pcs.v2.json"), 0);
  function_data out[MAX_ARGS_NUM] = {};
  int n = 0;
  // A null JSON object still fills one output, with the plain error reply, and sets the count to
  // 1.
  ua_fill_cjson_result(out, &n, nullptr);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(out[0].data, "{\"result\":\"error\"}");
  // The reply text is on the heap and belongs to the caller.
  std::free(out[0].data);
}

}  // namespace
