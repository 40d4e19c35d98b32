// The security layer: the crypto wrappers checked against the openssl tool,
// the policies, the user-token password and session signatures, and the
// secured chunks in both directions with their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>

#include "opcua/ua_crypto.h"
#include "opcua/test_pki.h"
#include "opcua/ua_secure_chunk.h"
#include "opcua/ua_security_policy.h"
#include "support/test_support.h"

using namespace vb::ua;
using vb::ByteString;
using vb::test::run_capture;
using vb::test::slurp;
using vb::test::spit;
using vb::ua::test::Identity;
using vb::ua::test::Pki;

namespace {

std::string hex(Bytes b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> v;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ':' || s[i] == '\n') {
      --i;
      continue;
    }
    v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return v;
}
std::vector<uint8_t> pattern(std::size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}
std::vector<uint8_t> as_vector(const std::string &s) { return {s.begin(), s.end()}; }

const Pki &pki() {
  static Pki p({{"server", 2048}, {"client", 2048}, {"other", 2048}, {"big", 4096}});
  return p;
}

// ---------------------------------------------------------------- UaCrypto

TEST(UaCrypto, CertificateFields) {
  for (const char *name : {"server", "big"}) {
    SCOPED_TRACE(name);
    const Identity &id = pki()[name];
    ASSERT_TRUE(id.cert.valid());
    EXPECT_EQ(id.cert.key_size(), std::string(name) == "big" ? 512u : 256u);
    EXPECT_EQ(id.key.key_size(), id.cert.key_size());
    EXPECT_EQ(id.cert.application_uri(), "urn:test:app");
    EXPECT_EQ(id.cert.der().view(), slurp(pki().path(std::string(name) + ".der")));
    // SHA-1 fingerprint as the tool prints it: "SHA1 Fingerprint=AB:CD:..."
    const std::string fp =
        run_capture({"openssl", "x509", "-in", id.cert_path, "-noout", "-fingerprint", "-sha1"}, nullptr, true);
    EXPECT_EQ(hex(bytes_of(id.cert.thumbprint())), hex(unhex(fp.substr(fp.find('=') + 1))));
    Certificate from_pem;
    ASSERT_EQ(Certificate::from_pem(slurp(id.cert_path), from_pem), status::Good);
    EXPECT_EQ(from_pem.der(), id.cert.der());
    EXPECT_TRUE(id.key.matches(id.cert));
    EXPECT_FALSE(id.key.matches(pki()["other"].cert));
  }
}

TEST(UaCrypto, MalformedCertificatesAndKeys) {
  const std::vector<uint8_t> der = pki()["server"].cert.der().bytes();
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {0x30}, std::vector<uint8_t>(der.begin(), der.end() - 1), trailing, pattern(300)};
  for (const auto &b : bad) {
    Certificate c;
    EXPECT_EQ(Certificate::from_der(b, c), status::BadCertificateInvalid) << b.size();
    EXPECT_FALSE(c.valid());
  }
  Certificate c;
  EXPECT_EQ(Certificate::from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", c),
            status::BadCertificateInvalid);
  PrivateKey k;
  EXPECT_EQ(PrivateKey::from_pem("", k), status::BadCertificateInvalid);
  EXPECT_EQ(PrivateKey::from_pem(slurp(pki()["server"].cert_path), k), status::BadCertificateInvalid);
}

TEST(UaCrypto, PSha256MatchesPublishedVectorAndTheTool) {
  // The TLS 1.2 PRF test vector for SHA-256: P_SHA256(secret, "test label" + seed).
  const auto secret = unhex("9bbe436ba940f017b17652849a71db35");
  std::vector<uint8_t> seed = as_vector("test label");
  const auto s2 = unhex("a0ba9f936cda311827a6f796ffd5198c");
  seed.insert(seed.end(), s2.begin(), s2.end());
  EXPECT_EQ(hex(p_sha256(secret, seed, 100)),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14ba"
            "f9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a51"
            "10fff70187347b66");
  // Lengths around the 32-byte blocks, nonces as the channel uses them.
  for (std::size_t len : {1u, 32u, 33u, 64u, 80u}) {
    const auto a = pattern(32, 7), b = pattern(32, 200);
    const std::string tool = run_capture({"openssl", "kdf", "-keylen", std::to_string(len), "-kdfopt",
                                          "digest:SHA256", "-kdfopt", "hexsecret:" + hex(a), "-kdfopt",
                                          "hexseed:" + hex(b), "TLS1-PRF"},
                                         nullptr, true);
    EXPECT_EQ(hex(p_sha256(a, b, len)), hex(unhex(tool))) << len;
  }
}

