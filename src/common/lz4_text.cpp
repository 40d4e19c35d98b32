#include "common/lz4_text.h"

#include <lz4.h>

#include <vector>

namespace vb {

std::vector<char> lz4_compress_text(const char *text, int len) {
  if (text == nullptr || len < 0 || len >= LZ4_MAX_INPUT_SIZE) return {};
  std::vector<char> in(text, text + len);
  in.push_back('\0');
  const int bound = LZ4_compressBound(len + 1);
  if (bound <= 0) return {};
  std::vector<char> out(static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(in.data(), out.data(), len + 1, bound);
  if (n < 1) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<char> lz4_decompress_text(const void *src, int len, int capacity, int *out_len) {
  if (out_len != nullptr) *out_len = 0;
  if (src == nullptr || len <= 0 || capacity <= 0) return {};
  std::vector<char> out(static_cast<std::size_t>(capacity) + 1, '\0');
  const int n = LZ4_decompress_safe(static_cast<const char *>(src), out.data(), len, capacity);
  if (n < 0) return {};
  if (out_len != nullptr) *out_len = n;
  return out;
}

}  // namespace vb
