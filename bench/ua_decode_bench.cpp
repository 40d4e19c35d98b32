// The OPC UA stack's decoding rate of a Read request of 1,000 nodes
// (ReadValueIds of ns=1;s=Bench.<i>, Value attribute, as opcua_read_client
// sends them), from its bytes to the decoded ReadRequest, with the decoding
// budget at its default (32 times the message) and without one (ratio 0):
// the cost of charging every array and string to the budget.
//
// It measures the decode alone, its allocations included (each iteration
// decodes into a fresh ReadRequest and frees it). It leaves out what comes
// before and after in the server: the socket, the chunks and their
// reassembly, the session check of the request header, the Read service and
// the response.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "opcua/ua_address_space.h"
#include "opcua/ua_encoding.h"
#include "opcua/ua_services.h"

namespace {

using namespace vb::ua;

std::vector<uint8_t> read_request_bytes() {
  ReadRequest req;
  req.request_header.request_handle = 7;
  req.request_header.timeout_hint = 10000;
  for (int i = 0; i < 1000; ++i) {
    ReadValueId rv;
    rv.node_id = NodeId::string(1, "Bench." + std::to_string(i));
    rv.attribute_id = static_cast<uint32_t>(AttributeId::value);
    req.nodes_to_read.push_back(std::move(rv));
  }
  return encode_to_bytes(req);
}

void BM_DecodeRead1000(benchmark::State &state) {
  static const std::vector<uint8_t> bytes = read_request_bytes();
  DecodeLimits limits;
  limits.max_decoded_ratio = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ReadRequest req;
    Reader r(bytes, limits);
    if (decode(r, req) != status::Good || req.nodes_to_read.size() != 1000) {
      state.SkipWithError("the request does not decode");
      break;
    }
    benchmark::DoNotOptimize(req.nodes_to_read.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetLabel(state.range(0) ? "budget 32x" : "no budget");
}
BENCHMARK(BM_DecodeRead1000)->ArgName("ratio")->Arg(0)->Arg(32)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
