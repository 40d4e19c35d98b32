// The attribute service set: Read and Write, and the attribute core the
// internal session and the subscriptions' sampling share.
#include <algorithm>

#include "opcua/ua_numeric_range.h"
#include "opcua/ua_server_internal.h"

namespace vb::ua {

namespace {

// The data type id of a Variant's built-in type.
uint32_t builtin_data_type(BuiltinType t) { return static_cast<uint32_t>(t); }

}  // namespace

// Whether value fits a variable (or argument) of data_type and value_rank:
// the built-in type is the data type or one of its subtypes, an Int32 for an
// enumeration, anything for BaseDataType; the rank as the variable says.
bool value_fits(const AddressSpace &space, const Variant &v, const NodeId &data_type,
                int32_t value_rank) {
  if (data_type.is_null() || data_type == ns0_id(ns0::BaseDataType)) return true;
  if (v.is_null()) return false;
  const NodeId vt = ns0_id(builtin_data_type(v.type()));
  bool type_ok = space.is_subtype_of(vt, data_type);
  if (!type_ok && v.type() == BuiltinType::int32 &&
      space.is_subtype_of(data_type, ns0_id(ns0::Enumeration)))
    type_ok = true;
  if (!type_ok && v.type() == BuiltinType::extension_object &&
      space.is_subtype_of(data_type, ns0_id(ns0::Structure)))
    type_ok = true;
  // A subtype of a built-in type (UtcTime, Duration, LocaleId, Image) is
  // carried as its built-in base.
  if (!type_ok && data_type.namespace_index() == 0 && space.is_subtype_of(data_type, vt))
    type_ok = true;
  if (!type_ok) return false;
  switch (value_rank) {
    case -1: return !v.is_array();
    case -2: return true;
    case -3: return !v.is_array() || v.dimensions().size() <= 1;
    case 0: return v.is_array();
    default:
      if (!v.is_array()) return false;
      return value_rank == 1 ? v.dimensions().size() <= 1
                             : v.dimensions().size() == static_cast<std::size_t>(value_rank);
  }
}

namespace {

// A read's value cut to its index range (none when range has no
// dimensions); the status of the range in place of the value when it
// selects nothing. A value that is missing with a Bad status keeps it.
DataValue in_range(DataValue dv, const NumericRange &range) {
  if (range.dimensions.empty()) return dv;
  if (dv.status && dv.status->is_bad() && (!dv.value || dv.value->is_null())) return dv;
  Variant part;
  const StatusCode s = dv.value ? read_range(*dv.value, range, part) : status::BadIndexRangeNoData;
  if (s != status::Good) {
    DataValue bad;
    bad.status = s;
    return bad;
  }
  dv.value = std::move(part);
  return dv;
}

bool is_server_status_node(const NodeId &id) {
  if (id.namespace_index() != 0 || id.type() != NodeIdType::numeric) return false;
  const uint32_t n = id.numeric_id();
  return (n >= ns0::Server_ServerStatus && n <= ns0::Server_ServerStatus_BuildInfo) ||
         n == ns0::Server_ServerStatus_SecondsTillShutdown ||
         n == ns0::Server_ServerStatus_ShutdownReason;
}

}  // namespace

DataValue read_one(Server &srv, AddressSpace &space, AccessControl &ac,
                          const SessionInfo &session, const ReadValueId &rv, DateTime start_time,
                          const BuildInfo &build, Node *found) {
  DataValue dv;
  Node *n = found != nullptr ? found : space.find(rv.node_id);
  if (!n) {
    dv.status = status::BadNodeIdUnknown;
    return dv;
  }
  if (rv.attribute_id < 1 || rv.attribute_id > 27) {
    dv.status = status::BadAttributeIdInvalid;
    return dv;
  }
  const auto attr = static_cast<AttributeId>(rv.attribute_id);
  if (attr != AttributeId::value && !rv.index_range.empty()) {
    dv.status = status::BadIndexRangeNoData;
    return dv;
  }
  if (attr == AttributeId::value) {
    if (n->node_class != NodeClass::variable && n->node_class != NodeClass::variable_type) {
      dv.status = status::BadAttributeIdInvalid;
      return dv;
    }
    NumericRange range;
    if (!rv.index_range.empty()) {
      const StatusCode s = parse_numeric_range(rv.index_range, range);
      if (s != status::Good) {
        dv.status = s;
        return dv;
      }
    }
    if (!rv.data_encoding.name.empty() &&
        !(rv.data_encoding.namespace_index == 0 && rv.data_encoding.name == "Default Binary")) {
      dv.status = status::BadDataEncodingInvalid;
      return dv;
    }
    if (!session.internal && !(ac.user_access_level(session, *n) & access::current_read)) {
      ac.denied(session, *n, "read");
      dv.status = status::BadUserAccessDenied;
      return dv;
    }
    if (n->data_source && n->data_source->read) {
      // The callback may add nodes, or set this one's data source anew;
      // nodes are never removed, so n and its id outlive the call.
      auto ds = n->data_source;
      StatusCode s = ds->read(session, n->id, n->context, dv);
      if (s != status::Good) {
        dv = DataValue{};
        dv.status = s;
        return dv;
      }
      return in_range(std::move(dv), range);
    }
    if (is_server_status_node(n->id)) {
      ServerStatusDataType st;
      st.start_time = start_time;
      st.current_time = now_dt();
      st.build_info = build;
      space.set_server_status(st);
      n = space.find(rv.node_id);
    }
    (void)srv;
    return in_range(n->value.get(), range);
  }
  Variant v;
  StatusCode s = status::Good;
  if (attr == AttributeId::user_access_level) {
    if (n->node_class != NodeClass::variable) s = status::BadAttributeIdInvalid;
    else v = Variant::scalar<uint8_t>(session.internal ? n->variable->access_level : ac.user_access_level(session, *n));
  } else if (attr == AttributeId::user_executable) {
    if (n->node_class != NodeClass::method) s = status::BadAttributeIdInvalid;
    else v = Variant::scalar<bool>(session.internal ? n->executable : ac.user_executable(session, *n));
  } else {
    s = space.read_attribute(*n, attr, v);
  }
  if (s != status::Good) dv.status = s;
  else dv.value = std::move(v);
  return dv;
}

StatusCode write_one(AddressSpace &space, AccessControl &ac, const SessionInfo &session,
                            const WriteValue &wv) {
  Node *n = space.find(wv.node_id);
  if (!n) return status::BadNodeIdUnknown;
  if (wv.attribute_id < 1 || wv.attribute_id > 27) return status::BadAttributeIdInvalid;
  if (wv.attribute_id != static_cast<uint32_t>(AttributeId::value)) {
    Variant current;
    if (space.read_attribute(*n, static_cast<AttributeId>(wv.attribute_id), current) != status::Good)
      return status::BadAttributeIdInvalid;
    return status::BadNotWritable;
  }
  if (n->node_class != NodeClass::variable) return status::BadAttributeIdInvalid;
  NumericRange range;
  if (!wv.index_range.empty()) {
    const StatusCode s = parse_numeric_range(wv.index_range, range);
    if (s != status::Good) return s;
  }
  if (!session.internal) {
    if (!(n->variable->access_level & access::current_write)) return status::BadNotWritable;
    if (!(ac.user_access_level(session, *n) & access::current_write)) {
      ac.denied(session, *n, "write");
      return status::BadUserAccessDenied;
    }
  }
  if (!wv.value.value) return status::BadTypeMismatch;
  DataValue dv = wv.value;
  if (!range.dimensions.empty()) {
    // The elements go into a copy of the current value (read through the
    // data source, if any), which is then written whole.
    DataValue current;
    if (n->data_source) {
      if (!n->data_source->write) return status::BadNotWritable;
      if (!n->data_source->read) return status::BadWriteNotSupported;
      auto ds = n->data_source;  // the callback may add nodes
      void *ctx = n->context;
      const NodeId id = n->id;
      const StatusCode s = ds->read(session, id, ctx, current);
      if (s != status::Good) return s;
      n = space.find(wv.node_id);
      if (!n) return status::BadNodeIdUnknown;
    } else {
      current = n->value.get();
    }
    if (!current.value) return status::BadIndexRangeNoData;
    Variant whole = std::move(*current.value);
    const StatusCode s = write_range(whole, range, *wv.value.value);
    if (s != status::Good) return s;
    dv.value = std::move(whole);
  }
  if (!value_fits(space, *dv.value, n->variable->data_type, n->variable->value_rank)) return status::BadTypeMismatch;
  if (n->data_source) {
    if (!n->data_source->write) return status::BadNotWritable;
    auto ds = n->data_source;
    return ds->write(session, n->id, n->context, dv);
  }
  if (!session.internal) {
    // A client's write sets the value; status and time are the server's.
    dv.status = status::Good;
    if (!dv.source_timestamp) dv.source_timestamp = now_dt();
  }
  dv.server_timestamp = now_dt();
  n->value = std::move(dv);
  return status::Good;
}

StatusCode Server::read(const NodeId &node, DataValue &out, AttributeId attr) {
  std::lock_guard g(lock_);
  ReadValueId rv;
  rv.node_id = node;
  rv.attribute_id = static_cast<uint32_t>(attr);
  out = read_one(*this, *space_, *access_, internal_, rv, impl_->start_time, config_.build_info);
  return out.status && out.status->is_bad() && !out.value ? *out.status : status::Good;
}

StatusCode Server::write(const NodeId &node, const DataValue &value) {
  std::lock_guard g(lock_);
  WriteValue wv;
  wv.node_id = node;
  wv.value = value;
  return write_one(*space_, *access_, internal_, wv);
}

Reply serve(ServiceContext &c, Session &ss, const ReadRequest &req) {
  Reply out;
  if (!check_count(req, req.nodes_to_read, c.cfg.max_nodes_per_read, out)) return out;
  if (req.max_age < 0) return fault(req.request_header, status::BadMaxAgeInvalid);
  const auto ts = req.timestamps_to_return;
  if (static_cast<int32_t>(ts) < 0 || static_cast<int32_t>(ts) > 3)
    return fault(req.request_header, status::BadTimestampsToReturnInvalid);
  ReadResponse resp;
  fill_header(resp, req.request_header);
  resp.results.reserve(req.nodes_to_read.size());
  const DateTime now = now_dt();
  // Looked up together; a node that a data source adds during the reads
  // is found by read_one itself.
  std::vector<const NodeId *> ids;
  ids.reserve(req.nodes_to_read.size());
  for (const auto &rv : req.nodes_to_read) ids.push_back(&rv.node_id);
  std::vector<Node *> found(ids.size());
  c.space.find_all(ids, found);
  // Each node is fetched a few reads ahead, and what its read uses once
  // the node has come: the reads' cache misses overlap.
  constexpr std::size_t kNodeAhead = 8, kBodyAhead = 4;
  for (std::size_t i = 0; i < found.size() && i < kNodeAhead; ++i) AddressSpace::prefetch_node(found[i]);
  for (std::size_t i = 0; i < req.nodes_to_read.size(); ++i) {
    if (i + kNodeAhead < found.size()) AddressSpace::prefetch_node(found[i + kNodeAhead]);
    if (i + kBodyAhead < found.size()) AddressSpace::prefetch_node_body(found[i + kBodyAhead]);
    const ReadValueId &rv = req.nodes_to_read[i];
    DataValue dv = read_one(c.srv, c.space, c.ac, ss.info, rv, c.impl.start_time, c.cfg.build_info, found[i]);
    const bool value_attr = rv.attribute_id == static_cast<uint32_t>(AttributeId::value);
    if (ts == TimestampsToReturn::server || ts == TimestampsToReturn::neither || !value_attr) {
      dv.source_timestamp.reset();
      dv.source_picoseconds.reset();
    }
    if (value_attr && (ts == TimestampsToReturn::server || ts == TimestampsToReturn::both))
      dv.server_timestamp = now;
    else {
      dv.server_timestamp.reset();
      dv.server_picoseconds.reset();
    }
    if (dv.status && *dv.status == status::Good) dv.status.reset();
    resp.results.push_back(std::move(dv));
  }
  return encode_response(resp);
}

Reply serve(ServiceContext &c, Session &ss, const WriteRequest &req) {
  Reply out;
  if (!check_count(req, req.nodes_to_write, c.cfg.max_nodes_per_write, out)) return out;
  WriteResponse resp;
  fill_header(resp, req.request_header);
  for (const auto &wv : req.nodes_to_write) resp.results.push_back(write_one(c.space, c.ac, ss.info, wv));
  return encode_response(resp);
}

}  // namespace vb::ua
