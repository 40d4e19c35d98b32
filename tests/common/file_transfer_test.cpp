// FTP upload, HTTP upload and HTTP download against real loopback peers
// (tests/peers/transfer_peer.py): http.server, an upload handler, the same
// wrapped in TLS with a self-signed certificate, pyftpdlib and a server that
// accepts and never answers.
#include "common/file_transfer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "log_guard.h"
#include "modbus/peer_process.h"
#include "platform/log.h"
#include "support/test_support.h"

using vb::test::exists;
using vb::test::slurp;
using vb::test::spit;
using vb::test::TempRoot;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/transfer_peer.py";

// Bytes no text helper would keep by accident: zeros, high bytes, lines.
std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The settings as a test wants them; restored afterwards.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(vb::transfer_settings()) {}
  ~SettingsGuard() { vb::set_transfer_settings(saved_); }
  SettingsGuard(const SettingsGuard &) = delete;
  SettingsGuard &operator=(const SettingsGuard &) = delete;

 private:
  vb::TransferSettings saved_;
};

void set_tls_verify(int on) {
  vb::TransferSettings s = vb::transfer_settings();
  s.tls_verify = on;
  vb::set_transfer_settings(s);
}

class FileTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempRoot>();
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", kPeer, "--dir", root_->dir()});
    const std::string line = peer_->wait_line("ready ");
    vb::JsonPtr ports(cJSON_Parse(line.empty() ? "" : line.c_str() + 6));
    if (!ports) return;
    const std::pair<const char *, int *> wanted[] = {{"http", &http_}, {"https", &https_}, {"ftp", &ftp_}, {"stall", &stall_}};
    for (const auto &[name, port] : wanted) {
      const cJSON *it = cJSON_GetObjectItemCaseSensitive(ports.get(), name);
      if (cJSON_IsNumber(it)) *port = it->valueint;
    }
  }
  static void TearDownTestSuite() {
    peer_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_GT(http_, 0) << "the transfer peer did not start";
    ASSERT_GT(stall_, 0);
    std::remove(root_->path("/last_post.json").c_str());
  }

  static std::string url(const char *scheme, int port, const std::string &path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  static std::string dir(const std::string &p = "") { return root_->dir() + p; }

  // What the upload handler recorded of the last POST: nullopt when none.
  struct Post {
    std::string path, auth, name, filename, content_hex;
    int parts = 0;
  };
  static std::optional<Post> last_post() {
    const std::string text = slurp(dir("/last_post.json"));
    vb::JsonPtr j(cJSON_Parse(text.c_str()));
    if (!j) return std::nullopt;
    auto str = [](const cJSON *o, const char *k) {
      const cJSON *it = cJSON_GetObjectItemCaseSensitive(o, k);
      return std::string(cJSON_IsString(it) ? it->valuestring : "");
    };
    Post p;
    p.path = str(j.get(), "path");
    p.auth = str(j.get(), "auth");
    const cJSON *parts = cJSON_GetObjectItemCaseSensitive(j.get(), "parts");
    p.parts = cJSON_GetArraySize(parts);
    if (const cJSON *first = cJSON_GetArrayItem(parts, 0)) {
      p.name = str(first, "name");
      p.filename = str(first, "filename");
      p.content_hex = str(first, "content");
    }
    return p;
  }

  static inline std::unique_ptr<TempRoot> root_;
  static inline std::unique_ptr<PeerProcess> peer_;
  static inline int http_ = 0, https_ = 0, ftp_ = 0, stall_ = 0;
};

std::atomic<int> progress_calls{0};
std::atomic<bool> progress_user_set{false};
std::atomic<double> progress_dlnow{0};
std::atomic<double> progress_dltotal{0};

int record_progress(void *user, double dltotal, double dlnow, double, double) {
  ++progress_calls;
  if (user != nullptr) progress_user_set = true;
  progress_dlnow = dlnow;
  progress_dltotal = dltotal;
  return 0;
}

int abort_progress(void *, double, double, double, double) { return 1; }