TEST(UaCrypto, HmacSha256) {
  // RFC 4231 case 2.
  EXPECT_EQ(hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(UaCrypto, RsaOaepAgainstTheTool) {
  const Identity &id = pki()["server"];
  const std::size_t plain_block = 214, cipher_block = 256;
  EXPECT_EQ(rsa_oaep_sha1_plain_block(256), plain_block);
  for (std::size_t n : {1u, 214u, 215u, 700u}) {
    SCOPED_TRACE(n);
    const auto plain = pattern(n, 3);
    // Ours encrypted, the tool decrypts block by block.
    std::vector<uint8_t> cipher;
    ASSERT_EQ(rsa_oaep_sha1_encrypt(id.cert, plain, cipher), status::Good);
    ASSERT_EQ(cipher.size(), (n + plain_block - 1) / plain_block * cipher_block);
    std::string tool_plain, tool_cipher;
    for (std::size_t off = 0; off < cipher.size(); off += cipher_block) {
      spit(pki().path("c.bin"), std::string(cipher.begin() + off, cipher.begin() + off + cipher_block));
      int st = -1;
      tool_plain += run_capture({"openssl", "pkeyutl", "-decrypt", "-inkey", id.key_path, "-pkeyopt",
                                 "rsa_padding_mode:oaep", "-in", pki().path("c.bin")},
                                &st, true);
      EXPECT_EQ(st, 0);
    }
    EXPECT_EQ(as_vector(tool_plain), plain);
    // The tool encrypted, ours decrypts.
    for (std::size_t off = 0; off < n; off += plain_block) {
      spit(pki().path("p.bin"), std::string(plain.begin() + off, plain.begin() + std::min(n, off + plain_block)));
      tool_cipher += run_capture({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", id.cert_path,
                                  "-pkeyopt", "rsa_padding_mode:oaep", "-in", pki().path("p.bin")},
                                 nullptr, true);
    }
    std::vector<uint8_t> back;
    ASSERT_EQ(rsa_oaep_sha1_decrypt(id.key, bytes_of(tool_cipher), back), status::Good);
    EXPECT_EQ(back, plain);
  }
  std::vector<uint8_t> cipher, out;
  ASSERT_EQ(rsa_oaep_sha1_encrypt(id.cert, pattern(100), cipher), status::Good);
  EXPECT_EQ(rsa_oaep_sha1_decrypt(id.key, Bytes(cipher).first(255), out), status::BadDecodingError);
  EXPECT_EQ(rsa_oaep_sha1_decrypt(id.key, {}, out), status::BadDecodingError);
  EXPECT_EQ(rsa_oaep_sha1_decrypt(pki()["other"].key, cipher, out), status::BadSecurityChecksFailed);
  cipher[17] ^= 1;
  EXPECT_EQ(rsa_oaep_sha1_decrypt(id.key, cipher, out), status::BadSecurityChecksFailed);
}

TEST(UaCrypto, RsaSha256SignaturesAgainstTheTool) {
  const Identity &id = pki()["client"];
  const auto data = pattern(1000);
  spit(pki().path("data.bin"), std::string(data.begin(), data.end()));
  std::vector<uint8_t> sig;
  ASSERT_EQ(rsa_sha256_sign(id.key, data, sig), status::Good);
  EXPECT_EQ(sig.size(), 256u);
  spit(pki().path("sig.bin"), std::string(sig.begin(), sig.end()));
  int st = -1;
  const std::string out = run_capture({"openssl", "dgst", "-sha256", "-verify", id.pub_path, "-signature",
                                       pki().path("sig.bin"), pki().path("data.bin")},
                                      &st, true);
  EXPECT_EQ(st, 0) << out;
  const std::string tool_sig =
      run_capture({"openssl", "dgst", "-sha256", "-sign", id.key_path, pki().path("data.bin")}, nullptr, true);
  EXPECT_EQ(rsa_sha256_verify(id.cert, data, bytes_of(tool_sig)), status::Good);

  std::vector<uint8_t> changed = data;
  changed[999] ^= 0x80;
  std::vector<uint8_t> bad_sig = sig;
  bad_sig[0] ^= 1;
  EXPECT_EQ(rsa_sha256_verify(id.cert, changed, sig), status::BadSecurityChecksFailed);
  EXPECT_EQ(rsa_sha256_verify(id.cert, data, bad_sig), status::BadSecurityChecksFailed);
  EXPECT_EQ(rsa_sha256_verify(id.cert, data, Bytes(sig).first(255)), status::BadSecurityChecksFailed);
  EXPECT_EQ(rsa_sha256_verify(pki()["other"].cert, data, sig), status::BadSecurityChecksFailed);
}

TEST(UaCrypto, AesCbcAgainstTheTool) {
  for (std::size_t key_size : {16u, 32u}) {
    SCOPED_TRACE(key_size);
    const auto key = pattern(key_size, 1), iv = pattern(16, 50), plain = pattern(64, 9);
    spit(pki().path("aes.bin"), std::string(plain.begin(), plain.end()));
    const std::string tool =
        run_capture({"openssl", "enc", key_size == 16 ? "-aes-128-cbc" : "-aes-256-cbc", "-nopad", "-K", hex(key),
                     "-iv", hex(iv), "-in", pki().path("aes.bin")},
                    nullptr, true);
    std::vector<uint8_t> buf = plain;
    ASSERT_EQ(aes_cbc_encrypt(key, iv, buf, buf.data()), status::Good);
    EXPECT_EQ(buf, as_vector(tool));
    ASSERT_EQ(aes_cbc_decrypt(key, iv, buf, buf.data()), status::Good);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(aes_cbc_decrypt(key, iv, Bytes(buf).first(63), buf.data()), status::BadDecodingError);
  }
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(aes_cbc_encrypt(pattern(24), pattern(16), buf, buf.data()), status::BadInternalError);
  EXPECT_EQ(aes_cbc_encrypt(pattern(16), pattern(8), buf, buf.data()), status::BadInternalError);
}

TEST(UaCrypto, RandomAndCompare) {
  const ByteString a = random_nonce(32), b = random_nonce(32);
  EXPECT_EQ(a.length(), 32u);
  EXPECT_NE(a, b);
  const auto x = pattern(8);
  auto y = x;
  EXPECT_TRUE(constant_time_equal(x, y));
  y[7] ^= 1;
  EXPECT_FALSE(constant_time_equal(x, y));
  EXPECT_FALSE(constant_time_equal(x, Bytes(x).first(7)));
}

TEST(UaCrypto, TrustListByExactCertificate) {
  TrustList t;
  EXPECT_EQ(t.check(pki()["client"].cert), status::BadCertificateUntrusted);
  t.add(pki()["client"].cert.der());
  EXPECT_EQ(t.check(pki()["client"].cert), status::Good);
  EXPECT_EQ(t.check(pki()["other"].cert), status::BadCertificateUntrusted);
  EXPECT_EQ(t.check(Certificate{}), status::BadCertificateInvalid);
}

TEST(UaCrypto, PoliciesByUri) {
  struct Row {
    const char *uri;
    std::size_t encrypting_key;  // 0 = not offered
  };
  const Row rows[] = {
      {kSecurityPolicyBasic256Sha256, 32},
      {kSecurityPolicyAes128Sha256RsaOaep, 16},
      {kSecurityPolicyNone, 0},
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", 0},
      {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", 0},
      {"", 0},
  };
  for (const Row &r : rows) {
    const SecurityPolicy *p = find_policy(r.uri);
    ASSERT_EQ(p != nullptr, r.encrypting_key != 0) << r.uri;
    if (!p) continue;
    EXPECT_EQ(p->uri, r.uri);
    EXPECT_EQ(p->encrypting_key_length, r.encrypting_key);
    EXPECT_EQ(p->signing_key_length, 32u);
    EXPECT_EQ(p->nonce_length, 32u);
    EXPECT_EQ(p->asymmetric_encryption_uri, "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
    EXPECT_EQ(p->asymmetric_signature_uri, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    EXPECT_EQ(p->check_key_size(256), status::Good);
    EXPECT_EQ(p->check_key_size(512), status::Good);
    EXPECT_EQ(p->check_key_size(128), status::BadCertificateInvalid);
  }
}

TEST(UaCrypto, KeysSplitInOrderAndPairUp) {
  const SecurityPolicy &p = policy_aes128_sha256_rsaoaep();
  const auto client_nonce = pattern(32, 1), server_nonce = pattern(32, 100);
  SecureChannelSecurity client, server;
  client.policy = server.policy = &p;
  ASSERT_EQ(client.derive_keys(1, client_nonce, server_nonce, true), status::Good);
  ASSERT_EQ(server.derive_keys(1, server_nonce, client_nonce, false), status::Good);
  // The client sends with P_SHA256(server nonce, client nonce): signing, encrypting, IV.
  const auto expanded = p_sha256(server_nonce, client_nonce, 32 + 16 + 16);
  const SymmetricKeys &k = client.current.local;
  EXPECT_EQ(hex(k.signing) + hex(k.encrypting) + hex(k.iv), hex(expanded));
  EXPECT_EQ(client.current.local.encrypting, server.current.remote.encrypting);
  EXPECT_EQ(client.current.remote.signing, server.current.local.signing);
  EXPECT_NE(client.current.local.signing, client.current.remote.signing);
  EXPECT_EQ(client.derive_keys(2, pattern(16), server_nonce, true), status::BadNonceInvalid);
}

TEST(UaCrypto, PasswordToken) {
  const SecurityPolicy &p = policy_basic256sha256();
  const Identity &server = pki()["server"];
  const auto nonce = pattern(32, 40);
  for (const std::string &password : std::vector<std::string>{"", "secret", std::string(300, 'x')}) {
    ByteString cipher;
    ASSERT_EQ(encrypt_password(p, server.cert, password, nonce, cipher), status::Good);
    std::string back = "unchanged";
    ASSERT_EQ(decrypt_password(p, server.key, bytes_of(cipher), nonce, back), status::Good);
    EXPECT_EQ(back, password);
  }
  ByteString cipher;
  ASSERT_EQ(encrypt_password(p, server.cert, "secret", nonce, cipher), status::Good);
  // A plain text whose length field does not match.
  std::vector<uint8_t> wrong_length = {7, 0, 0, 0};
  wrong_length.insert(wrong_length.end(), nonce.begin(), nonce.end());
  std::vector<uint8_t> wrong_length_cipher;
  ASSERT_EQ(rsa_oaep_sha1_encrypt(server.cert, wrong_length, wrong_length_cipher), status::Good);
  struct Row {
    const char *what;
    Bytes cipher;
    std::vector<uint8_t> nonce;
    const PrivateKey *key;
  };
  const Row rows[] = {
      {"other nonce", bytes_of(cipher), pattern(32, 41), &server.key},
      {"longer nonce", bytes_of(cipher), pattern(64, 40), &server.key},
      {"truncated", bytes_of(cipher).first(200), nonce, &server.key},
      {"empty", {}, nonce, &server.key},
      {"other key", bytes_of(cipher), nonce, &pki()["other"].key},
      {"length field", wrong_length_cipher, nonce, &server.key},
  };
  for (const Row &r : rows) {
    std::string out;
    EXPECT_EQ(decrypt_password(p, *r.key, r.cipher, r.nonce, out), status::BadIdentityTokenInvalid) << r.what;
  }
}

TEST(UaCrypto, SessionSignatures) {
  const SecurityPolicy &p = policy_basic256sha256();
  const Identity &client = pki()["client"], &server = pki()["server"];
  const auto nonce = pattern(32, 5);
  ByteString sig;
  ASSERT_EQ(sign_certificate_nonce(p, client.key, bytes_of(server.cert.der()), nonce, sig), status::Good);
  EXPECT_EQ(verify_certificate_nonce(p, client.cert, bytes_of(server.cert.der()), nonce, kRsaSha256SignatureUri,
                                     bytes_of(sig)),
            status::Good);
  // The signature is over certificate | nonce as one byte string.
  std::vector<uint8_t> joined = server.cert.der().bytes();
  joined.insert(joined.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(rsa_sha256_verify(client.cert, joined, bytes_of(sig)), status::Good);
  EXPECT_EQ(verify_certificate_nonce(p, client.cert, bytes_of(server.cert.der()), pattern(32, 6),
                                     kRsaSha256SignatureUri, bytes_of(sig)),
            status::BadSecurityChecksFailed);
  EXPECT_EQ(verify_certificate_nonce(p, client.cert, bytes_of(server.cert.der()), nonce,
                                     "http://www.w3.org/2000/09/xmldsig#rsa-sha1", bytes_of(sig)),
            status::BadSecurityChecksFailed);
  EXPECT_EQ(verify_certificate_nonce(p, server.cert, bytes_of(server.cert.der()), nonce, kRsaSha256SignatureUri,
                                     bytes_of(sig)),
            status::BadSecurityChecksFailed);
}

// ----------------------------------------------------------- UaSecureChunk

ChannelLimits limits(uint32_t chunk, uint32_t max_chunks = 0) {
  ChannelLimits l;
  l.send_chunk_size = l.receive_chunk_size = chunk;
  l.send_max_chunks = l.receive_max_chunks = max_chunks;
  return l;
}

// Both ends of one channel, keys of token 1 derived.
struct Channel {
  SecureChannelSecurity client, server;
  Channel(const SecurityPolicy &p, SecurityMode mode, const char *client_id = "client",
          const char *server_id = "server") {
    for (auto *c : {&client, &server}) {
      c->policy = &p;
      c->mode = mode;
    }
    client.local_certificate = pki()[client_id].cert;
    client.local_key = pki()[client_id].key;
    client.remote_certificate = pki()[server_id].cert;
    server.local_certificate = pki()[server_id].cert;
    server.local_key = pki()[server_id].key;
    renew(1);
  }
  void renew(uint32_t token) {
    const ByteString cn = random_nonce(32), sn = random_nonce(32);
    EXPECT_EQ(client.derive_keys(token, bytes_of(cn), bytes_of(sn), true), status::Good);
    EXPECT_EQ(server.derive_keys(token, bytes_of(sn), bytes_of(cn), false), status::Good);
  }
};

ChunkSpec spec(MessageType type, uint32_t token = 1) {
  ChunkSpec s;
  s.type = type;
  s.channel_id = 11;
  s.token_id = token;
  s.request_id = 42;
  if (type == MessageType::open) s.security_policy_uri = "";  // the context names the policy
  return s;
}

using Frames = std::vector<std::vector<uint8_t>>;

// The frames of body from `from` in 8192-byte chunks, sequence numbers from 5.
Frames seal(const SecureChannelSecurity &from, MessageType type, Bytes body, uint32_t token = 1) {
  uint32_t seq = 5;
  Frames frames;
  EXPECT_EQ(encode_secure_chunks(spec(type, token), body, limits(8192), seq, from, frames, status::BadRequestTooLarge),
            status::Good);
  return frames;
}

// Every frame decoded by to and reassembled; the first failing status.
StatusCode receive(const std::vector<std::vector<uint8_t>> &frames, SecureChannelSecurity &to,
                   std::vector<uint8_t> &message, Chunk *first = nullptr) {
  Reassembler r(limits(1 << 20));
  for (const auto &f : frames) {
    Chunk c;
    std::vector<uint8_t> plain;
    const StatusCode s = decode_secure_chunk(f, to, c, plain);
    if (s != status::Good) return s;
    if (first && &f == &frames.front()) *first = c;
    StatusCode err;
    const auto res = r.add(c, message, err);
    if (res == Reassembler::Result::error) return err;
  }
  return status::Good;
}

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(UaSecureChunk, RoundTrips) {
  struct Row {
    const SecurityPolicy *policy;
    SecurityMode mode;
    const char *server_id;
    MessageType type;
    std::size_t body;
    uint32_t chunk;
    std::size_t chunks;  // expected frames
  };
  const SecurityPolicy *b256 = &policy_basic256sha256(), *a128 = &policy_aes128_sha256_rsaoaep();
  const auto S = SecurityMode::sign, E = SecurityMode::sign_and_encrypt;
  const auto OPN = MessageType::open, MSG = MessageType::message, CLO = MessageType::close;
  // A MSG of 8192 bytes, encrypted, carries 511 blocks of 16 bytes less
  // 8 + 1 + 32: 8135 bytes of body. An OPN carries some 5.5 kB behind a
  // 2048-bit key, some 6 kB behind a 4096-bit one; there bodies of 203, 204
  // and 300 bytes pad by 1, 0 and 374 bytes (the last needs the extra byte).
  const Row rows[] = {
      {b256, E, "server", MSG, 0, 8192, 1},      {b256, E, "server", MSG, 1, 8192, 1},
      {b256, E, "server", MSG, 20000, 8192, 3},  {b256, S, "server", MSG, 20000, 8192, 3},
      {a128, E, "server", MSG, 8135, 8192, 1},   {a128, E, "server", MSG, 8136, 8192, 2},
      {a128, S, "server", CLO, 5, 8192, 1},      {b256, E, "server", CLO, 0, 8192, 1},
      {b256, S, "server", OPN, 0, 8192, 1},      {b256, E, "server", OPN, 300, 8192, 1},
      {a128, E, "server", OPN, 12000, 8192, 3},  {a128, S, "big", OPN, 0, 8192, 1},
      {b256, E, "big", OPN, 203, 8192, 1},       {b256, E, "big", OPN, 204, 8192, 1},
      {a128, E, "big", OPN, 300, 8192, 1},       {b256, E, "big", OPN, 20000, 8192, 4},
      {b256, E, "big", MSG, 20000, 65535, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.policy->uri << " mode " << int(r.mode) << " " << r.server_id << " type "
                                    << int(r.type) << " body " << r.body);
    Channel ch(*r.policy, r.mode, "client", r.server_id);
    const auto body = pattern(r.body, 0x30);
    for (bool to_server : {true, false}) {
      SecureChannelSecurity &from = to_server ? ch.client : ch.server;
      SecureChannelSecurity &to = to_server ? ch.server : ch.client;
      uint32_t seq = 7;
      Frames frames;
      ASSERT_EQ(encode_secure_chunks(spec(r.type), body, limits(r.chunk), seq, from, frames,
                                     status::BadRequestTooLarge),
                status::Good);
      if (to_server) {
        EXPECT_EQ(frames.size(), r.chunks);
      }
      EXPECT_EQ(seq, 7 + frames.size());
      for (const auto &f : frames) EXPECT_LE(f.size(), r.chunk);
      const bool encrypted = r.type == OPN || r.mode == E;
      // The body shows through only when not encrypted.
      if (r.body >= 64) {
        EXPECT_EQ(contains(frames[0], std::vector<uint8_t>(body.begin(), body.begin() + 64)), !encrypted);
      }
      std::vector<uint8_t> message;
      Chunk first;
      ASSERT_EQ(receive(frames, to, message, &first), status::Good);
      EXPECT_EQ(message, body);
      EXPECT_EQ(first.type, r.type);
      EXPECT_EQ(first.channel_id, 11u);
      EXPECT_EQ(first.sequence_number, 7u);
      EXPECT_EQ(first.request_id, 42u);
      if (r.type == OPN) {
        EXPECT_EQ(first.security_policy_uri, r.policy->uri);
        EXPECT_EQ(first.sender_certificate, from.local_certificate.der());
        EXPECT_EQ(first.receiver_thumbprint, to.local_certificate.thumbprint());
      } else {
        EXPECT_EQ(first.token_id, 1u);
      }
    }
  }
}

// The bytes on the wire, taken apart with the openssl tool: an OPN for a
// 4096-bit receiver (two padding size bytes) and a MSG in each mode.
TEST(UaSecureChunk, WireLayoutCheckedByTheTool) {
  const auto body = pattern(300, 0x30);
  {
    Channel ch(policy_basic256sha256(), SecurityMode::sign, "client", "big");
    Frames frames = seal(ch.client, MessageType::open, body);
    ASSERT_FALSE(frames.empty());
    const std::vector<uint8_t> &f = frames[0];
    // Header, channel id, policy URI, client certificate, thumbprint, then 512-byte blocks.
    const std::size_t start = 8 + 4 + 4 + policy_basic256sha256().uri.size() + 4 +
                              pki()["client"].cert.der().length() + 4 + 20;
    ASSERT_EQ(f.size(), start + 2 * 512);
    std::string plain(f.begin(), f.begin() + start);
    for (std::size_t off = start; off < f.size(); off += 512) {
      spit(pki().path("block.bin"), std::string(f.begin() + off, f.begin() + off + 512));
      plain += run_capture({"openssl", "pkeyutl", "-decrypt", "-inkey", pki()["big"].key_path, "-pkeyopt",
                            "rsa_padding_mode:oaep", "-in", pki().path("block.bin")},
                           nullptr, true);
    }
    // 8 + 300 + 2 + 256 = 566 bytes take two 470-byte blocks: 374 bytes of padding.
    ASSERT_EQ(plain.size(), start + 2 * 470);
    EXPECT_EQ(plain.substr(start, 8), std::string("\x05\0\0\0\x2a\0\0\0", 8));
    EXPECT_EQ(plain.substr(start + 8, 300), std::string(body.begin(), body.end()));
    EXPECT_EQ(plain.substr(start + 308, 375), std::string(375, char(374 & 0xFF)));
    EXPECT_EQ(plain[start + 308 + 375], char(374 >> 8));
    const std::size_t signed_size = plain.size() - 256;
    spit(pki().path("signed.bin"), plain.substr(0, signed_size));
    spit(pki().path("sig.bin"), plain.substr(signed_size));
    int st = -1;
    run_capture({"openssl", "dgst", "-sha256", "-verify", pki()["client"].pub_path, "-signature",
                 pki().path("sig.bin"), pki().path("signed.bin")},
                &st, true);
    EXPECT_EQ(st, 0);
  }
  for (SecurityMode mode : {SecurityMode::sign, SecurityMode::sign_and_encrypt}) {
    SCOPED_TRACE(int(mode));
    Channel ch(policy_aes128_sha256_rsaoaep(), mode);
    Frames frames = seal(ch.client, MessageType::message, body);
    ASSERT_FALSE(frames.empty());
    const std::vector<uint8_t> &f = frames[0];
    const SymmetricKeys &k = ch.client.current.local;
    std::string plain(f.begin(), f.begin() + 16);
    if (mode == SecurityMode::sign_and_encrypt) {
      spit(pki().path("msg.bin"), std::string(f.begin() + 16, f.end()));
      plain += run_capture({"openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", hex(k.encrypting), "-iv",
                            hex(k.iv), "-in", pki().path("msg.bin")},
                           nullptr, true);
      // 8 + 300 + 1 + 32 = 341 bytes fill 22 blocks with 11 bytes of padding.
      ASSERT_EQ(plain.size(), 16u + 352u);
      EXPECT_EQ(plain.substr(16 + 308, 12), std::string(12, '\x0b'));
    } else {
      plain.append(f.begin() + 16, f.end());
      ASSERT_EQ(plain.size(), 16u + 8 + 300 + 32);
    }
    EXPECT_EQ(plain.substr(16 + 8, 300), std::string(body.begin(), body.end()));
    const std::size_t signed_size = plain.size() - 32;
    spit(pki().path("signed.bin"), plain.substr(0, signed_size));
    const std::string mac = run_capture({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                         "hexkey:" + hex(k.signing), "-binary", pki().path("signed.bin")},
                                        nullptr, true);
    EXPECT_EQ(hex(bytes_of(mac)), hex(bytes_of(std::string_view(plain).substr(signed_size))));
  }
}

TEST(UaSecureChunk, ServerLearnsTheClientCertificateFromTheFirstOpen) {
  Channel ch(policy_basic256sha256(), SecurityMode::sign_and_encrypt);
  EXPECT_FALSE(ch.server.remote_certificate.valid());
  Frames frames = seal(ch.client, MessageType::open, pattern(10));
  ASSERT_FALSE(frames.empty());
  std::vector<uint8_t> message;
  ASSERT_EQ(receive(frames, ch.server, message), status::Good);
  EXPECT_EQ(ch.server.remote_certificate.der(), pki()["client"].cert.der());
  // A later OPN (renewal) from another certificate is refused.
  Channel other(policy_basic256sha256(), SecurityMode::sign_and_encrypt, "other", "server");
  frames = seal(other.client, MessageType::open, pattern(10));
  EXPECT_EQ(receive(frames, ch.server, message), status::BadCertificateInvalid);
}

TEST(UaSecureChunk, OpenRefusals) {
  struct Row {
    const char *what;
    const char *sender;    // the client's identity
    const char *receiver;  // whom the client encrypts for
    const char *trusted;   // on the server's trust list, nullptr for no list
    const SecurityPolicy *server_policy;
    StatusCode expected;
  };
  const SecurityPolicy *b256 = &policy_basic256sha256(), *a128 = &policy_aes128_sha256_rsaoaep();
  const Row rows[] = {
      {"trusted", "client", "server", "client", b256, status::Good},
      {"untrusted sender", "client", "server", "other", b256, status::BadCertificateUntrusted},
      {"thumbprint of another", "client", "other", nullptr, b256, status::BadCertificateInvalid},
      {"other policy", "client", "server", nullptr, a128, status::BadSecurityPolicyRejected},
  };
  for (const Row &r : rows) {
    Channel ch(*b256, SecurityMode::sign, r.sender, r.receiver);
    ch.server.local_certificate = pki()["server"].cert;
    ch.server.local_key = pki()["server"].key;
    ch.server.policy = r.server_policy;
    TrustList trust;
    if (r.trusted) {
      trust.add(pki()[r.trusted].cert.der());
      ch.server.trust_list = &trust;
    }
    Frames frames = seal(ch.client, MessageType::open, pattern(10));
    ASSERT_FALSE(frames.empty());
    std::vector<uint8_t> message;
    EXPECT_EQ(receive(frames, ch.server, message), r.expected) << r.what;
    EXPECT_EQ(ch.server.remote_certificate.valid(), r.expected == status::Good) << r.what;
  }
}

// Every single-bit flip at every byte of a secured chunk is refused.
TEST(UaSecureChunk, TamperingIsAlwaysRefused) {
  struct Row {
    const SecurityPolicy *policy;
    SecurityMode mode;
    MessageType type;
  };
  const Row rows[] = {
      {&policy_basic256sha256(), SecurityMode::sign_and_encrypt, MessageType::message},
      {&policy_aes128_sha256_rsaoaep(), SecurityMode::sign, MessageType::message},
      {&policy_aes128_sha256_rsaoaep(), SecurityMode::sign_and_encrypt, MessageType::close},
      {&policy_basic256sha256(), SecurityMode::sign, MessageType::open},
  };
  const StatusCode allowed[] = {status::BadSecurityChecksFailed,    status::BadDecodingError,
                                status::BadTcpMessageTypeInvalid,   status::BadSecureChannelTokenUnknown,
                                status::BadCertificateInvalid,      status::BadSecurityPolicyRejected,
                                status::BadEncodingLimitsExceeded};
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.policy->uri << " mode " << int(r.mode) << " type " << int(r.type));
    Channel ch(*r.policy, r.mode);
    ch.server.remote_certificate = pki()["client"].cert;
    Frames frames = seal(ch.client, r.type, pattern(100));
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.size(), 1u);
    for (std::size_t i = 0; i < frames[0].size(); ++i) {
      std::vector<uint8_t> f = frames[0];
      f[i] ^= static_cast<uint8_t>(1u << (i % 8));
      Chunk c;
      std::vector<uint8_t> plain;
      const StatusCode s = decode_secure_chunk(f, ch.server, c, plain);
      ASSERT_NE(std::find(std::begin(allowed), std::end(allowed), s), std::end(allowed))
          << "byte " << i << ": " << status_text(s);
    }
    // Cut short or grown by a block, with the size field kept honest.
    for (int delta : {-1, -16, 16}) {
      std::vector<uint8_t> f = frames[0];
      f.resize(f.size() + delta);
      const uint32_t size = static_cast<uint32_t>(f.size());
      std::memcpy(f.data() + 4, &size, 4);
      Chunk c;
      std::vector<uint8_t> plain;
      const StatusCode s = decode_secure_chunk(f, ch.server, c, plain);
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), s), std::end(allowed)) << delta;
    }
  }
}

