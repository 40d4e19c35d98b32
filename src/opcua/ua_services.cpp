// Binary encoding of the service structures: each structure is its fields in
// declaration order, enums as Int32, arrays as length and elements. None of
// these structures contains itself, so only the built-in types (Variant,
// DataValue, DiagnosticInfo) need the reader's nesting guard, and they take
// it themselves.
#include "opcua/ua_services.h"

#include "opcua/ua_fields.h"

namespace vb::ua {

VB_UA_FIELDS(RequestHeader, v.authentication_token, v.timestamp, v.request_handle,
             v.return_diagnostics, v.audit_entry_id, v.timeout_hint, v.additional_header)
VB_UA_FIELDS(ResponseHeader, v.timestamp, v.request_handle, v.service_result,
             v.service_diagnostics, v.string_table, v.additional_header)
VB_UA_FIELDS(ApplicationDescription, v.application_uri, v.product_uri, v.application_name,
             v.application_type, v.gateway_server_uri, v.discovery_profile_uri, v.discovery_urls)
VB_UA_FIELDS(UserTokenPolicy, v.policy_id, v.token_type, v.issued_token_type,
             v.issuer_endpoint_url, v.security_policy_uri)
VB_UA_FIELDS(EndpointDescription, v.endpoint_url, v.server, v.server_certificate,
             v.security_mode, v.security_policy_uri, v.user_identity_tokens,
             v.transport_profile_uri, v.security_level)
VB_UA_FIELDS(ChannelSecurityToken, v.channel_id, v.token_id, v.created_at, v.revised_lifetime)
VB_UA_FIELDS(SignatureData, v.algorithm, v.signature)
VB_UA_FIELDS(SignedSoftwareCertificate, v.certificate_data, v.signature)
VB_UA_FIELDS(ViewDescription, v.view_id, v.timestamp, v.view_version)
VB_UA_FIELDS(BrowseDescription, v.node_id, v.browse_direction, v.reference_type_id,
             v.include_subtypes, v.node_class_mask, v.result_mask)
VB_UA_FIELDS(ReferenceDescription, v.reference_type_id, v.is_forward, v.node_id, v.browse_name,
             v.display_name, v.node_class, v.type_definition)
VB_UA_FIELDS(BrowseResult, v.status_code, v.continuation_point, v.references)
VB_UA_FIELDS(RelativePathElement, v.reference_type_id, v.is_inverse, v.include_subtypes,
             v.target_name)
VB_UA_FIELDS(RelativePath, v.elements)
VB_UA_FIELDS(BrowsePath, v.starting_node, v.relative_path)
VB_UA_FIELDS(BrowsePathTarget, v.target_id, v.remaining_path_index)
VB_UA_FIELDS(BrowsePathResult, v.status_code, v.targets)
VB_UA_FIELDS(ReadValueId, v.node_id, v.attribute_id, v.index_range, v.data_encoding)
VB_UA_FIELDS(WriteValue, v.node_id, v.attribute_id, v.index_range, v.value)
VB_UA_FIELDS(CallMethodRequest, v.object_id, v.method_id, v.input_arguments)
VB_UA_FIELDS(CallMethodResult, v.status_code, v.input_argument_results,
             v.input_argument_diagnostic_infos, v.output_arguments)

VB_UA_FIELDS(AnonymousIdentityToken, v.policy_id)
VB_UA_FIELDS(UserNameIdentityToken, v.policy_id, v.user_name, v.password, v.encryption_algorithm)
VB_UA_FIELDS(Argument, v.name, v.data_type, v.value_rank, v.array_dimensions, v.description)
VB_UA_FIELDS(EnumValueType, v.value, v.display_name, v.description)
VB_UA_FIELDS(BuildInfo, v.product_uri, v.manufacturer_name, v.product_name, v.software_version,
             v.build_number, v.build_date)
VB_UA_FIELDS(ServerStatusDataType, v.start_time, v.current_time, v.state, v.build_info,
             v.seconds_till_shutdown, v.shutdown_reason)

VB_UA_FIELDS(ServiceFault, v.response_header)
VB_UA_FIELDS(FindServersRequest, v.request_header, v.endpoint_url, v.locale_ids, v.server_uris)
VB_UA_FIELDS(FindServersResponse, v.response_header, v.servers)
VB_UA_FIELDS(GetEndpointsRequest, v.request_header, v.endpoint_url, v.locale_ids, v.profile_uris)
VB_UA_FIELDS(GetEndpointsResponse, v.response_header, v.endpoints)
VB_UA_FIELDS(OpenSecureChannelRequest, v.request_header, v.client_protocol_version,
             v.request_type, v.security_mode, v.client_nonce, v.requested_lifetime)
VB_UA_FIELDS(OpenSecureChannelResponse, v.response_header, v.server_protocol_version,
             v.security_token, v.server_nonce)
VB_UA_FIELDS(CloseSecureChannelRequest, v.request_header)
VB_UA_FIELDS(CloseSecureChannelResponse, v.response_header)
VB_UA_FIELDS(CreateSessionRequest, v.request_header, v.client_description, v.server_uri,
             v.endpoint_url, v.session_name, v.client_nonce, v.client_certificate,
             v.requested_session_timeout, v.max_response_message_size)
VB_UA_FIELDS(CreateSessionResponse, v.response_header, v.session_id, v.authentication_token,
             v.revised_session_timeout, v.server_nonce, v.server_certificate, v.server_endpoints,
             v.server_software_certificates, v.server_signature, v.max_request_message_size)
VB_UA_FIELDS(ActivateSessionRequest, v.request_header, v.client_signature,
             v.client_software_certificates, v.locale_ids, v.user_identity_token,
             v.user_token_signature)
VB_UA_FIELDS(ActivateSessionResponse, v.response_header, v.server_nonce, v.results,
             v.diagnostic_infos)
VB_UA_FIELDS(CloseSessionRequest, v.request_header, v.delete_subscriptions)
VB_UA_FIELDS(CloseSessionResponse, v.response_header)
VB_UA_FIELDS(CancelRequest, v.request_header, v.request_handle)
VB_UA_FIELDS(CancelResponse, v.response_header, v.cancel_count)
VB_UA_FIELDS(BrowseRequest, v.request_header, v.view, v.requested_max_references_per_node,
             v.nodes_to_browse)
VB_UA_FIELDS(BrowseResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(BrowseNextRequest, v.request_header, v.release_continuation_points,
             v.continuation_points)
VB_UA_FIELDS(BrowseNextResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(TranslateBrowsePathsToNodeIdsRequest, v.request_header, v.browse_paths)
VB_UA_FIELDS(TranslateBrowsePathsToNodeIdsResponse, v.response_header, v.results,
             v.diagnostic_infos)
VB_UA_FIELDS(RegisterNodesRequest, v.request_header, v.nodes_to_register)
VB_UA_FIELDS(RegisterNodesResponse, v.response_header, v.registered_node_ids)
VB_UA_FIELDS(UnregisterNodesRequest, v.request_header, v.nodes_to_unregister)
VB_UA_FIELDS(UnregisterNodesResponse, v.response_header)
VB_UA_FIELDS(ReadRequest, v.request_header, v.max_age, v.timestamps_to_return, v.nodes_to_read)
VB_UA_FIELDS(ReadResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(WriteRequest, v.request_header, v.nodes_to_write)
VB_UA_FIELDS(WriteResponse, v.response_header, v.results, v.diagnostic_infos)
VB_UA_FIELDS(CallRequest, v.request_header, v.methods_to_call)
VB_UA_FIELDS(CallResponse, v.response_header, v.results, v.diagnostic_infos)

}  // namespace vb::ua
