/*
 * Wraps OpenSSL for certificates, RSA keys, signatures, block-wise RSA encryption, AES-CBC, HMAC,
 * key expansion and random bytes. Certificates and private keys enter through static parsers that
 * accept RSA keys only and record the modulus size, by which the RSA functions then size their
 * blocks and signatures. PEM certificates are turned into DER and take the same path as DER ones,
 * and the trust list later compares exactly the DER bytes stored there. OpenSSL contexts sit in
 * owning pointers, so an early return frees them.
 */
#include "opcua/ua_crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace vb::ua {
namespace {

template <class T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes over the caller's one reference. A null key gives a pointer that tests as null, and
// EVP_PKEY_free accepts null.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY *k) { return {k, EVP_PKEY_free}; }

// The BIO reads text in place without copying it, so text must outlive the BIO. Sizes above
// INT_MAX give null, since a negative length would make OpenSSL look for a terminating NUL
// instead.
Bio memory_bio(std::string_view text) {
  if (text.size() > INT_MAX) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An RSA key's modulus in bytes, 0 for any other kind of key.
std::size_t rsa_size(const EVP_PKEY *k) {
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return 0;
  const int n = EVP_PKEY_get_size(k);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A missing, repeated or undecodable extension gives null names and so an empty string. An empty
// URI entry does not end the loop, so the first non-empty one wins.
std::string first_uri(X509 *x) {
  std::string uri;
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return uri;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && uri.empty(); ++i) {
    const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING *s = n->d.uniformResourceIdentifier;
    uri.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
               static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return uri;
}

// Sets up an RSA-OAEP SHA-1 context for encrypting or decrypting.
PkeyCtx oaep_context(EVP_PKEY *k, bool encrypt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx) return nullptr;
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  // The OAEP digest setters expect OAEP padding to be chosen already, so the padding comes first.
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
    return nullptr;
  return ctx;
}

const EVP_CIPHER *aes_cbc(std::size_t key_size) {
  if (key_size == 16) return EVP_aes_128_cbc();
  if (key_size == 32) return EVP_aes_256_cbc();
  return nullptr;
}

// Works for both directions. A wrong key or IV length is BadInternalError, while data that is not
// whole blocks is BadDecodingError: 40 bytes leave 40 % 16 = 8 and are refused.
StatusCode aes_cbc(Bytes key, Bytes iv, Bytes in, uint8_t *out, bool encrypt) {
  const EVP_CIPHER *cipher = aes_cbc(key.size());
  if (cipher == nullptr || iv.size() != kAesBlockSize) return status::BadInternalError;
  if (in.size() % kAesBlockSize != 0 || in.size() > INT_MAX) return status::BadDecodingError;
  if (in.empty()) return status::Good;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // With padding off, Update returns a block for each block it takes, so n must equal in.size()
  // and no Final call is needed. With padding on, decryption would hold back the last block.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(n) != in.size())
    return status::BadInternalError;
  return status::Good;
}

}  // namespace

// The result is built in a local object and moved to out at the end, so out keeps its old value on
// failure.
StatusCode Certificate::from_der(Bytes der, Certificate &out) {
  if (der.empty() || der.size() > LONG_MAX) return status::BadCertificateInvalid;
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return status::BadCertificateInvalid;
  std::shared_ptr<X509> cert(x, X509_free);
  // Trailing bytes would make two DER forms of one certificate.
  if (p != der.data() + der.size()) return status::BadCertificateInvalid;
  // X509_get_pubkey returns a new reference, owned by key from here on. Null, for a key OpenSSL
  // cannot read, ends as size 0 below.
  std::shared_ptr<EVP_PKEY> key = share(X509_get_pubkey(x));
  const std::size_t size = rsa_size(key.get());
  if (size == 0) return status::BadCertificateInvalid;
  uint8_t sha1[kThumbprintSize];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), sha1, &n, EVP_sha1(), nullptr) != 1 || n != sizeof sha1)
    return status::BadInternalError;
  Certificate c;
  c.x509_ = std::move(cert);
  c.key_ = std::move(key);
  c.der_ = ByteString(der.data(), der.size());
  c.thumbprint_ = ByteString(sha1, sizeof sha1);
  c.key_size_ = size;
  c.application_uri_ = first_uri(x);
  out = std::move(c);
  return status::Good;
}

