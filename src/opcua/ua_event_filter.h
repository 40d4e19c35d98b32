// An event item's EventFilter as the subscription engine applies it: the
// select clauses and the where clause are checked once, when the item is
// created or modified, and then run on every event the item's node emits.
//
// Where clause. The operators Equals, IsNull, GreaterThan, LessThan,
// GreaterThanOrEqual, LessThanOrEqual, Between, Not, And, Or and OfType, on
// LiteralOperand, SimpleAttributeOperand (one browse name of an event field)
// and ElementOperand (an element after the one that names it). Logic has
// three values: a missing field and an element that could not be used
// (another operator, a wrong operand) are null; And, Or and Not follow the
// three-valued truth tables (false And null is false, true Or null is
// true); an event passes only when the first element is true. Comparisons
// take numbers as numbers whatever their built-in types, LocalizedText as
// its text; values that cannot be compared are unequal and unordered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua_subscription_services.h"

namespace vb::ua {

// The fields of one event by browse name (namespace 0): "Time",
// "SourceName", "Severity", "Message", "EventType", "EventId", ...
using EventFields = std::unordered_map<std::string, Variant>;

// Whether the event is of the given type or of one of its subtypes. Without
// one, an event is of the type its "EventType" field names and no other.
using EventTypeTest = std::function<bool(const NodeId &type)>;

class EventFilterProgram {
 public:
  // The filter's select clauses and where clause; their results (one per
  // select clause; one per where-clause element when any element is Bad)
  // into result. Bad: the filter is refused (BadEventFilterInvalid when no
  // select clause is usable); a Bad where-clause element alone refuses
  // nothing.
  StatusCode compile(const EventFilter &filter, EventFilterResult &result);

  // Whether the where clause passes the event (an empty one passes all).
  bool passes(const EventFields &fields, const EventTypeTest &of_type) const;
  // One value per select clause; null where the event has no such field.
  std::vector<Variant> select(const EventFields &fields, const EventTypeTest &of_type) const;

  // A field as a SimpleAttributeOperand names it: the event type that
  // carries it (null: any event) and its browse name (none: always null).
  struct Field {
    NodeId type;
    std::optional<std::string> name;
  };
  struct Operand {
    enum class Kind { literal, field, element } kind = Kind::literal;
    Variant literal;
    Field field;
    uint32_t element = 0;
  };
  struct Element {
    FilterOperator op = FilterOperator::equals;
    bool usable = false;
    std::vector<Operand> operands;
  };

 private:
  std::vector<Field> select_;
  std::vector<Element> where_;
};

}  // namespace vb::ua
