// The OPC UA binary encoding: known byte forms, round trips of every built-in
// type, and the decoders' answers to truncated, oversized and malformed input.
#include "opcua/ua_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vb::ua {
namespace {

// Keeps a pending high digit in `nibble` (-1 when there is none) and writes a byte once the second
// digit arrives. Characters that are not hex digits are skipped, so spaces in the tables are free.
// A lone digit at the end is dropped.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // For "FE" the pending 15 and the new 14 give 15 << 4 | 14 = 0xFE.
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// Drops the decoded value and keeps the status, for tests that ask only how decoding ends. It goes
// through `decode_all`, so bytes left over after the value are an error too.
template <class T>
StatusCode decode_limited(const std::vector<uint8_t> &b, DecodeLimits limits) {
  T v{};
  return decode_all(b, v, limits);
}
// With one parameter and the type fixed by the template argument, `decode_as<T>` can stand by name
// in a table of `std::function`s, as in the Malformed rows.
template <class T>
StatusCode decode_as(const std::vector<uint8_t> &b) {
  return decode_limited<T>(b, DecodeLimits{});
}

// One value of some type, type-erased: its encoding, and whether bytes
// decode (as the same type) to a value equal to it.
struct Case {
  std::string name;
  std::function<std::vector<uint8_t>()> encode;
  // `equal` is an output: it tells whether the decoded value matches the one the case was made
  // from, and it means something apart from the status.
  std::function<StatusCode(std::span<const uint8_t>, bool &equal)> decode;
};

// Both lambdas hold their own copy of the value, so a Case outlives the arguments it was made from
// and can be copied into other lists. T has to be copyable, default-constructible and comparable
// with ==.
template <class T>
Case make_case(std::string name, T value) {
  return Case{std::move(name), [value] { return encode_to_bytes(value); },
              [value](std::span<const uint8_t> b, bool &equal) {
                T got{};
                StatusCode s = decode_all(b, got);
                // The status is tested first, so a value half filled by a failed decode is never
                // compared and `equal` comes out false.
                equal = s == status::Good && got == value;
                return s;
              }};
}

// The eight bytes differ from one another, and so do the bytes within each integer field, so a
// wrong byte order shows. On the wire the first three fields are little-endian (0x72962B91 becomes
// 91 2B 96 72) and the last eight bytes keep their order.
const Guid kGuid{0x72962B91u, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};

// Takes a view, so a NUL inside survives only if the caller passes a length, as the round trip of
// "\x00\xFF\x10" does through a `std::string` of 3. A bare literal would end at its first NUL.
ByteString bytes(std::string_view s) { return ByteString::from_string(s); }

// The numeric fields have four different values, so two of them swapped on the wire break the
// comparison. The inner one has its own text and status, which tells it apart from the outer one.
DiagnosticInfo nested_diagnostic() {
  DiagnosticInfo d;
  d.symbolic_id = 1;
  d.namespace_uri = 2;
  d.locale = 3;
  d.localized_text = 4;
  d.additional_info = "trace";
  d.inner_status = status::BadTimeout;
  d.inner = std::make_unique<DiagnosticInfo>();
  d.inner->additional_info = "inner";
  d.inner->inner_status = status::BadInternalError;
  return d;
}

// The two timestamps are one tick apart and the picoseconds are 10 and 20, so a source field mixed
// up with its server counterpart is noticed.
DataValue full_data_value() {
  DataValue dv;
  dv.value = Variant::scalar(3.25);
  dv.status = status::UncertainInitialValue;
  dv.source_timestamp = DateTime{132000000000000000LL};
  dv.source_picoseconds = 10;
  dv.server_timestamp = DateTime{132000000000000001LL};
  dv.server_picoseconds = 20;
  return dv;
}

// ---- known byte forms --------------------------------------------------------

struct Known {
  // Used in both directions: the value must encode to exactly these bytes, and the bytes must
  // decode to the value.
  Case value;
  const char *bytes;
};

// The NodeId rows pin the encoder's choice of the shortest form: 72 in namespace 0 takes two
// bytes, 1025 in namespace 5 takes four, 70000 does not fit 16 bits and namespace 256 does not fit
// one, so both of those use the full numeric form. The String literal is split before "Boy"
// because B is a hex digit and would be read as part of the \xB4 escape.
std::vector<Known> known_forms() {
  return {
      {make_case("Boolean true", true), "01"},
      {make_case("Int32 -2", int32_t{-2}), "FE FF FF FF"},
      {make_case("UInt16", uint16_t{0x1234}), "34 12"},
      {make_case("Float 1.0", 1.0f), "00 00 80 3F"},
      {make_case("Double -2.0", -2.0), "00 00 00 00 00 00 00 C0"},
      {make_case("String", std::string("\xE6\xB0\xB4" "Boy")), "06 00 00 00 E6 B0 B4 42 6F 79"},
      {make_case("null String", std::string()), "FF FF FF FF"},
      {make_case("Guid", kGuid), "91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
      {make_case("NodeId two-byte", NodeId::numeric(0, 72)), "00 48"},
      {make_case("NodeId four-byte", NodeId::numeric(5, 1025)), "01 05 01 04"},
      {make_case("NodeId numeric", NodeId::numeric(1, 70000)), "02 01 00 70 11 01 00"},
      {make_case("NodeId namespace above a byte", NodeId::numeric(256, 1)), "02 00 01 01 00 00 00"},
      {make_case("NodeId string", NodeId::string(1, "Hot\xE6\xB0\xB4")), "03 01 00 06 00 00 00 48 6F 74 E6 B0 B4"},
      {make_case("NodeId guid", NodeId::guid(2, kGuid)), "04 02 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"},
      {make_case("NodeId bytestring", NodeId::bytestring(3, bytes("ab"))), "05 03 00 02 00 00 00 61 62"},
      {make_case("ExpandedNodeId uri and server", ExpandedNodeId{NodeId::numeric(0, 1), "u", 7}),
       "C0 01 01 00 00 00 75 07 00 00 00"},
      {make_case("QualifiedName", QualifiedName{1, "A"}), "01 00 01 00 00 00 41"},
      {make_case("LocalizedText text only", LocalizedText{"", "T"}), "02 01 00 00 00 54"},
      {make_case("Variant Int32 array", Variant::array(std::vector<int32_t>{1, 2})),
       "86 02 00 00 00 01 00 00 00 02 00 00 00"},
      {make_case("Variant Boolean scalar", Variant::scalar(false)), "01 00"},
      {make_case("Variant matrix", Variant::array(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, {2, 3})),
       "C3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00"},
      {make_case("null Variant", Variant()), "00"},
      {make_case("DataValue status only", [] {
         // Mask 02 announces the status alone; 0x80340000 follows in little-endian order as 00 00
         // 34 80.
         DataValue dv;
         dv.status = status::BadNodeIdUnknown;
         return dv;
       }()),
       "02 00 00 34 80"},
      {make_case("DataValue timestamps, source picoseconds after the source timestamp", [] {
         // Mask 1C is 04 (source timestamp), 08 (server timestamp) and 10 (source picoseconds).
         // The picoseconds 02 00 come before the server timestamp although their bit is the higher
         // one, so fields cannot be written simply in bit order.
         DataValue dv;
         dv.source_timestamp = DateTime{1};
         dv.source_picoseconds = 2;
         dv.server_timestamp = DateTime{3};
         return dv;
       }()),
       "1C 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00"},
      {make_case("DiagnosticInfo locale before localized text", [] {
         // Mask 4C is 40 (inner), 08 (locale) and 04 (localized text). The locale 3 is written
         // before the text 4, against the order of their bits. The last 00 is the whole inner
         // DiagnosticInfo, an empty mask.
         DiagnosticInfo d;
         d.locale = 3;
         d.localized_text = 4;
         d.inner = std::make_unique<DiagnosticInfo>();
         return d;
       }()),
       "4C 03 00 00 00 04 00 00 00 00"},
      {make_case("ExtensionObject binary", ExtensionObject{NodeId::numeric(0, 1), ExtensionObject::Body::binary, bytes("xy")}),
       "00 01 01 02 00 00 00 78 79"},
      {make_case("ExtensionObject no body", ExtensionObject{NodeId::numeric(0, 0), ExtensionObject::Body::none, {}}),
       "00 00 00"},
      {make_case("DiagnosticInfo symbolic id and inner status", [] {
         // Mask 21 is 01 (symbolic id) and 20 (inner status): 5 as an Int32, then 0x800A0000 as 00
         // 00 0A 80.
         DiagnosticInfo d;
         d.symbolic_id = 5;
         d.inner_status = status::BadTimeout;
         return d;
       }()),
       "21 05 00 00 00 00 00 0A 80"},
  };
}

// The bytes are compared with a fixed table and not with the decoder's view of them, so an error
// made alike in the encoder and the decoder still fails here.
TEST(UaEncoding, KnownFormsEncodeAndDecode) {
  for (const auto &k : known_forms()) {
    SCOPED_TRACE(k.value.name);
    EXPECT_EQ(k.value.encode(), hex(k.bytes));
    bool equal = false;
    EXPECT_EQ(k.value.decode(hex(k.bytes), equal), status::Good);
    EXPECT_TRUE(equal);
  }
}

// The decoder takes more forms than the encoder writes, so these inputs cannot be rows of
// `known_forms`: NodeId 72 would be encoded again as 00 48, not as the bytes given here.
TEST(UaEncoding, DecodeAcceptsNonMinimalNodeIdForms) {
  // A numeric form for an id a two-byte one could hold, and any non-zero Boolean.
  NodeId n;
  // Form 02, namespace 00 00, then 48 00 00 00, which is 72.
  ASSERT_EQ(decode_all(hex("02 00 00 48 00 00 00"), n), status::Good);
  EXPECT_EQ(n, NodeId::numeric(0, 72));
  bool b = false;
  ASSERT_EQ(decode_all(hex("7F"), b), status::Good);
  EXPECT_TRUE(b);
}

// ---- round trips ---------------------------------------------------------------

std::vector<Case> round_trips() {
  // The elements are of different types and the last is itself an array, so one value takes the
  // decoder through scalars, a String and a nested array.
  Variant nested = Variant::array(std::vector<Variant>{Variant::scalar(int16_t{-5}), Variant::scalar(std::string("s")),
                                                       Variant::array(std::vector<double>{1.5, -0.0})});
  // Limits of the integer types and strings with a NUL inside are here on purpose.
  // `EveryTruncationIsADecodingError` also cuts each entry at every length, so a new entry must
  // not have an encoding whose shorter prefix is a complete value.
  return {
      make_case("Boolean", false),
      make_case("SByte", int8_t{-128}),
      make_case("Byte", uint8_t{255}),
      make_case("Int16", int16_t{-32768}),
      make_case("UInt16", uint16_t{65535}),
      make_case("Int32", std::numeric_limits<int32_t>::min()),
      make_case("UInt32", uint32_t{0xDEADBEEF}),
      make_case("Int64", std::numeric_limits<int64_t>::min()),
      make_case("UInt64", std::numeric_limits<uint64_t>::max()),
      make_case("Float", -1.5e-30f),
      make_case("Double", std::numeric_limits<double>::infinity()),
      make_case("String", std::string("grid\0point", 10)),
      make_case("DateTime", DateTime::from_unix_ms(1700000000123)),
      make_case("Guid", kGuid),
      make_case("ByteString", bytes(std::string("\x00\xFF\x10", 3))),
      make_case("XmlElement", XmlElement{"<a>1</a>"}),
      make_case("NodeId numeric", NodeId::numeric(7, 0xFFFFFFFFu)),
      make_case("NodeId string", NodeId::string(65535, "EMS.SetPower")),
      make_case("NodeId guid", NodeId::guid(0, kGuid)),
      make_case("NodeId bytestring", NodeId::bytestring(9, bytes("opaque"))),
      make_case("ExpandedNodeId plain", ExpandedNodeId{NodeId::string(2, "x"), "", 0}),
      make_case("ExpandedNodeId uri", ExpandedNodeId{NodeId::guid(1, kGuid), "urn:site", 0}),
      make_case("StatusCode", status::BadSessionIdInvalid),
      make_case("QualifiedName", QualifiedName{3, "Power"}),
      make_case("LocalizedText both", LocalizedText{"en-US", "Battery"}),
      make_case("LocalizedText none", LocalizedText{}),
      make_case("ExtensionObject xml", ExtensionObject{NodeId::numeric(2, 5000), ExtensionObject::Body::xml, bytes("<x/>")}),
      make_case("ExtensionObject empty binary", ExtensionObject{NodeId::numeric(0, 1), ExtensionObject::Body::binary, {}}),
      make_case("DataValue empty", DataValue{}),
      make_case("DataValue full", full_data_value()),
      make_case("DiagnosticInfo empty", DiagnosticInfo{}),
      make_case("DiagnosticInfo nested", nested_diagnostic()),
      make_case("Variant SByte array", Variant::array(std::vector<int8_t>{-1, 0, 1})),
      make_case("Variant UInt64", Variant::scalar(uint64_t{1} << 63)),
      make_case("Variant Float array", Variant::array(std::vector<float>{0.5f, 2.0f})),
      make_case("Variant Boolean array", Variant::array(std::vector<bool>{true, false, true})),
      make_case("Variant String array", Variant::array(std::vector<std::string>{"a", "bc", "def"})),
      make_case("Variant DateTime", Variant::scalar(DateTime{1})),
      make_case("Variant Guid", Variant::scalar(kGuid)),
      make_case("Variant ByteString", Variant::scalar(bytes("raw"))),
      make_case("Variant XmlElement", Variant::scalar(XmlElement{"<b/>"})),
      make_case("Variant NodeId array", Variant::array(std::vector<NodeId>{NodeId::numeric(0, 1), NodeId::string(1, "s")})),
      make_case("Variant ExpandedNodeId", Variant::scalar(ExpandedNodeId{NodeId::numeric(1, 2), "urn:x", 3})),
      make_case("Variant StatusCode", Variant::scalar(status::BadNotWritable)),
      make_case("Variant QualifiedName", Variant::scalar(QualifiedName{0, "q"})),
      make_case("Variant LocalizedText", Variant::scalar(LocalizedText{"de", "Text"})),
      make_case("Variant ExtensionObject", Variant::scalar(ExtensionObject{NodeId::numeric(0, 9), ExtensionObject::Body::binary, bytes("b")})),
      make_case("Variant DataValue", Variant::scalar(full_data_value())),
      make_case("Variant of Variants", nested),
      make_case("Variant DiagnosticInfo", Variant::scalar(nested_diagnostic())),
      make_case("Variant Int64 matrix", Variant::array(std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2})),
      make_case("Variant empty array", Variant::array(std::vector<uint32_t>{})),
  };
}

// Checks only that decoding undoes encoding. The wire layout itself is pinned by `known_forms`, so
// a type with a new layout needs a row there as well.
TEST(UaEncoding, EveryTypeRoundTrips) {
  for (const auto &c : round_trips()) {
    SCOPED_TRACE(c.name);
    auto b = c.encode();
    bool equal = false;
    EXPECT_EQ(c.decode(b, equal), status::Good);
    EXPECT_TRUE(equal);
  }
}

// Cut input must give BadDecodingError in particular: not Good with fields missing, and not the
// status for exceeded limits.
TEST(UaEncoding, EveryTruncationIsADecodingError) {
  auto cases = round_trips();
  for (const auto &k : known_forms()) cases.push_back(k.value);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = c.encode();
    // Starts at the empty input and stops one byte short of the whole encoding, which is the one
    // length that has to succeed.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // A copy of exactly n bytes rather than a view into the full buffer, where a read past the
      // end would find the real following bytes and go unnoticed.
      std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      bool equal = false;
      EXPECT_EQ(c.decode(prefix, equal), status::BadDecodingError) << "prefix of " << n << " bytes";
    }
  }
}

