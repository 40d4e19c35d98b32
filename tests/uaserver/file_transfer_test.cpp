// "Download" and "Upload" called by node-opcua on a scratch root: the bytes
// that arrive, the targets refused (outside the transfer directories,
// through links, protected files), the answers for missing names and
// files, the rights, and the event-log entries.
#include "uaserver/ua_file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "logs/event_log.h"
#include "method_server.h"

namespace {

namespace ua = vb::ua;
using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;

// Gives each test a running server on its own scratch root, with both transfer methods registered
// before start(). The helpers below build the JSON calls and the answer lines expected for them; a
// test sends the calls through node-opcua, compares answers by position, then looks at the files,
// the event log and the program log. The event log is reset first because its entries are compared
// as a whole list.
struct TransferServer : vb::test::MethodServer {
  TransferServer() {
    vb::event_log_reset_for_test();
    for (const char *d : {"/app/cert", "/app/config", "/a", "/outside"})
      EXPECT_EQ(vb::test::run_capture({"/bin/mkdir", "-p", root.path(d)}), "");
    EXPECT_EQ(addDownloadMethod(&param, advance), 0);
    EXPECT_EQ(addUploadMethod(&param, advance), 0);
    start();
  }
};

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// file_input is a complete JSON object, so a caller can give the content inline or name a file.
// Name and path go in unescaped: a quote or backslash in them would break the request.
std::string download(const std::string &name, const std::string &path, const std::string &file_input) {
  return R"({"object":"ns=0;i=50000","method":"ns=1;s=Download","inputs":[{"type":"String","value":)" +
         quoted(name) + R"(},{"type":"String","value":)" + quoted(path) + "}," + file_input + "]}";
}
std::string download_text(const std::string &name, const std::string &path, const std::string &text) {
  return download(name, path, R"({"type":"ByteString","value":)" + quoted(text) + "}");
}
std::string upload(const std::string &name, const std::string &path) {
  return R"({"object":"ns=0;i=50000","method":"ns=1;s=Upload","inputs":[{"type":"String","value":)" + quoted(name) +
         R"(},{"type":"String","value":)" + quoted(path) + "}]}";
}

// Encodes the expected content independently of the server. "{}" is 7B 7D: the sextets 30, 55 and
// 52 give "e30", and one '=' pads it to "e30=".
std::string base64(const std::string &s) {
  static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() keeps the unsigned comparison right for strings
  // shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be sign-extended and spoil the other sextets.
    const unsigned v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k6 = 18; k6 >= 0; k6 -= 6) out += k[(v >> k6) & 63];
  }
  if (i < s.size()) {
    const unsigned v = (uint8_t(s[i]) << 16) | (i + 1 < s.size() ? uint8_t(s[i + 1]) << 8 : 0);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The answer line of a Download.
std::string download_answer(int code, const std::string &text) {
  return R"(Good [{"type":"Int16","value":)" + std::to_string(code) + R"(},{"type":"String","value":")" + text + R"("}])";
}
std::string upload_answer(int code, const std::string &text, const std::string &content) {
  return R"(Good [{"type":"Int16","value":)" + std::to_string(code) + R"(},{"type":"String","value":")" + text +
         R"("},{"type":"ByteString","value":")" + base64(content) + R"("}])";
}
// A path refusal is still a Good call: the error number and its text travel in the outputs. A
// refusal by role is a bad status with no outputs.
std::string refused_download() { return download_answer(EACCES, std::strerror(EACCES)); }
std::string refused_upload() { return upload_answer(EACCES, std::strerror(EACCES), ""); }

struct Entry {
  int value;
  std::string add;
  bool operator==(const Entry &) const = default;
};

// Collects the file-transfer entries in the order the log delivers them. The lambda captures
// nothing, so the vector reaches it through ctx; a null add becomes an empty string.
std::vector<Entry> file_events() {
  std::vector<Entry> out;
  client_get_log_with_offset(
      -1, 1, LOG_MODULE_MAX_NUM,
      [](ONE_LOG_INFO *info, void *ctx) {
        if (info->log_code == LOG_CODE_OPC_FILE)
          static_cast<std::vector<Entry> *>(ctx)->push_back({info->value, info->add != nullptr ? info->add : ""});
        return 0;
      },
      &out);
  return out;
}

