// RSA transport of reverse-proxy profiles: RSAES-OAEP with SHA-1 and
// MGF1-SHA-1, Base64 (standard, padded, one line). The keys are read at
// every call: "/app/config/frpc/public_key.pem" (SubjectPublicKeyInfo) and
// "/app/config/frpc/private_key.pem" (its pass phrase is the installation
// setting "frpc_key_passphrase", settings/install_secrets.h).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <vector>

inline constexpr const char *FRPC_PUBKEY_FILE = "/app/config/frpc/public_key.pem";
inline constexpr const char *FRPC_PRIVKEY_FILE = "/app/config/frpc/private_key.pem";

// Encrypts len bytes of text with the public key into the switcher's
// sen_buf (Base64, NUL-terminated): 0, or 1 with sen_buf unchanged.
int rsa_encrypt_b64(const char *text, size_t len);
// Decodes the switcher's rev_buf, decrypts it with the private key and
// copies the plaintext NUL-terminated into out (at most size - 1 bytes):
// 0, or 1 with out unchanged. The plaintext is never logged.
int rsa_decrypt_b64(char *out, size_t size);

// A key, or NULL (an unopenable file is reported on standard error after
// "fopen"). An empty or NULL pass phrase reads only unprotected keys.
EVP_PKEY *load_pubkey_from_file(const char *filename);
EVP_PKEY *load_privkey_from_file(const char *filename, const char *passphrase);
// 1 on success with the output (the key's size; the plaintext followed by
// a NUL) in out and its length, 0 on failure (out left empty).
int rsa_encrypt_raw(EVP_PKEY *pubkey, const unsigned char *plaintext, size_t plaintext_len,
                    std::vector<unsigned char> &ciphertext, size_t &ciphertext_len, int padding);
int rsa_decrypt_raw(EVP_PKEY *privkey, const unsigned char *ciphertext, size_t ciphertext_len,
                    std::vector<unsigned char> &plaintext, size_t &plaintext_len, int padding);
