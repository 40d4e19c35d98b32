/*
 * Turns expression text into a tree of heap nodes by recursive descent, and computes a value by
 * walking that tree. te_compile keeps a reading state on its stack; next_token replaces the
 * current token in it, and the grammar functions descend from list (loosest) to base_of_token
 * (tightest), leaving the token after their operand as the current one. Failure travels as
 * TOK_ERROR in that state, so a partly built tree still comes back to te_compile to be freed.
 * After a full read, fold shrinks constant parts by calling te_eval. Since functions are stored
 * type-erased, a node's type alone decides arity and call signature.
 */
#include "records/expr.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <iterator>
#include <numbers>
#include <string_view>

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using fun0 = double (*)();
using fun1 = double (*)(double);
using fun2 = double (*)(double, double);
using fun3 = double (*)(double, double, double);
using fun4 = double (*)(double, double, double, double);
using fun5 = double (*)(double, double, double, double, double);
using fun6 = double (*)(double, double, double, double, double, double);
using fun7 = double (*)(double, double, double, double, double, double, double);
using clo0 = double (*)(void *);
using clo1 = double (*)(void *, double);
using clo2 = double (*)(void *, double, double);
using clo3 = double (*)(void *, double, double, double);
using clo4 = double (*)(void *, double, double, double, double);
using clo5 = double (*)(void *, double, double, double, double, double);
using clo6 = double (*)(void *, double, double, double, double, double, double);
using clo7 = double (*)(void *, double, double, double, double, double, double, double);

// Function pointers of different signatures share one field by being cast to te_fun. The language
// guarantees the value survives the cast there and back, but calling through the wrong type is
// undefined, so te_eval has to restore the exact type first.
template <typename F>
te_fun erase(F f) {
  return reinterpret_cast<te_fun>(f);
}
template <typename F>
F restore(te_fun f) {
  return reinterpret_cast<F>(f);
}

// The purity bit must come off before a kind is compared: a pure two-argument function is 10 | 32
// = 42, outside the range 8 to 15 until the bit is cleared.
int kind_of(int type) { return type & ~TE_FLAG_PURE; }
// Also applied to token types. The TOK_ values 24 to 31 lie above the closure kinds, and TOK_INFIX
// (32) is the same bit as TE_FLAG_PURE, so kind_of makes it 0; no such token passes for a function
// or closure.
bool is_function(int type) { return kind_of(type) >= TE_FUNCTION0 && kind_of(type) <= TE_FUNCTION7; }
bool is_closure(int type) { return kind_of(type) >= TE_CLOSURE0 && kind_of(type) <= TE_CLOSURE7; }
// The kinds start at 8 and 16, so the low three bits are the argument count: TE_CLOSURE3 is 19,
// and 19 & 7 is 3. The range test comes first because TE_CONSTANT (1) would otherwise seem to have
// one argument.
int arity_of(int type) { return (is_function(type) || is_closure(type)) ? (type & 7) : 0; }
bool is_pure(int type) { return (type & TE_FLAG_PURE) != 0; }

// Valid only for i below the arity: in a closure the slot after the arguments holds the caller's
// context, which is not a te_expr.
te_expr *arg(const te_expr *n, int i) { return static_cast<te_expr *>(n->parameters[i]); }

// ---- the operations -------------------------------------------------------------------------

double op_add(double a, double b) { return a + b; }
double op_sub(double a, double b) { return a - b; }
double op_mul(double a, double b) { return a * b; }
double op_div(double a, double b) { return a / b; }
// The result takes the sign of the dividend: -7 % 3 is -1.
double op_mod(double a, double b) { return std::fmod(a, b); }
double op_pow(double a, double b) { return std::pow(a, b); }
double op_lt(double a, double b) { return a < b ? 1 : 0; }
double op_le(double a, double b) { return a <= b ? 1 : 0; }
double op_gt(double a, double b) { return a > b ? 1 : 0; }
double op_ge(double a, double b) { return a >= b ? 1 : 0; }
// Exact comparison without tolerance; NaN == NaN gives 0, and op_ne gives 1 for it.
double op_eq(double a, double b) { return a == b ? 1 : 0; }
double op_ne(double a, double b) { return a != b ? 1 : 0; }
// NaN != 0 holds, so a NaN operand counts as true.
double op_and(double a, double b) { return (a != 0 && b != 0) ? 1 : 0; }
double op_or(double a, double b) { return (a != 0 || b != 0) ? 1 : 0; }
// The left value is dropped here, but te_eval has already computed it, so a closure on the left
// side still runs.
double op_comma(double, double b) { return b; }
double op_negate(double a) { return -a; }

