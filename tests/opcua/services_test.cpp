// The service structures on the wire: byte forms derived by hand from the
// field order and types, round trips of a filled value of every request,
// response and carried structure, and the decoders' answers to truncated and
// oversized input.
#include "opcua/ua_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vb::ua {
namespace {

// Space-separated hex bytes.
std::vector<uint8_t> unhex(const std::string &s) {
  // Reads until the first token that isn't hex, so a typing error there cuts the result short and
  // shows up in the comparison. "01 BE" gives the two bytes 0x01 and 0xBE.
  std::vector<uint8_t> out;
  std::istringstream in(s);
  unsigned v = 0;
  while (in >> std::hex >> v) {
    // Catches a forgotten space, such as "BE01". The failure is recorded but does not stop the
    // loop, and the low byte is still added.
    if (v > 0xFF) ADD_FAILURE() << "not a byte in the test data: " << std::hex << v;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// A literal passed here ends at its first zero byte, because the string_view measures it like a C
// string. None of the test data contains one.
ByteString bytes(std::string_view s) { return ByteString::from_string(s); }

// One structure value, type-erased: its encoding (as a message body, led by
// its encoding id, or bare), and what given bytes decode to, re-encoded.
struct Case {
  std::string name;
  std::function<std::vector<uint8_t>()> encode;
  // Returns the decoder's status and fills the vector in either case, with whatever the decoder
  // had built if it failed. Only a Good status makes the bytes worth comparing.
  std::function<StatusCode(std::span<const uint8_t>, std::vector<uint8_t> &)> reencode;
};

// For structures without an encoding id in front. The value is copied into the closure, and
// std::function needs a closure that can be copied, so T must be copyable. The second closure
// captures nothing: its result can come only from the bytes it is given.
template <class T>
Case bare(std::string name, T value) {
  return Case{std::move(name), [value] { return encode_to_bytes(value); },
              [](std::span<const uint8_t> b, std::vector<uint8_t> &out) {
                T got{};
                StatusCode s = decode_all(b, got);
                out = encode_to_bytes(got);
                return s;
              }};
}

// Like bare(), for requests and responses, which travel with the NodeId of their binary encoding
// in front.
template <class T>
Case message(std::string name, T value) {
  return Case{std::move(name),
              [value] {
                Writer w;
                encode_message(w, value);
                return w.take();
              },
              [](std::span<const uint8_t> b, std::vector<uint8_t> &out) {
                Reader r(b);
                NodeId id;
                T got{};
                StatusCode s = decode(r, id);
                // The id must be numeric, in namespace 0 and equal to T's own, so a body is not
                // decoded as a type it doesn't claim to be. Each step here runs only while s is
                // Good, which keeps the first error.
                if (s == status::Good && id != NodeId::numeric(0, T::kBinaryId)) s = status::BadDataTypeIdUnknown;
                if (s == status::Good) s = decode(r, got);
                // Bytes left after the last field are an error too: a decoder that read a field
                // too few would otherwise pass.
                if (s == status::Good && r.remaining() != 0) s = status::BadDecodingError;
                Writer w;
                encode_message(w, got);
                out = w.take();
                return s;
              }};
}

// ---- byte forms ------------------------------------------------------------------

// 1970-01-01 as ticks since 1601: 0x019DB1DED53E8000.
const std::string kEpoch = "00 80 3E D5 DE B1 9D 01 ";

// The header a client sends before it has a session.
RequestHeader anonymous_header() {
  // Its bytes are written out in kAnonymousHeader, so the two have to change together. What is not
  // set here stays at its default and appears there as zero or null.
  RequestHeader h;
  h.timestamp = DateTime::from_unix_ms(0);
  h.request_handle = 1;
  h.timeout_hint = 10000;
  return h;
}
// Follows the header field by field, 29 bytes in all. 10000 is 0x2710, so the timeout hint reads
// 10 27 00 00. It uses kEpoch, which must stay above it: constants within one source file are
// initialised in the order they are written.
const std::string kAnonymousHeader =
    "00 00 " + kEpoch +  // null authentication token (two-byte form), timestamp
    "01 00 00 00 "       // request handle
    "00 00 00 00 "       // return diagnostics
    "FF FF FF FF "       // audit entry id: null
    "10 27 00 00 "       // timeout hint 10000 ms
    "00 00 00 ";         // additional header: null id, no body

// A value and the hand-written bytes it must turn into. The test uses the pair in both directions.
struct Golden {
  Case value;
  std::string bytes;
};

std::vector<Golden> golden_forms() {
  RequestHeader with_session = anonymous_header();
  // Namespace 1 and an id above 255 both rule out the two-byte form, so this token shows the
  // four-byte one: 01, namespace 01, then 34 12.
  with_session.authentication_token = NodeId::numeric(1, 0x1234);
  with_session.request_handle = 7;
  with_session.audit_entry_id = "op";

  OpenSecureChannelRequest open;
  open.request_header = anonymous_header();
  open.security_mode = MessageSecurityMode::none;
  // 3600000 is 0x0036EE80, on the wire 80 EE 36 00.
  open.requested_lifetime = 3600000;

  GetEndpointsRequest endpoints;
  endpoints.request_header = anonymous_header();
  // 24 characters, hence the length 18 00 00 00 in front of the text. The two lists after it are
  // left empty and go out as null arrays.
  endpoints.endpoint_url = "opc.tcp://localhost:4840";

  ServiceFault fault;
  fault.response_header.timestamp = DateTime::from_unix_ms(0);
  fault.response_header.request_handle = 9;
  // The code is 0x80250000. Sent low byte first it reads 00 00 25 80.
  fault.response_header.service_result = status::BadSessionIdInvalid;
  fault.response_header.string_table = {"x"};

  ReadRequest read;
  read.request_header = anonymous_header();
  // Attribute 13 is Value. The empty index range is written as a null string, length FF FF FF FF,
  // and not as a string of length zero.
  read.nodes_to_read = {ReadValueId{NodeId::string(1, "P"), 13, "", {}}};

  // The encoding ids of the messages are all above 255 and so take the four-byte form: 01,
  // namespace 00, then the id low byte first. For ReadRequest, i=631 is 0x0277 and gives 01 00 77
  // 02.
  return {
      {bare("RequestHeader", with_session),
       "01 01 34 12 " + kEpoch +  // token ns=1;i=0x1234 (four-byte form), timestamp
           "07 00 00 00 "          // request handle
           "00 00 00 00 "          // return diagnostics
           "02 00 00 00 6F 70 "    // audit entry id "op"
           "10 27 00 00 "          // timeout hint
           "00 00 00"},            // additional header
      {message("OpenSecureChannelRequest", open),
       "01 00 BE 01 " + kAnonymousHeader +  // i=446, header
           "00 00 00 00 "                    // client protocol version 0
           "00 00 00 00 "                    // request type: issue
           "01 00 00 00 "                    // security mode: none
           "FF FF FF FF "                    // client nonce: null
           "80 EE 36 00"},                   // requested lifetime 3600000 ms
      {message("GetEndpointsRequest", endpoints),
       "01 00 AC 01 " + kAnonymousHeader +  // i=428, header
           "18 00 00 00 6F 70 63 2E 74 63 70 3A 2F 2F 6C 6F 63 61 6C 68 6F 73 74 3A 34 38 34 30 "  // endpoint url
           "FF FF FF FF "  // locale ids: null
           "FF FF FF FF"},  // profile uris: null
      {message("ServiceFault", fault),
       "01 00 8D 01 " + kEpoch +       // i=397, timestamp
           "09 00 00 00 "               // request handle
           "00 00 25 80 "               // service result BadSessionIdInvalid
           "00 "                        // service diagnostics: empty mask
           "01 00 00 00 01 00 00 00 78 "  // string table ["x"]
           "00 00 00"},                 // additional header
      {message("ReadRequest", read),
       "01 00 77 02 " + kAnonymousHeader +     // i=631, header
           "00 00 00 00 00 00 00 00 "           // max age 0.0
           "02 00 00 00 "                       // timestamps to return: both
           "01 00 00 00 "                       // one node:
           "03 01 00 01 00 00 00 50 "           //   ns=1;s=P
           "0D 00 00 00 "                       //   attribute Value
           "FF FF FF FF "                       //   index range: null
           "00 00 FF FF FF FF"},                //   data encoding: ns 0, null name
  };
}

// Round trips can't notice an encoder and a decoder that share the same mistake. Comparing with
// bytes worked out by hand, in both directions, can.
TEST(ServiceCodec, GoldenFormsEncodeAndDecode) {
  for (const auto &g : golden_forms()) {
    SCOPED_TRACE(g.value.name);
    auto expected = unhex(g.bytes);
    EXPECT_EQ(g.value.encode(), expected);
    std::vector<uint8_t> again;
    EXPECT_EQ(g.value.reencode(expected, again), status::Good);
    EXPECT_EQ(again, expected);
  }
}

// ---- round trips ---------------------------------------------------------------

DiagnosticInfo diagnostic() {
  DiagnosticInfo d;
  // Zero is a legal index into the string table, so it stands for a present field here and not for
  // an absent one.
  d.symbolic_id = 0;
  d.additional_info = "detail";
  d.inner_status = status::BadTimeout;
  // One level of nesting, with a different field set from the outer one, so the inner value needs
  // a mask of its own and the decoder has to recurse.
  d.inner = std::make_unique<DiagnosticInfo>();
  d.inner->locale = 1;
  return d;
}

RequestHeader session_header() {
  RequestHeader h;
  // A guid token, where the golden forms use numeric ones. This header goes into nearly every
  // request of the round trips.
  h.authentication_token = NodeId::guid(0, Guid{0x72962B91u, 0xFA75, 0x4AE6, {1, 2, 3, 4, 5, 6, 7, 8}});
  h.timestamp = DateTime::from_unix_ms(1700000000123);
  // Close to the top of UInt32, where a signed or narrower type on the way would go wrong.
  h.request_handle = 0xFFFFFFFEu;
  h.return_diagnostics = 0x3FF;
  h.audit_entry_id = "audit-1";
  h.timeout_hint = 1500;
  // A binary body here and an XML one in response_header(), so both kinds of extension object body
  // pass through the codec.
  h.additional_header = ExtensionObject{NodeId::numeric(2, 99), ExtensionObject::Body::binary, bytes("ah")};
  return h;
}

ResponseHeader response_header() {
  ResponseHeader h;
  h.timestamp = DateTime::from_unix_ms(1700000000456);
  h.request_handle = 42;
  h.service_result = status::UncertainInitialValue;
  h.service_diagnostics = diagnostic();
  // An empty string between two filled ones checks that an element without text still keeps its
  // place in the array.
  h.string_table = {"urn:a", "", "b"};
  h.additional_header = ExtensionObject{NodeId::string(1, "x"), ExtensionObject::Body::xml, bytes("<h/>")};
  return h;
}

ApplicationDescription application() {
  // The values are given by position, so they depend on the order in which the structure declares
  // its fields.
  return {"urn:site:controller", "urn:vendor:product", {"en", "Site controller"},
          ApplicationType::client_and_server, "opc.tcp://gw:4840", "urn:profile",
          {"opc.tcp://a:4840", "opc.tcp://b:4840"}};
}

// The mode is the only thing that differs between calls, so a list of endpoints can hold entries
// that are told apart. The second token policy fills all of its fields, and round_trips() also
// takes it on its own.
EndpointDescription endpoint(MessageSecurityMode mode) {
  return {"opc.tcp://site:4840",
          application(),
          bytes("DER certificate"),
          mode,
          "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
          {UserTokenPolicy{"anon", UserTokenType::anonymous, "", "", ""},
           UserTokenPolicy{"user", UserTokenType::user_name, "urn:issued", "opc.tcp://issuer",
                           "http://opcfoundation.org/UA/SecurityPolicy#None"}},
          "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
          200};
}

ReadRequest read_request() {
  // The three nodes carry a numeric, a string and an opaque id. Only the second has an index range
  // and a data encoding, so empty and filled forms stand side by side. Designated initialisers
  // have to keep the order of declaration.
  return {.request_header = session_header(),
          .max_age = 250.5,
          .timestamps_to_return = TimestampsToReturn::source,
          .nodes_to_read = {ReadValueId{NodeId::numeric(0, 2256), 13, "", {}},
                            ReadValueId{NodeId::string(2, "BMS.Soc"), 4, "1:2", {0, "Default Binary"}},
                            ReadValueId{NodeId::bytestring(3, bytes("opaque")), 1, "", {}}}};
}

CreateSessionResponse create_session_response() {
  // Serves both the round trip and the truncation test: with nested endpoints, certificates and a
  // signature it gives a cut many different places to fall.
  return {.response_header = response_header(),
          .session_id = NodeId::numeric(1, 77),
          .authentication_token = NodeId::bytestring(0, bytes("token")),
          .revised_session_timeout = 60000,
          .server_nonce = bytes("0123456789abcdef0123456789abcdef"),
          .server_certificate = bytes("server certificate"),
          .server_endpoints = {endpoint(MessageSecurityMode::none), endpoint(MessageSecurityMode::sign_and_encrypt)},
          .server_software_certificates = {{bytes("software"), bytes("signed")}},
          .server_signature = {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", bytes("signature")},
          .max_request_message_size = 1u << 21};
}

CallResponse call_response() {
  // One result has everything filled, including a scalar and an array as outputs, and the other
  // only a status. The empty DiagnosticInfo before the filled one checks that an entry with
  // nothing set still takes up its place.
  return {.response_header = response_header(),
          .results = {CallMethodResult{status::Good,
                                       {status::Good, status::BadTypeMismatch},
                                       {DiagnosticInfo{}, diagnostic()},
                                       {Variant::scalar(1.5), Variant::array(std::vector<int32_t>{1, 2, 3})}},
                      CallMethodResult{status::BadMethodInvalid, {}, {}, {}}},
          .diagnostic_infos = {diagnostic()}};
}

std::vector<Case> round_trips() {
  // Each message in the list gets a copy of one of these two headers, so header fields are tested
  // again in front of every kind of body.
  const RequestHeader rq = session_header();
  const ResponseHeader rs = response_header();
  DataValue written;
  // Only the value and the source time are set. The status and the server time stay out, so the
  // mask of the encoded DataValue has gaps that the decoder must respect.
  written.value = Variant::scalar(-12.5f);
  written.source_timestamp = DateTime::from_unix_ms(1);
  // 7 is not a defined browse direction. The codec has to carry the number through unchanged,
  // neither refusing it nor turning it into a valid one.
  BrowseDescription odd_direction{NodeId::numeric(0, 85), static_cast<BrowseDirection>(7), NodeId::numeric(0, 33),
                                  false, 3, browse_result::browse_name};
  // The target carries a namespace URI and a server index while the type definition has neither,
  // so one reference covers both the long and the short form of an ExpandedNodeId.
  ReferenceDescription reference{NodeId::numeric(0, 47), false,
                                 ExpandedNodeId{NodeId::numeric(2, 5), "urn:remote", 1}, {2, "Battery"},
                                 {"", "Battery"}, NodeClass::object, ExpandedNodeId{NodeId::numeric(0, 58), "", 0}};
  // First the structures that travel inside others, encoded bare, then the messages with their
  // encoding ids. A new structure needs just one entry here, since the test runs through whatever
  // the list holds.
  return {
      bare("UserTokenPolicy", endpoint(MessageSecurityMode::sign).user_identity_tokens[1]),
      bare("ChannelSecurityToken", ChannelSecurityToken{5, 6, DateTime::from_unix_ms(2), 600000}),
      bare("AnonymousIdentityToken", AnonymousIdentityToken{"anon"}),
      bare("UserNameIdentityToken", UserNameIdentityToken{"user", "operator", bytes("\x01\x02"), "urn:rsa-oaep"}),
      bare("Argument", Argument{"Setpoints", NodeId::numeric(0, 11), 2, {3, 4}, {"en", "kW per string"}}),
      bare("EnumValueType", EnumValueType{-5, {"en", "Charging"}, {"", "drawing power"}}),
      bare("ServerStatusDataType",
           ServerStatusDataType{DateTime::from_unix_ms(10), DateTime::from_unix_ms(20), ServerState::shutdown,
                                BuildInfo{"urn:p", "maker", "product", "1.2.3", "456", DateTime::from_unix_ms(30)},
                                17, {"en", "maintenance"}}),
      message("ServiceFault", ServiceFault{rs}),
      message("FindServersRequest", FindServersRequest{rq, "opc.tcp://h:4840", {"en", "de"}, {"urn:a"}}),
      message("FindServersResponse", FindServersResponse{rs, {application(), ApplicationDescription{}}}),
      message("GetEndpointsRequest", GetEndpointsRequest{rq, "opc.tcp://h:4840", {"en"}, {"urn:profile"}}),
      message("GetEndpointsResponse",
              GetEndpointsResponse{rs, {endpoint(MessageSecurityMode::none), endpoint(MessageSecurityMode::sign)}}),
      message("OpenSecureChannelRequest",
              OpenSecureChannelRequest{rq, 0, SecurityTokenRequestType::renew, MessageSecurityMode::sign_and_encrypt,
                                       bytes("client nonce"), 300000}),
      message("OpenSecureChannelResponse",
              OpenSecureChannelResponse{rs, 0, {1, 2, DateTime::from_unix_ms(3), 4}, bytes("server nonce")}),
      message("CloseSecureChannelRequest", CloseSecureChannelRequest{rq}),
      message("CloseSecureChannelResponse", CloseSecureChannelResponse{rs}),
      message("CreateSessionRequest",
              CreateSessionRequest{rq, application(), "urn:server", "opc.tcp://s:4840", "session 1",
                                   bytes("nonce"), bytes("client certificate"), 120000.25, 1u << 24}),
      message("CreateSessionResponse", create_session_response()),
      message("ActivateSessionRequest",
              ActivateSessionRequest{rq, {"alg", bytes("sig")}, {{bytes("c"), bytes("s")}}, {"en-US"},
                                     to_extension(UserNameIdentityToken{"user", "op", bytes("pw"), ""}),
                                     {"", ByteString()}}),
      message("ActivateSessionResponse",
              ActivateSessionResponse{rs, bytes("nonce"), {status::Good, status::BadIdentityTokenRejected},
                                      {diagnostic()}}),
      message("CloseSessionRequest", CloseSessionRequest{rq, false}),
      message("CloseSessionResponse", CloseSessionResponse{rs}),
      message("CancelRequest", CancelRequest{rq, 99}),
      message("CancelResponse", CancelResponse{rs, 3}),
      message("BrowseRequest (enum value out of range kept)",
              BrowseRequest{rq, {NodeId::numeric(1, 500), DateTime::from_unix_ms(4), 8}, 100,
                            {BrowseDescription{}, odd_direction}}),
      message("BrowseResponse",
              BrowseResponse{rs, {BrowseResult{status::Good, bytes("cp"), {reference, ReferenceDescription{}}},
                                  BrowseResult{status::BadNodeIdUnknown, {}, {}}},
                             {diagnostic()}}),
      message("BrowseNextRequest", BrowseNextRequest{rq, true, {bytes("cp1"), bytes("cp2")}}),
      message("BrowseNextResponse", BrowseNextResponse{rs, {BrowseResult{status::Good, {}, {reference}}}, {}}),
      message("TranslateBrowsePathsToNodeIdsRequest",
              TranslateBrowsePathsToNodeIdsRequest{
                  rq, {BrowsePath{NodeId::numeric(0, 85),
                                  {{RelativePathElement{NodeId::numeric(0, 35), true, false, {2, "Site"}},
                                    RelativePathElement{NodeId::numeric(0, 47), false, true, {2, "Soc"}}}}},
                       BrowsePath{}}}),
      message("TranslateBrowsePathsToNodeIdsResponse",
              TranslateBrowsePathsToNodeIdsResponse{
                  rs,
                  {BrowsePathResult{status::Good, {{ExpandedNodeId{NodeId::numeric(2, 9), "", 0}, 0xFFFFFFFFu},
                                                   {ExpandedNodeId{NodeId::numeric(0, 1), "urn:o", 2}, 1}}},
                   BrowsePathResult{status::BadNoMatch, {}}},
                  {}}),
      message("RegisterNodesRequest", RegisterNodesRequest{rq, {NodeId::numeric(1, 1), NodeId::string(1, "n")}}),
      message("RegisterNodesResponse", RegisterNodesResponse{rs, {NodeId::numeric(1, 1000)}}),
      message("UnregisterNodesRequest", UnregisterNodesRequest{rq, {NodeId::numeric(1, 1000)}}),
      message("UnregisterNodesResponse", UnregisterNodesResponse{rs}),
      message("ReadRequest", read_request()),
      message("ReadResponse", ReadResponse{rs, {written, DataValue{}}, {DiagnosticInfo{}, diagnostic()}}),
      message("WriteRequest",
              WriteRequest{rq, {WriteValue{NodeId::string(2, "EMS.SetPower"), 13, "", written},
                                WriteValue{NodeId::numeric(2, 7), 13, "0:1", DataValue{}}}}),
      message("WriteResponse", WriteResponse{rs, {status::Good, status::BadNotWritable}, {}}),
      message("CallRequest",
              CallRequest{rq, {CallMethodRequest{NodeId::numeric(2, 1), NodeId::numeric(2, 2),
                                                 {Variant::scalar(std::string("start")), Variant()}},
                               CallMethodRequest{}}}),
      message("CallResponse", call_response()),
  };
}

// Encodes a value, decodes the bytes and encodes the result again. Comparing the two byte strings
// means the structures need no equality operator.
TEST(ServiceCodec, EveryStructureRoundTrips) {
  for (const auto &c : round_trips()) {
    SCOPED_TRACE(c.name);
    // Encoded once and used both as the input and as the expected result.
    auto b = c.encode();
    std::vector<uint8_t> again;
    EXPECT_EQ(c.reencode(b, again), status::Good);
    EXPECT_EQ(again, b);
  }
}

// ---- hostile input ---------------------------------------------------------------

TEST(ServiceCodec, EveryTruncationFails) {
  // Three structures with nested arrays, variants and diagnostics, so that cuts fall inside
  // lengths, masks and strings as well as between fields. They are bare, so each prefix starts
  // with the structure itself and not with an encoding id.
  for (const auto &c : {bare("ReadRequest", read_request()), bare("CreateSessionResponse", create_session_response()),
                        bare("CallResponse", call_response())}) {
    SCOPED_TRACE(c.name);
    auto b = c.encode();
    // From the empty input up to one byte short. The full length is left out because it decodes.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // Copied into a vector of exactly n bytes, so the bytes that were cut off don't lie behind
      // the end of the buffer, where an overrun could still find them.
      std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      std::vector<uint8_t> ignored;
      StatusCode s = c.reencode(prefix, ignored);
      // Either refusal will do, since a cut can show as missing bytes or as a limit. Good, or any
      // other code, fails and names the prefix length.
      EXPECT_TRUE(s == status::BadDecodingError || s == status::BadEncodingLimitsExceeded)
          << "prefix of " << n << " bytes: " << status_text(s);
    }
  }
}

// Takes a valid request, overwrites only its node count and checks both the error and that no
// memory was set aside for the array.
TEST(ServiceCodec, ArrayLengthIsCheckedBeforeAllocating) {
  ReadRequest one;
  one.nodes_to_read = {ReadValueId{}};
  const auto good = encode_to_bytes(one);
  // The node count follows the header, the max age and the timestamps choice.
  const std::size_t count_at = encode_to_bytes(one.request_header).size() + 8 + 4;
  // Confirms that the computed offset hits the count: 8 bytes are the max age, a Double, and 4 the
  // enum, and the low byte of a count of one is 1.
  ASSERT_EQ(good[count_at], 1);

  DecodeLimits tight;
  // Zero allows no elements at all. It does not mean unlimited, as the last case shows with a
  // count of one that the bytes would bear out.
  tight.max_array_length = 0;
  // With the default limits, a count that the remaining bytes can't hold is a decoding error,
  // whether it is 1000000 or the largest Int32. Of the negative counts only -1 has a meaning, the
  // null array, so -2 is refused.
  struct {
    const char *name;
    int32_t count;
    DecodeLimits limits;
    StatusCode expected;
  } cases[] = {
      {"largest Int32", 0x7FFFFFFF, {}, status::BadDecodingError},
      {"within the array limit, beyond the bytes left", 1000000, {}, status::BadDecodingError},
      {"negative other than null", -2, {}, status::BadDecodingError},
      {"beyond the configured limit", 1, tight, status::BadEncodingLimitsExceeded},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good;
    // Writes the count low byte first: 1000000 is 0x000F4240 and becomes 40 42 0F 00. The cast to
    // unsigned comes before the shift so that -2 gives FE FF FF FF.
    for (int i = 0; i < 4; ++i) b[count_at + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.count) >> (8 * i));
    Reader r(b, c.limits);
    ReadRequest got;
    EXPECT_EQ(decode(r, got), c.expected);
    // Capacity and not size, because a decoder that reserved room first and failed afterwards
    // would still have a size of zero.
    EXPECT_EQ(got.nodes_to_read.capacity(), 0u);
  }
}

// ---- structures in extension objects ------------------------------------------------

// Wraps v, checks the type id, unwraps it and compares the fields tie() picks.
template <class T, class Tie>
void expect_carried(const T &v, uint32_t type_id, Tie tie) {
  ExtensionObject e = to_extension(v);
  // The id names the type's binary encoding in namespace 0, which is a different node from the
  // data type itself.
  EXPECT_EQ(e.type_id, NodeId::numeric(0, type_id));
  EXPECT_EQ(e.encoding, ExtensionObject::Body::binary);
  T back;
  ASSERT_EQ(from_extension(e, back), status::Good);
  // tie() returns references into its argument. Both objects live to the end of the function, so
  // the comparison reads valid fields.
  EXPECT_TRUE(tie(back) == tie(v));
}

TEST(ServiceCodec, ExtensionObjectsCarryIdentityTokensAndArguments) {
  // The password holds the byte E9, which is not valid UTF-8 in this place. As a ByteString it
  // must come through untouched, without any treatment as text.
  expect_carried(UserNameIdentityToken{"username_basic256", "operator", bytes("s3cr\xE9t"), "urn:rsa-oaep-sha1"}, 324,
                 [](const UserNameIdentityToken &t) {
                   return std::tie(t.policy_id, t.user_name, t.password, t.encryption_algorithm);
                 });
  // The same trip for a structure with a NodeId, an array and a localized text, where the token
  // has only strings and bytes.
  expect_carried(Argument{"Power", NodeId::numeric(0, 11), 1, {4}, {"en", "per string, kW"}}, 298,
                 [](const Argument &a) {
                   return std::tie(a.name, a.data_type, a.value_rank, a.array_dimensions, a.description);
                 });
}

TEST(ServiceCodec, FromExtensionRefusesOtherTypesAndBadBodies) {
  const ExtensionObject token = to_extension(UserNameIdentityToken{"p", "u", bytes("pw"), ""});
  // Edits a copy of the valid token, so each case built with it differs from an acceptable object
  // in one respect and a refusal can be put down to that.
  auto changed = [&](auto edit) {
    ExtensionObject e = token;
    edit(e);
    return e;
  };
  // One zero byte too many. The fields all decode, and only a check for leftover bytes can refuse
  // it.
  std::vector<uint8_t> longer = token.body.bytes();
  longer.push_back(0);
  // The last field is the empty algorithm name, a null string of four length bytes, so dropping
  // one byte cuts that length short.
  std::vector<uint8_t> shorter(token.body.bytes().begin(), token.body.bytes().end() - 1);
  struct {
    const char *name;
    ExtensionObject e;
  } cases[] = {
      {"anonymous token id", to_extension(AnonymousIdentityToken{"p"})},
      {"right id in another namespace", changed([](ExtensionObject &e) { e.type_id = NodeId::numeric(1, 324); })},
      {"string id", changed([](ExtensionObject &e) { e.type_id = NodeId::string(0, "324"); })},
      {"xml body", changed([](ExtensionObject &e) { e.encoding = ExtensionObject::Body::xml; })},
      {"no body", changed([](ExtensionObject &e) { e.encoding = ExtensionObject::Body::none; })},
      {"byte left over", changed([&](ExtensionObject &e) { e.body = ByteString(longer); })},
      {"body cut short", changed([&](ExtensionObject &e) { e.body = ByteString(shorter); })},
  };
  // Every case ends in the same code, so a caller can't tell a wrong type from a damaged body by
  // the status alone.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    UserNameIdentityToken got;
    EXPECT_EQ(from_extension(c.e, got), status::BadDecodingError);
  }
  // The token is unchanged here and would decode as what it is. Asked for as an Argument, it must
  // fail on its type id.
  Argument not_an_argument;
  EXPECT_EQ(from_extension(token, not_an_argument), status::BadDecodingError);
}

}  // namespace
}  // namespace vb::ua
