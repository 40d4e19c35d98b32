// The OPC UA binary decoders on arbitrary bytes. No crash, no read past the
// input, no unbounded allocation; and whatever decodes re-encodes to bytes
// that decode and re-encode to themselves.
//
// Input: byte 0 chooses the type (b % 14: Variant, DataValue, DiagnosticInfo,
// ExtensionObject, NodeId, ExpandedNodeId, LocalizedText, QualifiedName,
// String, ByteString, Guid, DateTime, StatusCode, an array of Variants); the
// rest is decoded as one value of it, under small limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "opcua/ua_encoding.h"

namespace vb::ua {
namespace {

// A top-level array, as service messages carry them.
struct VariantArray {
  std::vector<Variant> items;
};
void encode(Writer &w, const VariantArray &v) { encode_array(w, v.items); }
StatusCode decode(Reader &r, VariantArray &v) { return decode_array(r, v.items); }

const DecodeLimits kLimits{4096, 1024, 16};
// The memory budget is a share of the whole message, trailing bytes included,
// so a value accepted inside a longer input may be refused on its own: the
// round trip keeps the structural limits and drops the budget.
const DecodeLimits kRoundTrip{4096, 1024, 16, 0};

template <class T>
void check(std::span<const uint8_t> data) {
  T v{};
  Reader r(data, kLimits);
  if (decode(r, v) != status::Good) return;
  if (r.position() > data.size()) std::abort();
  Writer w;
  encode(w, v);
  if (w.status() != status::Good) std::abort();
  T again{};
  if (decode_all(w.bytes(), again, kRoundTrip) != status::Good) std::abort();
  if (encode_to_bytes(again) != w.bytes()) std::abort();
}

}  // namespace
}  // namespace vb::ua

using namespace vb::ua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0: check<Variant>(rest); break;
    case 1: check<DataValue>(rest); break;
    case 2: check<DiagnosticInfo>(rest); break;
    case 3: check<ExtensionObject>(rest); break;
    case 4: check<vb::NodeId>(rest); break;
    case 5: check<ExpandedNodeId>(rest); break;
    case 6: check<LocalizedText>(rest); break;
    case 7: check<QualifiedName>(rest); break;
    case 8: check<std::string>(rest); break;
    case 9: check<vb::ByteString>(rest); break;
    case 10: check<vb::Guid>(rest); break;
    case 11: check<DateTime>(rest); break;
    case 12: check<StatusCode>(rest); break;
    default: check<VariantArray>(rest); break;
  }
  return 0;
}
