// The subscription, monitored-item and history-read structures on the wire:
// byte forms derived by hand from the field order and types (a Publish
// response carrying a data change among them), round trips of a filled value
// of every request, response, filter and notification, truncated input, and
// the bodies carried in ExtensionObjects.
#include "opcua/ua_subscription_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vb::ua {
namespace {

ByteString bytes(std::string_view s) { return ByteString::from_string(s); }

// Hex byte pairs separated by white space.
std::vector<uint8_t> from_hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    char *end = nullptr;
    unsigned long b = std::strtoul(word.c_str(), &end, 16);
    if (word.size() != 2 || *end != '\0') ADD_FAILURE() << "not a hex byte in the test data: " << word;
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

// A structure on its own (a filter or notification body), or as a service
// message: led by the NodeId of its binary encoding.
enum class Form { body, message };

template <class T>
constexpr bool has_encoding_id = requires { T::kBinaryId; };

template <class T>
std::vector<uint8_t> encode_as(Form form, const T &v) {
  Writer w;
  if (form == Form::message) {
    if constexpr (has_encoding_id<T>)
      encode(w, NodeId::numeric(0, T::kBinaryId));
    else
      ADD_FAILURE() << "a message of a type without an encoding id";
  }
  encode(w, v);
  return w.take();
}

template <class T>
StatusCode decode_as(Form form, std::span<const uint8_t> b, T &out) {
  Reader r(b);
  if (form == Form::message) {
    NodeId id;
    StatusCode s = decode(r, id);
    if (s != status::Good) return s;
    if constexpr (has_encoding_id<T>)
      if (id != NodeId::numeric(0, T::kBinaryId)) return status::BadDataTypeIdUnknown;
  }
  StatusCode s = decode(r, out);
  if (s != status::Good) return s;
  return r.remaining() == 0 ? status::Good : status::BadDecodingError;
}

// One value of some structure, type-erased: its bytes, and a decoder of
// bytes in the same type and form that hands back what it got re-encoded.
struct Case {
  std::string name;
  std::vector<uint8_t> encoded;
  std::function<StatusCode(std::span<const uint8_t>, std::vector<uint8_t> &again)> decode;
};

template <class T>
Case make_case(std::string name, Form form, const T &value) {
  return {std::move(name), encode_as(form, value),
          [form](std::span<const uint8_t> b, std::vector<uint8_t> &again) {
            T got{};
            StatusCode s = decode_as(form, b, got);
            again = encode_as(form, got);
            return s;
          }};
}

// ---- values --------------------------------------------------------------------

DiagnosticInfo diagnostic(std::string info) {
  DiagnosticInfo d;
  d.symbolic_id = 3;
  d.additional_info = std::move(info);
  d.inner_status = status::BadOutOfRange;
  d.inner = std::make_unique<DiagnosticInfo>();
  d.inner->localized_text = 0;
  return d;
}

RequestHeader request_header() {
  RequestHeader h;
  h.authentication_token = NodeId::bytestring(0, bytes("session token"));
  h.timestamp = DateTime::from_unix_ms(1700000000001);
  h.request_handle = 0x01020304;
  h.return_diagnostics = 0x1F;
  h.audit_entry_id = "audit";
  h.timeout_hint = 30000;
  return h;
}

ResponseHeader response_header() {
  ResponseHeader h;
  h.timestamp = DateTime::from_unix_ms(1700000000002);
  h.request_handle = 0x01020304;
  h.service_result = status::GoodOverload;
  h.service_diagnostics = diagnostic("busy");
  h.string_table = {"one", "two"};
  h.additional_header = ExtensionObject{NodeId::numeric(3, 4), ExtensionObject::Body::binary, bytes("extra")};
  return h;
}

DataValue sample(double v, int64_t unix_ms) {
  DataValue d;
  d.value = Variant::scalar(v);
  d.status = status::UncertainLastUsableValue;
  d.source_timestamp = DateTime::from_unix_ms(unix_ms);
  d.source_picoseconds = 250;
  d.server_timestamp = DateTime::from_unix_ms(unix_ms + 5);
  return d;
}

// A field of BaseEventType (i=2041) by its browse name.
SimpleAttributeOperand event_field(std::string name) {
  return {NodeId::numeric(0, 2041), {{0, std::move(name)}}, static_cast<uint32_t>(AttributeId::value), ""};
}

// A LiteralOperand (binary encoding i=597): one Variant.
ExtensionObject literal(const Variant &v) {
  return {NodeId::numeric(0, 597), ExtensionObject::Body::binary, ByteString(encode_to_bytes(v))};
}

// Alarms of severity 500 and up, with their message and source.
EventFilter event_filter() {
  return {{event_field("Message"), event_field("Severity"),
           SimpleAttributeOperand{NodeId::numeric(0, 2041), {{0, "SourceNode"}, {2, "Detail"}},
                                  static_cast<uint32_t>(AttributeId::node_id), "0:3"}},
          {{ContentFilterElement{FilterOperator::greater_than_or_equal,
                                 {to_extension(event_field("Severity")), literal(Variant::scalar(uint16_t{500}))}},
            ContentFilterElement{FilterOperator::of_type, {literal(Variant::scalar(NodeId::numeric(0, 2915)))}}}}};
}

MonitoringParameters parameters(uint32_t client_handle, ExtensionObject filter) {
  return {client_handle, 100.5, std::move(filter), 16, false};
}

CreateMonitoredItemsRequest create_items_with_event_filter() {
  return {request_header(), 11, TimestampsToReturn::server,
          {MonitoredItemCreateRequest{ReadValueId{NodeId::numeric(0, 2253),
                                                  static_cast<uint32_t>(AttributeId::event_notifier), "", {}},
                                      MonitoringMode::reporting, parameters(1, to_extension(event_filter()))},
           MonitoredItemCreateRequest{ReadValueId{NodeId::string(2, "BMS.Soc"), 13, "", {0, "Default Binary"}},
                                      MonitoringMode::sampling,
                                      parameters(2, to_extension(DataChangeFilter{
                                                        DataChangeTrigger::status_value_timestamp, 1, 0.5}))}}};
}

DataChangeNotification data_change() {
  return {{MonitoredItemNotification{2, sample(55.5, 1000)}, MonitoredItemNotification{3, DataValue{}}},
          {DiagnosticInfo{}, diagnostic("late")}};
}

EventNotificationList events() {
  return {{EventFieldList{1, {Variant::scalar(LocalizedText{"en", "Cell overtemperature"}),
                              Variant::scalar(uint16_t{800}), Variant()}},
           EventFieldList{1, {}}}};
}

NotificationMessage notification_message() {
  return {41, DateTime::from_unix_ms(1700000000003),
          {to_extension(data_change()), to_extension(events()),
           to_extension(StatusChangeNotification{status::BadTimeout, diagnostic("lifetime")})}};
}

HistoryReadRequest history_read() {
  return {request_header(),
          to_extension(ReadRawModifiedDetails{false, DateTime::from_unix_ms(1000), DateTime::from_unix_ms(2000), 500,
                                              true}),
          TimestampsToReturn::both,
          true,
          {HistoryReadValueId{NodeId::string(2, "Meter.Energy"), "", {}, {}},
           HistoryReadValueId{NodeId::numeric(2, 9), "1:2", {0, "Default Binary"}, bytes("continue here")}}};
}

std::vector<Case> round_trips() {
  const RequestHeader rq = request_header();
  const ResponseHeader rs = response_header();
  const std::vector<DiagnosticInfo> diagnostics = {diagnostic("first"), DiagnosticInfo{}};
  return {
      make_case("DataChangeFilter", Form::body, DataChangeFilter{DataChangeTrigger::status, 2, 12.5}),
      make_case("EventFilter", Form::body, event_filter()),
      make_case("EventFilterResult", Form::body,
                EventFilterResult{{status::Good, status::BadNodeIdUnknown},
                                  diagnostics,
                                  {{ContentFilterElementResult{status::BadTypeMismatch,
                                                               {status::Good, status::BadTypeMismatch},
                                                               {diagnostic("operand")}},
                                    ContentFilterElementResult{}},
                                   {diagnostic("element")}}}),
      make_case("DataChangeNotification", Form::body, data_change()),
      make_case("EventNotificationList", Form::body, events()),
      make_case("StatusChangeNotification", Form::body,
                StatusChangeNotification{status::BadTimeout, diagnostic("expired")}),
      make_case("ReadRawModifiedDetails", Form::body,
                ReadRawModifiedDetails{true, DateTime::from_unix_ms(-1), DateTime::from_unix_ms(1), 7, false}),
      make_case("HistoryData", Form::body, HistoryData{{sample(1.25, 10), DataValue{}, sample(-3, 20)}}),

      make_case("CreateSubscriptionRequest", Form::message,
                CreateSubscriptionRequest{rq, 250.25, 2400, 12, 1000, false, 200}),
      make_case("CreateSubscriptionResponse", Form::message, CreateSubscriptionResponse{rs, 17, 500.5, 2401, 13}),
      make_case("ModifySubscriptionRequest", Form::message,
                ModifySubscriptionRequest{rq, 17, 1000.5, 3000, 15, 64, 9}),
      make_case("ModifySubscriptionResponse", Form::message, ModifySubscriptionResponse{rs, 1000.75, 3001, 16}),
      make_case("SetPublishingModeRequest", Form::message, SetPublishingModeRequest{rq, false, {17, 18}}),
      make_case("SetPublishingModeResponse", Form::message,
                SetPublishingModeResponse{rs, {status::Good, status::BadSubscriptionIdInvalid}, diagnostics}),
      make_case("PublishRequest", Form::message, PublishRequest{rq, {{17, 40}, {18, 2}}}),
      make_case("PublishResponse", Form::message,
                PublishResponse{rs, 17, {40, 41}, true, notification_message(),
                                {status::Good, status::BadSequenceNumberInvalid}, diagnostics}),
      make_case("RepublishRequest", Form::message, RepublishRequest{rq, 17, 40}),
      make_case("RepublishResponse", Form::message, RepublishResponse{rs, notification_message()}),
      make_case("DeleteSubscriptionsRequest", Form::message, DeleteSubscriptionsRequest{rq, {17, 0xFFFFFFFFu}}),
      make_case("DeleteSubscriptionsResponse", Form::message,
                DeleteSubscriptionsResponse{rs, {status::BadSubscriptionIdInvalid}, {}}),

      make_case("CreateMonitoredItemsRequest", Form::message, create_items_with_event_filter()),
      make_case("CreateMonitoredItemsResponse", Form::message,
                CreateMonitoredItemsResponse{
                    rs,
                    {MonitoredItemCreateResult{status::Good, 5, 100, 16,
                                               to_extension(EventFilterResult{{status::Good}, {}, {}})},
                     MonitoredItemCreateResult{status::BadNodeIdUnknown, 0, 0, 0, {}}},
                    diagnostics}),
      make_case("ModifyMonitoredItemsRequest", Form::message,
                ModifyMonitoredItemsRequest{
                    rq, 17, TimestampsToReturn::neither,
                    {MonitoredItemModifyRequest{5, parameters(9, {})},
                     MonitoredItemModifyRequest{6, parameters(10, to_extension(event_filter()))}}}),
      make_case("ModifyMonitoredItemsResponse", Form::message,
                ModifyMonitoredItemsResponse{rs,
                                             {MonitoredItemModifyResult{status::Good, 200.5, 8, {}},
                                              MonitoredItemModifyResult{status::BadMonitoredItemIdInvalid, 0, 0,
                                                                        to_extension(EventFilterResult{})}},
                                             {}}),
      make_case("SetMonitoringModeRequest", Form::message,
                SetMonitoringModeRequest{rq, 17, MonitoringMode::disabled, {5, 6, 7}}),
      make_case("SetMonitoringModeResponse", Form::message,
                SetMonitoringModeResponse{rs, {status::Good, status::BadMonitoredItemIdInvalid}, diagnostics}),
      make_case("DeleteMonitoredItemsRequest", Form::message, DeleteMonitoredItemsRequest{rq, 17, {5}}),
      make_case("DeleteMonitoredItemsResponse", Form::message,
                DeleteMonitoredItemsResponse{rs, {status::Good}, {}}),

      make_case("HistoryReadRequest", Form::message, history_read()),
      make_case("HistoryReadResponse", Form::message,
                HistoryReadResponse{rs,
                                    {HistoryReadResult{status::GoodMoreData, bytes("next"),
                                                       to_extension(HistoryData{{sample(7, 1000)}})},
                                     HistoryReadResult{status::BadNodeIdUnknown, {}, {}}},
                                    diagnostics}),
  };
}

TEST(SubscriptionCodec, EveryStructureRoundTrips) {
  for (const auto &c : round_trips()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> again;
    EXPECT_EQ(c.decode(c.encoded, again), status::Good);
    EXPECT_EQ(again, c.encoded);
  }
}

// ---- byte forms ---------------------------------------------------------------------

// Ticks since 1601: 1970-01-01 is 0x019DB1DED53E8000; one second later,
// 10^7 ticks on, 0x019DB1DED5D71680.
const std::string kEpoch = "00 80 3E D5 DE B1 9D 01 ";
const std::string kEpochPlus1s = "80 16 D7 D5 DE B1 9D 01 ";

// One data change: client handle 7, the Double -2.5 sampled at 1970-01-01
// 00:00:01, acknowledging nothing.
PublishResponse one_data_change() {
  PublishResponse p;
  p.response_header.timestamp = DateTime::from_unix_ms(0);
  p.response_header.request_handle = 9;
  p.subscription_id = 5;
  p.available_sequence_numbers = {1};
  p.notification_message.sequence_number = 1;
  p.notification_message.publish_time = DateTime::from_unix_ms(0);
  DataValue v;
  v.value = Variant::scalar(-2.5);
  v.source_timestamp = DateTime::from_unix_ms(1000);
  p.notification_message.notification_data = {to_extension(DataChangeNotification{{{7, v}}, {}})};
  return p;
}

const std::string kPublishResponse =
    "01 00 3D 03 " +                // i=829 (four-byte form)
    kEpoch +                        // response header: timestamp
    "09 00 00 00 "                  //   request handle 9
    "00 00 00 00 "                  //   service result Good
    "00 "                           //   service diagnostics: empty mask
    "FF FF FF FF "                  //   string table: null
    "00 00 00 "                     //   additional header: null id, no body
    "05 00 00 00 "                  // subscription id 5
    "01 00 00 00 01 00 00 00 "      // available sequence numbers [1]
    "00 "                           // more notifications: false
    "01 00 00 00 " +                // notification message: sequence number 1
    kEpoch +                        //   publish time
    "01 00 00 00 "                  //   one notification:
    "01 00 2B 03 01 1E 00 00 00 "   //     i=811, binary body of 30 bytes:
    "01 00 00 00 "                  //       one monitored item:
    "07 00 00 00 "                  //         client handle 7
    "05 "                           //         value mask: value, source timestamp
    "0B 00 00 00 00 00 00 04 C0 " + //         Double -2.5
    kEpochPlus1s +                  //         source timestamp
    "FF FF FF FF "                  //       diagnostic infos: null
    "FF FF FF FF "                  // results: null
    "FF FF FF FF";                  // diagnostic infos: null

struct Golden {
  Case value;
  std::string bytes;
};

std::vector<Golden> golden_forms() {
  return {
      {make_case("PublishResponse", Form::message, one_data_change()), kPublishResponse},
      {make_case("CreateSubscriptionRequest", Form::message,
                 CreateSubscriptionRequest{RequestHeader{}, 500, 2400, 10, 1000, true, 7}),
       "01 00 13 03 "                                // i=787
       "00 00 00 00 00 00 00 00 00 00 "              // header: null token, zero timestamp
       "00 00 00 00 00 00 00 00 FF FF FF FF "        //   handle, diagnostics, null audit id
       "00 00 00 00 00 00 00 "                       //   timeout hint, additional header
       "00 00 00 00 00 40 7F 40 "                    // publishing interval 500.0 ms
       "60 09 00 00 "                                // lifetime count 2400
       "0A 00 00 00 "                                // max keep-alive count 10
       "E8 03 00 00 "                                // max notifications per publish 1000
       "01 "                                         // publishing enabled
       "07"},                                        // priority 7
      {make_case("MonitoringParameters", Form::body, MonitoringParameters{7, 250, {}, 10, true}),
       "07 00 00 00 "                // client handle 7
       "00 00 00 00 00 40 6F 40 "    // sampling interval 250.0 ms
       "00 00 00 "                   // filter: none
       "0A 00 00 00 "                // queue size 10
       "01"},                        // discard oldest
      {make_case("DataChangeFilter", Form::body,
                 DataChangeFilter{DataChangeTrigger::status_value_timestamp, 1, 0.5}),
       "02 00 00 00 "                // trigger: status, value and timestamp
       "01 00 00 00 "                // deadband: absolute
       "00 00 00 00 00 00 E0 3F"},   // of 0.5
      {make_case("EventNotificationList", Form::body,
                 EventNotificationList{{EventFieldList{4, {Variant::scalar(uint16_t{800})}}}}),
       "01 00 00 00 "                // one event:
       "04 00 00 00 "                //   client handle 4
       "01 00 00 00 05 20 03"},      //   fields: [UInt16 800]
      {make_case("ReadRawModifiedDetails", Form::body,
                 ReadRawModifiedDetails{true, DateTime::from_unix_ms(0), DateTime::from_unix_ms(1000), 100, false}),
       "01 " + kEpoch + kEpochPlus1s +  // modified values, from 1970-01-01 for one second
           "64 00 00 00 "               // at most 100 values per node
           "00"},                       // no bounds
  };
}

TEST(SubscriptionCodec, GoldenFormsEncodeAndDecode) {
  for (const auto &g : golden_forms()) {
    SCOPED_TRACE(g.value.name);
    const auto expected = from_hex(g.bytes);
    EXPECT_EQ(g.value.encoded, expected);
    std::vector<uint8_t> again;
    EXPECT_EQ(g.value.decode(expected, again), status::Good);
    EXPECT_EQ(again, expected);
  }
}

TEST(SubscriptionCodec, PublishResponseDecodesToItsDataChange) {
  PublishResponse got;
  ASSERT_EQ(decode_as(Form::message, from_hex(kPublishResponse), got), status::Good);
  EXPECT_EQ(got.subscription_id, 5u);
  EXPECT_EQ(got.available_sequence_numbers, std::vector<uint32_t>{1});
  ASSERT_EQ(got.notification_message.notification_data.size(), 1u);
  DataChangeNotification change;
  ASSERT_EQ(from_extension(got.notification_message.notification_data[0], change), status::Good);
  ASSERT_EQ(change.monitored_items.size(), 1u);
  const auto &item = change.monitored_items[0];
  EXPECT_EQ(item.client_handle, 7u);
  EXPECT_EQ(item.value.value, Variant::scalar(-2.5));
  EXPECT_EQ(item.value.source_timestamp, DateTime::from_unix_ms(1000));
  EXPECT_FALSE(item.value.server_timestamp.has_value());
}

// ---- hostile input -------------------------------------------------------------------

TEST(SubscriptionCodec, EveryProperPrefixFails) {
  const Case cases[] = {
      make_case("PublishResponse", Form::message, one_data_change()),
      make_case("CreateMonitoredItemsRequest with an EventFilter", Form::message, create_items_with_event_filter()),
      // The bodies too: inside an ExtensionObject their truncation hides
      // behind the body length.
      make_case("EventFilter", Form::body, event_filter()),
      make_case("DataChangeNotification", Form::body, data_change()),
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.encoded.empty());
    for (std::size_t n = 0; n < c.encoded.size(); ++n) {
      std::vector<uint8_t> ignored;
      StatusCode s = c.decode(std::span(c.encoded).first(n), ignored);
      EXPECT_TRUE(s == status::BadDecodingError || s == status::BadEncodingLimitsExceeded)
          << "prefix of " << n << " bytes: " << status_text(s);
    }
  }
}

