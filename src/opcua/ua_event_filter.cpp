/*
 * Turns an event item's filter into a checked program, then runs that program against the fields
 * of single events. compile() must come first: it replaces select_ and where_, storing select
 * clauses as fields and where-clause elements as operators with parsed operands. passes() and
 * select() then only read those two lists, resolving fields through value_of() and the event type
 * test. The evaluator indexes operands without checking them again, so it depends on the usable
 * flag that compile_element() sets.
 */
#include "opcua/ua_event_filter.h"

#include <compare>
#include <type_traits>

#include "opcua/ua_address_space.h"

namespace vb::ua {

namespace {

using Field = EventFilterProgram::Field;
using Operand = EventFilterProgram::Operand;
using Element = EventFilterProgram::Element;
// true, false, or null (no value to decide on).
using Truth = std::optional<bool>;

constexpr uint32_t kNodeIdAttribute = static_cast<uint32_t>(AttributeId::node_id);
constexpr uint32_t kValueAttribute = static_cast<uint32_t>(AttributeId::value);

// The field a SimpleAttributeOperand names, or why it names none.
StatusCode parse_field(const SimpleAttributeOperand &c, Field &out) {
  out = Field{};
  const auto &path = c.browse_path;
  // The NodeId attribute is accepted only with an empty path. Such a field keeps no name, so
  // value_of() yields null for it.
  if (c.attribute_id != kValueAttribute && !(path.empty() && c.attribute_id == kNodeIdAttribute))
    return status::BadAttributeIdInvalid;
  if (!c.index_range.empty()) return status::BadIndexRangeInvalid;
  // One name at most: a path of two names is refused, not walked.
  if (path.size() > 1 || (path.size() == 1 && path[0].name.empty())) return status::BadBrowseNameInvalid;
  // Every event is a BaseEventType: its fields need no type test.
  if (!(c.type_definition_id == ns0_id(ns0::BaseEventType))) out.type = c.type_definition_id;
  // A name of another namespace, or the condition's node id: valid, and
  // null in every event this server sends.
  if (path.size() == 1 && path[0].namespace_index == 0) out.name = path[0].name;
  return status::Good;
}

// The two wildcard types return before the callback is asked. Without a callback the match is
// exact, so an event of a subtype does not count as its parent type.
bool is_of_type(const NodeId &type, const EventFields &fields, const EventTypeTest &of_type) {
  if (type.is_null() || type == ns0_id(ns0::BaseEventType)) return true;
  if (of_type) return of_type(type);
  auto it = fields.find("EventType");
  const auto *ids = it != fields.end() ? it->second.values<NodeId>() : nullptr;
  return ids && ids->size() == 1 && ids->front() == type;
}

// The type is tested before the lookup, so a field that is present still reads as null when the
// event is not of the type the clause names.
Variant value_of(const Field &f, const EventFields &fields, const EventTypeTest &of_type) {
  if (!f.name || !is_of_type(f.type, fields, of_type)) return {};
  auto it = fields.find(*f.name);
  return it != fields.end() ? it->second : Variant{};
}

// A scalar number (a Boolean counts as 0 or 1); long double holds every
// 64-bit integer exactly.
std::optional<long double> number_of(const Variant &v) {
  // A one-element array is not a number, although its storage also holds exactly one value.
  if (v.is_array()) return std::nullopt;
  return std::visit(
      [](const auto &vec) -> std::optional<long double> {
        using V = std::decay_t<decltype(vec)>;
        // This branch has to come first: monostate has no value_type for the next condition to
        // name.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_arithmetic_v<typename V::value_type>) {
          if (vec.size() != 1) return std::nullopt;
          return static_cast<long double>(vec.front());
        } else {
          return std::nullopt;
        }
      },
      v.storage());
}

// The text of a scalar String or LocalizedText.
const std::string *text_of(const Variant &v) {
  // The returned pointer refers into v and lasts only as long as v does. A LocalizedText's locale
  // plays no part in comparisons.
  if (v.is_array()) return nullptr;
  if (const auto *s = v.values<std::string>(); s && s->size() == 1) return &s->front();
  if (const auto *t = v.values<LocalizedText>(); t && t->size() == 1) return &t->front().text;
  return nullptr;
}

// Tries numbers, then text, then times, each only when both sides fit; Boolean true therefore
// equals Int32 1. Other types have no order but equality, and equal values count as equivalent, so
// GreaterThanOrEqual holds for two identical NodeIds.
std::partial_ordering compare(const Variant &a, const Variant &b) {
  if (auto x = number_of(a), y = number_of(b); x && y) return *x <=> *y;
  if (auto x = text_of(a), y = text_of(b); x && y) return *x <=> *y;
  const auto *s = a.values<DateTime>(), *t = b.values<DateTime>();
  if (s && t && !a.is_array() && !b.is_array() && s->size() == 1 && t->size() == 1)
    return s->front().ticks <=> t->front().ticks;
  return a == b ? std::partial_ordering::equivalent : std::partial_ordering::unordered;
}

// Stricter than number_of(): only a scalar Boolean has a truth value, so the number 1 gives null.
Truth truth_of(const Variant &v) {
  const auto *b = v.values<bool>();
  if (!b || v.is_array() || b->size() != 1) return std::nullopt;
  return static_cast<bool>(b->front());
}

// How many operands an operator takes; none for the operators not
// evaluated here.
std::optional<std::size_t> operand_count(FilterOperator op) {
  using F = FilterOperator;
  switch (op) {
    case F::equals:
    case F::greater_than:
    case F::less_than:
    case F::greater_than_or_equal:
    case F::less_than_or_equal:
    case F::and_:
    case F::or_:
      return 2;
    case F::is_null:
    case F::not_:
    case F::of_type:
      return 1;
    case F::between:
      return 3;
    default:
      return std::nullopt;
  }
}

// One operand of element `index` of `count`; Good or the operand's fault.
StatusCode parse_operand(const ExtensionObject &e, FilterOperator op, uint32_t index, std::size_t count,
                         Operand &out) {
  const bool numeric0 = e.type_id.namespace_index() == 0 && e.type_id.type() == NodeIdType::numeric;
  // A type id that is not numeric in namespace 0 becomes 0 and ends in the refusal for unknown
  // operands.
  const uint32_t type = numeric0 ? e.type_id.numeric_id() : 0;
  if (op == FilterOperator::of_type) {
    // OfType takes the type as a NodeId literal.
    LiteralOperand lit;
    if (type != LiteralOperand::kBinaryId || from_extension(e, lit) != status::Good)
      return status::BadFilterOperandInvalid;
    // evaluate() dereferences this NodeId without a check, so nothing but a scalar NodeId may get
    // through here.
    const auto *id = lit.value.values<NodeId>();
    if (!id || lit.value.is_array() || id->size() != 1) return status::BadFilterLiteralInvalid;
    out.literal = std::move(lit.value);
    return status::Good;
  }
  switch (type) {
    case LiteralOperand::kBinaryId: {
      LiteralOperand lit;
      if (from_extension(e, lit) != status::Good) return status::BadFilterOperandInvalid;
      out.literal = std::move(lit.value);
      return status::Good;
    }
    case ElementOperand::kBinaryId: {
      // Only later elements: the clause then has no loop.
      ElementOperand el;
      // Of three elements, element 0 may name 1 or 2, element 1 only 2, and element 2 none.
      // passes() relies on this order.
      if (from_extension(e, el) != status::Good || el.index <= index || el.index >= count)
        return status::BadFilterOperandInvalid;
      out.kind = Operand::Kind::element;
      out.element = el.index;
      return status::Good;
    }
    case SimpleAttributeOperand::kBinaryId: {
      SimpleAttributeOperand sa;
      if (from_extension(e, sa) != status::Good) return status::BadFilterOperandInvalid;
      out.kind = Operand::Kind::field;
      return parse_field(sa, out.field);
    }
    default:  // AttributeOperand and anything else
      return status::BadFilterOperandInvalid;
  }
}

ContentFilterElementResult compile_element(const ContentFilterElement &in, uint32_t index,
                                           std::size_t count, Element &out) {
  ContentFilterElementResult r;
  r.status_code = status::Good;
  out.op = in.filter_operator;
  const auto wanted = operand_count(in.filter_operator);
  if (!wanted) {
    r.status_code = status::BadFilterOperatorUnsupported;
    return r;
  }
  // A wrong count returns before any operand is parsed, leaving the element unusable and its
  // operand codes empty.
  if (in.filter_operands.size() != *wanted) {
    r.status_code = status::BadFilterOperandCountMismatch;
    return r;
  }
  bool all_good = true;
  // Parsing goes on after a bad operand, so the codes line up with the operands. They are dropped
  // again when all are Good.
  for (const ExtensionObject &e : in.filter_operands) {
    const StatusCode s = parse_operand(e, in.filter_operator, index, count, out.operands.emplace_back());
    all_good &= s == status::Good;
    r.operand_status_codes.push_back(s);
  }
  if (all_good) {
    r.operand_status_codes.clear();
    out.usable = true;
  } else {
    r.status_code = status::BadFilterOperandInvalid;
  }
  return r;
}

Truth evaluate(const Element &e, const std::vector<Truth> &results, const EventFields &fields,
               const EventTypeTest &of_type) {
  if (!e.usable) return std::nullopt;
  // Fetches operand i as a Variant. An element's truth becomes a Boolean, or an empty Variant when
  // it is null, so operators treat it like a missing field.
  auto value = [&](std::size_t i) -> Variant {
    const Operand &o = e.operands[i];
    switch (o.kind) {
      case Operand::Kind::literal: return o.literal;
      case Operand::Kind::field: return value_of(o.field, fields, of_type);
      case Operand::Kind::element: {
        const Truth t = results[o.element];
        return t ? Variant::scalar(*t) : Variant{};
      }
    }
    return {};
  };
  using F = FilterOperator;
  switch (e.op) {
    // Never null for a usable element: it turns a missing value into a definite true.
    case F::is_null: return value(0).is_null();
    case F::of_type: {
      const NodeId &type = e.operands[0].literal.values<NodeId>()->front();
      // The null check is needed because is_of_type() takes a null type as matching any event.
      return !type.is_null() && is_of_type(type, fields, of_type);
    }
    case F::not_: {
      const Truth t = truth_of(value(0));
      return t ? Truth(!*t) : std::nullopt;
    }
    case F::and_:
    case F::or_: {
      const Truth a = truth_of(value(0)), b = truth_of(value(1));
      // For And the decisive value is false: false And null returns false, true And null reaches
      // the final null, and true And true returns !decisive, which is true.
      const bool decisive = e.op == F::or_;  // the value that settles it alone
      if (a == decisive || b == decisive) return decisive;
      if (a && b) return !decisive;
      return std::nullopt;
    }
    default: break;
  }
  const Variant a = value(0), b = value(1);
  // Nulls must leave before compare(), whose fallback to == could otherwise report two missing
  // values as equal.
  if (a.is_null() || b.is_null()) return std::nullopt;
  const std::partial_ordering ab = compare(a, b);
  switch (e.op) {
    // An unordered result makes each of these tests false, not null, so a Not around a comparison
    // of incomparable values is true.
    case F::equals: return ab == 0;
    case F::greater_than: return ab > 0;
    case F::less_than: return ab < 0;
    case F::greater_than_or_equal: return ab >= 0;
    case F::less_than_or_equal: return ab <= 0;
    case F::between: {
      const Variant hi = value(2);
      // A null upper bound gives null even when the lower bound has already failed.
      if (hi.is_null()) return std::nullopt;
      return ab >= 0 && compare(a, hi) <= 0;
    }
    default: return std::nullopt;
  }
}

}  // namespace

