/*
 * Turns a short text into RSA ciphertext held as Base64 in the shared sen_buf, and turns the
 * Base64 in rev_buf back into plaintext. The two b64 functions are the outer layer: they load the
 * key from its PEM file, pass it to the matching raw function and convert between bytes and
 * Base64. The raw functions work on a key the caller holds and report success as 1, where the
 * outer layer uses 0. OpenSSL handles sit in unique_ptr, so an early return frees them.
 */
#include "maintenance/frpc_rsa.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "maintenance/frpc_cut.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/install_secrets.h"

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void crypto_init() {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
}

FilePtr open_key(const char *filename) {
  FILE *f = std::fopen(filename, "r");
  if (f == nullptr) std::fprintf(stderr, "fopen: %s\n", std::strerror(errno));
  return FilePtr(f);
}

// Hands the pass phrase to the PEM reader; no phrase: the read fails
// instead of asking on a terminal.
int passphrase_cb(char *buf, int size, int, void *u) {
  const char *phrase = static_cast<const char *>(u);
  if (phrase == nullptr || *phrase == '\0') return -1;
  const std::size_t n = std::strlen(phrase);
  // A phrase longer than the buffer is refused, not cut, since a shortened one would be a wrong
  // phrase. The copy has no NUL because OpenSSL takes the length from the return value.
  if (n > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, phrase, n);
  return static_cast<int>(n);
}

bool set_oaep(EVP_PKEY_CTX *ctx, int padding) {
  // OpenSSL wants OAEP padding chosen before its digests are set. Both digests are fixed here
  // because encryption and decryption must agree on them, or decryption fails.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, padding) <= 0) return false;
  if (padding != RSA_PKCS1_OAEP_PADDING) return true;
  return EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
}

// Wipes a secret string's bytes before it is released.
struct WipedString {
  std::string s;
  ~WipedString() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

EVP_PKEY *load_pubkey_from_file(const char *filename) {
  FilePtr f = open_key(filename);
  if (!f) return nullptr;
  return PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr);
}

EVP_PKEY *load_privkey_from_file(const char *filename, const char *passphrase) {
  FilePtr f = open_key(filename);
  if (!f) return nullptr;
  return PEM_read_PrivateKey(f.get(), nullptr, passphrase_cb, const_cast<char *>(passphrase));
}

int rsa_encrypt_raw(EVP_PKEY *pubkey, const unsigned char *plaintext, size_t plaintext_len,
                    std::vector<unsigned char> &ciphertext, size_t &ciphertext_len, int padding) {
  ciphertext.clear();
  ciphertext_len = 0;
  if (pubkey == nullptr) return 0;
  CtxPtr ctx(EVP_PKEY_CTX_new(pubkey, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !set_oaep(ctx.get(), padding)) return 0;
  std::vector<unsigned char> out(static_cast<std::size_t>(EVP_PKEY_get_size(pubkey)));
  // Goes in as the room in out and comes back as the bytes written. With OAEP and SHA-1 the input
  // may be at most the key size less 42 bytes, so 214 for a 2048-bit key; longer text fails in the
  // call below.
  size_t len = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext, plaintext_len) <= 0) return 0;
  out.resize(len);
  ciphertext = std::move(out);
  ciphertext_len = len;
  return 1;
}

int rsa_decrypt_raw(EVP_PKEY *privkey, const unsigned char *ciphertext, size_t ciphertext_len,
                    std::vector<unsigned char> &plaintext, size_t &plaintext_len, int padding) {
  plaintext.clear();
  plaintext_len = 0;
  if (privkey == nullptr) return 0;
  CtxPtr ctx(EVP_PKEY_CTX_new(privkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !set_oaep(ctx.get(), padding)) return 0;
  // One byte beyond the key size keeps a place for the NUL at out[len], and len leaves that byte
  // out of the room it offers. The vector keeps its full size, so plaintext_len tells where the
  // text ends.
  std::vector<unsigned char> out(static_cast<std::size_t>(EVP_PKEY_get_size(privkey)) + 1, 0);
  size_t len = out.size() - 1;
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext, ciphertext_len) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return 0;
  }
  out[len] = 0;
  plaintext = std::move(out);
  plaintext_len = len;
  return 1;
}

