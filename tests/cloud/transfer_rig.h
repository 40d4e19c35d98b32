// The file-transfer peer (tests/peers/transfer_peer.py) for the cloud
// tests: HTTP downloads (also slowly served) and uploads, FTP with the
// users "vb" (read and write) and "ro" (no uploads), all on loopback,
// serving a folder of its own.
#pragma once

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "modbus/peer_process.h"
#include "support/test_support.h"

namespace vb::test::cloud {

using vb::test::modbus::PeerProcess;

class TransferPeer {
 public:
  TransferPeer() {
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VB_SOURCE_DIR) + "/tests/peers/transfer_peer.py", "--dir", dir_.dir()});
    const std::string line = peer_->wait_line("ready ");
    vb::JsonPtr ports(cJSON_Parse(line.size() > 6 ? line.c_str() + 6 : ""));
    const cJSON *http = cJSON_GetObjectItemCaseSensitive(ports.get(), "http");
    const cJSON *ftp = cJSON_GetObjectItemCaseSensitive(ports.get(), "ftp");
    const cJSON *https = cJSON_GetObjectItemCaseSensitive(ports.get(), "https");
    if (cJSON_IsNumber(http)) http_ = http->valueint;
    if (cJSON_IsNumber(https)) https_ = https->valueint;
    if (cJSON_IsNumber(ftp)) ftp_ = ftp->valueint;
  }
  bool ready() const { return http_ > 0 && ftp_ > 0; }
  int ftp_port() const { return ftp_; }
  // "http://127.0.0.1:<port><path>".
  std::string http(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  // The same over TLS with the peer's self-signed certificate.
  std::string https(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(https_) + path; }
  // A file the HTTP side serves at "/<name>" (and "/slow/<s>/<name>").
  void serve(const std::string &name, const std::string &content) const { spit(dir_.path("/www/" + name), content); }
  // A file as the FTP users see it ("<dir>/ftp/<name>").
  std::string ftp_file(const std::string &name) const { return slurp(dir_.path("/ftp/" + name)); }
  bool ftp_has(const std::string &name) const { return exists(dir_.path("/ftp/" + name)); }

  // The last POST the upload handler took (POST /ok answers 200, /fail 500).
  struct Post {
    std::string path, filename, content;
  };
  std::optional<Post> last_post() const {
    vb::JsonPtr j(cJSON_Parse(slurp(dir_.path("/last_post.json")).c_str()));
    if (!j) return std::nullopt;
    Post p;
    const cJSON *path = cJSON_GetObjectItemCaseSensitive(j.get(), "path");
    if (cJSON_IsString(path)) p.path = path->valuestring;
    const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "parts"), 0);
    const cJSON *fn = cJSON_GetObjectItemCaseSensitive(first, "filename");
    const cJSON *hex = cJSON_GetObjectItemCaseSensitive(first, "content");
    if (cJSON_IsString(fn)) p.filename = fn->valuestring;
    if (cJSON_IsString(hex)) {
      const std::vector<uint8_t> bytes = from_hex(hex->valuestring);
      p.content.assign(bytes.begin(), bytes.end());
    }
    return p;
  }
  void forget_posts() const { std::remove(dir_.path("/last_post.json").c_str()); }

 private:
  // The peer's own folder, apart from the program's root (the root's
  // variable is left alone: other threads read it).
  struct Folder {
    std::string d;
    Folder() {
      char tmpl[] = "/tmp/vbpeer-XXXXXX";
      const char *made = ::mkdtemp(tmpl);
      d = made != nullptr ? made : "/tmp";
    }
    ~Folder() {
      std::error_code ec;
      if (d != "/tmp") std::filesystem::remove_all(d, ec);
    }
    const std::string &dir() const { return d; }
    std::string path(const std::string &p) const { return d + p; }
  };
  Folder dir_;
  std::unique_ptr<PeerProcess> peer_;
  int http_ = 0, https_ = 0, ftp_ = 0;
};

}  // namespace vb::test::cloud
