// The history store behind HistoryRead: the application pushes the values
// of the nodes it historises (the stack never samples for history) and
// the backend keeps and returns them.
#pragma once

#include <cstddef>
#include <vector>

#include "opcua/ua_variant.h"

namespace vb::ua {

class HistoryBackend {
 public:
  virtual ~HistoryBackend() = default;
  // One value of a node, from any thread and without the server lock. The
  // backend stamps a value that has no source time stamp with its own
  // clock.
  virtual void write(const NodeId &node, const DataValue &value) = 0;
  // The values of node whose source time lies between start and end (both
  // included; start after end reads backwards), in time order, at most max
  // of them, skipping the first `skip` of that range. more is set when
  // values remain after those returned.
  virtual StatusCode read_raw(const NodeId &node, DateTime start, DateTime end, std::size_t skip,
                              std::size_t max, std::vector<DataValue> &out, bool &more) = 0;
};

}  // namespace vb::ua