// ---- bodies in ExtensionObjects ------------------------------------------------------

// Wraps a value, checks the wrapper's type id, unwraps it, and checks what
// comes back re-encodes to the same body; then the wrapper with a byte
// appended, and the wrapper read as the wrong type, must both be refused.
template <class T, class Other>
void check_extension(const T &value, uint32_t encoding_id) {
  const ExtensionObject e = to_extension(value);
  EXPECT_EQ(e.type_id, NodeId::numeric(0, encoding_id));
  EXPECT_EQ(e.encoding, ExtensionObject::Body::binary);

  T back{};
  ASSERT_EQ(from_extension(e, back), status::Good);
  EXPECT_EQ(encode_to_bytes(back), e.body.bytes());

  ExtensionObject longer = e;
  auto body = e.body.bytes();
  body.push_back(0);
  longer.body = ByteString(body);
  EXPECT_EQ(from_extension(longer, back), status::BadDecodingError);

  Other other{};
  EXPECT_EQ(from_extension(e, other), status::BadDecodingError);
}

TEST(SubscriptionCodec, BodiesTravelInExtensionObjects) {
  {
    SCOPED_TRACE("DataChangeNotification");
    check_extension<DataChangeNotification, EventNotificationList>(data_change(), 811);
  }
  {
    SCOPED_TRACE("EventFilter");
    check_extension<EventFilter, DataChangeFilter>(event_filter(), 727);
  }
  {
    SCOPED_TRACE("ReadRawModifiedDetails");
    check_extension<ReadRawModifiedDetails, HistoryData>(
        ReadRawModifiedDetails{true, DateTime::from_unix_ms(5), DateTime::from_unix_ms(6), 1, true}, 649);
  }
  {
    SCOPED_TRACE("SimpleAttributeOperand, as a where-clause operand");
    check_extension<SimpleAttributeOperand, EventFilter>(event_field("Severity"), 603);
  }

  // Decoded, the filter is the filter that was sent: clauses in order, the
  // operand inside its element unwraps again.
  EventFilter back;
  ASSERT_EQ(from_extension(to_extension(event_filter()), back), status::Good);
  ASSERT_EQ(back.select_clauses.size(), 3u);
  EXPECT_EQ(back.select_clauses[2].browse_path, (std::vector<QualifiedName>{{0, "SourceNode"}, {2, "Detail"}}));
  EXPECT_EQ(back.select_clauses[2].index_range, "0:3");
  ASSERT_EQ(back.where_clause.elements.size(), 2u);
  EXPECT_EQ(back.where_clause.elements[1].filter_operator, FilterOperator::of_type);
  SimpleAttributeOperand severity;
  ASSERT_EQ(from_extension(back.where_clause.elements[0].filter_operands.at(0), severity), status::Good);
  EXPECT_EQ(severity.browse_path, (std::vector<QualifiedName>{{0, "Severity"}}));
}

}  // namespace
}  // namespace vb::ua
