// NumericRange: the index range of Read, Write and monitored items. One
// "<index>" or "<low>:<high>" (low < high) per dimension, separated by ",":
// "2", "1:3", "0:1,2". A String or ByteString counts as an array of its
// characters or bytes, and an array of them takes one dimension more for
// the part of each element ("0:1,2:4").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "opcua/ua_status.h"
#include "opcua/ua_variant.h"

namespace vb::ua {

struct NumericRange {
  // One dimension's bounds, both included; low == high for one index.
  struct Dimension {
    uint32_t low = 0;
    uint32_t high = 0;
    bool operator==(const Dimension &) const = default;
  };
  std::vector<Dimension> dimensions;
  bool operator==(const NumericRange &) const = default;
};

// Parses a range (unsigned decimal indexes, nothing else, not even spaces).
// BadIndexRangeInvalid for any other text, the empty one included.
StatusCode parse_numeric_range(std::string_view text, NumericRange &out);

// The part of value the range selects, as a read returns it: an array of
// the selected elements (a matrix keeps one dimension per range), or the
// substring of a scalar String or ByteString. A high bound past the end is
// cut to the end. BadIndexRangeNoData when a low bound is past the end, when
// the range has another number of dimensions than the value, or for a null
// value or a scalar of another type.
StatusCode read_range(const Variant &value, const NumericRange &range, Variant &out);

// Replaces the elements of value the range selects with those of part, as
// a write does. part has the value's type and exactly as many elements as
// the range selects (an array for an array, a String or ByteString of the
// part's length for one); else BadTypeMismatch for another type and
// BadIndexRangeDataMismatch for another shape or count. Every selected element
// must exist (BadIndexRangeNoData, nothing is cut). value is left as it was
// on any error.
StatusCode write_range(Variant &value, const NumericRange &range, const Variant &part);

}  // namespace vb::ua
