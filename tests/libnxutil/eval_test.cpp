/*
 * Exercises the expression evaluator: number and operator syntax, built-in and caller-supplied
 * names, stored variables, random numbers, error messages, and limits on depth and work. Small
 * helpers run a string through parsing and evaluation in one go, or through parsing alone, and
 * tables of cases compare the value and the return code. Tests that depend on state between
 * evaluations parse once and evaluate the same tree repeatedly, then free it. Where messages
 * matter, a log capture is set up before the call and its entries are compared afterwards.
 */
#include "libnxutil/eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "tests/support/log_capture.h"

namespace {

// Evaluates without caller names and hands back the value, with the return code through `err` if
// wanted. Both matter: a NaN result comes with an error code even when the expression parsed.
double eval_str(const char *s, int *err = nullptr)
{
    double d = 0;
    const int ret = nx_expr_parse_and_eval(&d, s, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, 0, nullptr);
    if (err)
        *err = ret;
    return d;
}

// Parses without evaluating. The pointer starts as null because a failed parse leaves it
// untouched, and nx_expr_free accepts null.
int parse_ret(const std::string &s)
{
    NXExpr *e = nullptr;
    const int ret =
        nx_expr_parse(&e, s.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    nx_expr_free(e);
    return ret;
}

// Joins `terms` ones with the operator, so chain(3, "+") gives 1+1+1. The number of operators is
// one less than the number of terms.
std::string chain(int terms, const char *op)
{
    std::string s = "1";
    for (int i = 1; i < terms; i++)
        s += std::string(op) + "1";
    return s;
}

struct Case {
    const char *expr;
    double value;
};

TEST(Eval, NumbersOperatorsAndConstants)
{
    // Several cases fix the grammar. Spaces vanish even inside a number, so "1 2" is 12. Unary
    // minus binds more loosely than ^, so -2^2 is -4, and ^ groups from the left: 2^3^2 is 8^2 =
    // 64, not 2^9. A semicolon yields its right side. The suffix B multiplies by 8 after any
    // prefix, so 1KiB is 1024 x 8 = 8192, and E is 10^18 behind a number but Euler's number on its
    // own.
    const Case cases[] = {
        {"1 2", 12},         {"-2^2", -4},        {"2^3^2", 64},      {"2^-1", 0.5},
        {"2*-3", -6},        {"1-2-3", -4},       {"1+2*3", 7},       {"(1+2)*3", 9},
        {"-(1+2)", -3},      {"8/2/2", 2},        {"1;2", 2},         {"1k", 1000},
        {"1Ki", 1024},       {"1KiB", 8192},      {"1B", 8},          {"0x10", 16},
        {"1E", 1e18},        {"1Mi", 1048576},    {"3m", 0.003},      {"2.5e1", 25},
        {"PI", M_PI},        {"E", M_E},          {"PHI", 1.618033988749895},
        {"QP2LAMBDA", 118},  {"2*PI", 2 * M_PI},  {" 1 +\t2\n", 3},   {"--1", 1},
    };
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_DOUBLE_EQ(eval_str(c.expr, &err), c.value) << c.expr;
        EXPECT_EQ(err, 0) << c.expr;
    }
    EXPECT_NEAR(eval_str("6dB"), 1.9952623149688795, 1e-12);
    // The sign belongs to the number before the decibel conversion: this is 10^(-6/20), about
    // 0.501, and not the negated value of 6dB.
    EXPECT_NEAR(eval_str("-6dB"), 0.5011872336272722, 1e-12);
    // Division by zero follows floating-point rules and gives an infinity, which unlike NaN is a
    // valid result.
    EXPECT_EQ(eval_str("1/0"), INFINITY);
    EXPECT_EQ(eval_str("-1/0"), -INFINITY);
}

TEST(Eval, BuiltinFunctions)
{
    // The less obvious rules in this table: NaN counts as true for if and not; mod takes the sign
    // of the divisor, so mod(-7,3) is 2; between includes both ends. Variable indices are clamped
    // to 0 to 9, so st(12,4) writes variable 9 and st(-5,4) variable 0. The optional third
    // argument of taylor picks the variable that holds the term number. A while whose body doesn't
    // run gives NaN.
    const Case cases[] = {
        {"sinh(1)", std::sinh(1.0)},  {"cosh(1)", std::cosh(1.0)}, {"tanh(1)", std::tanh(1.0)},
        {"sin(1)", std::sin(1.0)},    {"cos(1)", std::cos(1.0)},   {"tan(1)", std::tan(1.0)},
        {"atan(1)", std::atan(1.0)},  {"asin(1)", std::asin(1.0)}, {"acos(0.5)", std::acos(0.5)},
        {"exp(1)", M_E},              {"log(E)", 1},               {"abs(-3)", 3},
        {"squish(0)", 0.5},           {"gauss(0)", 1 / std::sqrt(2 * M_PI)},
        {"mod(7,3)", 1},              {"mod(-7,3)", 2},            {"mod(7.5,2)", 1.5},
        {"max(2,3)", 3},              {"min(2,3)", 2},             {"eq(2,2)", 1},
        {"eq(2,3)", 0},               {"gt(3,2)", 1},              {"gt(2,2)", 0},
        {"gte(2,2)", 1},              {"lt(2,3)", 1},              {"lt(2,2)", 0},
        {"lte(2,2)", 1},              {"isnan(0/0)", 1},           {"isnan(1)", 0},
        {"isinf(1/0)", 1},            {"isinf(-1/0)", 1},          {"isinf(1e308)", 0},
        {"floor(-1.5)", -2},          {"ceil(-1.5)", -1},          {"trunc(-1.5)", -1},
        {"round(2.5)", 3},            {"round(-2.5)", -3},         {"sqrt(16)", 4},
        {"not(0)", 1},                {"not(2)", 0},               {"not(0/0)", 0},
        {"pow(2,10)", 1024},          {"hypot(3,4)", 5},           {"gcd(12,18)", 6},
        {"gcd(0,5)", 5},              {"if(0,5)", 0},              {"if(1,5)", 5},
        {"if(0,5,7)", 7},             {"if(0/0,5)", 5},            {"ifnot(1,5)", 0},
        {"ifnot(0,5)", 5},            {"ifnot(1,5,7)", 7},         {"bitand(12,10)", 8},
        {"bitor(12,10)", 14},         {"between(2,1,3)", 1},       {"between(3,1,3)", 1},
        {"between(4,1,3)", 0},        {"between(0,1,3)", 0},       {"clip(5,0,3)", 3},
        {"clip(-1,0,3)", 0},          {"clip(2,0,3)", 2},          {"atan2(1,1)", M_PI / 4},
        {"lerp(2,4,0.5)", 3},         {"sgn(-3)", -1},             {"sgn(0)", 0},
        {"sgn(5)", 1},                {"-sin(1)", -std::sin(1.0)}, {"-squish(0)", -0.5},
        {"st(3,7);ld(3)", 7},         {"ld(1)", 0},                {"st(12,4);ld(9)", 4},
        {"st(-5,4);ld(0)", 4},        {"taylor(1,1)", M_E},        {"taylor(1,2,1)", std::exp(2.0)},
        {"st(0,0);while(lt(ld(0),10),st(0,ld(0)+1))", 10},
        {"while(0,1)", NAN},
    };
    for (const Case &c : cases) {
        int err = 0;
        const double v = eval_str(c.expr, &err);
        // NaN compares unequal to itself, so it needs its own branch. In the table it also stands
        // for the expected EINVAL.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(v)) << c.expr;
            EXPECT_EQ(err, NXERROR(EINVAL)) << c.expr;
        } else {
            // The tolerance grows with the expected value: about 1e-12 near zero and about 1e-9
            // for 1024.
            EXPECT_NEAR(v, c.value, 1e-12 * (1 + std::fabs(c.value))) << c.expr;
            EXPECT_EQ(err, 0) << c.expr;
        }
    }
    // NaN operands and a clip range whose minimum exceeds its maximum have no meaningful result,
    // so NaN comes back.
    EXPECT_TRUE(std::isnan(eval_str("bitand(0/0,1)")));
    EXPECT_TRUE(std::isnan(eval_str("clip(1,3,0)")));
    EXPECT_TRUE(std::isnan(eval_str("clip(1,0/0,3)")));
    // root varies variable 0 between 0 and the second argument until the expression is zero; x*x -
    // 2 crosses zero at the square root of 2.
    EXPECT_NEAR(eval_str("root(ld(0)*ld(0)-2,5)"), std::sqrt(2.0), 1e-9);
    // The series leaves its variable as it found it.
    EXPECT_EQ(eval_str("st(0,42);taylor(ld(0),0.5);ld(0)"), 42);
    EXPECT_GT(eval_str("time(0)"), 1.5e9);
}