// `decode_all` stands for a whole buffer. A Reader with `decode` leaves the rest unread instead,
// as `ReaderStopsAtTheEndAndKeepsItsPosition` shows.
TEST(UaEncoding, TrailingBytesAreADecodingErrorForWholeBuffers) {
  EXPECT_EQ(decode_as<uint16_t>(hex("01 00 00")), status::BadDecodingError);
  // The first 00 is already a complete null Variant; the second is left over.
  EXPECT_EQ(decode_as<Variant>(hex("00 00")), status::BadDecodingError);
}

// ---- malformed input -------------------------------------------------------------

struct Malformed {
  const char *name;
  // A plain value uses `decode_as`. The array rows use lambdas over a Reader, because
  // `decode_array` works on a Reader and not on a whole buffer.
  std::function<StatusCode(const std::vector<uint8_t> &)> decode;
  const char *bytes;
  StatusCode expected;
};

TEST(UaEncoding, MalformedInputIsRejected) {
  // C3 is the array bit 80, the dimensions bit 40 and type 3 (Byte). "Not matching" has 3 elements
  // but a single dimension of 2. "Overflowing" has no elements and dimensions 65536 x 65536: the
  // product is 2^32, which wraps to 0 in 32 bits and would then agree with the empty array. The
  // huge lengths have to be refused against the bytes that remain, not after room was made for
  // them.
  const Malformed table[] = {
      {"String length below -1", decode_as<std::string>, "FE FF FF FF", status::BadDecodingError},
      {"String length past the input", decode_as<std::string>, "FF FF FF 7F 41 42", status::BadDecodingError},
      {"ByteString length past the input", decode_as<ByteString>, "05 00 00 00 01", status::BadDecodingError},
      {"array length past the input", [](const auto &b) { Reader r(b); std::vector<int32_t> v; return decode_array(r, v); },
       "00 00 00 40 01 00 00 00", status::BadDecodingError},
      {"array length below -1", [](const auto &b) { Reader r(b); std::vector<uint8_t> v; return decode_array(r, v); },
       "00 00 00 80", status::BadDecodingError},
      {"NodeId unknown form", decode_as<NodeId>, "06 00 00", status::BadDecodingError},
      {"NodeId with expanded flags", decode_as<NodeId>, "80 01", status::BadDecodingError},
      {"ExpandedNodeId unknown form", decode_as<ExpandedNodeId>, "47 00 00", status::BadDecodingError},
      {"LocalizedText unknown mask bit", decode_as<LocalizedText>, "04", status::BadDecodingError},
      {"ExtensionObject unknown body encoding", decode_as<ExtensionObject>, "00 01 03", status::BadDecodingError},
      {"Variant unknown type", decode_as<Variant>, "1A", status::BadDecodingError},
      {"Variant type bits zero with array bit", decode_as<Variant>, "80 00 00 00 00", status::BadDecodingError},
      {"Variant scalar of Variant", decode_as<Variant>, "18 00", status::BadDecodingError},
      {"Variant dimensions without array", decode_as<Variant>, "43 01", status::BadDecodingError},
      {"Variant dimensions not matching", decode_as<Variant>, "C3 03 00 00 00 01 02 03 01 00 00 00 02 00 00 00",
       status::BadDecodingError},
      {"Variant negative dimension", decode_as<Variant>,
       "C3 00 00 00 00 02 00 00 00 FF FF FF FF FF FF FF FF", status::BadDecodingError},
      {"Variant dimensions overflowing", decode_as<Variant>,
       "C3 00 00 00 00 02 00 00 00 00 00 01 00 00 00 01 00", status::BadDecodingError},
      {"Variant of Variants huge length", decode_as<Variant>, "98 FF FF FF 7F 00", status::BadDecodingError},
      {"DataValue unknown mask bit", decode_as<DataValue>, "40", status::BadDecodingError},
      {"DiagnosticInfo unknown mask bit", decode_as<DiagnosticInfo>, "80", status::BadDecodingError},
  };
  for (const auto &m : table) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.decode(hex(m.bytes)), m.expected);
  }
}

