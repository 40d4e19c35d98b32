// The profile encryption against the openssl command-line tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "maintenance/frpc_rsa.h"
#include "maintenance/frpc_cut.h"
#include "maintenance/frpc_rig.h"

namespace vb::test::frpc {
namespace {

// Encrypts on one side and decrypts on the other, so that the program and the openssl tool check
// each other. The two functions under test work through the shared cut object: rsa_encrypt_b64
// leaves its Base64 in sen_buf, and rsa_decrypt_b64 takes its input from rev_buf, which decrypt
// fills first. The fixture's root holds the key files and the settings, which the tests swap or
// remove between calls.
struct FrpcRsa : ::testing::Test {
  FrpcRoot r;
  std::string work = r.path("/work");
  // The openssl tool writes ct.bin into this folder, so the folder has to exist before the first
  // tool call.
  FrpcRsa() { spit(work + "/.keep", ""); }
  // rsa_decrypt_b64 on b64 into a 1024-byte buffer: its result and text.
  std::pair<int, std::string> decrypt(const std::string &b64) {
    std::snprintf(get_frpc_cut()->rev_buf, sizeof(get_frpc_cut()->rev_buf), "%s", b64.c_str());
    char out[1024];
    // The x bytes show later whether a failed call wrote anything: untouched, out comes back as
    // 1023 of them, ended by the last byte.
    std::memset(out, 'x', sizeof(out));
    out[sizeof(out) - 1] = '\0';
    const int rc = rsa_decrypt_b64(out, sizeof(out));
    return {rc, out};
  }
};

TEST_F(FrpcRsa, BothSidesDecryptTheOthersText) {
  const std::string text = R"({"serverAddr":"frp.example.net","serverPort":57000})";
  ASSERT_EQ(rsa_encrypt_b64(text.c_str(), text.size()), 0);
  const std::string ours = get_frpc_cut()->sen_buf;
  EXPECT_EQ(ours.size(), 344u);
  EXPECT_EQ(ours.find('\n'), std::string::npos);
  // 344 Base64 characters with padding are 256 bytes.
  EXPECT_EQ(tool_decrypt(keys().priv, ours, work), text);

  const std::string profile = R"({"serverAddr":"a.example","serverPort":1,"method":"token","token":"tok-8d2f"})";
  const std::string theirs = tool_encrypt(keys().pub, profile, work);
  ASSERT_EQ(theirs.size(), 344u);
  const auto [rc, plain] = decrypt(theirs);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(plain, profile);
  // The decrypted text never reaches the log.
  for (const auto &l : r.log.lines()) EXPECT_EQ(l.text.find("tok-8d2f"), std::string::npos) << l.text;
  EXPECT_EQ(r.log.count(LOG_STREAM_PROGRAM, "Done. Decrypted text (" + std::to_string(profile.size()) + " bytes)"), 1);
}

TEST_F(FrpcRsa, FailuresAnswerOneAndLeaveTheBuffers) {
  const std::string secret = R"({"token":"s3cr3t-token"})";
  struct Case {
    const char *what;
    std::string b64;
  };
  const Case cases[] = {
      {"another key pair's text", tool_encrypt(keys().other_pub, secret, work)},
      {"not Base64", "@@@@"},
      {"too short for the key", "QUJDRA=="},
      {"empty", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto [rc, out] = decrypt(c.b64);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, std::string(1023, 'x'));
  }
  // At least one line for each of the four cases above, the empty text included.
  EXPECT_GE(r.log.count(LOG_STREAM_PROGRAM, "Raw RSA decryption failed!!!"), 4);

  // A text over the OAEP limit of a 2048-bit key (214 bytes).
  const std::string ok = "{\"a\":1}";
  ASSERT_EQ(rsa_encrypt_b64(ok.c_str(), ok.size()), 0);
  const std::string before = get_frpc_cut()->sen_buf;
  // A 2048-bit key works on 256 bytes, of which OAEP with SHA-1 uses 2 * 20 + 2 = 42, so 214 bytes
  // fit and 215 do not.
  const std::string fits(214, 'a'), over(215, 'a');
  EXPECT_EQ(rsa_encrypt_b64(over.c_str(), over.size()), 1);
  EXPECT_EQ(std::string(get_frpc_cut()->sen_buf), before);
  EXPECT_EQ(r.log.count(LOG_STREAM_PROGRAM, "Raw RSA encryption failed!!!"), 1);
  EXPECT_EQ(rsa_encrypt_b64(fits.c_str(), fits.size()), 0);

  // No public key: 1, buffer unchanged.
  const std::string now = get_frpc_cut()->sen_buf;
  // The file goes after encryptions that worked, so the failure below also shows that no key from
  // an earlier call is reused.
  std::remove(r.path(FRPC_PUBKEY_FILE).c_str());
  EXPECT_EQ(rsa_encrypt_b64(ok.c_str(), ok.size()), 1);
  EXPECT_EQ(std::string(get_frpc_cut()->sen_buf), now);
  EXPECT_EQ(r.log.count(LOG_STREAM_PROGRAM, "pubkey generation failed!!!"), 1);
}

TEST_F(FrpcRsa, ProtectedKeyNeedsThePassPhraseSetting) {
  // This is the same private key in protected form, so text encrypted with the plain pair's public
  // key still belongs to it.
  spit(r.path(FRPC_PRIVKEY_FILE), slurp(keys().enc_priv));
  const std::string text = R"({"serverAddr":"a.b","serverPort":1})";
  const std::string b64 = tool_encrypt(keys().pub, text, work);
  struct Case {
    const char *what;
    std::string secrets;
    int rc;
  };
  const Case cases[] = {
      {"no setting", "{}", 1},
      {"wrong phrase", R"({"frpc_key_passphrase": "nope"})", 1},
      {"the phrase", std::string(R"({"frpc_key_passphrase": ")") + kPass + "\"}", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the right phrase has to work after two failures, and the
    // settings have to be read again for each decryption.
    r.secrets(c.secrets);
    const auto [rc, out] = decrypt(b64);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, text);
    }
  }
  EXPECT_EQ(r.log.count(LOG_STREAM_PROGRAM, "privkey generation failed!!!"), 2);
  for (const auto &l : r.log.lines()) EXPECT_EQ(l.text.find(kPass), std::string::npos) << l.text;
}

}  // namespace
}  // namespace vb::test::frpc