// ---- the built-in functions -----------------------------------------------------------------

double fn_abs(double a) { return std::fabs(a); }
double fn_acos(double a) { return std::acos(a); }
double fn_asin(double a) { return std::asin(a); }
double fn_atan(double a) { return std::atan(a); }
double fn_atan2(double y, double x) { return std::atan2(y, x); }
double fn_ceil(double a) { return std::ceil(a); }
double fn_cos(double a) { return std::cos(a); }
double fn_cosh(double a) { return std::cosh(a); }
// Constants are functions without arguments, so they need no token kind of their own; being pure,
// they are folded into plain constants by te_compile.
double fn_e() { return std::numbers::e; }
double fn_exp(double a) { return std::exp(a); }
double fn_floor(double a) { return std::floor(a); }
double fn_ln(double a) { return std::log(a); }
// Serves both "log" and "log10" in the table; the natural logarithm is "ln".
double fn_log10(double a) { return std::log10(a); }
double fn_pi() { return std::numbers::pi; }
double fn_sin(double a) { return std::sin(a); }
double fn_sinh(double a) { return std::sinh(a); }
double fn_sqrt(double a) { return std::sqrt(a); }
double fn_tan(double a) { return std::tan(a); }
double fn_tanh(double a) { return std::tanh(a); }

// A double holds this value exactly, so comparing against it is a precise range test before the
// casts to uint32_t.
constexpr double kU32Max = static_cast<double>(UINT_MAX);

// n! in unsigned 64-bit arithmetic; infinity once a product would not fit.
double fn_fac(double a) {
  // NaN and negative values have to leave before the cast below, where a value outside the
  // target's range is undefined behaviour.
  if (std::isnan(a) || a < 0.0) return kNan;
  if (a > kU32Max) return kInf;
  // The fraction is cut off: fac(3.7) is 3! = 6.
  const auto n = static_cast<uint32_t>(a);
  uint64_t result = 1;
  for (uint64_t i = 1; i <= n; ++i) {
    // Dividing the limit tests the product before it can wrap. 20! still fits; at i = 21 the test
    // fires, so fac(21) and above give infinity after at most 21 rounds, however large n is.
    if (result > UINT64_MAX / i) return kInf;
    result *= i;
  }
  return static_cast<double>(result);
}

// n choose r, with r folded to the smaller half; infinity once a product
// would not fit in 64 bits.
double fn_ncr(double n, double r) {
  // n < r is tested on the doubles; cutting off both fractions afterwards keeps the order, so un -
  // ur below cannot wrap.
  if (std::isnan(n) || std::isnan(r) || n < 0.0 || r < 0.0 || n < r) return kNan;
  if (n > kU32Max || r > kU32Max) return kInf;
  const uint64_t un = static_cast<uint32_t>(n);
  uint64_t ur = static_cast<uint32_t>(r);
  // Choosing r or leaving out r gives the same count, and the smaller one means fewer rounds and
  // smaller products.
  if (ur > un / 2) ur = un - ur;
  uint64_t result = 1;
  for (uint64_t i = 1; i <= ur; ++i) {
    const uint64_t factor = un - ur + i;
    if (result > UINT64_MAX / factor) return kInf;
    // Multiplying before dividing keeps the division exact, since after round i the result is
    // itself a binomial coefficient, (un - ur + i) over i. For ncr(5, 3), ur folds to 2: round 1
    // gives 1 * 4 / 1 = 4, round 2 gives 4 * 5 / 2 = 10.
    result = result * factor / i;
  }
  return static_cast<double>(result);
}

