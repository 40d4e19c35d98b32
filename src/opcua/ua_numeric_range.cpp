// NumericRange: parsing, and selecting from and writing into a Variant.
#include "opcua/ua_numeric_range.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace vb::ua {

namespace {

using Dimension = NumericRange::Dimension;

bool parse_index(std::string_view s, uint32_t &out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_dimension(std::string_view s, Dimension &out) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    if (!parse_index(s, out.low)) return false;
    out.high = out.low;
    return true;
  }
  return parse_index(s.substr(0, colon), out.low) && parse_index(s.substr(colon + 1), out.high) &&
         out.low < out.high;
}

// Strings and byte strings: elements that have parts of their own.
template <class T>
constexpr bool kHasParts = std::is_same_v<T, std::string> || std::is_same_v<T, ByteString>;

std::size_t length_of(const std::string &s) { return s.size(); }
std::size_t length_of(const ByteString &b) { return b.length(); }

// The first index a dimension selects and how many.
struct Span {
  std::size_t first = 0;
  std::size_t count = 0;
};

// Where d falls in a dimension of len elements. A high bound past the end
// is cut to it when cut, else it is BadIndexRangeNoData like a low one.
StatusCode span_of(const Dimension &d, std::size_t len, bool cut, Span &out) {
  if (d.low >= len) return status::BadIndexRangeNoData;
  std::size_t high = d.high;
  if (high >= len) {
    if (!cut) return status::BadIndexRangeNoData;
    high = len - 1;
  }
  out = {d.low, high - d.low + 1};
  return status::Good;
}

std::string part_of(const std::string &s, Span sp) { return s.substr(sp.first, sp.count); }
ByteString part_of(const ByteString &b, Span sp) {
  return ByteString(b.bytes().data() + sp.first, sp.count);
}

void put_part(std::string &s, std::size_t first, const std::string &p) {
  s.replace(first, p.size(), p);
}
void put_part(ByteString &b, std::size_t first, const ByteString &p) {
  std::copy(p.bytes().begin(), p.bytes().end(), b.data() + first);
}

// What a range selects in a value: the elements (indexes into its storage,
// in order), the dimensions of the selected block (a matrix, or an array
// that carries its dimensions) and, for strings, the part of each element.
struct Selection {
  std::vector<std::size_t> elements;
  std::vector<int32_t> dimensions;
  std::optional<Dimension> part;
};

// The lengths of the dimensions of an array of count elements: a matrix's
// ArrayDimensions, else {count}. False when they don't describe count
// elements.
bool shape_of(const Variant &v, std::size_t count, std::vector<std::size_t> &dims) {
  dims.clear();
  if (v.dimensions().size() < 2) {
    dims.push_back(count);
    return true;
  }
  std::size_t product = 1;
  for (int32_t d : v.dimensions()) {
    if (d < 0) return false;
    dims.push_back(static_cast<std::size_t>(d));
    product *= static_cast<std::size_t>(d);
  }
  return product == count;
}

// The storage indexes of the block spans select in a matrix of dims, the
// first dimension varying slowest.
std::vector<std::size_t> block_of(const std::vector<std::size_t> &dims,
                                  const std::vector<Span> &spans) {
  std::size_t total = 1;
  for (const Span &s : spans) total *= s.count;
  std::vector<std::size_t> out;
  out.reserve(total);
  std::vector<std::size_t> at(dims.size(), 0);  // the offset in each span
  for (std::size_t n = 0; n < total; ++n) {
    std::size_t flat = 0;
    for (std::size_t i = 0; i < dims.size(); ++i) flat = flat * dims[i] + spans[i].first + at[i];
    out.push_back(flat);
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (++at[i] < spans[i].count) break;
      at[i] = 0;
    }
  }
  return out;
}