// Padding the sender got wrong, behind a valid signature: the chunk is
// decrypted, changed, signed and encrypted again with the sender's keys.
TEST(UaSecureChunk, PaddingCheckedBehindAValidSignature) {
  struct Row {
    const char *what;
    std::size_t body;
    std::function<void(std::vector<uint8_t> &padding)> change;
    StatusCode expected;
  };
  const Row rows[] = {
      {"untouched", 300, [](std::vector<uint8_t> &) {}, status::Good},
      {"one byte off", 300, [](std::vector<uint8_t> &p) { p[0] ^= 1; }, status::BadSecurityChecksFailed},
      {"size over the body", 300, [](std::vector<uint8_t> &p) { std::fill(p.begin(), p.end(), 0xFF); },
       status::BadSecurityChecksFailed},
      {"size over the chunk", 0, [](std::vector<uint8_t> &p) { std::fill(p.begin(), p.end(), 0x20); },
       status::BadSecurityChecksFailed},
  };
  for (const Row &r : rows) {
    Channel ch(policy_basic256sha256(), SecurityMode::sign_and_encrypt);
    std::vector<uint8_t> f = seal(ch.client, MessageType::message, pattern(r.body))[0];
    const SymmetricKeys &k = ch.client.current.local;
    ASSERT_EQ(aes_cbc_decrypt(k.encrypting, k.iv, Bytes(f).subspan(16), f.data() + 16), status::Good);
    const std::size_t mac_at = f.size() - 32, pad_at = 16 + 8 + r.body;
    std::vector<uint8_t> padding(f.begin() + pad_at, f.begin() + mac_at);
    r.change(padding);
    std::copy(padding.begin(), padding.end(), f.begin() + pad_at);
    const auto mac = hmac_sha256(k.signing, Bytes(f).first(mac_at));
    std::copy(mac.begin(), mac.end(), f.begin() + mac_at);
    ASSERT_EQ(aes_cbc_encrypt(k.encrypting, k.iv, Bytes(f).subspan(16), f.data() + 16), status::Good);
    std::vector<uint8_t> message;
    EXPECT_EQ(receive({f}, ch.server, message), r.expected) << r.what;
    if (r.expected == status::Good) {
      EXPECT_EQ(message, pattern(r.body));
    }
  }
}

