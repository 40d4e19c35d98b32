// The expression evaluator: a table of expressions with their values or the
// position at which compiling stops, folding of pure nodes, the caller's
// names (variables, functions, closures) ahead of the built-ins, a rule over
// bound variables evaluated many times, and random arithmetic against
// python3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "records/expr.h"
#include "support/test_support.h"

namespace {

// Compiles expression texts with te_compile, evaluates the resulting trees with te_eval and
// compares the values exactly or through same(). A compile yields either a tree with error 0, or
// null with a position above 0. Trees refer to the bound variables and closure contexts by
// address, so the tests change those locals between evaluations and expect new results without
// compiling again. Generator and kPythonEvaluator serve the last test, which needs python3 on the
// machine.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr int kFails = -1;  // any position

// One row of the table. For a failing row result is not read, so the 0 written there means
// nothing.
struct Case {
  const char *text;
  double result;  // when compiling succeeds
  int error;      // 0: compiles; kFails or the expected position otherwise
};

// Equal values, with NaN equal to NaN and infinities by sign.
bool same(double want, double got, double tolerance = 1e-12) {
  // NaN has to be settled first: it compares false with everything, so the last line would reject
  // even two NaNs.
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  // Infinity minus infinity is NaN, so equal infinities would fail the subtraction below.
  if (std::isinf(want) || std::isinf(got)) return want == got;
  // The tolerance is relative above 1 and absolute below: at 1e-12 a wanted 1000 may be off by
  // 1e-9, a wanted 0.5 by 1e-12.
  return std::fabs(want - got) <= tolerance * std::max(1.0, std::fabs(want));
}

// The rows pin a grammar that differs from common ones. Signs bind tighter than "^", so "-2^2" is
// 4, and "^" groups from the left, so "2^3^2" is 8^2 = 64. A one-argument function without
// parentheses takes its operand before "^", so "sin 2^2" is (sin 2)^2. Comparisons yield 1 or 0
// and chain: "3 > 2 > 1" becomes 1 > 1, which is 0.
TEST(Expr, TableOfExpressions) {
  double value = 12;
  const te_variable vars[] = {{"value", &value}};
  // Error positions count characters from 1. Text that ends too early reports its last character,
  // so "value >" gives 7, while the empty text gives 1. A comparison as a function argument needs
  // its own parentheses, as the two pow rows with "2 > 1" show.
  const Case cases[] = {
      {"1 + 2 * 3", 7, 0},
      {"(1 + 2) * 3", 9, 0},
      {"2^3^2", 64, 0},
      {"-2^2", 4, 0},
      {"0 - 2^2", -4, 0},
      {"2 * 3 ^ 2", 18, 0},
      {"2 ^ -1", 0.5, 0},
      {"2 - -1", 3, 0},
      {"--2", 2, 0},
      {"+-+2", -2, 0},
      {"1 - 2 - 3", -4, 0},
      {"8 / 4 / 2", 1, 0},
      {"7 % 3", 1, 0},
      {"-7 % 3", -1, 0},
      {"3 > 2 && 2 > 1", 1, 0},
      {"1 < 2 == 1", 1, 0},
      {"3 > 2 > 1", 0, 0},
      {"1 + 2 > 2 + 0", 1, 0},
      {"1 || 0 && 0", 1, 0},
      {"0 && 1 || 1", 1, 0},
      {"0 || 0.5", 1, 0},
      {"0 || 0", 0, 0},
      {"2 <= 2", 1, 0},
      {"2 >= 3", 0, 0},
      {"2 != 2", 0, 0},
      {"1, 2", 2, 0},
      {"2 > 1, 0", 0, 0},
      // NaN: comparisons false but "!=", and a true operand of "&&" and "||".
      {"(0/0) == (0/0)", 0, 0},
      {"(0/0) < 1", 0, 0},
      {"(0/0) != (0/0)", 1, 0},
      {"(0/0) && 1", 1, 0},
      {"0 || 0/0", 1, 0},
      {"1/0", kInf, 0},
      {"-1/0", -kInf, 0},
      {"1 % 0", kNan, 0},
      {"sqrt(-1)", kNan, 0},
      {"0x1A", 26, 0},
      {"1e3", 1000, 0},
      {".5", 0.5, 0},
      {" \t1\n+\r2 ", 3, 0},
      {"pow(2, 3)", 8, 0},
      {"pow(2 > 1, 3)", 0, kFails},
      {"pow((2 > 1), 3)", 1, 0},
      {"atan2(1, 1)", std::numbers::pi / 4, 0},
      {"pi", std::numbers::pi, 0},
      {"pi()", std::numbers::pi, 0},
      {"e", std::numbers::e, 0},
      {"log 100", 2, 0},
      {"log10 1000", 3, 0},
      {"ln e", 1, 0},
      {"exp 0", 1, 0},
      {"abs -3", 3, 0},
      {"floor -1.5", -2, 0},
      {"ceil 1.2", 2, 0},
      {"sin 2^2", std::pow(std::sin(2.0), 2), 0},
      {"sin(2)^2", std::pow(std::sin(2.0), 2), 0},
      {"cos pi", -1, 0},
      {"tanh 0 + cosh 0", 1, 0},
      {"fac 0", 1, 0},
      {"fac 5", 120, 0},
      {"fac 5.9", 120, 0},
      {"fac 20", 2432902008176640000.0, 0},
      {"fac 21", kInf, 0},
      {"fac -1", kNan, 0},
      {"fac 4294967296", kInf, 0},
      {"ncr(5, 2)", 10, 0},
      {"ncr(5, 3)", 10, 0},
      {"ncr(5, 0)", 1, 0},
      {"ncr(60, 30)", 118264581564861424.0, 0},
      {"ncr(70, 35)", kInf, 0},
      {"ncr(4294967296, 1)", kInf, 0},
      {"npr(5, 2)", 20, 0},
      {"ncr(2, 5)", kNan, 0},
      {"ncr(-1, 0)", kNan, 0},
      {"value", 12, 0},
      {"value >= 10", 1, 0},
      {"value >", 0, 7},
      {"value >> 3", 0, 8},
      {"", 0, 1},
      {"   ", 0, 3},
      {"Value", 0, 1},
      {"valu", 0, 4},
      {"(1", 0, 2},
      {"1)", 0, 2},
      {"1 = 1", 0, 3},
      {"1 & 1", 0, 3},
      {"1 | 1", 0, 3},
      {"!1", 0, 1},
      {"1 $ 2", 0, 3},
      {"pi(1)", 0, kFails},
      {"pow(1)", 0, kFails},
      {"pow(1, 2, 3)", 0, kFails},
      {"pow 1, 2", 0, kFails},
      {"sin", 0, kFails},
      {"1 2", 0, kFails},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Neither 0 nor a position, so a compile that leaves error unwritten fails the checks of
    // either branch.
    int error = -2;
    te_expr_ptr n(te_compile(c.text, vars, 1, &error));
    if (c.error == 0) {
      // ASSERT ends the whole table here, while a failed EXPECT lets the later rows run.
      ASSERT_NE(n, nullptr) << "stopped at " << error;
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(same(c.result, te_eval(n.get()))) << te_eval(n.get());
    } else {
      EXPECT_EQ(n, nullptr);
      if (c.error == kFails) {
        EXPECT_GT(error, 0);
      } else {
        EXPECT_EQ(error, c.error);
      }
    }
  }
}

// Null is accepted as tree, as text and as the place for the error. A null text reports position
// 1, the same as the empty text in the table.
TEST(Expr, NullArgumentsAndTree) {
  EXPECT_TRUE(std::isnan(te_eval(nullptr)));
  te_free(nullptr);
  int error = 0;
  EXPECT_EQ(te_compile(nullptr, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, 1);
  te_expr_ptr n(te_compile("1 + 1", nullptr, 0, nullptr));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(te_eval(n.get()), 2);
  // The failing path must also cope with having nowhere to store the position.
  EXPECT_EQ(te_compile("1 +", nullptr, 0, nullptr), nullptr);
}

// The rule is compiled once and each result is compared with the same condition written in C++.
// The variables are declared before the rule because the tree reads them through their addresses.
TEST(Expr, RuleOverBoundVariablesFollowsTheirValues) {
  double value = 0;
  double jump = 0;
  const te_variable vars[] = {{"value", &value}, {"jump", &jump}};
  int error = -1;
  te_expr_ptr rule(te_compile("value >= 10 && jump > 5", vars, 2, &error));
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(error, 0);
  // The fixed seed lets a failing pair of values be met again on the next run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pick(0, 20);
  for (int i = 0; i < 5000; ++i) {
    value = pick(rng);
    jump = pick(rng);
    // Random doubles hardly ever hit a limit exactly, so both are forced now and then. At i = 0
    // both apply: 10 >= 10 holds but 5 > 5 does not, so the rule must give 0.
    if (i % 100 == 0) value = 10;  // the boundary
    if (i % 101 == 0) jump = 5;
    ASSERT_EQ(te_eval(rule.get()), (value >= 10 && jump > 5) ? 1 : 0) << value << " " << jump;
  }
  value = kNan;  // a missing reading: no comparison holds
  // The second comparison holds here, so only the NaN in value can make the result 0.
  jump = 6;
  EXPECT_EQ(te_eval(rule.get()), 0);
}

TEST(Expr, FoldsPureConstantsButNeverVariables) {
  double x = 1;
  const te_variable vars[] = {{"x", &x}};
  te_expr_ptr all(te_compile("2 * (3 + pi) - sqrt 4", vars, 1, nullptr));
  ASSERT_NE(all, nullptr);
  // The whole text consists of constants, a built-in constant and a built-in function, so a single
  // node holding the value must remain.
  EXPECT_EQ(all->type, TE_CONSTANT);
  EXPECT_DOUBLE_EQ(all->value, 2 * (3 + std::numbers::pi) - 2);

  te_expr_ptr part(te_compile("x + (1 + 2)", vars, 1, nullptr));
  ASSERT_NE(part, nullptr);
  // The operands are read next, which makes sense only while the addition is still a node with
  // parameters.
  ASSERT_NE(part->type, TE_CONSTANT);
  // Parameters are stored untyped and need the cast; index 0 is the left operand, 1 the right.
  const auto *lhs = static_cast<const te_expr *>(part->parameters[0]);
  const auto *rhs = static_cast<const te_expr *>(part->parameters[1]);
  EXPECT_EQ(lhs->type, TE_VARIABLE);
  EXPECT_EQ(rhs->type, TE_CONSTANT);
  EXPECT_EQ(rhs->value, 3);
  x = 10;
  // 10 + 3: the folded right side stays and x is read anew.
  EXPECT_EQ(te_eval(part.get()), 13);
}

// Counters behind the caller's functions.
int g_calls = 0;
// Counting the calls makes folding visible, which the returned value alone would not show.
double counted(double a) {
  ++g_calls;
  return a * 2;
}
// Gives each argument its own decimal weight, so swapped arguments change the result: 1, 2, 3
// gives 123 and 2, -2, 3 gives 200 - 20 + 3 = 183.
double sum3(double a, double b, double c) { return a * 100 + b * 10 + c; }
// A closure gets its context as an extra first argument; with factor 3, scaled(5, 1) is 3 * (5 -
// 1) = 12.
double scaled(void *context, double a, double b) { return *static_cast<double *>(context) * (a - b); }
// A plain sum notices a lost argument but not a changed order; sum3 covers the order.
double seven(double a, double b, double c, double d, double e, double f, double g) {
  return a + b + c + d + e + f + g;
}

TEST(Expr, CallerNamesFunctionsAndClosures) {
  double factor = 3;
  double pi_shadow = 5;
  // Function addresses lose their type here, so the type beside each must match the real
  // signature: TE_FUNCTION3 for three doubles, TE_CLOSURE2 for a context and two. A mismatch would
  // compile and then call through the wrong type.
  const te_variable vars[] = {
      {"twice", reinterpret_cast<const void *>(counted), TE_FUNCTION1},
      {"twice_pure", reinterpret_cast<const void *>(counted), TE_FUNCTION1 | TE_FLAG_PURE},
      {"sum3", reinterpret_cast<const void *>(sum3), TE_FUNCTION3 | TE_FLAG_PURE},
      {"scaled", reinterpret_cast<const void *>(scaled), TE_CLOSURE2, &factor},
      {"seven", reinterpret_cast<const void *>(seven), TE_FUNCTION7 | TE_FLAG_PURE},
      {"pi", &pi_shadow},  // the caller's names come before the built-ins
      {"t_1", &factor},
  };
  const int n = static_cast<int>(std::size(vars));

  // Not pure: called at every evaluation, never while compiling.
  g_calls = 0;
  te_expr_ptr impure(te_compile("twice 4", vars, n, nullptr));
  ASSERT_NE(impure, nullptr);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(te_eval(impure.get()), 8);
  EXPECT_EQ(te_eval(impure.get()), 8);
  EXPECT_EQ(g_calls, 2);

  // Pure on constants: called once, while compiling.
  g_calls = 0;
  te_expr_ptr pure(te_compile("twice_pure 4", vars, n, nullptr));
  ASSERT_NE(pure, nullptr);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(te_eval(pure.get()), 8);
  EXPECT_EQ(g_calls, 1);

  const struct {
    const char *text;
    double result;
  } cases[] = {
      {"sum3(1, 2, 3)", 123},
      {"sum3(1 + 1, -2, 3 * 1)", 183},
      {"scaled(5, 1)", 12},
      {"seven(1, 2, 3, 4, 5, 6, 7)", 28},
      {"pi", 5},
      {"t_1 * 2", 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    te_expr_ptr e(te_compile(c.text, vars, n, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(te_eval(e.get()), c.result);
  }
  // The closure reads its context at each evaluation.
  te_expr_ptr closure(te_compile("scaled(5, 1)", vars, n, nullptr));
  ASSERT_NE(closure, nullptr);
  factor = 10;
  EXPECT_EQ(te_eval(closure.get()), 40);
  // A wrong number of arguments fails for the caller's functions as it does for built-ins.
  EXPECT_EQ(te_compile("sum3(1, 2)", vars, n, nullptr), nullptr);
}

// Covers two kinds of depth, nested parentheses and a long chain of operators, and then checks
// that moderate nesting still compiles.
TEST(Expr, DeepTextFailsInsteadOfRecursingWithoutBound) {
  int error = 0;
  const std::string open(100000, '(');
  EXPECT_EQ(te_compile((open + "1").c_str(), nullptr, 0, &error), nullptr);
  EXPECT_GT(error, 0);
  // Unlike the open parentheses above, this chain is well-formed, so its failure can only come
  // from a limit on size or depth.
  std::string chain = "1";
  for (int i = 0; i < 50000; ++i) chain += "+1";
  EXPECT_EQ(te_compile(chain.c_str(), nullptr, 0, &error), nullptr);
  EXPECT_GT(error, 0);
  std::string shallow = std::string(100, '(') + "1" + std::string(100, ')');
  te_expr_ptr ok(te_compile(shallow.c_str(), nullptr, 0, &error));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(te_eval(ok.get()), 1);
}

// Random arithmetic of numbers, "+", "-", "*", "/" and parentheses.
class Generator {
 public:
  // The seed fixes the sequence for one build; the standard leaves the distribution's algorithm to
  // the library, so another library may produce other texts.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Joins one to four operands. Recursion runs through operand(), which passes depth - 1, so depth
  // 3 allows at most three nested pairs of parentheses.
  std::string expression(int depth) {
    std::string s = operand(depth);
    const int terms = below(4);
    for (int i = 0; i < terms; ++i) {
      static const char *const kOps[] = {"+", "-", "*", "/"};
      // With both spaces empty a signed operand gives text such as "5--2", which both evaluators
      // must read as 5 - (-2). "^" is left out because Python reads it as exclusive or.
      s += space() + kOps[below(4)] + space() + operand(depth);
    }
    return s;
  }

 private:
  std::string operand(int depth) {
    std::string sign = below(6) == 0 ? "-" : "";
    // At depth 0 the first condition stops the recursion and a plain number follows.
    if (depth > 0 && below(3) == 0) return sign + "(" + expression(depth - 1) + ")";
    return sign + number();
  }
  // Picks among spellings both languages accept: zero, "7.05", ".5", "5e-3" with exponents from -3
  // to 3, hexadecimal, and integers without leading zeros, which Python would reject. The separate
  // zero case makes divisions by zero frequent.
  std::string number() {
    char buf[32];
    switch (below(6)) {
      case 0: return "0";
      case 1: std::snprintf(buf, sizeof buf, "%d.%02d", below(1000), below(100)); return buf;
      case 2: std::snprintf(buf, sizeof buf, ".%d", 1 + below(99)); return buf;
      case 3: std::snprintf(buf, sizeof buf, "%de%d", 1 + below(9), below(7) - 3); return buf;
      case 4: std::snprintf(buf, sizeof buf, "0x%X", below(4096)); return buf;
      default: return std::to_string(below(100));
    }
  }
  std::string space() { return below(2) == 0 ? " " : ""; }
  // Uniform from 0 to n - 1, as the distribution includes both ends; n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::mt19937 rng_;
};

// Evaluates each line as a float expression with the IEEE result of a
// division by zero (where Python raises), one value per line.
constexpr const char *kPythonEvaluator = R"(
import ast, math, sys
def ev(n):
    if isinstance(n, ast.Expression): return ev(n.body)
    if isinstance(n, ast.Constant): return float(n.value)
    if isinstance(n, ast.UnaryOp):
        v = ev(n.operand)
        return -v if isinstance(n.op, ast.USub) else v
    a, b = ev(n.left), ev(n.right)
    if isinstance(n.op, ast.Add): return a + b
    if isinstance(n.op, ast.Sub): return a - b
    if isinstance(n.op, ast.Mult): return a * b
    if isinstance(n.op, ast.Div):
        if b != 0: return a / b
        if a == 0 or math.isnan(a): return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    raise ValueError(ast.dump(n))
for line in open(sys.argv[1]):
    print(repr(ev(ast.parse(line.strip(), mode='eval'))))
)";

// One python3 process evaluates all the texts, and its output is matched to them by line order, so
// each text must stay on one line and print exactly one value.
TEST(Expr, RandomArithmeticAgreesWithPython) {
  vb::test::TempRoot root;
  Generator gen(20240611);
  std::vector<std::string> texts;
  std::string file;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(gen.expression(3));
    file += texts.back() + "\n";
  }
  const std::string path = root.path("/expressions.txt");
  vb::test::spit(path, file);
  int status = -1;
  const std::string out = vb::test::run_capture({"python3", "-c", kPythonEvaluator, path}, &status);
  // An exception in the script gives a nonzero status, and the output would then stop short of the
  // last text.
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  int compared = 0;
  int non_finite = 0;
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Python's repr prints enough digits for std::stod to restore the same double; the non-finite
    // spellings are mapped by hand.
    const double want = line == "nan" ? kNan : line == "inf" ? kInf : line == "-inf" ? -kInf : std::stod(line);
    int error = -1;
    te_expr_ptr n(te_compile(text.c_str(), nullptr, 0, &error));
    ASSERT_NE(n, nullptr) << "stopped at " << error;
    // The looser 1e-9 still scales with the value: a wanted 2000000 may be off by 0.002.
    EXPECT_TRUE(same(want, te_eval(n.get()), 1e-9)) << "python " << line << ", here " << te_eval(n.get());
    ++compared;
    if (!std::isfinite(want)) ++non_finite;
  }
  EXPECT_EQ(compared, 3000);
  EXPECT_GT(non_finite, 10);  // the divisions by zero were exercised
}

}  // namespace
