// The expression evaluator: a small compiler of arithmetic and logical
// expressions over doubles into a tree, with named variables bound by the
// caller to doubles of its own. A tree is compiled once, evaluated any number
// of times with the current values of its variables, and freed.
//
//   double value = 0, jump = 0;
//   const te_variable vars[] = {{"value", &value}, {"jump", &jump}};
//   int err = 0;
//   te_expr *rule = te_compile("value >= 10 && jump > 5", vars, 2, &err);
//   ...  value = ...; jump = ...; if (te_eval(rule) != 0) { fire }
//   te_free(rule);
//
// Language, from the lowest precedence to the highest (two-operand levels are
// left-associative):
//   ","                            both sides evaluated, gives the right one
//   "||"                           1 when either side is not 0 (NaN counts as not 0)
//   "&&"                           1 when both sides are not 0 (both always evaluated)
//   "<" "<=" ">" ">=" "==" "!="    1 or 0, chained from left to right (1 < 2 == 1 is 1)
//   "+" "-"
//   "*" "/" "%"                    "%" is fmod
//   "^"                            pow, left-associative: 2^3^2 is 64
//   unary "+" "-"                  bind tighter than "^": -2^2 is 4
// A function of one argument takes the power after it with or without
// parentheses (sin x, sin(x); sin 2^2 is (sin 2)^2); one of 2 to 7 arguments
// needs "(" and its arguments separated by ",", each a sum (a comparison
// inside an argument needs its own parentheses). Names are lower-case letters,
// digits and "_", starting with a letter; the caller's names are searched
// first, then the built-ins: abs acos asin atan atan2 ceil cos cosh e exp fac
// floor ln log (base 10) log10 ncr npr pi pow sin sinh sqrt tan tanh.
//
// Evaluation never fails: domain errors give the C library's NaN or infinity.
// A tree may be evaluated by one thread at a time while its variables are not
// written; compiling touches no shared state.
#pragma once

#include <memory>

// Node kinds (te_expr::type and te_variable::type). The arity of a function
// or closure kind is type & 7; TE_FLAG_PURE may be or-ed into them.
enum {
  TE_VARIABLE = 0,  // value read through `bound`
  TE_CONSTANT = 1,  // `value`

  TE_FUNCTION0 = 8,  // double f(), up to double f(double x 7)
  TE_FUNCTION1,
  TE_FUNCTION2,
  TE_FUNCTION3,
  TE_FUNCTION4,
  TE_FUNCTION5,
  TE_FUNCTION6,
  TE_FUNCTION7,

  TE_CLOSURE0 = 16,  // double f(void *context, double x arity)
  TE_CLOSURE1,
  TE_CLOSURE2,
  TE_CLOSURE3,
  TE_CLOSURE4,
  TE_CLOSURE5,
  TE_CLOSURE6,
  TE_CLOSURE7,

  TE_FLAG_PURE = 32,  // the result depends only on the arguments: folded when they are constant
};

// Token kinds of the compiler (after the node kinds, which also serve as
// tokens for names of functions and closures).
enum {
  TOK_NULL = 24,  // none read yet
  TOK_ERROR = 25,
  TOK_END = 26,
  TOK_SEP = 27,       // ","
  TOK_OPEN = 28,      // "("
  TOK_CLOSE = 29,     // ")"
  TOK_NUMBER = 30,
  TOK_VARIABLE = 31,
  TOK_INFIX = 32,     // a two-operand operator
};

inline constexpr int TE_MAX_ARITY = 7;

// Bounds that keep compiling, folding, evaluating and freeing off deep
// recursion: an expression may build at most TE_MAX_NODES nodes and nest at
// most TE_MAX_NESTING operands inside one another (parentheses, function
// arguments, one-argument functions applied to one another); beyond either,
// compiling fails at the position reached.
inline constexpr int TE_MAX_NODES = 4096;
inline constexpr int TE_MAX_NESTING = 256;

// A function of any arity, stored type-erased; called through the pointer
// type its node kind names.
using te_fun = void (*)();

// One node of a compiled tree. A node owns its argument nodes; te_free frees
// a node with all of them.
struct te_expr {
  int type = TE_CONSTANT;
  union {
    double value;         // TE_CONSTANT
    const double *bound;  // TE_VARIABLE
    te_fun function;      // function and closure kinds
  };
  // The argument nodes (te_expr *), as many as the arity; a closure has its
  // context pointer in the slot after them.
  void *parameters[TE_MAX_ARITY + 1] = {};

  te_expr() : value(0) {}
};

// One name offered to the compiler. `address` is the variable's double for
// TE_VARIABLE, else the function (cast to const void *); `context` is passed
// first to a closure.
struct te_variable {
  const char *name = nullptr;
  const void *address = nullptr;
  int type = TE_VARIABLE;
  void *context = nullptr;
};

// Compiles `expression` with the given names. On success returns the tree and
// sets *error to 0; on failure returns NULL and sets *error to the reading
// position (in characters from the start) at which compiling stopped, 1 when
// that is 0. `error` may be NULL; `variables` may be NULL when var_count is 0.
te_expr *te_compile(const char *expression, const te_variable *variables, int var_count, int *error);

// The value of the tree with the current values of its bound variables; NaN
// for a NULL tree.
double te_eval(const te_expr *n);

// Frees the tree (not the caller's variables or closure contexts); NULL is
// allowed.
void te_free(te_expr *n);

// Owner of a compiled tree.
struct te_expr_deleter {
  void operator()(te_expr *n) const { te_free(n); }
};
using te_expr_ptr = std::unique_ptr<te_expr, te_expr_deleter>;