TEST_F(FileTransfer, Download) {
  const std::string data = payload(150000);
  spit(dir("/www/data.bin"), data);
  const std::string not_found_text = std::string("download file failed:") + curl_easy_strerror(CURLE_OK);
  struct Case {
    const char *what;
    std::string url;
    int tls_verify;
    download_callback_t callback;
    int result;
    std::optional<std::string> body;  // the target file's whole content
    const char *body_part;            // or a text it contains
    std::vector<std::string> logs;    // ERR lines of the program log, in order
  };
  const std::string cert_error = curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
  // A local file a redirect must never reach.
  spit(dir("/secret.txt"), "local secret");
  const std::string to_file = "/redirect-to?file://" + dir("/secret.txt");
  const std::string unsupported = curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
  spit(dir("/ftp/dl.bin"), data);
  const std::vector<Case> cases = {
      {"200 gives 0 and the body", url("http", http_, "/data.bin"), 1, nullptr, 0, data, nullptr, {}},
      {"a redirect is followed", url("http", http_, "/redirect"), 1, nullptr, 0, data, nullptr, {}},
      {"404 gives 404 and keeps the error body", url("http", http_, "/missing.bin"), 1, nullptr, 404, std::nullopt,
       "Error code: 404", {not_found_text}},
      {"a progress function that returns 1 aborts", url("http", http_, "/data.bin"), 1, abort_progress,
       CURLE_ABORTED_BY_CALLBACK, std::nullopt, nullptr,
       {std::string("download file failed:") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK) + ", " +
            std::to_string(CURLE_ABORTED_BY_CALLBACK),
        std::string("download file failed:") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)}},
      {"self-signed certificate, verification off", url("https", https_, "/data.bin"), 0, nullptr, 0, data, nullptr,
       {}},
      {"ftp gives 0 and the file", "ftp://vb:secret@127.0.0.1:" + std::to_string(ftp_) + "/dl.bin", 1, nullptr, 0,
       data, nullptr, {}},
      {"a redirect to file:// is not followed", url("http", http_, to_file), 1, nullptr, CURLE_UNSUPPORTED_PROTOCOL,
       std::string(), nullptr,
       {"download file failed:" + unsupported + ", " + std::to_string(CURLE_UNSUPPORTED_PROTOCOL),
        "download file failed:" + unsupported}},
      {"a redirect to dict:// is not followed",
       url("http", http_, "/redirect-to?dict://127.0.0.1:" + std::to_string(http_) + "/d:x"), 1, nullptr,
       CURLE_UNSUPPORTED_PROTOCOL, std::string(), nullptr,
       {"download file failed:" + unsupported + ", " + std::to_string(CURLE_UNSUPPORTED_PROTOCOL),
        "download file failed:" + unsupported}},
      {"self-signed certificate, verification on", url("https", https_, "/data.bin"), 1, nullptr,
       CURLE_PEER_FAILED_VERIFICATION, std::string(), nullptr,
       {"download file failed:" + cert_error + ", " + std::to_string(CURLE_PEER_FAILED_VERIFICATION),
        "download file failed:" + cert_error}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsGuard settings;
    set_tls_verify(c.tls_verify);
    spit(dir("/out/target.bin"), "old content that must go");
    vb::LogCapture logs;
    EXPECT_EQ(http_post_download_file(c.url.c_str(), dir("/out").c_str(), "target.bin", c.callback), c.result);
    const std::string got = slurp(dir("/out/target.bin"));
    if (c.body) {
      EXPECT_TRUE(got == *c.body) << "target holds " << got.size() << " bytes";
    }
    if (c.body_part) {
      EXPECT_NE(got.find(c.body_part), std::string::npos) << got;
    }
    std::vector<std::string> err;
    for (const vb::LogLine &l : logs.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & 7) == LOG_ERR) err.push_back(l.text.substr(l.text.find(' ') + 1));
    ASSERT_EQ(err.size(), c.logs.size());
    for (size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i], c.logs[i]);
  }
}

// A URL of any scheme but http, https, ftp and ftps is refused by all
// three transfers with a line naming the scheme, before any request: a
// download leaves its target as it was.
TEST_F(FileTransfer, OnlyNetworkSchemesAreUsed) {
  spit(dir("/up/local.bin"), "upload me");
  const std::string local = dir("/up/local.bin");
  const struct {
    std::string url;
    const char *scheme;
  } cases[] = {
      {"file://" + dir("/up/local.bin"), "file"},
      {"FILE://" + dir("/up/local.bin"), "FILE"},
      {"dict://127.0.0.1:" + std::to_string(stall_) + "/d:x", "dict"},
      {"gopher://127.0.0.1:" + std::to_string(stall_) + "/x", "gopher"},
      {"ldap://127.0.0.1:" + std::to_string(stall_) + "/x", "ldap"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    const std::string refusal = std::string("transfer refused: scheme \"") + c.scheme + "\"";
    vb::LogCapture logs;
    spit(dir("/out/target.bin"), "kept");
    EXPECT_EQ(http_post_download_file(c.url.c_str(), dir("/out").c_str(), "target.bin", nullptr),
              CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(slurp(dir("/out/target.bin")), "kept");
    EXPECT_EQ(http_post_upload_file(c.url.c_str(), "local.bin", local.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(ftp_upload_file(c.url.c_str(), "vb:secret", local.c_str()), -1);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, refusal), 3);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "ftp_url:"), 0) << "refused before the transfer";
  }
  // The check itself: the four schemes in any case, a URL without one.
  for (const char *ok : {"http://h/x", "HTTPS://h/x", "ftp://h/x", "ftps://h/x", "h/x"})
    EXPECT_TRUE(vb::transfer_url_allowed(ok)) << ok;
  for (const char *bad : {"file:///etc/passwd", "scp://h/x", "httpx://h/x", "://h"})
    EXPECT_FALSE(vb::transfer_url_allowed(bad)) << bad;
  EXPECT_FALSE(vb::transfer_url_allowed(nullptr));
}