TEST(Eval, PrintLogsAtTheGivenLevel)
{
    // The capture has to exist before the expressions run, since print logs while it is evaluated.
    // It also returns its argument, so it can be wrapped around part of a larger expression.
    LogCapture cap;
    EXPECT_EQ(eval_str("print(3)"), 3);
    // The second argument is the log level: 16 arrives as the error level, while the call without
    // it used info.
    EXPECT_EQ(eval_str("print(2.5,16)"), 2.5);
    const auto entries = cap.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, NX_LOG_INFO);
    EXPECT_EQ(entries[0].text, "3.000000\n");
    EXPECT_EQ(entries[1].level, NX_LOG_ERROR);
    EXPECT_EQ(entries[1].text, "2.500000\n");
}

TEST(Eval, SyntaxErrorsAreLoggedExactly)
{
    struct ErrCase {
        const char *expr;
        const char *message;  // null: refused without a message
    };
    // Messages quote the text from the point where parsing stopped, or the whole input. For "1 )"
    // the quoted input still has its space although spaces are dropped for parsing. A known
    // function with the wrong number of arguments fails without a message.
    const ErrCase cases[] = {
        {"1+", "Undefined constant or missing '(' in ''\n"},
        {"foo", "Undefined constant or missing '(' in 'foo'\n"},
        {"1)", "Invalid chars ')' at the end of expression '1)'\n"},
        {"1 )", "Invalid chars ')' at the end of expression '1 )'\n"},
        {"(1", "Missing ')' in '(1'\n"},
        {"max(1,2", "Missing ')' or too many args in 'max(1,2'\n"},
        {"foo(1)", "Unknown function in 'foo(1)'\n"},
        {"sin(1,2)", nullptr},
        {"max(1)", nullptr},
        {"max(1,2,3)", nullptr},
        {"clip(1,2)", nullptr},
        {"print(1,)", "Undefined constant or missing '(' in ')'\n"},
    };
    for (const ErrCase &c : cases) {
        // A fresh capture per case keeps the entries of earlier cases out of the count.
        LogCapture cap;
        int err = 0;
        const double v = eval_str(c.expr, &err);
        EXPECT_EQ(err, NXERROR(EINVAL)) << c.expr;
        // The helper starts its result at 0, so NaN here shows that a failed parse also writes the
        // result.
        EXPECT_TRUE(std::isnan(v)) << c.expr;
        const auto entries = cap.entries();
        if (c.message) {
            ASSERT_EQ(entries.size(), 1u) << c.expr;
            EXPECT_EQ(entries[0].level, NX_LOG_ERROR);
            EXPECT_EQ(entries[0].text, c.message);
        } else {
            EXPECT_TRUE(entries.empty()) << c.expr;
        }
    }
}