// Each choice of r items can be ordered in r! ways: npr(5, 2) is 10 * 2 = 20. A NaN from fn_ncr,
// as for r above n, carries through the product.
double fn_npr(double n, double r) { return fn_ncr(n, r) * fn_fac(r); }

// The type must match the real signature of the function: erasing the pointer removes the
// compiler's check, and te_eval picks the call by type alone.
struct builtin {
  std::string_view name;
  te_fun function;
  int type;
};

constexpr int P0 = TE_FUNCTION0 | TE_FLAG_PURE;
constexpr int P1 = TE_FUNCTION1 | TE_FLAG_PURE;
constexpr int P2 = TE_FUNCTION2 | TE_FLAG_PURE;

// Sorted by name: looked up by halving.
const builtin kBuiltins[] = {
    {"abs", erase(fn_abs), P1},     {"acos", erase(fn_acos), P1},   {"asin", erase(fn_asin), P1},
    {"atan", erase(fn_atan), P1},   {"atan2", erase(fn_atan2), P2}, {"ceil", erase(fn_ceil), P1},
    {"cos", erase(fn_cos), P1},     {"cosh", erase(fn_cosh), P1},   {"e", erase(fn_e), P0},
    {"exp", erase(fn_exp), P1},     {"fac", erase(fn_fac), P1},     {"floor", erase(fn_floor), P1},
    {"ln", erase(fn_ln), P1},       {"log", erase(fn_log10), P1},   {"log10", erase(fn_log10), P1},
    {"ncr", erase(fn_ncr), P2},     {"npr", erase(fn_npr), P2},     {"pi", erase(fn_pi), P0},
    {"pow", erase(op_pow), P2},     {"sin", erase(fn_sin), P1},     {"sinh", erase(fn_sinh), P1},
    {"sqrt", erase(fn_sqrt), P1},   {"tan", erase(fn_tan), P1},     {"tanh", erase(fn_tanh), P1},
};

