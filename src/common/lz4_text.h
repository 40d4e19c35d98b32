// LZ4 blocks as the MQTT links carry them: a text is sent as one block of
// its bytes and the terminating NUL (no frame, no stored size); a received
// block is decompressed in one attempt into a buffer the caller sizes.
#pragma once

#include <cstddef>
#include <vector>

namespace vb {

// One LZ4 block of text[0..len) followed by a NUL; empty when compression
// fails (or len is negative).
std::vector<char> lz4_compress_text(const char *text, int len);

// Decompresses the block src[0..len) into a zeroed buffer of capacity bytes
// plus one, so the result always ends in a NUL even when the text fills the
// capacity. Returns the buffer, its size() being capacity + 1, and sets
// *out_len to the decompressed length; an empty vector when the block is
// malformed or does not fit (len <= 0 included).
std::vector<char> lz4_decompress_text(const void *src, int len, int capacity, int *out_len = nullptr);

}  // namespace vb
