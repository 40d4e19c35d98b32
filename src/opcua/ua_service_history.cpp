// The history service set: HistoryRead of raw values in capped pages with
// continuation points, and the registry of historised nodes.
#include <algorithm>

#include "opcua/ua_server_internal.h"

namespace vb::ua {

void Server::set_history_backend(std::shared_ptr<HistoryBackend> backend) {
  std::unique_lock g(history_mu_);
  history_ = std::move(backend);
}

void Server::set_history_max_values(uint32_t n) {
  std::unique_lock g(history_mu_);
  history_max_values_ = n ? n : 100;
}

uint32_t Server::history_max_values() {
  std::shared_lock g(history_mu_);
  return history_max_values_;
}

StatusCode Server::register_history(const NodeId &variable) {
  {
    std::lock_guard g(lock_);
    Node *n = space_->find(variable);
    if (!n) return status::BadNodeIdUnknown;
    if (n->node_class != NodeClass::variable) return status::BadNodeClassInvalid;
    VariableAttributes a = n->variable;
    a.historizing = true;
    a.access_level |= access::history_read;
    space_->set_variable(*n, std::move(a));
  }
  std::unique_lock g(history_mu_);
  historized_.insert(variable);
  return status::Good;
}

std::shared_ptr<HistoryBackend> Server::history_of(const NodeId &node) {
  std::shared_lock g(history_mu_);
  return history_ && historized_.contains(node) ? history_ : nullptr;
}

bool Server::history_write(const NodeId &node, const DataValue &value) {
  auto backend = history_of(node);
  if (!backend) return false;
  backend->write(node, value);
  return true;
}

Reply serve(ServiceContext &c, Session &session, const HistoryReadRequest &req) {
  Session *ss = &session;
  std::vector<uint8_t> out;
  if (!check_count(req, req.nodes_to_read, c.cfg.max_nodes_per_read, out)) return out;
  ReadRawModifiedDetails d;
  if (from_extension(req.history_read_details, d) != status::Good)
    return fault(req.request_header, status::BadHistoryOperationUnsupported);
  if (d.is_read_modified) return fault(req.request_header, status::BadHistoryOperationUnsupported);
  const auto ts = req.timestamps_to_return;
  if (static_cast<int32_t>(ts) < 0 || static_cast<int32_t>(ts) > 3)
    return fault(req.request_header, status::BadTimestampsToReturnInvalid);
  const std::size_t cap = c.srv.history_max_values();
  HistoryReadResponse resp;
  fill_header(resp, req.request_header);
  for (const auto &hv : req.nodes_to_read) {
    HistoryReadResult res;
    std::size_t skip = 0;
    if (!hv.continuation_point.empty()) {
      auto it = ss->history_continuations.find(cp_key(hv.continuation_point));
      if (it == ss->history_continuations.end() || it->second.node != hv.node_id) {
        res.status_code = status::BadContinuationPointInvalid;
        resp.results.push_back(std::move(res));
        continue;
      }
      skip = it->second.skip;
      ss->history_continuations.erase(it);
    }
    if (req.release_continuation_points) {
      resp.results.push_back(std::move(res));
      continue;
    }
    const Node *n = c.space.find(hv.node_id);
    auto backend = n ? c.srv.history_of(hv.node_id) : nullptr;
    if (!n) res.status_code = status::BadNodeIdUnknown;
    else if (!backend) res.status_code = status::BadHistoryOperationUnsupported;
    else if (!(c.ac.user_access_level(ss->info, *n) & access::history_read)) {
      c.ac.denied(ss->info, *n, "history read");
      res.status_code = status::BadUserAccessDenied;
    }
    if (res.status_code.is_bad()) {
      resp.results.push_back(std::move(res));
      continue;
    }
    const std::size_t per = d.num_values_per_node ? std::min<std::size_t>(d.num_values_per_node, cap) : cap;
    HistoryData data;
    bool more = false;
    res.status_code = backend->read_raw(hv.node_id, d.start_time, d.end_time, skip, per, data.data_values, more);
    if (res.status_code.is_good()) {
      for (auto &dv : data.data_values) {
        if (ts == TimestampsToReturn::server || ts == TimestampsToReturn::neither) dv.source_timestamp.reset();
        if (ts == TimestampsToReturn::source || ts == TimestampsToReturn::neither) dv.server_timestamp.reset();
      }
      if (more) {
        if (ss->history_continuations.size() >= c.cfg.max_browse_continuation_points) {
          res.status_code = status::BadNoContinuationPoints;
        } else {
          res.continuation_point = cp_bytes(ss->next_cp++);
          ss->history_continuations[cp_key(res.continuation_point)] = {hv.node_id, skip + data.data_values.size()};
        }
      }
      if (data.data_values.empty() && !more) res.status_code = status::GoodNoData;
      res.history_data = to_extension(data);
    }
    resp.results.push_back(std::move(res));
  }
  return encode_response(resp);
}

}  // namespace vb::ua