// Re-encodes the first certificate in the text and lets from_der apply its checks. i2d_X509
// allocates the buffer because der starts as null, so it is released with OPENSSL_free once
// from_der has used it.
StatusCode Certificate::from_pem(std::string_view pem, Certificate &out) {
  Bio bio = memory_bio(pem);
  X509 *x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (x == nullptr) return status::BadCertificateInvalid;
  unsigned char *der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return status::BadCertificateInvalid;
  const StatusCode s = from_der({der, static_cast<std::size_t>(n)}, out);
  OPENSSL_free(der);
  return s;
}

StatusCode PrivateKey::from_pem(std::string_view pem, PrivateKey &out) {
  Bio bio = memory_bio(pem);
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  auto no_pass = [](char *, int, int, void *) { return 0; };
  EVP_PKEY *k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass, nullptr) : nullptr;
  if (k == nullptr) return status::BadCertificateInvalid;
  std::shared_ptr<EVP_PKEY> key = share(k);
  const std::size_t size = rsa_size(k);
  if (size == 0) return status::BadCertificateInvalid;
  out.key_ = std::move(key);
  out.key_size_ = size;
  return status::Good;
}

// EVP_PKEY_eq can also return negative values, for keys of different types for instance, so only 1
// counts as a match.
bool PrivateKey::matches(const Certificate &cert) const {
  return valid() && cert.valid() && EVP_PKEY_eq(key_.get(), cert.public_key()) == 1;
}

// An invalid key returns before signature is touched; a later failure leaves it empty. n goes in
// as the buffer size and comes back as the length written, which must be the full key size.
StatusCode rsa_sha256_sign(const PrivateKey &key, Bytes data, std::vector<uint8_t> &signature) {
  if (!key.valid()) return status::BadInternalError;
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t n = key.key_size();
  signature.resize(n);
  EVP_PKEY_CTX *pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.key()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_DigestSign(ctx.get(), signature.data(), &n, data.data(), data.size()) != 1 ||
      n != key.key_size()) {
    signature.clear();
    return status::BadInternalError;
  }
  return status::Good;
}

StatusCode rsa_sha256_verify(const Certificate &cert, Bytes data, Bytes signature) {
  if (!cert.valid()) return status::BadCertificateInvalid;
  if (signature.size() != cert.key_size()) return status::BadSecurityChecksFailed;
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, cert.public_key()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    return status::BadInternalError;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1
             ? status::Good
             : status::BadSecurityChecksFailed;
}

// A 256-byte key leaves 214 bytes. Keys of 42 bytes or less give 0 instead of wrapping below zero.
std::size_t rsa_oaep_sha1_plain_block(std::size_t key_size) {
  return key_size > kOaepSha1Overhead ? key_size - kOaepSha1Overhead : 0;
}

// With a 256-byte key, 300 bytes make (300 + 213) / 214 = 2 blocks, of 214 and 86 bytes, and 512
// bytes of output. Empty plain text makes no blocks and succeeds with empty output.
StatusCode rsa_oaep_sha1_encrypt(const Certificate &cert, Bytes plain, std::vector<uint8_t> &out) {
  out.clear();
  if (!cert.valid()) return status::BadCertificateInvalid;
  const std::size_t cipher_block = cert.key_size();
  const std::size_t plain_block = rsa_oaep_sha1_plain_block(cipher_block);
  PkeyCtx ctx = oaep_context(cert.public_key(), true);
  if (!ctx || plain_block == 0) return status::BadInternalError;
  const std::size_t blocks = (plain.size() + plain_block - 1) / plain_block;
  out.resize(blocks * cipher_block);
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t off = i * plain_block;
    const std::size_t len = std::min(plain_block, plain.size() - off);
    // Reset on each pass, because the call overwrites the room given with the length written.
    std::size_t n = cipher_block;
    if (EVP_PKEY_encrypt(ctx.get(), out.data() + i * cipher_block, &n, plain.data() + off, len) != 1 ||
        n != cipher_block) {
      out.clear();
      return status::BadInternalError;
    }
  }
  return status::Good;
}