StatusCode EventFilterProgram::compile(const EventFilter &filter, EventFilterResult &result) {
  select_.clear();
  where_.clear();
  result = EventFilterResult{};
  if (filter.select_clauses.empty()) return status::BadEventFilterInvalid;
  bool any_good = false;
  for (const auto &c : filter.select_clauses) {
    Field f;
    const StatusCode s = parse_field(c, f);
    any_good |= s == status::Good;
    result.select_clause_results.push_back(s);
    // A refused clause keeps its place as an empty field: with the second of three bad, select()
    // returns value, null, value.
    select_.push_back(s == status::Good ? std::move(f) : Field{});
  }
  const auto &elements = filter.where_clause.elements;
  std::vector<ContentFilterElementResult> element_results;
  bool all_usable = true;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Unusable elements are stored too, since element operands refer to positions in this list.
    Element &e = where_.emplace_back();
    element_results.push_back(compile_element(elements[i], static_cast<uint32_t>(i), elements.size(), e));
    all_usable &= e.usable;
  }
  // The element results are listed only when one of them is Bad.
  if (!all_usable) result.where_clause_result.element_results = std::move(element_results);
  return any_good ? status::Good : status::BadEventFilterInvalid;
}

bool EventFilterProgram::passes(const EventFields &fields, const EventTypeTest &of_type) const {
  if (where_.empty()) return true;
  // Operands name only later elements: from the last to the first, each
  // finds those it needs done.
  std::vector<Truth> results(where_.size());
  // The test decrements before the body runs, so the unsigned index covers size - 1 down to 0
  // without wrapping inside the loop.
  for (std::size_t i = where_.size(); i-- > 0;) results[i] = evaluate(where_[i], results, fields, of_type);
  // A null result compares unequal to true, so an undecided clause blocks the event.
  return results[0] == true;
}

std::vector<Variant> EventFilterProgram::select(const EventFields &fields,
                                                const EventTypeTest &of_type) const {
  std::vector<Variant> out;
  out.reserve(select_.size());
  for (const Field &f : select_) out.push_back(value_of(f, fields, of_type));
  return out;
}

}  // namespace vb::ua
