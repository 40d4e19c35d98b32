// Evaluations per second of an abnormal-point rule over bound variables,
// compiled once: the value and jump of a tag change before every
// evaluation, as the refreshes of the tag change them. Left out: reading the
// tags into the bound doubles, the matching of a rule to a tag, logging a
// firing rule, and compiling (done once per rule when the rules are loaded;
// measured apart below).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "records/expr.h"

namespace {

constexpr const char *kRules[] = {
    "value >= 10 && jump > 5",
    "abs(value - last) > 0.2 * abs last || value < 0 || value > 1000",
};

}  // namespace

static void BM_ExprRuleEvaluation(benchmark::State &state) {
  double value = 0;
  double jump = 0;
  double last = 0;
  const te_variable vars[] = {{"value", &value}, {"jump", &jump}, {"last", &last}};
  te_expr_ptr rule(te_compile(kRules[state.range(0)], vars, 3, nullptr));
  if (!rule) {
    state.SkipWithError("the rule does not compile");
    return;
  }
  uint32_t i = 0;
  double fired = 0;
  for (auto _ : state) {
    ++i;
    last = value;
    value = static_cast<double>(i % 23);
    jump = static_cast<double>(i % 11);
    fired += te_eval(rule.get());
  }
  benchmark::DoNotOptimize(fired);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExprRuleEvaluation)->Arg(0)->Arg(1);

static void BM_ExprRuleCompile(benchmark::State &state) {
  double value = 0;
  double jump = 0;
  double last = 0;
  const te_variable vars[] = {{"value", &value}, {"jump", &jump}, {"last", &last}};
  for (auto _ : state) {
    te_expr_ptr rule(te_compile(kRules[state.range(0)], vars, 3, nullptr));
    benchmark::DoNotOptimize(rule.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExprRuleCompile)->Arg(0)->Arg(1);