TEST(UaSecureChunk, ModesMustAgree) {
  Channel ch(policy_basic256sha256(), SecurityMode::sign);
  ch.server.mode = SecurityMode::sign_and_encrypt;
  std::vector<uint8_t> message;
  for (std::size_t n : {0u, 8u, 24u}) {  // 40, 48, 64 bytes after the headers
    const StatusCode s = receive(seal(ch.client, MessageType::message, pattern(n)), ch.server, message);
    EXPECT_TRUE(s == status::BadSecurityChecksFailed || s == status::BadDecodingError) << n;
  }
}

TEST(UaSecureChunk, PreviousTokenAcceptedUntilDropped) {
  Channel ch(policy_aes128_sha256_rsaoaep(), SecurityMode::sign_and_encrypt);
  const Frames old_frames = seal(ch.client, MessageType::message, pattern(50), 1);
  ch.renew(2);
  const Frames new_frames = seal(ch.client, MessageType::message, pattern(50), 2);
  EXPECT_NE(old_frames[0], new_frames[0]);
  std::vector<uint8_t> message;
  EXPECT_EQ(receive(old_frames, ch.server, message), status::Good);
  EXPECT_EQ(receive(new_frames, ch.server, message), status::Good);
  // A frame of token 2 relabelled as token 1 does not verify with the old keys.
  std::vector<uint8_t> relabelled = new_frames[0];
  relabelled[12] = 1;
  EXPECT_EQ(receive({relabelled}, ch.server, message), status::BadSecurityChecksFailed);
  ch.server.drop_previous();
  EXPECT_EQ(receive(old_frames, ch.server, message), status::BadSecureChannelTokenUnknown);
  EXPECT_EQ(receive(new_frames, ch.server, message), status::Good);
  uint32_t seq = 1;
  Frames frames;
  EXPECT_EQ(encode_secure_chunks(spec(MessageType::message, 3), pattern(50), limits(8192), seq, ch.client, frames,
                                 status::BadRequestTooLarge),
            status::BadSecureChannelTokenUnknown);
}

