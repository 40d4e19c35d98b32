// Shared pieces of the reverse-proxy switcher tests: RSA key pairs made
// once per process with the openssl tool, a root with the switcher's
// folder, the installation settings and the keys, the openssl tool as the
// platform's side of the encryption, and Python's parsers as judges.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "maintenance/frpc_cut.h"
#include "maintenance/frpc_rsa.h"
#include "platform/log.h"
#include "settings/install_secrets.h"
#include "support/test_support.h"

namespace vb::test::frpc {

inline constexpr const char *kPass = "keypass-4711";

// Key files made once per process: a plain pair, a second private key and
// the plain key protected by kPass.
struct KeySet {
  std::string dir, priv, pub, other_priv, other_pub, enc_priv;
};
inline const KeySet &keys() {
  static const KeySet k = [] {
    KeySet s;
    char tmpl[] = "/tmp/vb-frpc-keys-XXXXXX";
    s.dir = mkdtemp(tmpl);
    s.priv = s.dir + "/priv.pem";
    s.pub = s.dir + "/pub.pem";
    s.other_priv = s.dir + "/other.pem";
    s.other_pub = s.dir + "/other_pub.pem";
    s.enc_priv = s.dir + "/enc.pem";
    int st = 0;
    for (const std::string &p : {s.priv, s.other_priv}) {
      run_capture({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p}, &st, true);
      EXPECT_EQ(st, 0);
    }
    run_capture({"openssl", "pkey", "-in", s.priv, "-pubout", "-out", s.pub}, &st, true);
    run_capture({"openssl", "pkey", "-in", s.other_priv, "-pubout", "-out", s.other_pub}, &st, true);
    run_capture({"openssl", "pkey", "-in", s.priv, "-aes-256-cbc", "-passout", std::string("pass:") + kPass, "-out",
                 s.enc_priv},
                &st, true);
    EXPECT_EQ(st, 0);
    return s;
  }();
  // The keys' folder goes when the process exits.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(keys().dir, ec);
  }) == 0;
  (void)removed_at_exit;
  return k;
}

inline std::vector<std::string> oaep_opts() {
  return {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt", "rsa_mgf1_md:sha1"};
}

// The openssl tool's encryption of text with a public key file, Base64 on one line.
inline std::string tool_encrypt(const std::string &pub, const std::string &text, const std::string &dir) {
  spit(dir + "/plain.txt", text);
  std::vector<std::string> a = {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", dir + "/plain.txt",
                                "-out", dir + "/ct.bin"};
  for (auto &o : oaep_opts()) a.push_back(o);
  int st = 0;
  run_capture(a, &st, true);
  EXPECT_EQ(st, 0);
  std::string b64 = run_capture({"openssl", "base64", "-A", "-in", dir + "/ct.bin"}, &st, true);
  return b64;
}
// The openssl tool's decryption of Base64 text with a private key file ("" on failure).
inline std::string tool_decrypt(const std::string &priv, const std::string &b64, const std::string &dir) {
  spit(dir + "/ct.b64", b64);
  int st = 0;
  run_capture({"openssl", "base64", "-d", "-A", "-in", dir + "/ct.b64", "-out", dir + "/ct.bin"}, &st, true);
  std::vector<std::string> a = {"openssl", "pkeyutl", "-decrypt", "-inkey", priv, "-in", dir + "/ct.bin"};
  for (auto &o : oaep_opts()) a.push_back(o);
  const std::string out = run_capture(a, &st, true);
  return st == 0 ? out : std::string();
}

// Python 3 on a script with arguments; its output (status in *st).
inline std::string python(const std::string &script, const std::vector<std::string> &args, int *st = nullptr) {
  std::vector<std::string> a = {"/usr/bin/python3", "-c", script};
  for (const auto &x : args) a.push_back(x);
  return run_capture(a, st, false);
}

// A TOML file's top-level table and auth as "key=repr" lines, sorted; "ERR ..." when it does not parse.
inline std::string toml_dump(const std::string &path) {
  return python(R"(import sys, tomllib
try:
    d = tomllib.load(open(sys.argv[1], "rb"))
except Exception as e:
    print("ERR", e); sys.exit(0)
def walk(p, t):
    for k in sorted(t):
        v = t[k]
        if isinstance(v, dict): walk(p + k + ".", v)
        else: print(p + k + "=" + repr(v))
walk("", d))",
                {path});
}
// An INI file as configparser reads it (raw values): "section.key=value" lines; "ERR ..." when it does not parse.
inline std::string ini_dump(const std::string &path) {
  return python(R"(import sys, configparser
c = configparser.ConfigParser(interpolation=None)
try:
    c.read(sys.argv[1])
except Exception as e:
    print("ERR", e); sys.exit(0)
for s in c.sections():
    for k, v in c.items(s, raw=True):
        print(s + "." + k + "=" + v))",
                {path});
}

// A root with "/app/config/frpc", the key pair, the installation settings;
// the switcher and the log thresholds restored at the end.
struct FrpcRoot {
  TempRoot root;
  ScopedLogLevels levels;
  LogCapture log;
  FrpcRoot() {
    g_ems_log_level = LOG_DEBUG;
    vb::maintenance::frpc_cut_reset_for_test();
    mkdir(root.path("/app").c_str(), 0755);
    mkdir(root.path("/app/config").c_str(), 0755);
    mkdir(root.path("/app/config/frpc").c_str(), 0755);
    mkdir(root.path("/etc").c_str(), 0755);
    spit(root.path(FRPC_PUBKEY_FILE), slurp(keys().pub));
    spit(root.path(FRPC_PRIVKEY_FILE), slurp(keys().priv));
    secrets(R"({"frpc_in_addr": "in.example.net", "frpc_out_addr": "out.example.net", "frpc_token": "deftoken"})");
  }
  ~FrpcRoot() { vb::maintenance::frpc_cut_reset_for_test(); }
  void secrets(const std::string &json) {
    const std::string p = root.path(vb::settings::kInstallSecretsFile);
    spit(p, json);
    chmod(p.c_str(), 0600);
  }
  std::string path(const std::string &p) const { return root.path(p); }
};

}  // namespace vb::test::frpc