StatusCode select(const Variant &v, std::size_t count, bool has_parts, const NumericRange &r,
                  bool cut, Selection &out) {
  const auto &rd = r.dimensions;
  if (!v.is_array()) {
    if (!has_parts || rd.size() != 1) return status::BadIndexRangeNoData;
    out.elements = {0};
    out.part = rd[0];
    return status::Good;
  }
  std::vector<std::size_t> dims;
  if (!shape_of(v, count, dims)) return status::BadIndexRangeNoData;
  if (has_parts && rd.size() == dims.size() + 1) out.part = rd.back();
  else if (rd.size() != dims.size()) return status::BadIndexRangeNoData;
  std::vector<Span> spans(dims.size());
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const StatusCode s = span_of(rd[i], dims[i], cut, spans[i]);
    if (s != status::Good) return s;
  }
  out.elements = block_of(dims, spans);
  if (dims.size() >= 2 || !v.dimensions().empty())
    for (const Span &s : spans) out.dimensions.push_back(static_cast<int32_t>(s.count));
  return status::Good;
}

}  // namespace

StatusCode parse_numeric_range(std::string_view text, NumericRange &out) {
  out.dimensions.clear();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    Dimension d;
    if (!parse_dimension(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos), d)) {
      out.dimensions.clear();
      return status::BadIndexRangeInvalid;
    }
    out.dimensions.push_back(d);
    if (comma == std::string_view::npos) return status::Good;
    pos = comma + 1;
  }
}

StatusCode read_range(const Variant &value, const NumericRange &range, Variant &out) {
  return std::visit(
      [&]<class V>(const V &elems) -> StatusCode {
        if constexpr (std::is_same_v<V, std::monostate>) {
          return status::BadIndexRangeNoData;
        } else {
          using T = typename V::value_type;
          Selection sel;
          StatusCode s = select(value, elems.size(), kHasParts<T>, range, true, sel);
          if (s != status::Good) return s;
          V picked;
          picked.reserve(sel.elements.size());
          // With parts, an element too short gives an empty one; none with
          // any data in the part is no data at all.
          bool any = !sel.part;
          for (std::size_t i : sel.elements) {
            if constexpr (kHasParts<T>) {
              if (sel.part) {
                Span sp;
                if (span_of(*sel.part, length_of(elems[i]), true, sp) == status::Good) {
                  picked.push_back(part_of(elems[i], sp));
                  any = true;
                } else {
                  picked.push_back(T{});
                }
                continue;
              }
            }
            picked.push_back(elems[i]);
          }
          if (!any) return status::BadIndexRangeNoData;
          Variant r;
          r.storage() = std::move(picked);
          r.set_array(value.is_array());
          r.set_dimensions(std::move(sel.dimensions));
          out = std::move(r);
          return status::Good;
        }
      },
      value.storage());
}

StatusCode write_range(Variant &value, const NumericRange &range, const Variant &part) {
  return std::visit(
      [&]<class V>(V &elems) -> StatusCode {
        if constexpr (std::is_same_v<V, std::monostate>) {
          return status::BadIndexRangeNoData;
        } else {
          using T = typename V::value_type;
          Selection sel;
          StatusCode s = select(value, elems.size(), kHasParts<T>, range, false, sel);
          if (s != status::Good) return s;
          const V *src = part.values<T>();
          if (!src) return status::BadTypeMismatch;
          if (part.is_array() != value.is_array() || src->size() != sel.elements.size())
            return status::BadIndexRangeDataMismatch;
          if (part.dimensions().size() >= 2 && part.dimensions() != sel.dimensions)
            return status::BadIndexRangeDataMismatch;
          if constexpr (kHasParts<T>) {
            if (sel.part) {
              // Each element's part must exist and be filled exactly; all
              // are checked before any changes.
              const Dimension d = *sel.part;
              const std::size_t len = std::size_t{d.high} - d.low + 1;
              for (std::size_t j = 0; j < src->size(); ++j) {
                if (length_of(elems[sel.elements[j]]) <= d.high) return status::BadIndexRangeNoData;
                if (length_of((*src)[j]) != len) return status::BadIndexRangeDataMismatch;
              }
              for (std::size_t j = 0; j < src->size(); ++j)
                put_part(elems[sel.elements[j]], d.low, (*src)[j]);
              return status::Good;
            }
          }
          for (std::size_t j = 0; j < src->size(); ++j) elems[sel.elements[j]] = (*src)[j];
          return status::Good;
        }
      },
      value.storage());
}

}  // namespace vb::ua
