// The method service set: Call, with each handler run without the server
// lock.
#include "opcua/ua_server_internal.h"

#include <algorithm>
#include <utility>

namespace vb::ua {

namespace {

// The operation-level diagnostics of returnDiagnostics that a status text
// answers.
constexpr uint32_t kOperationLocalizedText = 0x40;
constexpr uint32_t kOperationAdditionalInfo = 0x80;

// Where set_method_status_text puts its text: the running handler's slot,
// nullptr outside a handler.
thread_local std::string *t_status_text = nullptr;

// A handler's Bad status text becomes the diagnostics the request asked
// for; the string table holds each text once.
DiagnosticInfo diagnostic_of(const std::string &text, uint32_t want, std::vector<std::string> &table) {
  DiagnosticInfo d;
  if (text.empty()) return d;
  if (want & kOperationLocalizedText) {
    auto it = std::find(table.begin(), table.end(), text);
    if (it == table.end()) it = table.insert(table.end(), text);
    d.localized_text = static_cast<int32_t>(it - table.begin());
  }
  if (want & kOperationAdditionalInfo) d.additional_info = text;
  return d;
}

// text: what the handler gave with its Bad status ("" when none).
CallMethodResult call_one(ServiceContext &c, Session &ss, const CallMethodRequest &m, std::string &text) {
  CallMethodResult res;
  const Node *obj = c.space.find(m.object_id);
  const Node *meth = c.space.find(m.method_id);
  if (!obj) {
    res.status_code = status::BadNodeIdUnknown;
    return res;
  }
  if (!meth || meth->node_class != NodeClass::method) {
    res.status_code = status::BadMethodInvalid;
    return res;
  }
  bool component = false;
  for (const auto &r : obj->references)
    component |= r.forward && r.target == m.method_id &&
                 c.space.is_subtype_of(r.type, ns0_id(ns0::HierarchicalReferences));
  if (!component) {
    res.status_code = status::BadMethodInvalid;
    return res;
  }
  if (!meth->executable || !meth->method || !*meth->method) {
    res.status_code = status::BadNotExecutable;
    return res;
  }
  if (!c.ac.user_executable(ss.info, *meth)) {
    c.ac.denied(ss.info, *meth, "call");
    res.status_code = status::BadUserAccessDenied;
    return res;
  }
  // The declared inputs, from the InputArguments property.
  std::vector<Argument> args;
  BrowsePath path;
  path.starting_node = m.method_id;
  path.relative_path.elements.push_back({ns0_id(ns0::HasProperty), false, true, {0, "InputArguments"}});
  BrowsePathResult pr = c.space.translate(path);
  if (pr.status_code == status::Good && !pr.targets.empty()) {
    const Node *p = c.space.find(pr.targets[0].target_id.node_id);
    if (p && p->value.get().value)
      if (const auto *eos = p->value.get().value->values<ExtensionObject>())
        for (const auto &eo : *eos) {
          Argument a;
          if (from_extension(eo, a) == status::Good) args.push_back(std::move(a));
        }
  }
  if (m.input_arguments.size() < args.size()) {
    res.status_code = status::BadArgumentsMissing;
    return res;
  }
  if (m.input_arguments.size() > args.size()) {
    res.status_code = status::BadTooManyArguments;
    return res;
  }
  bool bad = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool ok = value_fits(c.space, m.input_arguments[i], args[i].data_type, args[i].value_rank);
    res.input_argument_results.push_back(ok ? status::Good : status::BadTypeMismatch);
    bad |= !ok;
  }
  if (bad) {
    res.status_code = status::BadInvalidArgument;
    return res;
  }
  res.input_argument_results.clear();
  auto handler = meth->method;
  void *ctx = meth->context;
  const SessionInfo info = ss.info;
  // The handler runs without the server lock and may take as long as it
  // needs; that time is not held against any session or channel.
  const uint64_t t0 = now_ms();
  c.lock.unlock();
  StatusCode hs;
  std::string *outer = std::exchange(t_status_text, &text);
  try {
    hs = (*handler)(info, m.object_id, m.method_id, ctx, m.input_arguments, res.output_arguments);
  } catch (...) {
    hs = status::BadInternalError;
  }
  t_status_text = outer;
  c.lock.lock();
  c.impl.paused_ms += now_ms() - t0;
  res.status_code = hs;
  if (hs.is_bad()) res.output_arguments.clear();
  else text.clear();
  return res;
}

}  // namespace

void set_method_status_text(std::string text) {
  if (t_status_text != nullptr) *t_status_text = std::move(text);
}

Reply serve(ServiceContext &c, Session &, const CallRequest &req) {
  Reply out;
  if (!check_count(req, req.methods_to_call, c.cfg.max_methods_per_call, out)) return out;
  CallResponse resp;
  fill_header(resp, req.request_header);
  const NodeId token = req.request_header.authentication_token;
  std::vector<std::string> texts;
  for (const auto &m : req.methods_to_call) {
    // The session may not survive a handler (closed by nothing else here,
    // but looked up again to be safe).
    auto it = c.impl.sessions.find(token);
    if (it == c.impl.sessions.end()) return fault(req.request_header, status::BadSessionClosed);
    resp.results.push_back(call_one(c, *it->second, m, texts.emplace_back()));
  }
  // One diagnostic a result when asked for and some result has a text;
  // else none.
  const uint32_t want = req.request_header.return_diagnostics & (kOperationLocalizedText | kOperationAdditionalInfo);
  if (want != 0 && std::any_of(texts.begin(), texts.end(), [](const std::string &t) { return !t.empty(); }))
    for (const std::string &t : texts)
      resp.diagnostic_infos.push_back(diagnostic_of(t, want, resp.response_header.string_table));
  return encode_response(resp);
}

}  // namespace vb::ua