TEST_F(FileTransfer, DownloadReportsProgress) {
  const std::string data = payload(300000);
  spit(dir("/www/data.bin"), data);
  progress_calls = 0;
  progress_user_set = false;
  EXPECT_EQ(http_post_download_file(url("http", http_, "/data.bin").c_str(), dir().c_str(), "p.bin", record_progress), 0);
  EXPECT_GT(progress_calls.load(), 0);
  EXPECT_FALSE(progress_user_set.load());
  EXPECT_EQ(progress_dlnow.load(), static_cast<double>(data.size()));
  EXPECT_EQ(progress_dltotal.load(), static_cast<double>(data.size()));
  EXPECT_TRUE(slurp(dir("/p.bin")) == data);
}

// The protocol trace on standard error shows the request but not the
// credentials of a URL.
TEST_F(FileTransfer, DownloadTraceHidesCredentials) {
  spit(dir("/www/data.bin"), "x");
  const std::string with_user = "http://u:pw@127.0.0.1:" + std::to_string(http_) + "/data.bin";
  testing::internal::CaptureStderr();
  const int result = http_post_download_file(with_user.c_str(), dir().c_str(), "t.bin", nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_NE(err.find("> GET /data.bin HTTP/1.1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("> Authorization: ***\n"), std::string::npos) << err;
  EXPECT_NE(err.find("< HTTP/1.1 200 OK\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("dTpwdw"), std::string::npos) << err;  // base64 of "u:pw"
}

TEST_F(FileTransfer, DownloadTargetNotWritable) {
  spit(dir("/www/data.bin"), "x");
  struct Case {
    const char *what;
    std::string save_path;
    std::string file_name;
  };
  const std::vector<Case> cases = {
      {"missing folder", dir("/no/such/folder"), "t.bin"},
      {"path over 255 characters", dir(), std::string(300, 'a')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vb::LogCapture logs;
    EXPECT_EQ(http_post_download_file(url("http", http_, "/data.bin").c_str(), c.save_path.c_str(),
                                      c.file_name.c_str(), nullptr),
              -1);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "fopen file failed:" + c.save_path + "/"), 1);
    EXPECT_FALSE(exists(c.save_path + "/" + c.file_name));
  }
}

// In the program's /tmp the target is opened without following a link, as
// every writer of that folder opens its files: a link planted there fails
// the download and its target keeps its content.
TEST_F(FileTransfer, DownloadIntoTmpNeverFollowsALink) {
  spit(dir("/www/data.bin"), "new");
  spit(dir("/victim"), "keep");
  spit(dir("/tmp/.keep"), "");
  ASSERT_EQ(symlink(dir("/victim").c_str(), dir("/tmp/planted").c_str()), 0);
  vb::LogCapture logs;
  EXPECT_EQ(http_post_download_file(url("http", http_, "/data.bin").c_str(), dir("/tmp").c_str(), "planted", nullptr),
            -1);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "fopen file failed:" + dir("/tmp/planted")), 1);
  EXPECT_EQ(slurp(dir("/victim")), "keep");
  // A file of its own there is written as usual.
  EXPECT_EQ(http_post_download_file(url("http", http_, "/data.bin").c_str(), dir("/tmp").c_str(), "own", nullptr), 0);
  EXPECT_EQ(slurp(dir("/tmp/own")), "new");
}

TEST_F(FileTransfer, HttpUpload) {
  const std::string data = payload(700);
  spit(dir("/up/local.bin"), data);
  const std::string local = dir("/up/local.bin");
  struct Case {
    const char *what;
    std::string url;
    const char *file;
    const char *user;
    const char *pwd;
    int tls_verify;
    int result;
    std::optional<std::string> auth;  // the recorded request's Authorization; nullopt: no request recorded
    const char *log;                  // an ERR line contains it; nullptr: no ERR line
  };
  const std::string cert_error = curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
  const std::string missing = dir("/up/missing.bin");
  const std::vector<Case> cases = {
      {"200 gives 0", url("http", http_, "/ok"), local.c_str(), nullptr, nullptr, 1, 0, "", nullptr},
      {"500 gives -1", url("http", http_, "/fail"), local.c_str(), nullptr, nullptr, 1, -1, "",
       "http upload failed, status 500"},
      {"401 gives -1", url("http", http_, "/auth"), local.c_str(), nullptr, nullptr, 1, -1, std::nullopt,
       "http upload failed, status 401"},
      {"credentials answer the challenge", url("http", http_, "/auth"), local.c_str(), "u", "p", 1, 0, "Basic dTpw",
       nullptr},
      {"a user name without password sends none", url("http", http_, "/auth"), local.c_str(), "u", nullptr, 1, -1,
       std::nullopt, "http upload failed, status 401"},
      {"a password without user name sends none", url("http", http_, "/auth"), local.c_str(), nullptr, "p", 1, -1,
       std::nullopt, "http upload failed, status 401"},
      {"self-signed certificate, verification off", url("https", https_, "/ok"), local.c_str(), nullptr, nullptr, 0,
       0, "", nullptr},
      {"self-signed certificate, verification on", url("https", https_, "/ok"), local.c_str(), nullptr, nullptr, 1,
       -1, std::nullopt, cert_error.c_str()},
      {"missing local file", url("http", http_, "/ok"), missing.c_str(), nullptr, nullptr, 1, -1, std::nullopt,
       "curl_easy_perform() failed: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsGuard settings;
    set_tls_verify(c.tls_verify);
    std::remove(dir("/last_post.json").c_str());
    vb::LogCapture logs;
    EXPECT_EQ(http_post_upload_file(c.url.c_str(), "remote.bin", c.file, c.user, c.pwd), c.result);
    const std::optional<Post> post = last_post();
    ASSERT_EQ(post.has_value(), c.auth.has_value());
    if (post) {
      EXPECT_EQ(post->auth, *c.auth);
      EXPECT_EQ(post->parts, 1);
      EXPECT_EQ(post->name, "file");
      EXPECT_EQ(post->filename, "remote.bin");
      EXPECT_EQ(post->content_hex, hex(data));
    }
    int err = 0;
    for (const vb::LogLine &l : logs.lines(vb::LOG_STREAM_PROGRAM))
      if ((l.priority & 7) == LOG_ERR) {
        ++err;
        if (c.log) {
          EXPECT_NE(l.text.find(c.log), std::string::npos) << l.text;
        }
      }
    EXPECT_EQ(err, c.log ? 1 : 0);
  }
}

TEST_F(FileTransfer, FtpUpload) {
  const std::string data = payload(20000);
  spit(dir("/up/local.bin"), data);
  const std::string local = dir("/up/local.bin");
  const std::string missing = dir("/up/missing.bin");
  const std::string base = "ftp://127.0.0.1:" + std::to_string(ftp_);
  struct Case {
    const char *what;
    std::string url;
    const char *userpwd;
    const char *local;
    int result;
    const char *target;   // the file the server then holds, under its home; nullptr: none
    const char *printed;  // standard output contains it; nullptr: nothing printed
    bool contacted;       // the URL and local file were logged
  };
  const std::vector<Case> cases = {
      {"uploaded", base + "/a.bin", "vb:secret", local.c_str(), 0, "a.bin", nullptr, true},
      {"credentials in the URL", "ftp://vb:secret@127.0.0.1:" + std::to_string(ftp_) + "/b.bin", nullptr,
       local.c_str(), 0, "b.bin", nullptr, true},
      {"wrong password", base + "/c.bin", "vb:wrong", local.c_str(), -1, nullptr, nullptr, true},
      {"missing local file, server not contacted", url("ftp", stall_, "/d.bin"), "vb:secret", missing.c_str(), 1,
       nullptr, "Couldn't open '", false},
  };
  vb::test::LogLevelGuard level;
  g_ems_log_level = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vb::LogCapture logs;
    testing::internal::CaptureStdout();
    const int result = ftp_upload_file(c.url.c_str(), c.userpwd, c.local);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    if (c.target) {
      EXPECT_TRUE(slurp(dir("/ftp/") + c.target) == data);
    }
    EXPECT_EQ(out, c.printed ? std::string(c.printed) + c.local + "': No such file or directory\n" : "");
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, std::string("local_file:") + c.local), c.contacted ? 1 : 0);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "ftp_url:"), c.contacted ? 1 : 0);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "secret"), 0);
    EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "wrong"), 0);
  }
  // The URL's password is masked in the log line.
  vb::LogCapture logs;
  EXPECT_EQ(ftp_upload_file(("ftp://vb:secret@127.0.0.1:" + std::to_string(ftp_) + "/e.bin").c_str(), nullptr,
                            local.c_str()),
            0);
  EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "ftp_url:ftp://vb:***@127.0.0.1:"), 1);
}