// Searches the half-open range [lo, hi), so a table row out of order can make names unfindable.
// For "exp" among 24 rows it probes 12 ("ln"), 6 ("cos") and 9 ("exp"). Returns null for an
// unknown name.
const builtin *find_builtin(std::string_view name) {
  std::size_t lo = 0;
  std::size_t hi = std::size(kBuiltins);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = name.compare(kBuiltins[mid].name);
    if (c == 0) return &kBuiltins[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

// ---- reading tokens -------------------------------------------------------------------------

enum class op { none, add, sub, mul, div, mod, pow, lt, le, gt, ge, eq, ne, and_, or_ };

te_fun operation(op o) {
  switch (o) {
    case op::add: return erase(op_add);
    case op::sub: return erase(op_sub);
    case op::mul: return erase(op_mul);
    case op::div: return erase(op_div);
    case op::mod: return erase(op_mod);
    case op::pow: return erase(op_pow);
    case op::lt: return erase(op_lt);
    case op::le: return erase(op_le);
    case op::gt: return erase(op_gt);
    case op::ge: return erase(op_ge);
    case op::eq: return erase(op_eq);
    case op::ne: return erase(op_ne);
    case op::and_: return erase(op_and);
    case op::or_: return erase(op_or);
    case op::none: break;
  }
  return nullptr;
}

// The reader's whole memory, with one token of lookahead. The type says which of the other fields
// belong to the current token: value for a number, bound for a variable, function for names and
// operators, context for closures. The rest may be left over from earlier tokens.
struct state {
  const char *start = nullptr;
  // Points just past the current token, so an error position counts the token that stopped the
  // reading.
  const char *next = nullptr;
  // Either a TOK_ value or, for a function or closure name, its node kind including the purity
  // flag.
  int type = TOK_NULL;
  double value = 0;
  const double *bound = nullptr;
  te_fun function = nullptr;
  op infix = op::none;  // which operator a TOK_INFIX is
  void *context = nullptr;
  const te_variable *lookup = nullptr;
  int lookup_len = 0;
  int nodes = 0;    // built so far
  int nesting = 0;  // operands being read inside one another
};

// Tests the characters after the first; next_token requires a letter to start a name. Capitals are
// not accepted and end up as an error token.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The caller's names first (in their order), then the built-ins.
void read_name(state *s, std::string_view name) {
  for (int i = 0; i < s->lookup_len; ++i) {
    const te_variable &v = s->lookup[i];
    if (v.name == nullptr || name != v.name) continue;
    const int kind = kind_of(v.type);
    // An entry without an address ends the search of the caller's table: later entries of the same
    // name are not tried, but a built-in of that name still is. An entry of an unsuitable kind
    // below is treated alike.
    if (v.address == nullptr) break;
    if (kind == TE_VARIABLE) {
      s->type = TOK_VARIABLE;
      s->bound = static_cast<const double *>(v.address);
      return;
    }
    if (!is_function(v.type) && !is_closure(v.type)) break;
    // The flag is kept, so the caller decides whether calls with constant arguments may be folded
    // at compile time.
    s->type = v.type;
    // A function handed over as a data pointer: conditionally supported,
    // and what every POSIX system does.
    s->function = reinterpret_cast<te_fun>(const_cast<void *>(v.address));
    s->context = v.context;
    return;
  }
  if (const builtin *b = find_builtin(name)) {
    s->type = b->type;
    s->function = b->function;
    s->context = nullptr;
    return;
  }
  s->type = TOK_ERROR;
}

void set_infix(state *s, op o) {
  s->type = TOK_INFIX;
  s->infix = o;
  // Storing the function with the token lets left_assoc build the node without knowing which
  // operator it joined.
  s->function = operation(o);
}

// Replaces the current token with the next one. Only white space leaves the type at TOK_NULL and
// goes round the loop again. At the terminating zero, next stays put, so further calls give
// TOK_END again.
void next_token(state *s) {
  s->type = TOK_NULL;
  do {
    const char c = *s->next;
    if (c == '\0') {
      s->type = TOK_END;
      return;
    }
    if ((c >= '0' && c <= '9') || c == '.') {
      char *end = nullptr;
      // strtod decides how far the number reaches, so exponents are taken too. A lone "." consumes
      // nothing: the next call yields a number again, which no grammar rule accepts after an
      // operand, so compiling fails instead of looping.
      s->value = std::strtod(s->next, &end);
      s->next = end;
      s->type = TOK_NUMBER;
      return;
    }
    if (c >= 'a' && c <= 'z') {
      const char *begin = s->next;
      while (name_char(*s->next)) ++s->next;
      read_name(s, std::string_view(begin, static_cast<std::size_t>(s->next - begin)));
      return;
    }
    // The character is consumed before it is judged, so an error position lies behind the
    // offending one. The character peeked at next may be the terminating zero, which matches no
    // second character.
    ++s->next;
    const char following = *s->next;
    // Takes the second character of a two-character operator.
    auto pair = [&](char second) {
      if (following != second) return false;
      ++s->next;
      return true;
    };
    // An operator only as a pair: alone, the character is an error.
    auto pair_only = [&](char second, op o) {
      if (pair(second)) {
        set_infix(s, o);
      } else {
        s->type = TOK_ERROR;
      }
    };
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;  // skipped: read on
      case '+': set_infix(s, op::add); break;
      case '-': set_infix(s, op::sub); break;
      case '*': set_infix(s, op::mul); break;
      case '/': set_infix(s, op::div); break;
      case '%': set_infix(s, op::mod); break;
      case '^': set_infix(s, op::pow); break;
      case '<': set_infix(s, pair('=') ? op::le : op::lt); break;
      case '>': set_infix(s, pair('=') ? op::ge : op::gt); break;
      case '=': pair_only('=', op::eq); break;
      case '!': pair_only('=', op::ne); break;
      case '&': pair_only('&', op::and_); break;
      case '|': pair_only('|', op::or_); break;
      case '(': s->type = TOK_OPEN; break;
      case ')': s->type = TOK_CLOSE; break;
      case ',': s->type = TOK_SEP; break;
      default: s->type = TOK_ERROR; break;
    }
  } while (s->type == TOK_NULL);
}

// ---- building the tree ----------------------------------------------------------------------

te_expr *new_node(state *s, int type) {
  ++s->nodes;
  auto *n = new te_expr;
  n->type = type;
  return n;
}

te_expr *constant(state *s, double value) {
  te_expr *n = new_node(s, TE_CONSTANT);
  n->value = value;
  return n;
}

te_expr *call(state *s, te_fun f, te_expr *a) {
  // Operators are marked pure because their result depends on the operands alone, which lets fold
  // reduce them.
  te_expr *n = new_node(s, TE_FUNCTION1 | TE_FLAG_PURE);
  n->function = f;
  n->parameters[0] = a;
  return n;
}

te_expr *call(state *s, te_fun f, te_expr *a, te_expr *b) {
  te_expr *n = new_node(s, TE_FUNCTION2 | TE_FLAG_PURE);
  n->function = f;
  n->parameters[0] = a;
  n->parameters[1] = b;
  return n;
}

// Where reading cannot go on: a NaN node, and the token becomes an error so
// that every level above stops.
te_expr *error_node(state *s) {
  s->type = TOK_ERROR;
  return constant(s, kNan);
}

te_expr *list(state *s);
te_expr *sum(state *s);
te_expr *power(state *s);

// A node of the function or closure of the current token; its arguments are
// filled in by the caller.
te_expr *function_node(state *s) {
  // Works on the current token, so it has to run before next_token overwrites type, function and
  // context.
  te_expr *n = new_node(s, s->type);
  n->function = s->function;
  if (is_closure(s->type)) n->parameters[arity_of(s->type)] = s->context;
  return n;
}

// Reads one operand: a number, a variable, a parenthesised list or a call. On entry the current
// token is the operand's first; on success it is the one after the operand. The node returned is
// never null, even on an error.
te_expr *base_of_token(state *s) {
  if (s->type == TOK_NUMBER) {
    te_expr *n = constant(s, s->value);
    next_token(s);
    return n;
  }
  if (s->type == TOK_VARIABLE) {
    te_expr *n = new_node(s, TE_VARIABLE);
    n->bound = s->bound;
    next_token(s);
    return n;
  }
  if (s->type == TOK_OPEN) {
    next_token(s);
    te_expr *n = list(s);
    if (s->type != TOK_CLOSE) {
      s->type = TOK_ERROR;
    } else {
      next_token(s);
    }
    return n;
  }
  // Operators, ")", ",", the end and error tokens arrive here, since none of them can start an
  // operand.
  if (!is_function(s->type) && !is_closure(s->type)) return error_node(s);

  const int arity = arity_of(s->type);
  te_expr *n = function_node(s);
  next_token(s);
  if (arity == 0) {
    // Empty parentheses are optional, so "pi" and "pi()" read the same; anything between them is
    // an error.
    if (s->type == TOK_OPEN) {
      next_token(s);
      if (s->type != TOK_CLOSE) {
        s->type = TOK_ERROR;
      } else {
        next_token(s);
      }
    }
    return n;
  }
  if (arity == 1) {
    // power reads signs and one base but leaves "^" alone, so "sin -x" works and "sin 2^2" squares
    // the sine.
    n->parameters[0] = power(s);
    return n;
  }
  if (s->type != TOK_OPEN) {
    s->type = TOK_ERROR;
    return n;
  }
  int i = 0;
  for (; i < arity; ++i) {
    // Steps over "(" in the first round and over "," in the later ones.
    next_token(s);
    n->parameters[i] = sum(s);
    if (s->type != TOK_SEP) break;
  }
  // i stands at arity - 1 only if the last expected argument was not followed by a comma. For
  // atan2, one argument breaks off with i = 0, and a third one lets the loop run out with i = 2;
  // both are errors.
  if (s->type != TOK_CLOSE || i != arity - 1) {
    s->type = TOK_ERROR;
  } else {
    next_token(s);
  }
  return n;
}

te_expr *base(state *s) {
  // Operands all pass through here, so this is where both limits take hold. The node limit matters
  // besides nesting because a long chain such as 1+1+1 is read by a loop yet builds a tree as deep
  // as it is long, which fold, te_eval and te_free walk recursively.
  if (s->nodes >= TE_MAX_NODES || s->nesting >= TE_MAX_NESTING) return error_node(s);
  // Counts only operands still open, so neighbours do not add up: "((1))" reaches 3, while "1+1+1"
  // stays at 1.
  ++s->nesting;
  te_expr *n = base_of_token(s);
  --s->nesting;
  return n;
}

bool is_infix(const state *s, op a, op b = op::none, op c = op::none) {
  // The type is tested first because infix keeps the last operator after other tokens have been
  // read. The default op::none matches nothing, as set_infix is only given real operators.
  return s->type == TOK_INFIX && (s->infix == a || s->infix == b || s->infix == c);
}

// Signs, then a base: an odd number of "-" negates it.
te_expr *power(state *s) {
  bool negate = false;
  // Signs are consumed in a loop rather than by recursion, so a long run of them adds neither
  // nesting nor nodes: "---2" flips negate three times and builds a single negation.
  while (is_infix(s, op::add, op::sub)) {
    if (s->infix == op::sub) negate = !negate;
    next_token(s);
  }
  te_expr *n = base(s);
  return negate ? call(s, erase(op_negate), n) : n;
}

// One left-associative level: operands read by `operand`, joined by the
// operators that `joins` accepts.
template <typename Operand, typename Joins>
te_expr *left_assoc(state *s, Operand operand, Joins joins) {
  te_expr *n = operand(s);
  while (s->type == TOK_INFIX && joins(s)) {
    // Has to be saved now: reading the right operand overwrites the function in the state.
    const te_fun f = s->function;
    next_token(s);
    te_expr *rhs = operand(s);
    // The tree so far becomes the left operand, which makes the level left-associative: 8-3-2
    // becomes (8-3)-2 = 3.
    n = call(s, f, n, rhs);
  }
  return n;
}

// The levels from here to list each use the next tighter one as their operand, and that alone sets
// the precedence: in 1+2*3, sum asks term for its right side and gets 2*3 as one node.
te_expr *factor(state *s) {
  return left_assoc(s, power, [](const state *t) { return t->infix == op::pow; });
}

te_expr *term(state *s) {
  return left_assoc(s, factor, [](const state *t) { return is_infix(t, op::mul, op::div, op::mod); });
}

te_expr *sum(state *s) {
  return left_assoc(s, term, [](const state *t) { return is_infix(t, op::add, op::sub); });
}

te_expr *comparison(state *s) {
  return left_assoc(s, sum, [](const state *t) {
    // Two calls because is_infix takes at most three operators. Chains compare the earlier 1 or 0:
    // 3 > 2 > 1 is 1 > 1, which gives 0.
    return is_infix(t, op::lt, op::le, op::gt) || is_infix(t, op::ge, op::eq, op::ne);
  });
}

te_expr *and_expr(state *s) {
  return left_assoc(s, comparison, [](const state *t) { return t->infix == op::and_; });
}

te_expr *or_expr(state *s) {
  return left_assoc(s, and_expr, [](const state *t) { return t->infix == op::or_; });
}

te_expr *list(state *s) {
  te_expr *n = or_expr(s);
  while (s->type == TOK_SEP) {
    next_token(s);
    te_expr *rhs = or_expr(s);
    n = call(s, erase(op_comma), n, rhs);
  }
  return n;
}

// Stops at the arity, so a closure's context stays with the caller. Slots left null by a call that
// was not read to its end are fine, as te_free accepts null.
void free_parameters(te_expr *n) {
  const int arity = arity_of(n->type);
  for (int i = 0; i < arity; ++i) {
    te_free(arg(n, i));
    n->parameters[i] = nullptr;
  }
}

// Bottom-up: a pure node whose arguments are all constants becomes the
// constant it evaluates to. Variables are never folded.
void fold(te_expr *n) {
  const int arity = arity_of(n->type);
  // Only constants and variables leave here; functions without arguments go on and can be folded.
  if (arity == 0 && !is_function(n->type) && !is_closure(n->type)) return;
  bool all_constant = true;
  for (int i = 0; i < arity; ++i) {
    te_expr *a = arg(n, i);
    fold(a);
    if (a->type != TE_CONSTANT) all_constant = false;
  }
  // Arguments have been folded even when the node itself must stay: in x + 2*3 the product becomes
  // 6 and the sum remains. x + 1 + 2 keeps both sums, because it is grouped as (x + 1) + 2.
  if (!is_pure(n->type) || !all_constant) return;
  // The order matters: evaluating needs the function and arguments, freeing needs the old type for
  // the arity, and value shares its storage with function, so it is written last.
  const double value = te_eval(n);
  free_parameters(n);
  n->parameters[arity] = nullptr;  // a closure's context
  n->type = TE_CONSTANT;
  n->value = value;
}

}  // namespace

