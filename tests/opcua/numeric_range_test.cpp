// NumericRange: the parser's syntax, the selections of a read and the
// splices of a write on arrays, matrices and strings, and both through a
// real server and client on loopback (plain values and a data source).
#include "opcua/ua_numeric_range.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "opcua/ua_server.h"

namespace vb::ua {
namespace {

Variant ints(std::vector<int32_t> v, std::vector<int32_t> dims = {}) {
  return Variant::array(std::move(v), std::move(dims));
}
Variant text(std::string s) { return Variant::scalar(std::move(s)); }
Variant texts(std::vector<std::string> v) { return Variant::array(std::move(v)); }
Variant bytes(std::string_view s) { return Variant::scalar(ByteString::from_string(s)); }
DataValue data(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

using Dim = NumericRange::Dimension;

TEST(UaNumericRange, ParsesOnlyTheStandardSyntax) {
  struct Case {
    std::string text;
    std::vector<Dim> dims;  // empty: BadIndexRangeInvalid
  };
  const std::vector<Case> cases = {
      {"0", {{0, 0}}},
      {"0:1", {{0, 1}}},
      {"007", {{7, 7}}},
      {"4294967295", {{4294967295u, 4294967295u}}},
      {"1:2,0:3,5", {{1, 2}, {0, 3}, {5, 5}}},
      {"", {}},
      {"1:0", {}},
      {"1:1", {}},
      {"a", {}},
      {"-1", {}},
      {"+1", {}},
      {"0x1", {}},
      {"1.5", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1, 2", {}},
      {"1:", {}},
      {":1", {}},
      {"1,", {}},
      {",1", {}},
      {"1,,2", {}},
      {"1:2:3", {}},
      {"4294967296", {}},
      {"0:99999999999999999999", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("range \"" + c.text + "\"");
    NumericRange r;
    const StatusCode s = parse_numeric_range(c.text, r);
    EXPECT_EQ(status_text(s), status_text(c.dims.empty() ? status::BadIndexRangeInvalid : status::Good));
    EXPECT_EQ(r.dimensions, c.dims);
  }
}

TEST(UaNumericRange, ReadSelectsAndWriteSplicesArraysMatricesAndStrings) {
  const Variant arr = ints({10, 20, 30});
  const Variant matrix = ints({1, 2, 3, 4, 5, 6}, {2, 3});  // 2 rows of 3
  const Variant hello = text("hello");
  const Variant names = texts({"alpha", "be"});
  const Variant flags = Variant::array(std::vector<bool>{true, false, true});
  const Variant scalar = Variant::scalar(1.5);

  struct ReadCase {
    Variant value;
    std::string range;
    StatusCode status;
    Variant result;
  };
  const std::vector<ReadCase> reads = {
      {arr, "0", status::Good, ints({10})},
      {arr, "0:1", status::Good, ints({10, 20})},
      {arr, "1:9", status::Good, ints({20, 30})},  // the high bound is cut to the end
      {arr, "3", status::BadIndexRangeNoData, {}},
      {arr, "5:9", status::BadIndexRangeNoData, {}},
      {arr, "0,0", status::BadIndexRangeNoData, {}},
      {flags, "1:2", status::Good, Variant::array(std::vector<bool>{false, true})},
      {matrix, "1,0:1", status::Good, ints({4, 5}, {1, 2})},
      {matrix, "0:1,2", status::Good, ints({3, 6}, {2, 1})},
      {matrix, "0:5,1:2", status::Good, ints({2, 3, 5, 6}, {2, 2})},
      {matrix, "0", status::BadIndexRangeNoData, {}},
      {matrix, "2,0", status::BadIndexRangeNoData, {}},
      {hello, "0", status::Good, text("h")},
      {hello, "0:1", status::Good, text("he")},
      {hello, "3:9", status::Good, text("lo")},
      {hello, "5:9", status::BadIndexRangeNoData, {}},
      {hello, "0,0", status::BadIndexRangeNoData, {}},
      {text(""), "0", status::BadIndexRangeNoData, {}},
      {bytes("abc"), "1:2", status::Good, bytes("bc")},
      {names, "1", status::Good, texts({"be"})},
      {names, "1,0:5", status::Good, texts({"be"})},
      {names, "0:1,2:3", status::Good, texts({"ph", ""})},  // "be" has nothing there
      {names, "1,2", status::BadIndexRangeNoData, {}},
      {scalar, "0", status::BadIndexRangeNoData, {}},
      {Variant{}, "0", status::BadIndexRangeNoData, {}},
  };
  for (const auto &c : reads) {
    SCOPED_TRACE("read \"" + c.range + "\" of a value of type " +
                 std::to_string(static_cast<int>(c.value.type())));
    NumericRange r;
    ASSERT_EQ(parse_numeric_range(c.range, r), status::Good);
    Variant got;
    EXPECT_EQ(status_text(read_range(c.value, r, got)), status_text(c.status));
    EXPECT_TRUE(got == c.result);
  }

  struct WriteCase {
    Variant value;
    std::string range;
    Variant part;
    StatusCode status;
    Variant after;  // the whole value; on an error the value as it was
  };
  const std::vector<WriteCase> writes = {
      {arr, "1", ints({7}), status::Good, ints({10, 7, 30})},
      {arr, "0:1", ints({1, 2}), status::Good, ints({1, 2, 30})},
      {arr, "1:2", ints({1}), status::BadIndexRangeDataMismatch, arr},
      {arr, "1", ints({1, 2}), status::BadIndexRangeDataMismatch, arr},
      {arr, "1", Variant::scalar<int32_t>(7), status::BadIndexRangeDataMismatch, arr},
      {arr, "1", Variant::array(std::vector<double>{7}), status::BadTypeMismatch, arr},
      {arr, "2:3", ints({1, 2}), status::BadIndexRangeNoData, arr},  // not cut on a write
      {arr, "5:9", ints({1, 2, 3, 4, 5}), status::BadIndexRangeNoData, arr},
      {flags, "0", Variant::array(std::vector<bool>{false}), status::Good,
       Variant::array(std::vector<bool>{false, false, true})},
      {matrix, "0:1,1", ints({8, 9}), status::Good, ints({1, 8, 3, 4, 9, 6}, {2, 3})},
      {matrix, "0:1,1", ints({8, 9}, {1, 2}), status::BadIndexRangeDataMismatch, matrix},
      {matrix, "1", ints({8}), status::BadIndexRangeNoData, matrix},
      {hello, "0", text("J"), status::Good, text("Jello")},
      {hello, "1:2", text("EL"), status::Good, text("hELlo")},
      {hello, "0:1", text("H"), status::BadIndexRangeDataMismatch, hello},
      {hello, "0", texts({"J"}), status::BadIndexRangeDataMismatch, hello},
      {hello, "3:5", text("LO!"), status::BadIndexRangeNoData, hello},
      {hello, "5:9", text("abcde"), status::BadIndexRangeNoData, hello},
      {bytes("abc"), "0", bytes("z"), status::Good, bytes("zbc")},
      {bytes("abc"), "0", text("z"), status::BadTypeMismatch, bytes("abc")},
      {names, "0,1:2", texts({"LP"}), status::Good, texts({"aLPha", "be"})},
      {names, "0:1,1", texts({"L", "E"}), status::Good, texts({"aLpha", "bE"})},
      {names, "0:1,1:2", texts({"LP", "EE"}), status::BadIndexRangeNoData, names},
      {scalar, "0", Variant::scalar(2.5), status::BadIndexRangeNoData, scalar},
  };
  for (const auto &c : writes) {
    SCOPED_TRACE("write \"" + c.range + "\" into a value of type " +
                 std::to_string(static_cast<int>(c.value.type())));
    NumericRange r;
    ASSERT_EQ(parse_numeric_range(c.range, r), status::Good);
    Variant v = c.value;
    EXPECT_EQ(status_text(write_range(v, r, c.part)), status_text(c.status));
    EXPECT_TRUE(v == c.after);
  }
}

// Through the Read and Write services: an Int32 array and a String held by
// the server, and an Int32 array behind a data source.
TEST(UaNumericRange, ReadAndWriteServicesApplyTheIndexRange) {
  vb::test::RunningServer r;
  auto add = [&](const std::string &name, const NodeId &type, int32_t rank, Variant value) {
    Server::VariableSpec v;
    v.id = NodeId::string(1, name);
    v.browse_name = {1, name};
    v.data_type = type;
    v.value_rank = rank;
    v.access_level = access::current_read | access::current_write;
    v.value = std::move(value);
    ASSERT_EQ(r.srv.add_variable(v, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes)),
              status::Good);
  };
  add("Ints", ns0_id(ns0::Int32), 1, ints({10, 20, 30}));
  add("Text", ns0_id(ns0::String), -1, text("hello"));
  add("Fed", ns0_id(ns0::Int32), 1, Variant{});
  std::mutex mu;
  Variant fed;  // the data source's value
  DataSource ds;
  ds.read = [&](const SessionInfo &, const NodeId &, void *, DataValue &out) {
    std::lock_guard l(mu);
    out.value = fed;
    return status::Good;
  };
  ds.write = [&](const SessionInfo &, const NodeId &, void *, const DataValue &in) {
    std::lock_guard l(mu);
    fed = *in.value;
    return status::Good;
  };
  ASSERT_EQ(r.srv.set_data_source(NodeId::string(1, "Fed"), ds), status::Good);
  r.start();
  Client c;
  ASSERT_EQ(c.connect(r.url()), status::Good);

  struct Case {
    std::string node;
    std::string range;
    std::optional<Variant> written;  // none: a read
    StatusCode status;
    Variant expect;  // what the read returns; after a write, the whole value
  };
  const Variant start_ints = ints({10, 20, 30});
  const Variant start_text = text("hello");
  const std::vector<Case> cases = {
      {"Ints", "0", std::nullopt, status::Good, ints({10})},
      {"Ints", "0:1", std::nullopt, status::Good, ints({10, 20})},
      {"Ints", "1:9", std::nullopt, status::Good, ints({20, 30})},
      {"Ints", "1:0", std::nullopt, status::BadIndexRangeInvalid, {}},
      {"Ints", "5:9", std::nullopt, status::BadIndexRangeNoData, {}},
      {"Ints", "a", std::nullopt, status::BadIndexRangeInvalid, {}},
      {"Text", "0", std::nullopt, status::Good, text("h")},
      {"Text", "0:1", std::nullopt, status::Good, text("he")},
      {"Text", "1:0", std::nullopt, status::BadIndexRangeInvalid, {}},
      {"Text", "5:9", std::nullopt, status::BadIndexRangeNoData, {}},
      {"Text", "a", std::nullopt, status::BadIndexRangeInvalid, {}},
      {"Ints", "0", ints({99}), status::Good, ints({99, 20, 30})},
      {"Ints", "0:1", ints({1, 2}), status::Good, ints({1, 2, 30})},
      {"Ints", "0:1", ints({1}), status::BadIndexRangeDataMismatch, start_ints},
      {"Ints", "1:0", ints({1, 2}), status::BadIndexRangeInvalid, start_ints},
      {"Ints", "5:9", ints({1, 2, 3, 4, 5}), status::BadIndexRangeNoData, start_ints},
      {"Ints", "a", ints({1}), status::BadIndexRangeInvalid, start_ints},
      {"Text", "0", text("J"), status::Good, text("Jello")},
      {"Text", "0:1", text("HE"), status::Good, text("HEllo")},
      {"Text", "0:1", text("H"), status::BadIndexRangeDataMismatch, start_text},
      {"Text", "1:0", text("HE"), status::BadIndexRangeInvalid, start_text},
      {"Text", "5:9", text("abcde"), status::BadIndexRangeNoData, start_text},
      {"Text", "a", text("x"), status::BadIndexRangeInvalid, start_text},
      {"Fed", "1:2", std::nullopt, status::Good, ints({20, 30})},
      {"Fed", "5:9", std::nullopt, status::BadIndexRangeNoData, {}},
      {"Fed", "1", ints({7}), status::Good, ints({10, 7, 30})},
      {"Fed", "1", ints({7, 8}), status::BadIndexRangeDataMismatch, start_ints},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE((k.written ? "write \"" : "read \"") + k.range + "\" of " + k.node);
    ASSERT_EQ(r.srv.write(NodeId::string(1, "Ints"), data(start_ints)), status::Good);
    ASSERT_EQ(r.srv.write(NodeId::string(1, "Text"), data(start_text)), status::Good);
    {
      std::lock_guard l(mu);
      fed = start_ints;
    }
    const NodeId id = NodeId::string(1, k.node);
    if (k.written) {
      WriteValue wv;
      wv.node_id = id;
      wv.index_range = k.range;
      wv.value.value = *k.written;
      std::vector<StatusCode> results;
      ASSERT_EQ(c.write({wv}, results), status::Good);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(status_text(results[0]), status_text(k.status));
      Variant whole;
      ASSERT_EQ(c.read_value(id, whole), status::Good);
      EXPECT_TRUE(whole == k.expect);
    } else {
      ReadValueId rv;
      rv.node_id = id;
      rv.index_range = k.range;
      std::vector<DataValue> got;
      ASSERT_EQ(c.read({rv}, got), status::Good);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(status_text(got[0].status.value_or(status::Good)), status_text(k.status));
      EXPECT_TRUE(got[0].value.value_or(Variant{}) == k.expect);
    }
  }
}

}  // namespace
}  // namespace vb::ua
