// The structures of the subscription, monitored-item and history-read
// service sets, and the notification, filter and history bodies that travel
// in ExtensionObjects, with their binary encoding (field order = encoding
// order; kBinaryId = the numeric id of the binary encoding in namespace 0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/ua_services.h"

namespace vb::ua {

// sampling still fills the item's queue but sends nothing; disabled stops the sampling as well.
enum class MonitoringMode : int32_t { disabled = 0, sampling = 1, reporting = 2 };
// Each value includes the ones before it: status_value_timestamp also reports changes of the
// status or the value.
enum class DataChangeTrigger : int32_t { status = 0, status_value = 1, status_value_timestamp = 2 };
// not_, and_ and or_ end in an underscore because not, and and or are operator tokens in C++. The
// numbers are wire values.
enum class FilterOperator : int32_t {
  equals = 0, is_null = 1, greater_than = 2, less_than = 3, greater_than_or_equal = 4,
  less_than_or_equal = 5, like = 6, not_ = 7, between = 8, in_list = 9, and_ = 10, or_ = 11,
  cast = 12, in_view = 13, of_type = 14, related_to = 15, bitwise_and = 16, bitwise_or = 17,
};

// ---- Filters (in MonitoringParameters::filter) ----

struct DataChangeFilter {
  static constexpr uint32_t kBinaryId = 724;
  // By default a new timestamp with the same value and status is not reported.
  DataChangeTrigger trigger = DataChangeTrigger::status_value;
  uint32_t deadband_type = 0;  // 0 none, 1 absolute, 2 percent
  // Read according to deadband_type. With absolute and 0.5, a change from 10.0 to 10.4 is held
  // back and one to 10.6 is reported; with percent it is a share of the variable's engineering
  // unit range.
  double deadband_value = 0;
};

struct SimpleAttributeOperand {
  static constexpr uint32_t kBinaryId = 603;  // 601 is the DataType node, not its encoding
  NodeId type_definition_id;
  // Browse names that lead from the event type to the wanted field; an empty path means the type's
  // node itself.
  std::vector<QualifiedName> browse_path;
  // 13 is AttributeId::value, the attribute that holds an event field's content.
  uint32_t attribute_id = 13;
  std::string index_range;
};

// The other operands of a where clause's elements: a value, and the result
// of another element (by its index in the filter).
struct LiteralOperand {
  static constexpr uint32_t kBinaryId = 597;
  Variant value;
};

struct ElementOperand {
  static constexpr uint32_t kBinaryId = 594;
  // Position in ContentFilter::elements. It has to be greater than the position of the element
  // using it; otherwise the references could form a loop and evaluation would not end.
  uint32_t index = 0;
};

// The binary encoding of AttributeOperand, an operand the server does not
// evaluate.
inline constexpr uint32_t kAttributeOperandBinaryId = 600;

struct ContentFilterElement {
  FilterOperator filter_operator = FilterOperator::equals;
  // The count depends on the operator: one for not_ and is_null, two for equals, three for
  // between. Each object wraps an operand structure, recognised by its type id.
  std::vector<ExtensionObject> filter_operands;
};

struct ContentFilter {
  // A tree stored as a list, with the root at index 0. For "A and B" element 0 is and_ with
  // ElementOperand 1 and 2, and elements 1 and 2 hold the two conditions. An empty list lets every
  // event pass.
  std::vector<ContentFilterElement> elements;
};

struct EventFilter {
  static constexpr uint32_t kBinaryId = 727;
  // The order fixes the layout of the notifications: EventFieldList::event_fields has one value
  // per clause at the same position.
  std::vector<SimpleAttributeOperand> select_clauses;
  ContentFilter where_clause;
};

struct ContentFilterElementResult {
  StatusCode status_code;
  // Parallel to the operands of the element that this result describes.
  std::vector<StatusCode> operand_status_codes;
  std::vector<DiagnosticInfo> operand_diagnostic_infos;
};

struct ContentFilterResult {
  std::vector<ContentFilterElementResult> element_results;
  std::vector<DiagnosticInfo> element_diagnostic_infos;
};

// Returned in filter_result when an event item is created or modified, so a client can see which
// clause was refused.
struct EventFilterResult {
  static constexpr uint32_t kBinaryId = 736;
  // Parallel to EventFilter::select_clauses.
  std::vector<StatusCode> select_clause_results;
  std::vector<DiagnosticInfo> select_clause_diagnostic_infos;
  ContentFilterResult where_clause_result;
};

// ---- Monitored items ----

struct MonitoringParameters {
  // Chosen by the client and repeated in the notifications, which do not carry the server's item
  // id; it should therefore be unique within the subscription.
  uint32_t client_handle = 0;
  double sampling_interval = 250;  // ms; -1 = the publishing interval
  // A DataChangeFilter for values or an EventFilter for events. A null object means no filter,
  // which suits a value item but gives an event item no fields to report.
  ExtensionObject filter;
  uint32_t queue_size = 1;
  // Decides what a full queue loses. With queue_size 2 and samples 1, 2, 3, true keeps 2 and 3,
  // while false keeps 1 and replaces 2 with 3. With size 1 the newest sample remains either way.
  bool discard_oldest = true;
};

struct MonitoredItemCreateRequest {
  // Also selects the kind of item: the event_notifier attribute monitors events, other attributes
  // monitor data changes.
  ReadValueId item_to_monitor;
  MonitoringMode monitoring_mode = MonitoringMode::reporting;
  MonitoringParameters requested_parameters;
};

struct MonitoredItemCreateResult {
  StatusCode status_code;
  // Assigned by the server and needed for later modify, mode and delete calls; not to be confused
  // with the client_handle. It has no use when status_code is bad.
  uint32_t monitored_item_id = 0;
  // The server may change both the interval and the queue size, so the client has to go by the
  // revised values.
  double revised_sampling_interval = 0;
  uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
};

struct MonitoredItemModifyRequest {
  uint32_t monitored_item_id = 0;
  // Carries the full set of parameters, not just the changed ones: a field left at its default is
  // a request too, so an untouched sampling_interval asks for 250 ms. The monitoring mode is not
  // among them and has its own service.
  MonitoringParameters requested_parameters;
};

struct MonitoredItemModifyResult {
  StatusCode status_code;
  double revised_sampling_interval = 0;
  uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
};

// ---- Notifications (in NotificationMessage::notification_data) ----

struct MonitoredItemNotification {
  uint32_t client_handle = 0;
  DataValue value;
};

struct DataChangeNotification {
  static constexpr uint32_t kBinaryId = 811;
  // The same client_handle can occur several times when an item queued more than one sample; the
  // older one comes first.
  std::vector<MonitoredItemNotification> monitored_items;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct EventFieldList {
  uint32_t client_handle = 0;
  // Bare values without names, to be read by position against EventFilter::select_clauses.
  std::vector<Variant> event_fields;
};

struct EventNotificationList {
  static constexpr uint32_t kBinaryId = 916;
  std::vector<EventFieldList> events;
};

struct StatusChangeNotification {
  static constexpr uint32_t kBinaryId = 820;
  // Reports a change in the subscription itself rather than in an item, such as BadTimeout when
  // its lifetime has run out.
  StatusCode status;
  DiagnosticInfo diagnostic_info;
};

struct NotificationMessage {
  // Starts at 1 and goes back to 1 after the maximum, so 0 is not a valid number. A gap tells the
  // client that a message was lost and can be asked for with RepublishRequest.
  uint32_t sequence_number = 0;
  DateTime publish_time;
  // Empty in a keep-alive, whose sequence_number is that of the next real message and must not be
  // acknowledged. The type id of an entry tells which notification structure it wraps.
  std::vector<ExtensionObject> notification_data;
};

// Lets the server drop the message it keeps for a republish; messages that are not acknowledged
// use up its retransmission queue.
struct SubscriptionAcknowledgement {
  uint32_t subscription_id = 0;
  uint32_t sequence_number = 0;
};

// ---- Subscription services ----

struct CreateSubscriptionRequest {
  static constexpr uint32_t kBinaryId = 787;
  RequestHeader request_header;
  double requested_publishing_interval = 500;  // ms
  // Counted in publishing intervals, like the keep-alive count: at 500 ms, 10000 intervals without
  // a publish request from the client end the subscription after 5000 s, and 10 quiet intervals
  // bring a keep-alive after 5 s. The lifetime must be at least three times the keep-alive count.
  uint32_t requested_lifetime_count = 10000;
  uint32_t requested_max_keep_alive_count = 10;
  uint32_t max_notifications_per_publish = 0;  // 0 = no limit
  bool publishing_enabled = true;
  // Higher goes first when several subscriptions are ready and one publish request is waiting.
  uint8_t priority = 0;
};
struct CreateSubscriptionResponse {
  static constexpr uint32_t kBinaryId = 790;
  ResponseHeader response_header;
  uint32_t subscription_id = 0;
  // Both counts below are measured in this interval, so a client's own timeouts have to be
  // computed from the revised values together.
  double revised_publishing_interval = 0;
  uint32_t revised_lifetime_count = 0;
  uint32_t revised_max_keep_alive_count = 0;
};

struct ModifySubscriptionRequest {
  static constexpr uint32_t kBinaryId = 793;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // As in the create request, the defaults are sent as real requests, so the current settings have
  // to be filled in first. publishing_enabled is absent; SetPublishingModeRequest changes it.
  double requested_publishing_interval = 500;
  uint32_t requested_lifetime_count = 10000;
  uint32_t requested_max_keep_alive_count = 10;
  uint32_t max_notifications_per_publish = 0;
  uint8_t priority = 0;
};
struct ModifySubscriptionResponse {
  static constexpr uint32_t kBinaryId = 796;
  ResponseHeader response_header;
  double revised_publishing_interval = 0;
  uint32_t revised_lifetime_count = 0;
  uint32_t revised_max_keep_alive_count = 0;
};

struct SetPublishingModeRequest {
  static constexpr uint32_t kBinaryId = 799;
  RequestHeader request_header;
  bool publishing_enabled = true;
  std::vector<uint32_t> subscription_ids;
};
struct SetPublishingModeResponse {
  static constexpr uint32_t kBinaryId = 802;
  ResponseHeader response_header;
  // Parallel to subscription_ids of the request.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct PublishRequest {
  static constexpr uint32_t kBinaryId = 826;
  RequestHeader request_header;
  // Names no subscription to serve: the server holds the request until any subscription of the
  // session has something to send. Clients therefore keep several requests outstanding, and
  // acknowledge earlier messages on the way.
  std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
};
struct PublishResponse {
  static constexpr uint32_t kBinaryId = 829;
  ResponseHeader response_header;
  // Tells which subscription answered, as the request did not choose one.
  uint32_t subscription_id = 0;
  // The messages the server still keeps and can send again; a number missing here cannot be
  // republished.
  std::vector<uint32_t> available_sequence_numbers;
  // True when max_notifications_per_publish cut the message short, so the rest waits for the next
  // publish request.
  bool more_notifications = false;
  NotificationMessage notification_message;
  // Parallel to subscription_acknowledgements of the request, not to the notifications in this
  // response.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct RepublishRequest {
  static constexpr uint32_t kBinaryId = 832;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // The missing NotificationMessage::sequence_number; the response brings back that message with
  // its original number.
  uint32_t retransmit_sequence_number = 0;
};
struct RepublishResponse {
  static constexpr uint32_t kBinaryId = 835;
  ResponseHeader response_header;
  NotificationMessage notification_message;
};

struct DeleteSubscriptionsRequest {
  static constexpr uint32_t kBinaryId = 847;
  RequestHeader request_header;
  // Deleting a subscription also deletes its monitored items, so they need no separate call.
  std::vector<uint32_t> subscription_ids;
};
struct DeleteSubscriptionsResponse {
  static constexpr uint32_t kBinaryId = 850;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

// ---- Monitored-item services ----

struct CreateMonitoredItemsRequest {
  static constexpr uint32_t kBinaryId = 751;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // One setting for the whole call; items that need different timestamps have to be created in
  // separate calls.
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::both;
  std::vector<MonitoredItemCreateRequest> items_to_create;
};
struct CreateMonitoredItemsResponse {
  static constexpr uint32_t kBinaryId = 754;
  ResponseHeader response_header;
  // Parallel to items_to_create. Single items can fail, so each status_code has to be checked
  // before its monitored_item_id is stored.
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct ModifyMonitoredItemsRequest {
  static constexpr uint32_t kBinaryId = 763;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // Applies to the items listed here, so the value used at creation must be repeated if it is to
  // stay.
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::both;
  std::vector<MonitoredItemModifyRequest> items_to_modify;
};
struct ModifyMonitoredItemsResponse {
  static constexpr uint32_t kBinaryId = 766;
  ResponseHeader response_header;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct SetMonitoringModeRequest {
  static constexpr uint32_t kBinaryId = 769;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  MonitoringMode monitoring_mode = MonitoringMode::reporting;
  // The ids from MonitoredItemCreateResult, not client handles; all of them get the same mode.
  std::vector<uint32_t> monitored_item_ids;
};
struct SetMonitoringModeResponse {
  static constexpr uint32_t kBinaryId = 772;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct DeleteMonitoredItemsRequest {
  static constexpr uint32_t kBinaryId = 781;
  RequestHeader request_header;
  uint32_t subscription_id = 0;
  // Belong to the subscription above, since ids are looked up within it.
  std::vector<uint32_t> monitored_item_ids;
};
struct DeleteMonitoredItemsResponse {
  static constexpr uint32_t kBinaryId = 784;
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

// ---- History read ----

struct ReadRawModifiedDetails {
  static constexpr uint32_t kBinaryId = 649;
  bool is_read_modified = false;
  // At least two of start_time, end_time and num_values_per_node must be given. A start later than
  // the end returns the values newest first.
  DateTime start_time;
  DateTime end_time;
  uint32_t num_values_per_node = 0;  // 0 = all
  // Asks for the values at, or just outside, the ends of the interval, so a curve can be drawn
  // right up to its edges.
  bool return_bounds = false;
};

struct HistoryReadValueId {
  NodeId node_id;
  std::string index_range;
  QualifiedName data_encoding;
  // Empty in the first request; to go on, the one from HistoryReadResult is sent back with
  // otherwise unchanged details.
  ByteString continuation_point;
};

struct HistoryData {
  static constexpr uint32_t kBinaryId = 658;
  std::vector<DataValue> data_values;
};

struct HistoryReadResult {
  StatusCode status_code;
  // Not empty when more values remain, either to be read with another request or to be released.
  ByteString continuation_point;
  // Wraps a HistoryData for a raw read, so it has to be unwrapped with from_extension, whose
  // status is separate from status_code.
  ExtensionObject history_data;
};

struct HistoryReadRequest {
  static constexpr uint32_t kBinaryId = 664;
  RequestHeader request_header;
  // Wraps a ReadRawModifiedDetails, whose type id selects the kind of history read; it applies to
  // all nodes of the request.
  ExtensionObject history_read_details;
  // Defaults to source, where ReadRequest and the monitored-item requests default to both.
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::source;
  // With true the call only frees the continuation points of the listed nodes and returns no data.
  bool release_continuation_points = false;
  std::vector<HistoryReadValueId> nodes_to_read;
};
struct HistoryReadResponse {
  static constexpr uint32_t kBinaryId = 667;
  ResponseHeader response_header;
  // Parallel to nodes_to_read, each with its own continuation point, so some nodes can be finished
  // while others go on.
  std::vector<HistoryReadResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

// Declares the overload pair that ua_subscription_services.cpp defines with VB_UA_FIELDS; a
// structure needs an entry in both places, or a call to its codec fails to compile or to link.
#define VB_UA_STRUCT_CODEC(T)          \
  void encode(Writer &w, const T &v); \
  StatusCode decode(Reader &r, T &v);
VB_UA_STRUCT_CODEC(DataChangeFilter)
VB_UA_STRUCT_CODEC(SimpleAttributeOperand)
VB_UA_STRUCT_CODEC(LiteralOperand)
VB_UA_STRUCT_CODEC(ElementOperand)
VB_UA_STRUCT_CODEC(ContentFilterElement)
VB_UA_STRUCT_CODEC(ContentFilter)
VB_UA_STRUCT_CODEC(EventFilter)
VB_UA_STRUCT_CODEC(ContentFilterElementResult)
VB_UA_STRUCT_CODEC(ContentFilterResult)
VB_UA_STRUCT_CODEC(EventFilterResult)
VB_UA_STRUCT_CODEC(MonitoringParameters)
VB_UA_STRUCT_CODEC(MonitoredItemCreateRequest)
VB_UA_STRUCT_CODEC(MonitoredItemCreateResult)
VB_UA_STRUCT_CODEC(MonitoredItemModifyRequest)
VB_UA_STRUCT_CODEC(MonitoredItemModifyResult)
VB_UA_STRUCT_CODEC(MonitoredItemNotification)
VB_UA_STRUCT_CODEC(DataChangeNotification)
VB_UA_STRUCT_CODEC(EventFieldList)
VB_UA_STRUCT_CODEC(EventNotificationList)
VB_UA_STRUCT_CODEC(StatusChangeNotification)
VB_UA_STRUCT_CODEC(NotificationMessage)
VB_UA_STRUCT_CODEC(SubscriptionAcknowledgement)
VB_UA_STRUCT_CODEC(CreateSubscriptionRequest)
VB_UA_STRUCT_CODEC(CreateSubscriptionResponse)
VB_UA_STRUCT_CODEC(ModifySubscriptionRequest)
VB_UA_STRUCT_CODEC(ModifySubscriptionResponse)
VB_UA_STRUCT_CODEC(SetPublishingModeRequest)
VB_UA_STRUCT_CODEC(SetPublishingModeResponse)
VB_UA_STRUCT_CODEC(PublishRequest)
VB_UA_STRUCT_CODEC(PublishResponse)
VB_UA_STRUCT_CODEC(RepublishRequest)
VB_UA_STRUCT_CODEC(RepublishResponse)
VB_UA_STRUCT_CODEC(DeleteSubscriptionsRequest)
VB_UA_STRUCT_CODEC(DeleteSubscriptionsResponse)
VB_UA_STRUCT_CODEC(CreateMonitoredItemsRequest)
VB_UA_STRUCT_CODEC(CreateMonitoredItemsResponse)
VB_UA_STRUCT_CODEC(ModifyMonitoredItemsRequest)
VB_UA_STRUCT_CODEC(ModifyMonitoredItemsResponse)
VB_UA_STRUCT_CODEC(SetMonitoringModeRequest)
VB_UA_STRUCT_CODEC(SetMonitoringModeResponse)
VB_UA_STRUCT_CODEC(DeleteMonitoredItemsRequest)
VB_UA_STRUCT_CODEC(DeleteMonitoredItemsResponse)
VB_UA_STRUCT_CODEC(ReadRawModifiedDetails)
VB_UA_STRUCT_CODEC(HistoryReadValueId)
VB_UA_STRUCT_CODEC(HistoryData)
VB_UA_STRUCT_CODEC(HistoryReadResult)
VB_UA_STRUCT_CODEC(HistoryReadRequest)
VB_UA_STRUCT_CODEC(HistoryReadResponse)
#undef VB_UA_STRUCT_CODEC

}  // namespace vb::ua