// A server that accepts and never answers: the transfer ends by the
// connect timeout, the stall abort or the total limit, on shortened
// settings; the other limits are set far out so only the one named fires.
TEST_F(FileTransfer, StalledServerAborts) {
  spit(dir("/up/local.bin"), payload(300));
  const std::string local = dir("/up/local.bin");
  enum Op { DOWNLOAD, HTTP_UPLOAD, FTP_UPLOAD };
  struct Case {
    const char *what;
    vb::TransferSettings settings;  // tls_verify, connect, low-speed limit and time, total
    Op op;
  };
  const vb::TransferSettings stall_abort{1, 3600, 1000000, 1, 0};
  const vb::TransferSettings connect_timeout{1, 1, 1, 3600, 0};
  const vb::TransferSettings total_limit{1, 3600, 1, 3600, 1};
  const std::vector<Case> cases = {
      {"stall abort, download", stall_abort, DOWNLOAD},
      {"stall abort, HTTP upload", stall_abort, HTTP_UPLOAD},
      {"connect timeout, FTP greeting never sent", connect_timeout, FTP_UPLOAD},
      {"total limit, download", total_limit, DOWNLOAD},
      {"total limit, HTTP upload", total_limit, HTTP_UPLOAD},
      {"total limit, FTP upload", total_limit, FTP_UPLOAD},
  };
  const std::string timed_out = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsGuard settings;
    vb::set_transfer_settings(c.settings);
    vb::LogCapture logs;
    switch (c.op) {
      case DOWNLOAD:
        EXPECT_EQ(http_post_download_file(url("http", stall_, "/x").c_str(), dir().c_str(), "stall.bin", nullptr),
                  CURLE_OPERATION_TIMEDOUT);
        break;
      case HTTP_UPLOAD:
        EXPECT_EQ(http_post_upload_file(url("http", stall_, "/ok").c_str(), "r.bin", local.c_str(), nullptr, nullptr),
                  -1);
        EXPECT_EQ(logs.count(vb::LOG_STREAM_PROGRAM, "curl_easy_perform() failed: " + timed_out), 1);
        break;
      case FTP_UPLOAD: {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ftp_upload_file(url("ftp", stall_, "/x.bin").c_str(), "vb:secret", local.c_str()), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("curl_easy_perform() failed: " + timed_out + "\n"), std::string::npos) << err;
        break;
      }
    }
  }
}

