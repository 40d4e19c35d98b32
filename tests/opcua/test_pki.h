// Self-signed certificates and keys for a test, made by the openssl tool in
// a temporary folder: NAME.pem (certificate), NAME.der, NAME.key (PEM key),
// NAME.pub (public key).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "opcua/ua_crypto.h"
#include "support/test_support.h"

namespace vb::ua::test {

using vb::test::run_capture;
using vb::test::slurp;

// A self-signed certificate and its key, made by the openssl tool.
struct Identity {
  std::string key_path, cert_path, pub_path;
  Certificate cert;
  PrivateKey key;
};

class Pki {
 public:
  struct Spec {
    std::string name;
    int bits = 2048;
    std::string uri = "urn:test:app";  // the subjectAltName URI
    // With the key usages of an application certificate, which node-opcua
    // wants of a client's (digitalSignature and dataEncipherment).
    bool application_usage = false;
  };
  explicit Pki(const std::vector<Spec> &specs) {
    for (const auto &s : specs) make(s);
  }
  const Identity &operator[](const std::string &name) const { return ids_.at(name); }
  std::string path(const std::string &file) const { return root_.path("/" + file); }

 private:
  void make(const Spec &s) {
    const std::string &name = s.name;
    Identity id;
    id.key_path = path(name + ".key");
    id.cert_path = path(name + ".pem");
    id.pub_path = path(name + ".pub");
    int st = -1;
    std::vector<std::string> req{"openssl", "req", "-x509", "-newkey", "rsa:" + std::to_string(s.bits), "-nodes",
                                 "-keyout", id.key_path, "-out", id.cert_path, "-days", "2", "-subj", "/CN=" + name,
                                 "-addext", "subjectAltName=URI:" + s.uri + ",DNS:localhost,IP:127.0.0.1"};
    if (s.application_usage)
      req.insert(req.end(), {"-addext", "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment",
                             "-addext", "extendedKeyUsage=clientAuth,serverAuth"});
    run_capture(req, &st, true);
    EXPECT_EQ(st, 0) << name;
    run_capture({"openssl", "x509", "-in", id.cert_path, "-outform", "DER", "-out", path(name + ".der")}, &st, true);
    run_capture({"openssl", "x509", "-in", id.cert_path, "-pubkey", "-noout", "-out", id.pub_path}, &st, true);
    const std::string der = slurp(path(name + ".der"));
    EXPECT_EQ(Certificate::from_der(bytes_of(der), id.cert), status::Good) << name;
    EXPECT_EQ(PrivateKey::from_pem(slurp(id.key_path), id.key), status::Good) << name;
    ids_[name] = std::move(id);
  }
  vb::test::TempRoot root_;
  std::map<std::string, Identity> ids_;
};

}  // namespace vb::ua::test
