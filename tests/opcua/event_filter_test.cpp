// Event filters as an event item applies them: the where clause's
// operators on a few events (which of them pass), the results a client is
// answered for elements the server cannot use, and the select clauses.
#include "opcua/ua_event_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcua/ua_address_space.h"

namespace vb::ua {
namespace {

using F = FilterOperator;
const NodeId kBaseEventType = ns0_id(ns0::BaseEventType);
const NodeId kSiteEventType = NodeId::numeric(1, 7);   // a subtype of BaseEventType
const NodeId kOtherEventType = NodeId::numeric(1, 8);  // a type the events are not of

// The browse path is a single name in namespace 0. The type defaults to BaseEventType, and a row
// passes kOtherEventType to ask for a field on a type the events are not of.
ExtensionObject field(const std::string &name, const NodeId &type = kBaseEventType) {
  return to_extension(SimpleAttributeOperand{type, {{0, name}}, static_cast<uint32_t>(AttributeId::value), ""});
}
// The C++ type of the argument picks the Variant's type: lit(100) is an Int32, lit(99.5) a Double,
// lit(uint8_t{99}) a Byte. Text has to be passed as std::string, since a bare string literal would
// deduce T as const char*.
template <class T>
ExtensionObject lit(T v) {
  return to_extension(LiteralOperand{Variant::scalar(std::move(v))});
}
// The index counts positions in the where list handed to filter_with, from 0, so inserting an
// element into a row shifts the el() numbers that point past it.
ExtensionObject el(uint32_t i) { return to_extension(ElementOperand{i}); }

// The event type tree of the server: the site's type below BaseEventType.
bool of_type(const NodeId &t) { return t == kSiteEventType || t == kBaseEventType; }

// Severity is a uint16_t, so a literal of another numeric type makes the filter compare across
// types.
struct Event {
  uint16_t severity;
  std::string source;
};
// Each severity occurs once, so a list of severities identifies the events that passed. They are
// deliberately out of numeric order, and the expected lists must follow this order, not a sorted
// one.
const std::vector<Event> kEvents = {{99, "SysStatus"}, {100, "客户端1"}, {1000, "SysStatus"}, {500, "客户端1"}};

// ReceiveTime is left out on purpose: the null rows use it as the field an event lacks. Message is
// a LocalizedText so that comparing it with a plain String can be tested.
EventFields fields_of(const Event &e) {
  return {{"EventType", Variant::scalar(kSiteEventType)},
          {"SourceName", Variant::scalar(e.source)},
          {"Severity", Variant::scalar(e.severity)},
          {"Message", Variant::scalar(LocalizedText{"zh_CN", "操作了pcs"})}};
}

// The one select clause is needed even where only the where clause is tested, because compile
// refuses a filter that selects nothing.
EventFilter filter_with(std::vector<ContentFilterElement> where) {
  EventFilter f;
  f.select_clauses = {SimpleAttributeOperand{kBaseEventType, {{0, "Severity"}}, 13, ""}};
  f.where_clause.elements = std::move(where);
  return f;
}

TEST(EventFilter, WhereClauseOperatorsPassTheirEvents) {
  const StatusCode good = status::Good, unsupported = status::BadFilterOperatorUnsupported;
  // Element 0 of where is the root whose outcome decides the event; the others count only through
  // the el() operands that lead to them.
  struct Row {
    const char *name;
    std::vector<ContentFilterElement> where;
    std::vector<uint16_t> passing;                // severities of kEvents that pass
    std::vector<StatusCode> element_results = {};  // listed only when one is Bad
  };
  // Logic is three-valued, and an element that is null or unsupported counts as unknown. In the
  // InList row, unknown Or true passes 100, 1000 and 500, while unknown Or false stays unknown and
  // drops 99. In the bitwise_and row, Severity == 1 is false for every event, so the And is false
  // despite its unknown side, and Not turns that into true for all four.
  const std::vector<Row> rows = {
      {"no where clause", {}, {99, 100, 1000, 500}},
      {"OfType BaseEventType And Severity >= 100",
       {{F::and_, {el(1), el(2)}}, {F::of_type, {lit(kBaseEventType)}},
        {F::greater_than_or_equal, {field("Severity"), lit(uint16_t{100})}}},
       {100, 1000, 500}},
      {"Severity >= an Int32", {{F::greater_than_or_equal, {field("Severity"), lit(int32_t{100})}}}, {100, 1000, 500}},
      {"Severity > a Double", {{F::greater_than, {field("Severity"), lit(99.5)}}}, {100, 1000, 500}},
      {"a Double literal first", {{F::less_than, {lit(500.0), field("Severity")}}}, {1000}},
      {"Severity < 500", {{F::less_than, {field("Severity"), lit(uint16_t{500})}}}, {99, 100}},
      {"Severity <= 500", {{F::less_than_or_equal, {field("Severity"), lit(int64_t{500})}}}, {99, 100, 500}},
      {"Severity == a Byte", {{F::equals, {field("Severity"), lit(uint8_t{99})}}}, {99}},
      {"Between 100 and 500", {{F::between, {field("Severity"), lit(100), lit(500)}}}, {100, 500}},
      {"Not Severity >= 100",
       {{F::not_, {el(1)}}, {F::greater_than_or_equal, {field("Severity"), lit(uint16_t{100})}}},
       {99}},
      {"SourceName == SysStatus Or Severity == 500",
       {{F::or_, {el(1), el(2)}}, {F::equals, {field("SourceName"), lit(std::string("SysStatus"))}},
        {F::equals, {field("Severity"), lit(500)}}},
       {99, 1000, 500}},
      {"Equals on SourceName", {{F::equals, {field("SourceName"), lit(std::string("客户端1"))}}}, {100, 500}},
      {"Message (LocalizedText) == its text", {{F::equals, {field("Message"), lit(std::string("操作了pcs"))}}},
       {99, 100, 1000, 500}},
      {"a String is no number", {{F::equals, {field("SourceName"), lit(99)}}}, {}},
      {"OfType the event's own type", {{F::of_type, {lit(kSiteEventType)}}}, {99, 100, 1000, 500}},
      {"OfType a type the event is not of", {{F::of_type, {lit(kOtherEventType)}}}, {}},
      {"IsNull of a field the event lacks", {{F::is_null, {field("ReceiveTime")}}}, {99, 100, 1000, 500}},
      {"Equals on a field the event lacks (null)", {{F::equals, {field("ReceiveTime"), lit(1)}}}, {}},
      {"Not of null stays null",
       {{F::not_, {el(1)}}, {F::equals, {field("ReceiveTime"), lit(1)}}},
       {}},
      {"a field of a type the event is not of is null",
       {{F::is_null, {field("Severity", kOtherEventType)}}},
       {99, 100, 1000, 500}},
      {"Like is answered per element: And with it passes nothing",
       {{F::and_, {el(1), el(2)}}, {F::like, {field("SourceName"), lit(std::string("客户%"))}},
        {F::greater_than_or_equal, {field("Severity"), lit(uint16_t{100})}}},
       {},
       {good, unsupported, good}},
      {"InList in an Or: the other branch stands",
       {{F::or_, {el(1), el(2)}}, {F::in_list, {field("Severity"), lit(1), lit(2)}},
        {F::greater_than_or_equal, {field("Severity"), lit(uint16_t{100})}}},
       {100, 1000, 500},
       {good, unsupported, good}},
      {"false And an unsupported element is false, Not of it true",
       {{F::not_, {el(1)}}, {F::and_, {el(2), el(3)}}, {F::equals, {field("Severity"), lit(1)}},
        {F::bitwise_and, {field("Severity"), lit(1)}}},
       {99, 100, 1000, 500},
       {good, good, good, unsupported}},
      {"an operand too few", {{F::equals, {field("Severity")}}}, {}, {status::BadFilterOperandCountMismatch}},
      {"an element operand naming its own element",
       {{F::not_, {el(0)}}},
       {},
       {status::BadFilterOperandInvalid}},
      {"OfType of a number", {{F::of_type, {lit(2041)}}}, {}, {status::BadFilterOperandInvalid}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EventFilterProgram p;
    EventFilterResult result;
    // Good is expected for the faulty rows too: a bad element is reported in the result and does
    // not refuse the filter. A failure here ends the whole test, so later rows would not run.
    ASSERT_EQ(p.compile(filter_with(row.where), result), status::Good);
    std::vector<StatusCode> element_results;
    for (const auto &r : result.where_clause_result.element_results) element_results.push_back(r.status_code);
    // With no faulty element the list is empty, not a run of Good. Once one is faulty, it has an
    // entry for each element, as in {good, unsupported, good}.
    EXPECT_EQ(element_results, row.element_results);
    std::vector<uint16_t> passing;
    for (const Event &e : kEvents)
      if (p.passes(fields_of(e), of_type)) passing.push_back(e.severity);
    EXPECT_EQ(passing, row.passing);
  }
}

TEST(EventFilter, FaultyOperandsAreNamedOneByOne) {
  EventFilterProgram p;
  EventFilterResult result;
  // A path of two names, where the fields used elsewhere have one.
  const ExtensionObject two_names = to_extension(
      SimpleAttributeOperand{kBaseEventType, {{0, "Severity"}, {0, "Detail"}}, 13, ""});
  // Put together by hand from the type id and an empty binary body instead of through
  // to_extension.
  const ExtensionObject attribute_operand{NodeId::numeric(0, kAttributeOperandBinaryId),
                                          ExtensionObject::Body::binary, ByteString{}};
  // Four elements give the valid indexes 0 to 3, so el(5) points outside the list. el(1) is itself
  // a sound operand although element 1 turns out faulty, so a fault is not passed up to the
  // element that refers to it.
  ASSERT_EQ(p.compile(filter_with({{F::and_, {el(1), el(5)}},
                                   {F::equals, {two_names, lit(1)}},
                                   {F::greater_than, {attribute_operand, field("Severity")}},
                                   {F::of_type, {field("EventType")}}}),
                      result),
            status::Good);
  const auto &r = result.where_clause_result.element_results;
  // Must hold before the loop, which indexes operands by the positions of r.
  ASSERT_EQ(r.size(), 4u);
  // One row per element and one code per operand, with Good kept for the sound ones so that
  // positions match. The last row shows that OfType takes a literal type and not a field, even one
  // holding a NodeId.
  const std::vector<std::vector<StatusCode>> operands = {
      {status::Good, status::BadFilterOperandInvalid},  // no element 5
      {status::BadBrowseNameInvalid, status::Good},
      {status::BadFilterOperandInvalid, status::Good},
      {status::BadFilterOperandInvalid}};
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    // The element's own code is the same for all four, even where the operand's code is more
    // specific, as with BadBrowseNameInvalid in element 1.
    EXPECT_EQ(r[i].status_code, status::BadFilterOperandInvalid);
    EXPECT_EQ(r[i].operand_status_codes, operands[i]);
  }
  // The filter compiled with Good, yet its faulty root lets no event through.
  EXPECT_FALSE(p.passes(fields_of(kEvents[1]), of_type));
}

TEST(EventFilter, SelectClausesGiveTheFieldsOfTheEventsType) {
  EventFilter f;
  // One clause per base field in table order, so clause i belongs to field i. The four clauses
  // pushed after them are checked by their offset from the table's size.
  for (const EventFieldType &t : base_event_fields())
    f.select_clauses.push_back({kBaseEventType, {{0, std::string(t.name)}}, 13, ""});
  f.select_clauses.push_back({kSiteEventType, {{0, "Severity"}}, 13, ""});
  f.select_clauses.push_back({kOtherEventType, {{0, "Severity"}}, 13, ""});
  f.select_clauses.push_back({kBaseEventType, {{2, "Severity"}}, 13, ""});
  f.select_clauses.push_back({kBaseEventType, {{0, "Severity"}}, 1, ""});  // NodeId of a variable
  EventFilterProgram p;
  EventFilterResult result;
  ASSERT_EQ(p.compile(f, result), status::Good);
  // Only the wrong attribute is refused. The clauses with the foreign type and with namespace 2
  // are accepted and merely select null later.
  std::vector<StatusCode> want(base_event_fields().size() + 3, status::Good);
  want.push_back(status::BadAttributeIdInvalid);
  EXPECT_EQ(result.select_clause_results, want);

  EventFields fields;
  // Each field holds its own name as its value, so a clause that picked the wrong field would
  // show.
  for (const EventFieldType &t : base_event_fields()) fields[std::string(t.name)] = Variant::scalar(std::string(t.name));
  const std::vector<Variant> got = p.select(fields, of_type);
  // The refused clause keeps its place in the answer, so values still line up with the clauses.
  ASSERT_EQ(got.size(), f.select_clauses.size());
  for (std::size_t i = 0; i < base_event_fields().size(); ++i)
    EXPECT_EQ(got[i], Variant::scalar(std::string(base_event_fields()[i].name)));
  EXPECT_EQ(got[base_event_fields().size()], Variant::scalar(std::string("Severity")));  // the event's own type
  // With N base fields these are N+1 (foreign type), N+2 (namespace 2) and N+3 (refused
  // attribute).
  for (std::size_t i = base_event_fields().size() + 1; i < got.size(); ++i) EXPECT_TRUE(got[i].is_null()) << i;

  // Without a type tree an event is of the type its EventType names.
  fields["EventType"] = Variant::scalar(kSiteEventType);
  // Relies on EventType having just been replaced by a NodeId, as the loop above stored strings,
  // and on p still holding the first filter, so it has to come before the next compile.
  EXPECT_EQ(p.select(fields, {})[base_event_fields().size()], Variant::scalar(std::string("Severity")));

  EXPECT_EQ(p.compile(EventFilter{}, result), status::BadEventFilterInvalid);
  // Here the only clause is bad, so the whole filter is refused, whereas above one bad clause
  // among good ones still compiled with Good.
  f.select_clauses = {{kBaseEventType, {{0, "Severity"}}, 13, "0:1"}};
  EXPECT_EQ(p.compile(f, result), status::BadEventFilterInvalid);
  // The reused result holds just this clause's code, with nothing left from the longer list of the
  // first compile.
  EXPECT_EQ(result.select_clause_results, std::vector<StatusCode>{status::BadIndexRangeInvalid});
}

}  // namespace
}  // namespace vb::ua