te_expr *te_compile(const char *expression, const te_variable *variables, int var_count, int *error) {
  if (expression == nullptr) {
    if (error != nullptr) *error = 1;
    return nullptr;
  }
  state s;
  s.start = expression;
  s.next = expression;
  s.lookup = variables;
  // Without a table the count is ignored, so read_name goes straight to the built-ins.
  s.lookup_len = variables == nullptr ? 0 : var_count;
  // The grammar functions expect a current token, so the first one is read before list is entered.
  next_token(&s);
  te_expr *root = list(&s);
  // list stops at the first token it cannot use, so leftovers count as failure too: "2 3" stops on
  // the second number and reports position 3.
  if (s.type != TOK_END) {
    te_free(root);
    if (error != nullptr) {
      // A lone "." stops with nothing consumed; position 0 is reported as 1 so that a nonzero
      // *error always means failure.
      const auto at = static_cast<int>(s.next - s.start);
      *error = at == 0 ? 1 : at;
    }
    return nullptr;
  }
  // Only a fully read tree may be folded: after an error, argument slots can still be null, and
  // fold reads their type unchecked.
  fold(root);
  if (error != nullptr) *error = 0;
  return root;
}

double te_eval(const te_expr *n) {
  if (n == nullptr) return kNan;
  if (n->type == TE_CONSTANT) return n->value;
  // Reads the caller's double at every evaluation, so that double has to outlive the tree.
  if (n->type == TE_VARIABLE) return *n->bound;
  if (!is_function(n->type) && !is_closure(n->type)) return kNan;

  const int arity = arity_of(n->type);
  double a[TE_MAX_ARITY] = {};
  // Arguments are computed left to right before the call, so "&&" and "||" do not skip their right
  // side.
  for (int i = 0; i < arity; ++i) a[i] = te_eval(arg(n, i));
  const te_fun f = n->function;
  if (is_function(n->type)) {
    switch (arity) {
      case 0: return restore<fun0>(f)();
      case 1: return restore<fun1>(f)(a[0]);
      case 2: return restore<fun2>(f)(a[0], a[1]);
      case 3: return restore<fun3>(f)(a[0], a[1], a[2]);
      case 4: return restore<fun4>(f)(a[0], a[1], a[2], a[3]);
      case 5: return restore<fun5>(f)(a[0], a[1], a[2], a[3], a[4]);
      case 6: return restore<fun6>(f)(a[0], a[1], a[2], a[3], a[4], a[5]);
      // The arity comes from three bits, so the default case can only be 7.
      default: return restore<fun7>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    }
  }
  // With seven arguments this is slot 7, the last one, which is why parameters has one slot more
  // than TE_MAX_ARITY.
  void *c = n->parameters[arity];
  switch (arity) {
    case 0: return restore<clo0>(f)(c);
    case 1: return restore<clo1>(f)(c, a[0]);
    case 2: return restore<clo2>(f)(c, a[0], a[1]);
    case 3: return restore<clo3>(f)(c, a[0], a[1], a[2]);
    case 4: return restore<clo4>(f)(c, a[0], a[1], a[2], a[3]);
    case 5: return restore<clo5>(f)(c, a[0], a[1], a[2], a[3], a[4]);
    case 6: return restore<clo6>(f)(c, a[0], a[1], a[2], a[3], a[4], a[5]);
    default: return restore<clo7>(f)(c, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  }
}

// Recurses through free_parameters, arguments before the node itself.
void te_free(te_expr *n) {
  if (n == nullptr) return;
  free_parameters(n);
  delete n;
}
