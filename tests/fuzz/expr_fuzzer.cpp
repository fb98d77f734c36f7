// Fuzz target for the expression evaluator: the input is an expression
// over the constants t, n, w and h, a one-argument function f and a
// two-argument function g, parsed and evaluated once.
#include <cstdint>
#include <string>

#include "libnxutil/eval.h"
#include "tests/fuzz/input_split.h"

namespace {

double f1(void *, double x) { return x * 0.5; }
double f2(void *, double x, double y) { return x - y; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    static const char *const const_names[] = {"t", "n", "w", "h", nullptr};
    static const char *const func1_names[] = {"f", nullptr};
    static const NXExprFunc1 funcs1[] = {f1, nullptr};
    static const char *const func2_names[] = {"g", nullptr};
    static const NXExprFunc2 funcs2[] = {f2, nullptr};

    // One evaluation per input: a loop that never ends runs to the
    // evaluator's work bound, which must stay well inside the timeout.
    const double values[] = {0.04, 1, 1920, 1080};
    NXExpr *e = nullptr;
    if (nx_expr_parse(&e, text.c_str(), const_names, func1_names, funcs1, func2_names, funcs2, 0,
                      nullptr) >= 0) {
        nx_expr_eval(e, values, nullptr);
        nx_expr_free(e);
    } else {
        double res;
        nx_expr_parse_and_eval(&res, text.c_str(), const_names, values, func1_names, funcs1,
                               func2_names, funcs2, nullptr, 0, nullptr);
    }
    return 0;
}
