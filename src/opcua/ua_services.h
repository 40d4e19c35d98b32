// The structures of the services the stack speaks (discovery, secure channel,
// session, view, attribute and method service sets) and the structures that
// travel inside ExtensionObjects (identity tokens, Argument, EnumValueType,
// ServerStatusDataType), with their binary encoding. Field order is the
// order of the binary encoding.
//
// A request or response travels as the NodeId of its binary encoding
// followed by its fields; `kBinaryId` is that numeric id in namespace 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/ua_encoding.h"
#include "opcua/ua_status.h"
#include "opcua/ua_variant.h"

namespace vb::ua {

// The values are single bits, so a set of classes fits in one integer: a
// BrowseDescription::node_class_mask of 3 selects objects (1) and variables (2). A single node has
// just one class, and unspecified sets no bit.
enum class NodeClass : int32_t {
  unspecified = 0,
  object = 1,
  variable = 2,
  method = 4,
  object_type = 8,
  variable_type = 16,
  reference_type = 32,
  data_type = 64,
  view = 128,
};

// The numbers are the wire values, as in the other enums here, and must not be renumbered. Zero
// means invalid rather than none, so a field that holds no security has to say so with 1.
enum class MessageSecurityMode : int32_t { invalid = 0, none = 1, sign = 2, sign_and_encrypt = 3 };
// Tells which identity token a policy accepts: 0 goes with AnonymousIdentityToken and 1 with
// UserNameIdentityToken below.
enum class UserTokenType : int32_t { anonymous = 0, user_name = 1, certificate = 2, issued_token = 3 };
enum class ApplicationType : int32_t { server = 0, client = 1, client_and_server = 2, discovery_server = 3 };
// issue asks for a new channel; renew asks for a fresh token on the channel that already exists,
// which keeps its id.
enum class SecurityTokenRequestType : int32_t { issue = 0, renew = 1 };
// inverse follows references that point at the browsed node. With both,
// ReferenceDescription::is_forward is what tells the two directions apart in the result.
enum class BrowseDirection : int32_t { forward = 0, inverse = 1, both = 2, invalid = 3 };
// Zero is source, not neither, so a zeroed field still asks for a timestamp.
enum class TimestampsToReturn : int32_t { source = 0, server = 1, both = 2, neither = 3, invalid = 4 };
enum class ServerState : int32_t { running = 0, failed = 1, no_configuration = 2, suspended = 3, shutdown = 4, test = 5, communication_fault = 6, unknown = 7 };

// Attribute ids.
enum class AttributeId : uint32_t {
  // Ids start at 1, so 0 names no attribute. Requests carry the id as a plain uint32_t, which lets
  // a number outside this list be held and answered with a status for that one item.
  node_id = 1,
  node_class = 2,
  browse_name = 3,
  display_name = 4,
  description = 5,
  write_mask = 6,
  user_write_mask = 7,
  is_abstract = 8,
  symmetric = 9,
  inverse_name = 10,
  contains_no_loops = 11,
  event_notifier = 12,
  // The default attribute of ReadValueId and WriteValue, so an item with nothing but a node id
  // addresses the node's value.
  value = 13,
  data_type = 14,
  value_rank = 15,
  array_dimensions = 16,
  access_level = 17,
  user_access_level = 18,
  minimum_sampling_interval = 19,
  historizing = 20,
  executable = 21,
  user_executable = 22,
  data_type_definition = 23,
  role_permissions = 24,
  user_role_permissions = 25,
  access_restrictions = 26,
  access_level_ex = 27,
};

// BrowseResultMask bits.
namespace browse_result {
// Each single bit asks for one optional field of ReferenceDescription; the target's node_id has no
// bit because it is returned in any case. A mask of 9 asks for the reference type (1) and the
// browse name (8), and all is 1+2+4+8+16+32 = 63.
inline constexpr uint32_t reference_type = 1, is_forward = 2, node_class = 4, browse_name = 8,
                          display_name = 16, type_definition = 32, all = 63;
}

// AccessLevel bits.
namespace access {
// The constants are bytes, but C++ promotes them when they are combined: current_read |
// current_write is 3 with type int and has to be narrowed again before it is stored as a uint8_t.
inline constexpr uint8_t current_read = 1, current_write = 2, history_read = 4, history_write = 8;
}

// First field of every request, so a receiver can read the session token and the handle before it
// looks at the service's own fields.
struct RequestHeader {
  // The token handed out in CreateSessionResponse::authentication_token, not the session_id. It
  // stays null for calls made without a session, such as discovery or opening the channel.
  NodeId authentication_token;
  DateTime timestamp;
  // Chosen by the client and echoed in ResponseHeader::request_handle; CancelRequest also refers
  // to a pending call by this number.
  uint32_t request_handle = 0;
  // A bit mask of the diagnostics wanted; 0 asks for none, and the diagnostic_infos lists of the
  // response can then be empty.
  uint32_t return_diagnostics = 0;
  std::string audit_entry_id;
  uint32_t timeout_hint = 0;  // ms, 0 = none
  // Has to be encoded even when unused: the service's own fields follow directly, and a skipped
  // header field would shift them all.
  ExtensionObject additional_header;
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t request_handle = 0;
  // Judges the call as a whole. A good value does not mean that the single items succeeded; those
  // have their own codes in the results of the response.
  StatusCode service_result;
  DiagnosticInfo service_diagnostics;
  // DiagnosticInfo refers to these strings by index, so reordering or dropping entries changes the
  // meaning of the diagnostics in the same response.
  std::vector<std::string> string_table;
  ExtensionObject additional_header;
};

// Describes servers in FindServersResponse and EndpointDescription, but the client in
// CreateSessionRequest. The default type is server, so a client must set application_type itself.
struct ApplicationDescription {
  std::string application_uri;
  std::string product_uri;
  LocalizedText application_name;
  ApplicationType application_type = ApplicationType::server;
  std::string gateway_server_uri;
  std::string discovery_profile_uri;
  std::vector<std::string> discovery_urls;
};

struct UserTokenPolicy {
  // The identity token repeats this id in its own policy_id, which is how the server knows which
  // of the offered policies the client picked.
  std::string policy_id;
  UserTokenType token_type = UserTokenType::anonymous;
  std::string issued_token_type;
  std::string issuer_endpoint_url;
  // Governs how the token's secret is protected and may differ from the policy of the endpoint, so
  // a password can be encrypted even where messages are not.
  std::string security_policy_uri;
};

// One way to reach a server: the same URL appears several times when it is offered with several
// security modes or policies, so the URL alone does not identify an endpoint.
struct EndpointDescription {
  std::string endpoint_url;
  ApplicationDescription server;
  ByteString server_certificate;
  MessageSecurityMode security_mode = MessageSecurityMode::none;
  std::string security_policy_uri;
  std::vector<UserTokenPolicy> user_identity_tokens;
  std::string transport_profile_uri;
  // A relative rank among the endpoints of one server, higher being preferred; values from
  // different servers cannot be compared.
  uint8_t security_level = 0;
};

struct ChannelSecurityToken {
  uint32_t channel_id = 0;
  // Changes with each renewal while channel_id stays the same. Messages name the token they were
  // secured with, so the old and the new one can be told apart during the switch.
  uint32_t token_id = 0;
  DateTime created_at;
  // Counted from created_at. The client has to renew before it runs out, and must go by this value
  // rather than by the lifetime it requested.
  uint32_t revised_lifetime = 0;  // ms
};

// Where nothing is signed both fields stay empty, yet they are still encoded because the structure
// is embedded in the session messages.
struct SignatureData {
  std::string algorithm;
  ByteString signature;
};

// Needed for the layout of the session messages: the lists that hold it sit between other fields,
// so leaving them out would misalign what follows.
struct SignedSoftwareCertificate {
  ByteString certificate_data;
  ByteString signature;
};

struct ViewDescription {
  // Null browses the whole address space, in which case the timestamp and the version below select
  // nothing.
  NodeId view_id;
  DateTime timestamp;
  uint32_t view_version = 0;
};

struct BrowseDescription {
  NodeId node_id;
  BrowseDirection browse_direction = BrowseDirection::forward;
  // A null id follows references of every type, and include_subtypes then makes no difference.
  NodeId reference_type_id;
  bool include_subtypes = true;
  uint32_t node_class_mask = 0;  // 0 = every class
  uint32_t result_mask = browse_result::all;
};

struct ReferenceDescription {
  NodeId reference_type_id;
  bool is_forward = true;
  // An ExpandedNodeId, unlike the plain NodeId of the request, because the target can live in
  // another server. Such a target cannot be used in a further request to this one.
  ExpandedNodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::unspecified;
  // Has a meaning for objects and variables; for targets of other node classes it stays null.
  ExpandedNodeId type_definition;
};

struct BrowseResult {
  StatusCode status_code;
  // Empty when the list is complete. Otherwise the client passes it to BrowseNextRequest, either
  // to fetch the rest or to release what the server keeps for it.
  ByteString continuation_point;
  std::vector<ReferenceDescription> references;
};

struct RelativePathElement {
  NodeId reference_type_id;
  // The opposite sense of ReferenceDescription::is_forward: copying the one into the other without
  // negating it walks the path backwards.
  bool is_inverse = false;
  bool include_subtypes = true;
  QualifiedName target_name;
};

struct RelativePath {
  // Followed in order, each element starting from the nodes that the one before it reached.
  std::vector<RelativePathElement> elements;
};

struct BrowsePath {
  NodeId starting_node;
  RelativePath relative_path;
};

struct BrowsePathTarget {
  ExpandedNodeId target_id;
  // The maximum value means that the whole path was followed. Any other value is the index of the
  // first element not followed, as when the path leaves the server: with 3 elements, 2 means that
  // the last one is still to be resolved from target_id.
  uint32_t remaining_path_index = 0xFFFFFFFFu;
};

struct BrowsePathResult {
  StatusCode status_code;
  // Can hold several targets for one path, since browse names need not be unique below a node.
  std::vector<BrowsePathTarget> targets;
};

struct ReadValueId {
  NodeId node_id;
  uint32_t attribute_id = static_cast<uint32_t>(AttributeId::value);
  // Empty addresses the whole value. Indexes start at 0 and both ends are included, so "2:4"
  // addresses three elements.
  std::string index_range;
  // Matters for structured values only; a null name leaves the choice of encoding to the server.
  QualifiedName data_encoding;
};

struct WriteValue {
  NodeId node_id;
  uint32_t attribute_id = static_cast<uint32_t>(AttributeId::value);
  std::string index_range;
  // A DataValue and not a bare Variant, so a write can carry a status and timestamps along with
  // the value.
  DataValue value;
};

struct CallMethodRequest {
  // The object the method is called on, needed besides method_id because several objects can share
  // one method node.
  NodeId object_id;
  NodeId method_id;
  // Matched to the method's declared arguments by position, as no names travel with them; the
  // order and the count must therefore agree with the declaration.
  std::vector<Variant> input_arguments;
};

struct CallMethodResult {
  StatusCode status_code;
  // Runs parallel to input_arguments, so entry 1 judges the second argument.
  std::vector<StatusCode> input_argument_results;
  std::vector<DiagnosticInfo> input_argument_diagnostic_infos;
  std::vector<Variant> output_arguments;
};

// ---- Structures carried in ExtensionObjects ----

struct AnonymousIdentityToken {
  // The id of the binary encoding, not of the data type; to_extension writes it as the type id and
  // from_extension compares against it.
  static constexpr uint32_t kBinaryId = 321;
  std::string policy_id;
};

struct UserNameIdentityToken {
  static constexpr uint32_t kBinaryId = 324;
  std::string policy_id;
  std::string user_name;
  // Holds encrypted bytes when encryption_algorithm names an algorithm and the UTF-8 text of the
  // password when it does not, so the two fields have to be read together.
  ByteString password;
  std::string encryption_algorithm;
};

struct Argument {
  static constexpr uint32_t kBinaryId = 298;
  std::string name;
  NodeId data_type;
  // -1 means a scalar and a positive number is the count of dimensions. array_dimensions then has
  // one entry per dimension, 0 standing for a length that is not fixed: rank 2 with {3, 0} is
  // three rows of any length.
  int32_t value_rank = -1;
  std::vector<uint32_t> array_dimensions;
  LocalizedText description;
};

struct EnumValueType {
  static constexpr uint32_t kBinaryId = 8251;
  // 64 bits wide although enumeration values themselves travel as 32-bit integers, so a reader has
  // to narrow it before comparing.
  int64_t value = 0;
  LocalizedText display_name;
  LocalizedText description;
};

// Has an encoding id of its own for use in an ExtensionObject, but inside ServerStatusDataType it
// is a direct member and its fields are encoded inline without that id.
struct BuildInfo {
  static constexpr uint32_t kBinaryId = 340;
  std::string product_uri;
  std::string manufacturer_name;
  std::string product_name;
  std::string software_version;
  std::string build_number;
  DateTime build_date;
};

struct ServerStatusDataType {
  static constexpr uint32_t kBinaryId = 864;
  DateTime start_time;
  DateTime current_time;
  ServerState state = ServerState::running;
  BuildInfo build_info;
  // Meaningful while state is shutdown; the default state is running, with 0 here.
  uint32_t seconds_till_shutdown = 0;
  LocalizedText shutdown_reason;
};

// ---- Service requests and responses ----

struct ServiceFault {
  // Can arrive in place of the response a client waits for, so the encoding id has to be checked
  // before the body is decoded as the expected type. The reason is in the header's service_result.
  static constexpr uint32_t kBinaryId = 397;
  ResponseHeader response_header;
};

struct FindServersRequest {
  static constexpr uint32_t kBinaryId = 422;
  RequestHeader request_header;
  std::string endpoint_url;
  std::vector<std::string> locale_ids;
  // A filter: an empty list asks for all servers known to the one that is asked.
  std::vector<std::string> server_uris;
};
struct FindServersResponse {
  static constexpr uint32_t kBinaryId = 425;
  ResponseHeader response_header;
  std::vector<ApplicationDescription> servers;
};

// Sent before a session exists, to learn which security modes and token policies can be used for
// the channel and the session that follow.
struct GetEndpointsRequest {
  static constexpr uint32_t kBinaryId = 428;
  RequestHeader request_header;
  std::string endpoint_url;
  std::vector<std::string> locale_ids;
  std::vector<std::string> profile_uris;
};
struct GetEndpointsResponse {
  static constexpr uint32_t kBinaryId = 431;
  ResponseHeader response_header;
  std::vector<EndpointDescription> endpoints;
};

struct OpenSecureChannelRequest {
  static constexpr uint32_t kBinaryId = 446;
  RequestHeader request_header;
  uint32_t client_protocol_version = 0;
  SecurityTokenRequestType request_type = SecurityTokenRequestType::issue;
  MessageSecurityMode security_mode = MessageSecurityMode::none;
  // Combined with the server_nonce of the response to derive the channel's symmetric keys, so a
  // renewal needs a new random value. It has no use when the mode is none.
  ByteString client_nonce;
  uint32_t requested_lifetime = 0;  // ms
};
struct OpenSecureChannelResponse {
  static constexpr uint32_t kBinaryId = 449;
  ResponseHeader response_header;
  uint32_t server_protocol_version = 0;
  ChannelSecurityToken security_token;
  ByteString server_nonce;
};

struct CloseSecureChannelRequest {
  // No channel id among the fields: the channel to close is the one the message itself arrives on.
  static constexpr uint32_t kBinaryId = 452;
  RequestHeader request_header;
};
struct CloseSecureChannelResponse {
  static constexpr uint32_t kBinaryId = 455;
  ResponseHeader response_header;
};

struct CreateSessionRequest {
  static constexpr uint32_t kBinaryId = 461;
  RequestHeader request_header;
  ApplicationDescription client_description;
  std::string server_uri;
  std::string endpoint_url;
  std::string session_name;
  // The server signs the client's certificate together with this nonce and returns the result as
  // server_signature, which proves that it owns the private key of its certificate.
  ByteString client_nonce;
  ByteString client_certificate;
  double requested_session_timeout = 0;  // ms
  uint32_t max_response_message_size = 0;
};
struct CreateSessionResponse {
  static constexpr uint32_t kBinaryId = 464;
  ResponseHeader response_header;
  // Identifies the session openly, for instance in diagnostics, while authentication_token below
  // authorises requests and must stay between client and server. Mixing them up either breaks the
  // calls or discloses the token.
  NodeId session_id;
  NodeId authentication_token;
  // The timeout that really applies, in ms; the client has to send something within it to keep the
  // session alive.
  double revised_session_timeout = 0;
  ByteString server_nonce;
  ByteString server_certificate;
  // Lets the client compare the list with what GetEndpoints returned earlier over a channel that
  // may have been unprotected.
  std::vector<EndpointDescription> server_endpoints;
  std::vector<SignedSoftwareCertificate> server_software_certificates;
  SignatureData server_signature;
  uint32_t max_request_message_size = 0;
};

struct ActivateSessionRequest {
  static constexpr uint32_t kBinaryId = 467;
  RequestHeader request_header;
  // Made over the server's certificate and the latest server_nonce, so a signature from an earlier
  // activation cannot be replayed.
  SignatureData client_signature;
  std::vector<SignedSoftwareCertificate> client_software_certificates;
  std::vector<std::string> locale_ids;
  // Holds one of the identity tokens above, wrapped with to_extension; its type id tells the
  // server which kind it is.
  ExtensionObject user_identity_token;
  SignatureData user_token_signature;
};
struct ActivateSessionResponse {
  static constexpr uint32_t kBinaryId = 470;
  ResponseHeader response_header;
  // Replaces the nonce of CreateSessionResponse: the next activation of the same session has to
  // sign this one.
  ByteString server_nonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct CloseSessionRequest {
  static constexpr uint32_t kBinaryId = 473;
  RequestHeader request_header;
  // With false the subscriptions outlive the session until their own lifetime runs out.
  bool delete_subscriptions = true;
};
struct CloseSessionResponse {
  static constexpr uint32_t kBinaryId = 476;
  ResponseHeader response_header;
};

struct CancelRequest {
  static constexpr uint32_t kBinaryId = 479;
  RequestHeader request_header;
  // The handle of the call to cancel, as set in that call's RequestHeader. It is distinct from the
  // handle in this request's own header.
  uint32_t request_handle = 0;
};
struct CancelResponse {
  static constexpr uint32_t kBinaryId = 482;
  ResponseHeader response_header;
  // May be 0 when the call had already finished, or above 1 when several pending calls shared the
  // handle.
  uint32_t cancel_count = 0;
};

struct BrowseRequest {
  static constexpr uint32_t kBinaryId = 527;
  RequestHeader request_header;
  ViewDescription view;
  uint32_t requested_max_references_per_node = 0;  // 0 = no limit
  std::vector<BrowseDescription> nodes_to_browse;
};
struct BrowseResponse {
  static constexpr uint32_t kBinaryId = 530;
  ResponseHeader response_header;
  // One result per entry of nodes_to_browse, in the same order; the results do not name the node,
  // so position is the only link.
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct BrowseNextRequest {
  static constexpr uint32_t kBinaryId = 533;
  RequestHeader request_header;
  // With true the server frees the continuation points and returns no references; with false it
  // returns the next part of each list.
  bool release_continuation_points = false;
  std::vector<ByteString> continuation_points;
};
struct BrowseNextResponse {
  static constexpr uint32_t kBinaryId = 536;
  ResponseHeader response_header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct TranslateBrowsePathsToNodeIdsRequest {
  static constexpr uint32_t kBinaryId = 554;
  RequestHeader request_header;
  std::vector<BrowsePath> browse_paths;
};
struct TranslateBrowsePathsToNodeIdsResponse {
  static constexpr uint32_t kBinaryId = 557;
  ResponseHeader response_header;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct RegisterNodesRequest {
  static constexpr uint32_t kBinaryId = 560;
  RequestHeader request_header;
  std::vector<NodeId> nodes_to_register;
};
struct RegisterNodesResponse {
  static constexpr uint32_t kBinaryId = 563;
  ResponseHeader response_header;
  // Parallel to nodes_to_register. The ids may equal the originals or be short aliases, which hold
  // for the session only and must not be stored.
  std::vector<NodeId> registered_node_ids;
};

struct UnregisterNodesRequest {
  static constexpr uint32_t kBinaryId = 566;
  RequestHeader request_header;
  std::vector<NodeId> nodes_to_unregister;
};
struct UnregisterNodesResponse {
  static constexpr uint32_t kBinaryId = 569;
  ResponseHeader response_header;
};

struct ReadRequest {
  static constexpr uint32_t kBinaryId = 631;
  RequestHeader request_header;
  // In ms: the oldest cached value the client accepts. 0 asks the server to fetch a current one.
  double max_age = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::both;
  std::vector<ReadValueId> nodes_to_read;
};
struct ReadResponse {
  static constexpr uint32_t kBinaryId = 634;
  ResponseHeader response_header;
  // Parallel to nodes_to_read; a failed read still takes its place, with the error in the status
  // of its DataValue.
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct WriteRequest {
  static constexpr uint32_t kBinaryId = 673;
  RequestHeader request_header;
  std::vector<WriteValue> nodes_to_write;
};
struct WriteResponse {
  static constexpr uint32_t kBinaryId = 676;
  ResponseHeader response_header;
  // Parallel to nodes_to_write. Items succeed or fail one by one, so some may have been written
  // although others were refused.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

struct CallRequest {
  static constexpr uint32_t kBinaryId = 712;
  RequestHeader request_header;
  std::vector<CallMethodRequest> methods_to_call;
};
struct CallResponse {
  static constexpr uint32_t kBinaryId = 715;
  ResponseHeader response_header;
  std::vector<CallMethodResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
};

// Declares the encode and decode overloads of one structure. The templates below call them by name
// and let the argument type choose, so a structure must be listed here to be usable in a message
// or an ExtensionObject.
#define VB_UA_STRUCT_CODEC(T)          \
  void encode(Writer &w, const T &v); \
  StatusCode decode(Reader &r, T &v);
VB_UA_STRUCT_CODEC(RequestHeader)
VB_UA_STRUCT_CODEC(ResponseHeader)
VB_UA_STRUCT_CODEC(ApplicationDescription)
VB_UA_STRUCT_CODEC(UserTokenPolicy)
VB_UA_STRUCT_CODEC(EndpointDescription)
VB_UA_STRUCT_CODEC(ChannelSecurityToken)
VB_UA_STRUCT_CODEC(SignatureData)
VB_UA_STRUCT_CODEC(SignedSoftwareCertificate)
VB_UA_STRUCT_CODEC(ViewDescription)
VB_UA_STRUCT_CODEC(BrowseDescription)
VB_UA_STRUCT_CODEC(ReferenceDescription)
VB_UA_STRUCT_CODEC(BrowseResult)
VB_UA_STRUCT_CODEC(RelativePathElement)
VB_UA_STRUCT_CODEC(RelativePath)
VB_UA_STRUCT_CODEC(BrowsePath)
VB_UA_STRUCT_CODEC(BrowsePathTarget)
VB_UA_STRUCT_CODEC(BrowsePathResult)
VB_UA_STRUCT_CODEC(ReadValueId)
VB_UA_STRUCT_CODEC(WriteValue)
VB_UA_STRUCT_CODEC(CallMethodRequest)
VB_UA_STRUCT_CODEC(CallMethodResult)
VB_UA_STRUCT_CODEC(AnonymousIdentityToken)
VB_UA_STRUCT_CODEC(UserNameIdentityToken)
VB_UA_STRUCT_CODEC(Argument)
VB_UA_STRUCT_CODEC(EnumValueType)
VB_UA_STRUCT_CODEC(BuildInfo)
VB_UA_STRUCT_CODEC(ServerStatusDataType)
VB_UA_STRUCT_CODEC(ServiceFault)
VB_UA_STRUCT_CODEC(FindServersRequest)
VB_UA_STRUCT_CODEC(FindServersResponse)
VB_UA_STRUCT_CODEC(GetEndpointsRequest)
VB_UA_STRUCT_CODEC(GetEndpointsResponse)
VB_UA_STRUCT_CODEC(OpenSecureChannelRequest)
VB_UA_STRUCT_CODEC(OpenSecureChannelResponse)
VB_UA_STRUCT_CODEC(CloseSecureChannelRequest)
VB_UA_STRUCT_CODEC(CloseSecureChannelResponse)
VB_UA_STRUCT_CODEC(CreateSessionRequest)
VB_UA_STRUCT_CODEC(CreateSessionResponse)
VB_UA_STRUCT_CODEC(ActivateSessionRequest)
VB_UA_STRUCT_CODEC(ActivateSessionResponse)
VB_UA_STRUCT_CODEC(CloseSessionRequest)
VB_UA_STRUCT_CODEC(CloseSessionResponse)
VB_UA_STRUCT_CODEC(CancelRequest)
VB_UA_STRUCT_CODEC(CancelResponse)
VB_UA_STRUCT_CODEC(BrowseRequest)
VB_UA_STRUCT_CODEC(BrowseResponse)
VB_UA_STRUCT_CODEC(BrowseNextRequest)
VB_UA_STRUCT_CODEC(BrowseNextResponse)
VB_UA_STRUCT_CODEC(TranslateBrowsePathsToNodeIdsRequest)
VB_UA_STRUCT_CODEC(TranslateBrowsePathsToNodeIdsResponse)
VB_UA_STRUCT_CODEC(RegisterNodesRequest)
VB_UA_STRUCT_CODEC(RegisterNodesResponse)
VB_UA_STRUCT_CODEC(UnregisterNodesRequest)
VB_UA_STRUCT_CODEC(UnregisterNodesResponse)
VB_UA_STRUCT_CODEC(ReadRequest)
VB_UA_STRUCT_CODEC(ReadResponse)
VB_UA_STRUCT_CODEC(WriteRequest)
VB_UA_STRUCT_CODEC(WriteResponse)
VB_UA_STRUCT_CODEC(CallRequest)
VB_UA_STRUCT_CODEC(CallResponse)
#undef VB_UA_STRUCT_CODEC

// A structure with a kBinaryId wrapped in / unwrapped from an ExtensionObject
// with a binary body. from_extension fails with BadDecodingError when the
// type id is another or the body is malformed or has bytes left over; the
// body is decoded with the limits of a message of its own (its nesting and
// its memory budget counted from the body), BadEncodingLimitsExceeded past
// them.
template <class T>
ExtensionObject to_extension(const T &v) {
  // A type without kBinaryId does not compile here, which keeps structures that only occur as
  // members out of ExtensionObjects.
  ExtensionObject e;
  e.type_id = NodeId::numeric(0, T::kBinaryId);
  e.encoding = ExtensionObject::Body::binary;
  // The body is encoded into bytes of its own first, so its length is known and a receiver that
  // does not recognise the type id can step over it.
  e.body = ByteString(encode_to_bytes(v));
  return e;
}
template <class T>
StatusCode from_extension(const ExtensionObject &e, T &out, DecodeLimits limits = {}) {
  // Checked before any byte of the body is read, so out is left unchanged on this path. The
  // namespace counts too: the number 298 outside namespace 0 is not an Argument.
  if (e.encoding != ExtensionObject::Body::binary || e.type_id.namespace_index() != 0 ||
      e.type_id.numeric_id() != T::kBinaryId)
    return status::BadDecodingError;
  // out may be partly filled when this fails, so callers should look at the status before using
  // it.
  return decode_all(std::span<const uint8_t>(e.body.bytes()), out, limits);
}

// A service message body: the encoding id of T, then T.
template <class T>
void encode_message(Writer &w, const T &v) {
  // The id has to come first, since it tells the receiver which structure to decode: a ReadRequest
  // starts with the node id 631 in namespace 0. Unlike in to_extension, no length is written
  // between the id and the fields.
  encode(w, NodeId::numeric(0, T::kBinaryId));
  encode(w, v);
}

}  // namespace vb::ua
