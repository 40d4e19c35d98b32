// Binary encoding of the subscription, monitored-item and history-read
// structures: fields in declaration order, as for the other services. Filter
// operands, filter results, notifications and history details stay in
// ExtensionObjects here, so no structure nests in itself and the built-in
// types keep the only nesting guard.
#include "opcua/ua_subscription_services.h"

#include "opcua/ua_fields.h"

namespace vb::ua {

// Each list names the fields of one structure, with v as the object, for the encode and decode
// pair declared in the header. The order in the list is the wire order, so a field added to a
// structure has to be added here at the same position; one left out is neither sent nor read.
// kBinaryId is not listed because it travels outside the fields, as a type id. DataChangeFilter,
// for example, takes 4 bytes for the trigger, 4 for the deadband type and 8 for the value, 16 in
// all.
VB_UA_FIELDS(DataChangeFilter, v.trigger, v.deadband_type, v.deadband_value)
VB_UA_FIELDS(SimpleAttributeOperand, v.type_definition_id, v.browse_path, v.attribute_id,
             v.index_range)
VB_UA_FIELDS(LiteralOperand, v.value)
VB_UA_FIELDS(ElementOperand, v.index)
VB_UA_FIELDS(ContentFilterElement, v.filter_operator, v.filter_operands)
VB_UA_FIELDS(ContentFilter, v.elements)
VB_UA_FIELDS(EventFilter, v.select_clauses, v.where_clause)
VB_UA_FIELDS(ContentFilterElementResult, v.status_code, v.operand_status_codes,
             v.operand_diagnostic_infos)
VB_UA_FIELDS(ContentFilterResult, v.element_results, v.element_diagnostic_infos)
VB_UA_FIELDS(EventFilterResult, v.select_clause_results, v.select_clause_diagnostic_infos,
             v.where_clause_result)

VB_UA_FIELDS(MonitoringParameters, v.client_handle, v.sampling_interval, v.filter, v.queue_size,
             v.discard_oldest)
VB_UA_FIELDS(MonitoredItemCreateRequest, v.item_to_monitor, v.monitoring_mode,
             v.requested_parameters)
VB_UA_FIELDS(MonitoredItemCreateResult, v.status_code, v.monitored_item_id,
             v.revised_sampling_interval, v.revised_queue_size, v.filter_result)
VB_UA_FIELDS(MonitoredItemModifyRequest, v.monitored_item_id, v.requested_parameters)
VB_UA_FIELDS(MonitoredItemModifyResult, v.status_code, v.revised_sampling_interval,
             v.revised_queue_size, v.filter_result)

VB_UA_FIELDS(MonitoredItemNotification, v.client_handle, v.value)
VB_UA_FIELDS(DataChangeNotification, v.monitored_items, v.diagnostic_infos)
VB_UA_FIELDS(EventFieldList, v.client_handle, v.event_fields)
VB_UA_FIELDS(EventNotificationList, v.events)
VB_UA_FIELDS(StatusChangeNotification, v.status, v.diagnostic_info)
VB_UA_FIELDS(NotificationMessage, v.sequence_number, v.publish_time, v.notification_data)
VB_UA_FIELDS(SubscriptionAcknowledgement, v.subscription_id, v.sequence_number)

VB_UA_FIELDS(CreateSubscriptionRequest, v.request_header, v.requested_publishing_interval,
             v.requested_lifetime_count, v.requested_max_keep_alive_count,
             v.max_notifications_per_publish, v.publishing_enabled, v.priority)
VB_UA_FIELDS(CreateSubscriptionResponse, v.response_header, v.subscription_id,
             v.revised_publishing_interval, v.revised_lifetime_count,
             v.revised_max_keep_alive_count)
VB_UA_FIELDS(ModifySubscriptionRequest, v.request_header, v.subscription_id,
             v.requested_publishing_interval, v.requested_lifetime_count,
             v.requested_max_keep_alive_count, v.max_notifications_per_publish, v.priority)
VB_UA_FIELDS(ModifySubscriptionResponse, v.response_header, v.revised_publishing_interval,
             v.revised_lifetime_count, v.revised_max_keep_alive_count)
VB_UA_FIELDS(SetPublishingModeRequest, v.request_header, v.publishing_enabled, v.subscription_ids)
VB_UA_FIELDS(SetPublishingModeResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(PublishRequest, v.request_header, v.subscription_acknowledgements)
VB_UA_FIELDS(PublishResponse, v.response_header, v.subscription_id, v.available_sequence_numbers,
             v.more_notifications, v.notification_message, v.results, v.diagnostic_infos)
VB_UA_FIELDS(RepublishRequest, v.request_header, v.subscription_id, v.retransmit_sequence_number)
VB_UA_FIELDS(RepublishResponse, v.response_header, v.notification_message)
VB_UA_FIELDS(DeleteSubscriptionsRequest, v.request_header, v.subscription_ids)
VB_UA_FIELDS(DeleteSubscriptionsResponse, v.response_header, v.results, v.diagnostic_infos)

VB_UA_FIELDS(CreateMonitoredItemsRequest, v.request_header, v.subscription_id,
             v.timestamps_to_return, v.items_to_create)
VB_UA_FIELDS(CreateMonitoredItemsResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(ModifyMonitoredItemsRequest, v.request_header, v.subscription_id,
             v.timestamps_to_return, v.items_to_modify)
VB_UA_FIELDS(ModifyMonitoredItemsResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(SetMonitoringModeRequest, v.request_header, v.subscription_id, v.monitoring_mode,
             v.monitored_item_ids)
VB_UA_FIELDS(SetMonitoringModeResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(DeleteMonitoredItemsRequest, v.request_header, v.subscription_id,
             v.monitored_item_ids)
VB_UA_FIELDS(DeleteMonitoredItemsResponse, v.response_header, v.results, v.diagnostic_infos)

VB_UA_FIELDS(ReadRawModifiedDetails, v.is_read_modified, v.start_time, v.end_time,
             v.num_values_per_node, v.return_bounds)
VB_UA_FIELDS(HistoryReadValueId, v.node_id, v.index_range, v.data_encoding, v.continuation_point)
VB_UA_FIELDS(HistoryData, v.data_values)
VB_UA_FIELDS(HistoryReadResult, v.status_code, v.continuation_point, v.history_data)
VB_UA_FIELDS(HistoryReadRequest, v.request_header, v.history_read_details, v.timestamps_to_return,
             v.release_continuation_points, v.nodes_to_read)
VB_UA_FIELDS(HistoryReadResponse, v.response_header, v.results, v.diagnostic_infos)

}  // namespace vb::ua
