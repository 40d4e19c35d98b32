// The expression compiler on arbitrary text, with the names a rule can use
// (variables, a closure): no crash, no leak, no unbounded recursion; a
// failure names a position inside the text, and a compiled tree gives the
// same value every time while its variables stand still.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "records/expr.h"

namespace {

double offset(void *context, double a, double b) { return *static_cast<double *>(context) + a - b; }

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // read up to the first zero byte
  double value = 12.5;
  double jump = -3;
  double base = 100;
  const te_variable vars[] = {
      {"value", &value},
      {"jump", &jump},
      {"offset", reinterpret_cast<const void *>(offset), TE_CLOSURE2 | TE_FLAG_PURE, &base},
  };
  int error = -1;
  te_expr *n = te_compile(text.c_str(), vars, 3, &error);
  const int length = static_cast<int>(std::strlen(text.c_str()));
  if (n == nullptr) {
    if (error < 1 || error > (length == 0 ? 1 : length)) __builtin_trap();
    return 0;
  }
  if (error != 0) __builtin_trap();
  const double first = te_eval(n);
  if (!same(first, te_eval(n))) __builtin_trap();
  value = -7;
  jump = 1e300;
  te_eval(n);
  te_free(n);
  return 0;
}
