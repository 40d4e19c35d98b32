// The view service set: Browse, BrowseNext, TranslateBrowsePathsToNodeIds,
// RegisterNodes and UnregisterNodes.
#include <algorithm>

#include "opcua/ua_server_internal.h"

namespace vb::ua {

namespace {

// Takes up to max references of all, parking the rest under a new
// continuation point.
void page(const ServerConfig &cfg, Session &ss, std::vector<ReferenceDescription> all, uint32_t max,
          BrowseResult &res) {
  if (max == 0 || all.size() <= max) {
    res.references = std::move(all);
    return;
  }
  if (ss.continuations.size() >= cfg.max_browse_continuation_points) {
    res.status_code = status::BadNoContinuationPoints;
    return;
  }
  BrowseContinuation c;
  c.max = max;
  c.rest.assign(std::make_move_iterator(all.begin() + max), std::make_move_iterator(all.end()));
  all.resize(max);
  res.references = std::move(all);
  res.continuation_point = cp_bytes(ss.next_cp++);
  ss.continuations.emplace(cp_key(res.continuation_point), std::move(c));
}

}  // namespace

Reply serve(ServiceContext &c, Session &ss, const BrowseRequest &req) {
  Reply out;
  if (!req.view.view_id.is_null()) return fault(req.request_header, status::BadViewIdUnknown);
  if (!check_count(req, req.nodes_to_browse, 0, out)) return out;
  const uint32_t max = req.requested_max_references_per_node
                           ? std::min(req.requested_max_references_per_node, c.cfg.max_references_per_browse)
                           : c.cfg.max_references_per_browse;
  BrowseResponse resp;
  fill_header(resp, req.request_header);
  for (const auto &d : req.nodes_to_browse) {
    BrowseResult res;
    std::vector<ReferenceDescription> all;
    res.status_code = c.space.browse(d, all);
    if (res.status_code == status::Good) page(c.cfg, ss, std::move(all), max, res);
    resp.results.push_back(std::move(res));
  }
  return encode_response(resp);
}

Reply serve(ServiceContext &c, Session &ss, const BrowseNextRequest &req) {
  Reply out;
  if (!check_count(req, req.continuation_points, 0, out)) return out;
  BrowseNextResponse resp;
  fill_header(resp, req.request_header);
  for (const auto &cp : req.continuation_points) {
    BrowseResult res;
    auto it = ss.continuations.find(cp_key(cp));
    if (it == ss.continuations.end()) {
      res.status_code = status::BadContinuationPointInvalid;
    } else if (!req.release_continuation_points) {
      BrowseContinuation bc = std::move(it->second);
      ss.continuations.erase(it);
      page(c.cfg, ss, std::move(bc.rest), bc.max, res);
    } else {
      ss.continuations.erase(it);
    }
    resp.results.push_back(std::move(res));
  }
  return encode_response(resp);
}

Reply serve(ServiceContext &c, Session &, const TranslateBrowsePathsToNodeIdsRequest &req) {
  Reply out;
  if (!check_count(req, req.browse_paths, 0, out)) return out;
  TranslateBrowsePathsToNodeIdsResponse resp;
  fill_header(resp, req.request_header);
  for (const auto &p : req.browse_paths) resp.results.push_back(c.space.translate(p));
  return encode_response(resp);
}

Reply serve(ServiceContext &, Session &, const RegisterNodesRequest &req) {
  Reply out;
  if (!check_count(req, req.nodes_to_register, 0, out)) return out;
  RegisterNodesResponse resp;
  fill_header(resp, req.request_header);
  resp.registered_node_ids = req.nodes_to_register;
  return encode_response(resp);
}

Reply serve(ServiceContext &, Session &, const UnregisterNodesRequest &req) {
  Reply out;
  if (!check_count(req, req.nodes_to_unregister, 0, out)) return out;
  UnregisterNodesResponse resp;
  fill_header(resp, req.request_header);
  return encode_response(resp);
}

}  // namespace vb::ua