StatusCode rsa_oaep_sha1_decrypt(const PrivateKey &key, Bytes cipher, std::vector<uint8_t> &out) {
  out.clear();
  if (!key.valid()) return status::BadInternalError;
  const std::size_t cipher_block = key.key_size();
  if (cipher.empty() || cipher.size() % cipher_block != 0) return status::BadDecodingError;
  PkeyCtx ctx = oaep_context(key.key(), false);
  if (!ctx) return status::BadInternalError;
  const std::size_t blocks = cipher.size() / cipher_block;
  out.resize(blocks * cipher_block);  // each block's plain text is shorter than the block
  std::size_t used = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    // OpenSSL wants room for a full modulus even when the plain text is short. That holds on each
    // pass, as the earlier blocks used less than their share.
    std::size_t n = out.size() - used;
    if (EVP_PKEY_decrypt(ctx.get(), out.data() + used, &n, cipher.data() + i * cipher_block,
                         cipher_block) != 1) {
      out.clear();
      return status::BadSecurityChecksFailed;
    }
    used += n;
  }
  out.resize(used);
  return status::Good;
}

std::array<uint8_t, kHmacSha256Size> hmac_sha256(Bytes key, Bytes data) {
  std::array<uint8_t, kHmacSha256Size> mac{};
  std::size_t n = 0;
  // A zero-length key is still a key; EVP_Q_mac wants a non-null pointer.
  static const uint8_t empty = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &empty : key.data(), key.size(),
            data.data(), data.size(), mac.data(), mac.size(), &n);
  return mac;
}

StatusCode aes_cbc_encrypt(Bytes key, Bytes iv, Bytes in, uint8_t *out) {
  return aes_cbc(key, iv, in, out, true);
}
StatusCode aes_cbc_decrypt(Bytes key, Bytes iv, Bytes in, uint8_t *out) {
  return aes_cbc(key, iv, in, out, false);
}

// The buffer a_seed keeps the seed behind its first 32 bytes, and each round overwrites only those
// with the current A(i). For length 80 three rounds make 96 bytes, and the last 16 are cut off.
std::vector<uint8_t> p_sha256(Bytes secret, Bytes seed, std::size_t length) {
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed), i = 1...
  std::vector<uint8_t> out;
  out.reserve(length + kHmacSha256Size);
  std::vector<uint8_t> a_seed(kHmacSha256Size + seed.size());
  std::copy(seed.begin(), seed.end(), a_seed.begin() + kHmacSha256Size);
  auto a = hmac_sha256(secret, seed);
  while (out.size() < length) {
    std::copy(a.begin(), a.end(), a_seed.begin());
    const auto block = hmac_sha256(secret, a_seed);
    out.insert(out.end(), block.begin(), block.end());
    a = hmac_sha256(secret, a);
  }
  out.resize(length);
  return out;
}

bool random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// With n = 0 the result is empty as well, so only for a positive n does an empty nonce mean
// failure.
ByteString random_nonce(std::size_t n) {
  std::vector<uint8_t> v(n);
  if (!random_bytes(v)) return {};
  return ByteString(std::move(v));
}

// A length difference returns at once, so the lengths are not hidden, only the content. The empty
// test keeps possibly null pointers away from CRYPTO_memcmp.
bool constant_time_equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void TrustList::add(const ByteString &der) {
  if (std::find(trusted_.begin(), trusted_.end(), der) == trusted_.end()) trusted_.push_back(der);
}

// A reissued certificate differs in its bytes and must be added on its own, even when its key is
// unchanged.
StatusCode TrustList::check(const Certificate &cert) const {
  if (!cert.valid()) return status::BadCertificateInvalid;
  return std::find(trusted_.begin(), trusted_.end(), cert.der()) != trusted_.end()
             ? status::Good
             : status::BadCertificateUntrusted;
}

}  // namespace vb::ua