TEST(Eval, DepthLimitsFailCleanly)
{
    LogCapture cap;
    // 101 terms, or 100 operators, are the longest chain accepted, whichever operator is used
    // here. One more gives ENOMEM, whereas nesting that is too deep gives EINVAL, so the two
    // limits can be told apart.
    EXPECT_EQ(parse_ret(chain(101, "+")), 0);
    EXPECT_EQ(parse_ret(chain(102, "+")), NXERROR(ENOMEM));
    EXPECT_EQ(parse_ret(chain(101, "^")), 0);
    EXPECT_EQ(parse_ret(chain(102, "*")), NXERROR(ENOMEM));
    EXPECT_EQ(parse_ret(chain(102, ";")), NXERROR(ENOMEM));
    // Far beyond any limit: refused without exhausting the stack.
    EXPECT_EQ(parse_ret(chain(200000, "-")), NXERROR(ENOMEM));
    EXPECT_EQ(parse_ret(std::string(200000, '(') + "1" + std::string(200000, ')')),
              NXERROR(EINVAL));
    // Function calls nest like parentheses and must use up the same kind of budget, or this input
    // would recurse 100000 levels deep.
    std::string calls;
    for (int i = 0; i < 100000; i++)
        calls += "sin(";
    calls += '1';
    calls.append(100000, ')');
    EXPECT_EQ(parse_ret(calls), NXERROR(EINVAL));

    // The top-level sequence counts against the nesting budget of 100.
    EXPECT_EQ(parse_ret(std::string(99, '(') + "1" + std::string(99, ')')), 0);
    EXPECT_EQ(parse_ret(std::string(100, '(') + "1" + std::string(100, ')')), NXERROR(EINVAL));
    // Both limits refuse silently, so none of the parses above may have logged anything.
    EXPECT_TRUE(cap.entries().empty());

    // The longest accepted chain must also evaluate, so the evaluator has to cope with the depth
    // that the parser lets through.
    double v = 0;
    EXPECT_EQ(nx_expr_parse_and_eval(&v, chain(101, "+").c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              0);
    EXPECT_EQ(v, 101);
}

TEST(Eval, RunawayEvaluationIsBounded)
{
    // Each of these would run (practically) forever; evaluation gives up
    // with NaN once its work budget is spent.
    int err = 0;
    EXPECT_TRUE(std::isnan(eval_str("while(1,1)", &err)));
    EXPECT_EQ(err, NXERROR(EINVAL));
    // The budget has to span both loops: if it were renewed for each inner loop, the outer one
    // would go on forever.
    EXPECT_TRUE(std::isnan(eval_str("while(1,while(1,1))")));
    // The 80 levels stay below the nesting limit, so the NaN comes from evaluation and not from a
    // refused parse. Cost explodes once a level evaluates its argument more than once: at two
    // evaluations per level, 80 levels need 2^80.
    std::string nested = "1";
    for (int i = 0; i < 80; i++)
        nested = "sgn(" + nested + ")";
    EXPECT_TRUE(std::isnan(eval_str(nested.c_str())));
}

double twice(void *, double x) { return 2 * x; }
// Shares its name with a built-in. The table expects sin(0) to be 0, so this 1000 must not appear.
double sin_override(void *, double) { return 1000; }
// Not symmetric, so exchanged arguments would change the result.
double sub(void *, double x, double y) { return x - y; }

TEST(Eval, CallerConstantsAndFunctions)
{
    // Name lists end with a null pointer, and values and functions are matched to them by index.
    // X_1 begins with X, so names must be matched whole. The caller's PI of 3 wins over the
    // built-in constant, but the built-in sin wins over the caller's function.
    const char *const const_names[] = {"X", "PI", "X_1", nullptr};
    const double const_values[] = {2, 3, 5};
    const char *const f1_names[] = {"twice", "sin", nullptr};
    const NXExprFunc1 f1[] = {twice, sin_override};
    const char *const f2_names[] = {"sub", nullptr};
    const NXExprFunc2 f2[] = {sub};

    const Case cases[] = {
        {"X", 2},              {"-X", -2},        {"PI", 3},       {"X_1", 5},
        {"twice(X)", 4},       {"-twice(X)", -4}, {"sin(0)", 0},   {"sub(X,1)", 1},
        {"sub(10,X)*X_1", 40},
        // The second argument of a two-argument function is evaluated first.
        {"sub(st(0,1),st(0,2));ld(0)", 1},
    };
    for (const Case &c : cases) {
        double v = 0;
        EXPECT_EQ(nx_expr_parse_and_eval(&v, c.expr, const_names, const_values, f1_names, f1,
                                         f2_names, f2, nullptr, 0, nullptr),
                  0)
            << c.expr;
        EXPECT_DOUBLE_EQ(v, c.value) << c.expr;
    }

    NXExpr *e = nullptr;
    // Parsing takes the names and functions but no constant values; those are passed on each
    // evaluation, which lets one tree run with different values.
    ASSERT_EQ(nx_expr_parse(&e, "X*X+twice(X_1)+sub(X,twice(PI))", const_names, f1_names, f1,
                            f2_names, f2, 0, nullptr),
              0);
    // Slots follow the order of the name lists. X appears three times, PI and X_1 once each; twice
    // is called two times, sin not at all and sub once. The last argument of nx_expr_count_func
    // chooses between one- and two-argument functions.
    unsigned vars[3] = {}, fn1[2] = {}, fn2[1] = {};
    EXPECT_EQ(nx_expr_count_vars(e, vars, 3), 0);
    EXPECT_EQ(vars[0], 3u);
    EXPECT_EQ(vars[1], 1u);
    EXPECT_EQ(vars[2], 1u);
    EXPECT_EQ(nx_expr_count_func(e, fn1, 2, 1), 0);
    EXPECT_EQ(fn1[0], 2u);
    EXPECT_EQ(fn1[1], 0u);
    EXPECT_EQ(nx_expr_count_func(e, fn2, 1, 2), 0);
    EXPECT_EQ(fn2[0], 1u);
    // Only indices below the size are counted.
    unsigned one[1] = {};
    EXPECT_EQ(nx_expr_count_vars(e, one, 1), 0);
    EXPECT_EQ(one[0], 3u);
    EXPECT_EQ(nx_expr_count_vars(e, one, 0), NXERROR(EINVAL));
    EXPECT_EQ(nx_expr_count_vars(e, nullptr, 1), NXERROR(EINVAL));
    EXPECT_EQ(nx_expr_count_vars(nullptr, one, 1), NXERROR(EINVAL));

    // With X = 10, PI = 0 and X_1 = 1 the terms are 10 x 10, 2 x 1 and 10 - 0, giving 112.
    const double other[] = {10, 0, 1};
    EXPECT_DOUBLE_EQ(nx_expr_eval(e, other, nullptr), 100 + 2 + 10);
    nx_expr_free(e);
    nx_expr_free(nullptr);
}

TEST(Eval, StoredVariablesPersistAcrossEvaluations)
{
    NXExpr *e = nullptr;
    ASSERT_EQ(nx_expr_parse(&e, "st(0, ld(0) + 1)", nullptr, nullptr, nullptr, nullptr,
                            nullptr, 0, nullptr),
              0);
    // The variables belong to the parsed expression and start at 0. Repeated evaluations therefore
    // differ, and a caller wanting a clean start has to store into them or parse again.
    EXPECT_EQ(nx_expr_eval(e, nullptr, nullptr), 1);
    EXPECT_EQ(nx_expr_eval(e, nullptr, nullptr), 2);
    EXPECT_EQ(nx_expr_eval(e, nullptr, nullptr), 3);
    nx_expr_free(e);
}

// Independent model of the generator for checking the exact sequence.
struct Sfc64 {
    uint64_t a, b, c, n;
    // All three state words start from the seed and the counter from 1. Twelve outputs are thrown
    // away so that even a seed of 0 is well mixed before the first one is used.
    explicit Sfc64(uint64_t seed) : a(seed), b(seed), c(seed), n(1)
    {
        for (int i = 0; i < 12; i++)
            next();
    }
    uint64_t next()
    {
        // The order matters: a is renewed from the old b, and b from the old c, before c itself
        // changes. Unsigned sums wrap modulo 2^64 by design, and the two shifts of c rotate it
        // left by 24 bits. From seed 0, the first warm-up step returns 0 + 0 + 1 = 1 and leaves c
        // at 1.
        const uint64_t r = a + b + n++;
        a = b ^ (b >> 11);
        b = c + (c << 3);
        c = ((c << 24) | (c >> 40)) + r;
        return r;
    }
};

NXExpr *parse_simple(const char *s)
{
    NXExpr *e = nullptr;
    EXPECT_EQ(nx_expr_parse(&e, s, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    return e;
}

TEST(Eval, RandomGeneratorsSeedFromTheirVariable)
{
    // Two trees of the same text are evaluated in turn. Equal values show that each keeps its own
    // generator state, so neither advances the other.
    NXExpr *a = parse_simple("random(0)");
    NXExpr *b = parse_simple("random(0)");
    Sfc64 model(0);
    for (int i = 0; i < 4; i++) {
        // The factor is about 2^-64 and scales a 64-bit output to the range 0 to 1. The upper end
        // is included, since the largest outputs round up to 2^64 when converted to double.
        const double expect = static_cast<double>(model.next()) * 5.421010862427522e-20;
        const double va = nx_expr_eval(a, nullptr, nullptr);
        EXPECT_EQ(va, expect);
        EXPECT_EQ(nx_expr_eval(b, nullptr, nullptr), va);
        EXPECT_GE(va, 0);
        EXPECT_LE(va, 1);
    }
    nx_expr_free(a);
    nx_expr_free(b);

    // ld(0) holds the raw output after a draw.
    NXExpr *raw = parse_simple("random(0);ld(0)");
    EXPECT_EQ(nx_expr_eval(raw, nullptr, nullptr), static_cast<double>(Sfc64(0).next()));
    nx_expr_free(raw);

    // st() re-seeds from the stored value.
    NXExpr *seeded = parse_simple("st(0,5);random(0)");
    Sfc64 five(5);
    const double first = static_cast<double>(five.next()) * 5.421010862427522e-20;
    EXPECT_EQ(nx_expr_eval(seeded, nullptr, nullptr), first);
    // The store runs again on each evaluation, so the sequence restarts and the first value
    // repeats.
    EXPECT_EQ(nx_expr_eval(seeded, nullptr, nullptr), first);
    nx_expr_free(seeded);

    // A negative seed is taken in two's complement.
    NXExpr *neg = parse_simple("st(2,-1);random(2)");
    // Seed -1 becomes 2^64 - 1, the value the model is given.
    EXPECT_EQ(nx_expr_eval(neg, nullptr, nullptr),
              static_cast<double>(Sfc64(UINT64_MAX).next()) * 5.421010862427522e-20);
    nx_expr_free(neg);

    NXExpr *ri = parse_simple("randomi(1,10,20)");
    // The first argument names the variable with the generator state; the other two bound the
    // result.
    for (int i = 0; i < 20; i++) {
        const double v = nx_expr_eval(ri, nullptr, nullptr);
        EXPECT_GE(v, 10);
        EXPECT_LE(v, 20);
    }
    nx_expr_free(ri);
}

TEST(Eval, ParseAndEvalResults)
{
    double v = 1;
    // 0/0 parses, but its NaN value alone turns the return code into EINVAL; the result is still
    // written over the initial 1.
    EXPECT_EQ(nx_expr_parse_and_eval(&v, "0/0", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr),
              NXERROR(EINVAL));
    EXPECT_TRUE(std::isnan(v));

    // A recognisable address used as a marker. It doesn't point to an expression, so it must not
    // be evaluated or freed.
    NXExpr *e = reinterpret_cast<NXExpr *>(&v);
    LogCapture cap;
    EXPECT_EQ(nx_expr_parse(&e, "1+", nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              NXERROR(EINVAL));
    EXPECT_EQ(e, reinterpret_cast<NXExpr *>(&v));  // untouched on failure
}

TEST(Eval, Strtod)
{
    struct {
        const char *text;
        double value;
        size_t consumed;
    } const cases[] = {
        {"12xyz", 12, 2}, {"12abc", 12e-18, 3}, {"1.5k", 1500, 4},  {"2Gi", 2147483648.0, 3}, {"1KiBx", 8192, 4},
        {"0x1F", 31, 4},  {"3dB", std::pow(10, 3.0 / 20), 3},        {"1e3", 1000, 3},
        {"1e", 1, 1},     {"1x", 1, 1},       {"abc", 0, 0},            {"", 0, 0},
    };
    for (const auto &c : cases) {
        char *tail = nullptr;
        const double v = nx_strtod(c.text, &tail);
        EXPECT_NEAR(v, c.value, 1e-9 * (1 + std::fabs(c.value))) << c.text;
        EXPECT_EQ(static_cast<size_t>(tail - c.text), c.consumed) << c.text;
    }
    // The tail pointer is optional.
    EXPECT_EQ(nx_strtod("4", nullptr), 4);
}

}  // namespace