// The three operations at once, as the first transfers of the process: the
// library's global set-up happens once, whichever thread comes first.
TEST_F(FileTransfer, ThreeAtOnce) {
  const std::string data = payload(200000);
  spit(dir("/www/data.bin"), data);
  spit(dir("/up/local.bin"), data);
  const std::string local = dir("/up/local.bin");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> down{-9}, post{-9}, ftp{-9};
    std::atomic<bool> go{false};
    const std::string ftp_target = "/t" + std::to_string(round) + ".bin";
    {
      std::jthread a([&] {
        while (!go) std::this_thread::yield();
        down = http_post_download_file(url("http", http_, "/data.bin").c_str(), dir().c_str(), "three.bin", nullptr);
      });
      std::jthread b([&] {
        while (!go) std::this_thread::yield();
        post = http_post_upload_file(url("http", http_, "/ok").c_str(), "remote.bin", local.c_str(), nullptr, nullptr);
      });
      std::jthread c([&] {
        while (!go) std::this_thread::yield();
        ftp = ftp_upload_file(url("ftp", ftp_, ftp_target).c_str(), "vb:secret", local.c_str());
      });
      go = true;
    }
    EXPECT_EQ(down.load(), 0);
    EXPECT_EQ(post.load(), 0);
    EXPECT_EQ(ftp.load(), 0);
    EXPECT_TRUE(slurp(dir("/three.bin")) == data);
    EXPECT_TRUE(slurp(dir("/ftp") + ftp_target) == data);
    const std::optional<Post> p = last_post();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->content_hex, hex(data));
  }
}

}  // namespace