TEST(UaSecureChunk, Limits) {
  Channel ch(policy_basic256sha256(), SecurityMode::sign_and_encrypt);
  uint32_t seq = 1;
  std::vector<std::vector<uint8_t>> frames;
  EXPECT_EQ(encode_secure_chunks(spec(MessageType::message), pattern(20000), limits(8192, 2), seq, ch.client, frames,
                                 status::BadResponseTooLarge),
            status::BadResponseTooLarge);
  EXPECT_TRUE(frames.empty());
  // Too small for a certificate, a block and a signature.
  EXPECT_EQ(encode_secure_chunks(spec(MessageType::open), pattern(1), limits(1000), seq, ch.client, frames,
                                 status::BadRequestTooLarge),
            status::BadInternalError);
  EXPECT_EQ(seq, 1u);
}

TEST(UaSecureChunk, NoneFallsBackToPlainChunks) {
  SecureChannelSecurity none;
  for (MessageType t : {MessageType::open, MessageType::message}) {
    ChunkSpec s = spec(t);
    s.security_policy_uri = kSecurityPolicyNone;
    uint32_t seq1 = 3, seq2 = 3;
    std::vector<std::vector<uint8_t>> secured, plain;
    ASSERT_EQ(encode_secure_chunks(s, pattern(9000), limits(8192), seq1, none, secured, status::BadRequestTooLarge),
              status::Good);
    ASSERT_EQ(encode_chunks(s, pattern(9000), limits(8192), seq2, plain, status::BadRequestTooLarge), status::Good);
    EXPECT_EQ(secured, plain);
    std::vector<uint8_t> message;
    EXPECT_EQ(receive(secured, none, message), status::Good);
    EXPECT_EQ(message, pattern(9000));
  }
}

}  // namespace