int rsa_encrypt_b64(const char *text, size_t len) {
  crypto_init();
  if (text == nullptr) return 1;
  // What this encrypts is an address and a port, never a token.
  EMS_LOG(LOG_INFO, "text %.*s", static_cast<int>(len), text);
  PkeyPtr key(load_pubkey_from_file(vb_path(FRPC_PUBKEY_FILE).c_str()));
  if (!key) {
    EMS_LOG(LOG_ERR, "pubkey generation failed!!!");
    return 1;
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    EMS_LOG(LOG_ERR, "Error: key is not an RSA key!!!");
    return 1;
  }
  std::vector<unsigned char> cipher;
  size_t cipher_len = 0;
  if (!rsa_encrypt_raw(key.get(), reinterpret_cast<const unsigned char *>(text), len, cipher, cipher_len,
                       RSA_PKCS1_OAEP_PADDING)) {
    ERR_print_errors_fp(stderr);
    EMS_LOG(LOG_ERR, "Raw RSA encryption failed!!!");
    return 1;
  }
  EMS_LOG(LOG_INFO, "Done. Ciphertext length: %zu bytes", cipher_len);
  // Encoding goes to a local array of the same size, so a text that does not fit leaves sen_buf as
  // it was. A 2048-bit key gives 256 bytes, which become 344 characters and a NUL.
  char b64[sizeof(get_frpc_cut()->sen_buf)];
  if (b64_encode(cipher.data(), cipher_len, b64, sizeof(b64)) < 0) {
    EMS_LOG(LOG_ERR, "Raw RSA encryption failed!!! (the Base64 text does not fit)");
    return 1;
  }
  std::memcpy(get_frpc_cut()->sen_buf, b64, sizeof(b64));
  EMS_LOG(LOG_INFO, "sen_buf: %s", get_frpc_cut()->sen_buf);
  return 0;
}

int rsa_decrypt_b64(char *out, size_t size) {
  crypto_init();
  if (out == nullptr || size == 0) return 1;
  frpc_cut_t *cut = get_frpc_cut();
  char rev[sizeof(cut->rev_buf)];
  std::memcpy(rev, cut->rev_buf, sizeof(rev));
  // Ends the copy even when rev_buf is filled to its last byte, as the log line and the decoder
  // read it as a string.
  rev[sizeof(rev) - 1] = '\0';
  EMS_LOG(LOG_INFO, "rev_buf: %s", rev);
  WipedString phrase{vb::settings::install_secret(vb::settings::kFrpcKeyPassphraseKey)};
  PkeyPtr key(load_privkey_from_file(vb_path(FRPC_PRIVKEY_FILE).c_str(), phrase.s.c_str()));
  if (!key) {
    ERR_clear_error();
    EMS_LOG(LOG_ERR, "privkey generation failed!!!");
    return 1;
  }
  unsigned char cipher[1024] = {};
  const int n = b64_decode(rev, cipher, sizeof(cipher));
  std::vector<unsigned char> plain;
  size_t plain_len = 0;
  if (n <= 0 || !rsa_decrypt_raw(key.get(), cipher, static_cast<size_t>(n), plain, plain_len,
                                 RSA_PKCS1_OAEP_PADDING)) {
    ERR_print_errors_fp(stderr);
    EMS_LOG(LOG_ERR, "Raw RSA decryption failed!!!");
    return 1;
  }
  EMS_LOG(LOG_INFO, "Done. Decrypted text (%zu bytes)", plain_len);
  // Text too long for out is cut and still returns 0: with size 16, 20 bytes become 15 and the
  // NUL, while 10 bytes are copied whole.
  const size_t copy = plain_len < size - 1 ? plain_len : size - 1;
  std::memcpy(out, plain.data(), copy);
  out[copy] = '\0';
  OPENSSL_cleanse(plain.data(), plain.size());
  return 0;
}