TEST(FileTransfer, DownloadAndUploadOnlyWhereSafe) {
  TransferServer s;
  // 5 MB of every byte value.
  std::string big(5 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(54);
  for (char &c : big) c = static_cast<char>(rng());
  const std::string big_file = s.root.path("/big.bin");
  spit(big_file, big);
  // A link in /app to a folder outside, and one to a file outside.
  spit(s.root.path("/outside/secret.txt"), "outside");
  // Both link names lie inside /app, so the text of the path alone looks allowed; only resolving
  // the link shows that it leads outside.
  ASSERT_EQ(::symlink(s.root.path("/outside").c_str(), s.root.path("/app/out").c_str()), 0);
  ASSERT_EQ(::symlink(s.root.path("/outside/secret.txt").c_str(), s.root.path("/app/secret.txt").c_str()), 0);
  spit(s.root.path("/app/cert/server_key.pem"), "KEY");
  spit(s.root.path("/app/config/ua_accounts.json"), "{}");
  spit(s.root.path("/app/b.txt"), "upload me");
  spit(s.root.path("/app/keep.txt"), "old");
  // An unusual mode for a new file, so that a replacement created with default rights would show.
  ASSERT_EQ(::chmod(s.root.path("/app/keep.txt").c_str(), 0600), 0);

  struct Case {
    std::string call, answer;
  };
  // An empty path means /app. any.key is never created, yet EACCES is expected and not ENOENT: the
  // name is judged before the file is looked for. missing.txt passes that judgement and so gets
  // ENOENT.
  const std::vector<Case> cases = {
      {download(R"(a.txt)", "", R"({"type":"ByteString","file":")" + big_file + "\"}"),
       download_answer(0, "Download completed")},
      {download_text("a.txt", "/a", "x"), refused_download()},
      {download_text("a.txt", "/nowhere", "x"), refused_download()},
      {download_text("../a/a.txt", "/app", "x"), refused_download()},
      {download_text("x.txt", "/app/out", "x"), refused_download()},
      {download_text("secret.txt", "/app", "x"), refused_download()},
      {upload("secret.txt", ""), refused_upload()},
      {upload("secret.txt", "/app/out"), refused_upload()},
      {download_text("server_key.pem", "/app/cert", "x"), refused_download()},
      {upload("server_key.pem", "/app/cert"), refused_upload()},
      {upload("ua_accounts.json", "/app/config"), refused_upload()},
      {upload("any.key", "/app"), refused_upload()},
      {upload("missing.txt", ""), upload_answer(ENOENT, std::strerror(ENOENT), "")},
      {download_text("", "", "x"), download_answer(EINVAL, "Error:File name missing")},
      {upload("", ""), upload_answer(EINVAL, "Error:File name missing", "")},
      {upload("b.txt", "/app"), upload_answer(0, "Upload completed", "upload me")},
      {download_text("keep.txt", "/app/", "new"), download_answer(0, "Download completed")},
  };
  std::string calls = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) calls += (i ? "," : "") + cases[i].call;
  calls += "]";
  const std::vector<std::string> got = vb::test::node_calls(s, "admin", calls, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].answer) << "call " << i;

  // EXPECT_TRUE on the comparison keeps a failure from printing both 5 MB strings.
  EXPECT_TRUE(slurp(s.root.path("/app/a.txt")) == big) << "the 5 MB arrive byte-exact";
  EXPECT_FALSE(exists(s.root.path("/a/a.txt")));
  EXPECT_FALSE(exists(s.root.path("/outside/x.txt")));
  EXPECT_EQ(slurp(s.root.path("/outside/secret.txt")), "outside");
  EXPECT_EQ(slurp(s.root.path("/app/cert/server_key.pem")), "KEY");
  EXPECT_EQ(slurp(s.root.path("/app/keep.txt")), "new");
  struct stat st {};
  // The mask drops the file-type bits and keeps the permission and set-id bits.
  ASSERT_EQ(::stat(s.root.path("/app/keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a replaced file keeps its mode";

  // Only transfers that passed the judgement are recorded: 2 a download, 1 an upload.
  const std::vector<Entry> want = {{2, "/app/a.txt"}, {1, "/app/missing.txt"}, {1, "/app/b.txt"}, {2, "/app//keep.txt"}};
  // Four of the 17 calls leave an entry: the 11 refusals and the two empty names leave none, while
  // the failed read of missing.txt does. The double slash comes from the path "/app/" being joined
  // as given.
  EXPECT_EQ(file_events(), want);
  EXPECT_EQ(s.program("Create file:/app/a.txt"), 1);
  EXPECT_EQ(s.program("Read file:/app/b.txt"), 1);
  EXPECT_EQ(s.program("Failed to read file:/app/missing.txt"), 1);
  // 5 * 1024 * 1024 = 5242880, the length of the big file.
  EXPECT_EQ(s.program("receive file length:5242880"), 1);
}

// Each of the other accounts tries both directions; the refusal comes as the call's status, so no
// output is set.
TEST(FileTransfer, OnlyAdminMovesFiles) {
  TransferServer s;
  for (const char *user : {"smu", "host", "user"}) {
    SCOPED_TRACE(user);
    const std::vector<std::string> got =
        vb::test::node_calls(s, user, "[" + download_text("a.txt", "", "x") + "," + upload("a.txt", "") + "]", 2);
    EXPECT_EQ(got[0], "BadUserAccessDenied []");
    EXPECT_EQ(got[1], "BadUserAccessDenied []");
  }
  EXPECT_FALSE(exists(s.root.path("/app/a.txt")));
  // A call refused by role leaves no transfer entry, only the program log line checked next.
  EXPECT_TRUE(file_events().empty());
  EXPECT_EQ(s.program("OPC UA call of ns=1;s=Download refused to smu (role operator)"), 1);
}

}  // namespace