// The input here is complete and well-formed, so the status is BadEncodingLimitsExceeded, which
// tells a caller that a limit refused it and not a broken encoding.
TEST(UaEncoding, LimitsOfStringsAndArraysAreEnforced) {
  DecodeLimits limits;
  // The limit is inclusive: "hell" with 4 bytes passes and "hello" with 5 does not.
  limits.max_string_length = 4;
  // Applies to an array inside a Variant too: two elements pass, three are refused.
  limits.max_array_length = 2;
  auto five = encode_to_bytes(std::string("hello"));
  auto four = encode_to_bytes(std::string("hell"));
  EXPECT_EQ(decode_limited<std::string>(five, limits), status::BadEncodingLimitsExceeded);
  EXPECT_EQ(decode_limited<std::string>(four, limits), status::Good);
  EXPECT_EQ(decode_limited<ByteString>(encode_to_bytes(bytes("12345")), limits), status::BadEncodingLimitsExceeded);
  auto three = encode_to_bytes(Variant::array(std::vector<uint8_t>{1, 2, 3}));
  auto two = encode_to_bytes(Variant::array(std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(decode_limited<Variant>(three, limits), status::BadEncodingLimitsExceeded);
  EXPECT_EQ(decode_limited<Variant>(two, limits), status::Good);
}

// The bytes of `depth` Variants each holding an array of one Variant, around a null one.
std::vector<uint8_t> nested_variants(int depth) {
  std::vector<uint8_t> b;
  // 98 is the array bit 80 with type 24 (Variant), then a length of 1. Each step adds five bytes
  // and one level, so a depth of 2 gives 11 bytes with the closing null Variant.
  for (int i = 0; i < depth; ++i)
    for (uint8_t x : hex("98 01 00 00 00")) b.push_back(x);
  b.push_back(0);
  return b;
}

std::vector<uint8_t> nested_diagnostics(int depth) {
  // Each 40 is a mask that announces an inner DiagnosticInfo and nothing else, so one byte of
  // input buys one level of nesting. The 0 after them is the innermost, empty one.
  std::vector<uint8_t> b(static_cast<std::size_t>(depth), 0x40);
  b.push_back(0);
  return b;
}

// A DataValue whose value is a Variant holding a DataValue, `depth` times.
std::vector<uint8_t> nested_data_values(int depth) {
  std::vector<uint8_t> b;
  for (int i = 0; i < depth; ++i) {
    // 01 is a DataValue mask with only a value; the 17 after it is type 23, a scalar DataValue,
    // inside the Variant. One step thus nests two levels, the DataValue and its Variant.
    b.push_back(0x01);
    b.push_back(0x17);
  }
  // The innermost DataValue, with an empty mask. Without it the input would end early and fail as
  // truncated.
  b.push_back(0);
  return b;
}

TEST(UaEncoding, NestingDepthIsLimited) {
  DecodeLimits limits;
  limits.max_depth = 10;
  struct Row {
    const char *name;
    std::function<std::vector<uint8_t>(int)> build;
    // Takes the limits as an argument, so the rows use `decode_limited` and not `decode_as`, which
    // has the default ones.
    std::function<StatusCode(const std::vector<uint8_t> &, DecodeLimits)> decode;
    int levels_per_step;  // nesting levels one step adds
  };
  const Row rows[] = {
      {"Variant in Variant", nested_variants, decode_limited<Variant>, 1},
      {"inner DiagnosticInfo", nested_diagnostics, decode_limited<DiagnosticInfo>, 1},
      {"DataValue in Variant", nested_data_values, decode_limited<DataValue>, 2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // With a limit of 10, one level a step gives 9 steps, 10 nested values in all. Two levels a
    // step give 9 / 2 = 4 steps, which is 8 levels and the outermost value.
    int fits = 9 / row.levels_per_step;  // the outermost value and the steps below the limit
    EXPECT_EQ(row.decode(row.build(fits), limits), status::Good);
    // Two steps more are 12 nested values in the first two rows and 13 levels in the last, past
    // the limit of 10 in each.
    EXPECT_EQ(row.decode(row.build(fits + 2), limits), status::BadEncodingLimitsExceeded);
  }
  // Deep input under the default limit fails cleanly rather than exhausting the stack.
  EXPECT_EQ(decode_as<DiagnosticInfo>(nested_diagnostics(100000)), status::BadEncodingLimitsExceeded);
  // 500,001 bytes of input, whose decoding has to end long before the input does.
  EXPECT_EQ(decode_as<Variant>(nested_variants(100000)), status::BadEncodingLimitsExceeded);
}

TEST(UaEncoding, ReaderStopsAtTheEndAndKeepsItsPosition) {
  // Little-endian: the first two bytes read as 0x0201, which leaves one byte for the next read.
  auto b = hex("01 02 03");
  Reader r(b);
  uint16_t v = 0;
  ASSERT_EQ(decode(r, v), status::Good);
  EXPECT_EQ(v, 0x0201);
  EXPECT_EQ(r.position(), 2u);
  uint32_t w = 0;
  // Four bytes are wanted and one is left. The failed read must not consume it, so `remaining` is
  // still 1 afterwards.
  EXPECT_EQ(decode(r, w), status::BadDecodingError);
  EXPECT_EQ(r.remaining(), 1u);
}

// ---- encoder errors ---------------------------------------------------------------

TEST(UaEncoding, InconsistentVariantsAreEncodingErrors) {
  // 2 x 2 is 4 for 3 elements. The dimensions -1 and -2 multiply to 2, the true element count, so
  // only a check of each sign finds them. A scalar Variant directly inside a Variant has no valid
  // encoding; the decoder refuses its form, 18 00, as well.
  const Variant bad[] = {
      Variant::array(std::vector<int32_t>{1, 2, 3}, {2, 2}),
      Variant::array(std::vector<int32_t>{1, 2}, {-1, -2}),
      Variant::scalar(Variant::scalar(1)),
  };
  for (const auto &v : bad) {
    // Errors show in the Writer's status, so each value gets a Writer of its own and cannot
    // inherit the failure of the one before.
    Writer w;
    encode(w, v);
    EXPECT_EQ(w.status(), status::BadEncodingError);
  }
  // The counterpart with matching dimensions, 2 x 2 for 4 elements, shows that it is the mismatch
  // that is refused and not dimensions as such.
  Writer ok;
  encode(ok, Variant::array(std::vector<int32_t>{1, 2, 3, 4}, {2, 2}));
  EXPECT_EQ(ok.status(), status::Good);
}

// ---- status codes, times, node id text ----------------------------------------------

TEST(UaStatus, NamesAndValuesOfTheCommonCodes) {
  struct Row {
    StatusCode code;
    uint32_t value;
    const char *name;
  };
  // The numbers are written out rather than taken from the constants, so a changed constant fails
  // here. They go over the wire and have to agree with what other OPC UA programs use.
  const Row rows[] = {
      {status::Good, 0x00000000u, "Good"},
      {status::Uncertain, 0x40000000u, "Uncertain"},
      {status::BadInternalError, 0x80020000u, "BadInternalError"},
      {status::BadOutOfMemory, 0x80030000u, "BadOutOfMemory"},
      {status::BadCommunicationError, 0x80050000u, "BadCommunicationError"},
      {status::BadDecodingError, 0x80070000u, "BadDecodingError"},
      {status::BadEncodingLimitsExceeded, 0x80080000u, "BadEncodingLimitsExceeded"},
      {status::BadTimeout, 0x800A0000u, "BadTimeout"},
      {status::BadServiceUnsupported, 0x800B0000u, "BadServiceUnsupported"},
      {status::BadNothingToDo, 0x800F0000u, "BadNothingToDo"},
      {status::BadTooManyOperations, 0x80100000u, "BadTooManyOperations"},
      {status::BadUserAccessDenied, 0x801F0000u, "BadUserAccessDenied"},
      {status::BadIdentityTokenInvalid, 0x80200000u, "BadIdentityTokenInvalid"},
      {status::BadSecureChannelIdInvalid, 0x80220000u, "BadSecureChannelIdInvalid"},
      {status::BadSessionIdInvalid, 0x80250000u, "BadSessionIdInvalid"},
      {status::BadNodeIdUnknown, 0x80340000u, "BadNodeIdUnknown"},
      {status::BadAttributeIdInvalid, 0x80350000u, "BadAttributeIdInvalid"},
      {status::BadNotReadable, 0x803A0000u, "BadNotReadable"},
      {status::BadNotWritable, 0x803B0000u, "BadNotWritable"},
      {status::BadTypeMismatch, 0x80740000u, "BadTypeMismatch"},
      {status::BadMethodInvalid, 0x80750000u, "BadMethodInvalid"},
      {status::BadArgumentsMissing, 0x80760000u, "BadArgumentsMissing"},
      {status::BadInvalidArgument, 0x80AB0000u, "BadInvalidArgument"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.code.value, r.value);
    EXPECT_EQ(status_name(r.code), r.name);
    // The way back: the name must lead to the same code, so the two lookups cannot drift apart for
    // these rows.
    StatusCode back;
    ASSERT_TRUE(status_from_name(r.name, back));
    EXPECT_EQ(back, r.code);
  }
}

TEST(UaStatus, SeverityInfoBitsAndUnknownCodes) {
  EXPECT_TRUE(status::Good.is_good());
  EXPECT_TRUE(status::UncertainInitialValue.is_uncertain());
  EXPECT_TRUE(status::BadTimeout.is_bad());
  // The low 16 bits, here 0x0400, play no part in the lookup; 0x80070000 remains.
  EXPECT_EQ(status_name(StatusCode{0x80070400u}), "BadDecodingError");  // info bits ignored
  EXPECT_EQ(status_name(StatusCode{0x80FF0000u}), "");
  // A code without a name has an empty `status_name`, while `status_text` falls back to the number
  // in hex, so a message built from it still identifies the code.
  EXPECT_EQ(status_text(StatusCode{0x80FF0000u}), "0x80FF0000");
  StatusCode s;
  EXPECT_FALSE(status_from_name("BadNoSuchThing", s));
}

TEST(UaEncoding, DateTimeCountsTicksSince1601) {
  // A tick is 100 ns. From 1601 to 1970 there are 11,644,473,600 seconds, times 10,000,000 ticks.
  EXPECT_EQ(DateTime::from_unix_ms(0).ticks, 116444736000000000LL);
  EXPECT_EQ(encode_to_bytes(DateTime::from_unix_ms(0)), hex("00 80 3E D5 DE B1 9D 01"));
  // One millisecond is 10,000 ticks, so whole milliseconds come back exactly.
  EXPECT_EQ(DateTime::from_unix_ms(1234).to_unix_ms(), 1234);
}

TEST(UaNodeId, EveryKindHasItsTextAndDistinctIdentity) {
  // The text shows the Guid's fields in reading order, unlike the wire, where the first three are
  // byte-swapped. The "ns=" part is left out for namespace 0, as in the next two lines.
  EXPECT_EQ(NodeId::guid(1, kGuid).to_string(), "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63");
  // An opaque id is shown in Base64, since its bytes need not be printable.
  EXPECT_EQ(NodeId::bytestring(0, bytes("abcd")).to_string(), "b=YWJjZA==");
  EXPECT_EQ(NodeId::numeric(0, 85).to_string(), "i=85");
  EXPECT_EQ(NodeId::bytestring(0, bytes("a")).type(), NodeIdType::bytestring);
  EXPECT_EQ(NodeId::guid(0, kGuid).guid_id(), kGuid);
  // Asking for the Guid of an id of another kind gives a zero Guid, not an error, so callers that
  // care must look at `type()` first.
  EXPECT_EQ(NodeId::string(0, "x").guid_id(), Guid{});
  // The same characters as a string id and as an opaque id are different nodes.
  EXPECT_NE(NodeId::string(0, "ab"), NodeId::bytestring(0, bytes("ab")));
  // A Guid id counts as set even if its Guid is zero; the kind alone makes it different from a
  // null NodeId.
  EXPECT_FALSE(NodeId::guid(0, Guid{}).is_null());
}

// A string id keeps its bytes whole (a NUL inside, UTF-8, past a cache
// line) and NUL-terminated, in each copy after the first is gone, and is
// the node id of the same bytes however it was made.
TEST(UaNodeId, StringIdsKeepTheirBytesInEveryCopy) {
  // The lengths run from 0 to 203 bytes. The one with a NUL inside is built with its length of 3,
  // as a plain literal would stop after "a".
  const std::string cases[] = {"", "x", "EMS.SetPower", std::string("a\0b", 3), "储能柜.有功功率",
                               std::string(200, 'q') + "end"};
  for (const std::string &text : cases) {
    SCOPED_TRACE(text);
    std::vector<NodeId> copies;
    {
      const NodeId made = NodeId::string(2, text);
      // `made` is destroyed at the end of this block, so the copies must keep the bytes alive
      // without it.
      copies.assign(3, made);
    }
    const NodeId &id = copies[1];
    EXPECT_EQ(id.string_id(), text);
    // Reads one place past the view. That is allowed only because a NodeId keeps a NUL after its
    // bytes; a string_view in general promises no such thing.
    EXPECT_EQ(id.string_id().data()[text.size()], '\0');
    const NodeId again = NodeId::string(2, std::string_view(text));
    EXPECT_EQ(id, again);
    // Equal ids must have equal hashes, or a hash table would not find a node by an id that was
    // made separately.
    EXPECT_EQ(id.hash(), again.hash());
    EXPECT_NE(id, NodeId::string(1, text));
    EXPECT_NE(id, NodeId::string(2, text + "!"));
    // `back()` on an empty string is undefined, so the empty id skips this step.
    if (!text.empty()) {
      std::string last = text;
      // Flips the lowest bit of the last byte, so the length and all earlier bytes stay the same:
      // "...end" becomes "...ene". A comparison that looks only at the length or the beginning
      // would call the two equal.
      last.back() ^= 1;
      EXPECT_NE(id, NodeId::string(2, last));
    }
    // An id that came off the wire must equal one made in the program, and keep the empty text and
    // the NUL inside as well.
    NodeId decoded;
    ASSERT_EQ(decode_all(encode_to_bytes(id), decoded, DecodeLimits{}), status::Good);
    EXPECT_EQ(decoded, id);
    EXPECT_EQ(decoded.string_id(), text);
    EXPECT_EQ(id.to_string(), "ns=2;s=" + text);
  }
  EXPECT_EQ(NodeId::numeric(0, 85).string_id(), "");
  // Even for an id without a string the view points at a readable NUL and is not a null pointer,
  // so its data can be handed on as a C string.
  EXPECT_EQ(NodeId::numeric(0, 85).string_id().data()[0], '\0');
}

}  // namespace
}  // namespace vb::ua
