// Expression evaluator: a recursive-descent parser into a tree of nodes and
// a tree walker. Parse and tree depth are bounded so that neither parsing
// nor evaluation can exhaust the stack, and the work of one evaluation is
// bounded so that no expression (loops, nested series, doubly evaluated
// arguments) can keep the caller busy indefinitely.
#include "libnxutil/eval.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/time.h"
#include "libnxutil/version.h"

namespace {

// Slots 0 to 9 for st and ld. The same index selects a random generator, one for each slot.
constexpr int kVars = 10;
// Greatest depth of a tree. A leaf has depth 0 and an operator one more than its deeper operand,
// so a plain sum of 101 terms reaches 100 and one more term is refused.
constexpr int kMaxDepth = 100;
// Calls of parse_expr that may be active at once. The whole expression takes one, so 99 nested
// parentheses parse and a hundredth fails.
constexpr int kNestingBudget = 100;

// Node evaluations allowed in one nx_expr_eval call. Far above anything a
// real per-frame expression needs (a simple counting while loop runs some
// two million times within it), small enough that a runaway expression
// returns within a few hundredths of a second, and within a second even
// under the sanitizers. Once spent, every node gives NaN, loops stop and
// the evaluation as a whole gives NaN.
constexpr int64_t kEvalBudget = int64_t(1) << 24;

// A new function needs a name in builtin_funcs and a case in eval_node, plus a case in verify_expr
// unless it takes exactly two arguments. The value is stored in the 8-bit type field of a node.
enum ExprKind : uint8_t {
    e_value, e_const, e_func0, e_func1, e_func2,
    e_squish, e_gauss, e_ld, e_isnan, e_isinf,
    e_mod, e_max, e_min, e_eq, e_gt, e_gte, e_lte, e_lt,
    e_pow, e_mul, e_div, e_add,
    e_last, e_st, e_while, e_taylor, e_root, e_floor, e_ceil, e_trunc, e_round,
    e_sqrt, e_not, e_random, e_hypot, e_gcd,
    e_if, e_ifnot, e_print, e_bitand, e_bitor, e_between, e_clip, e_atan2, e_lerp,
    e_sgn, e_randomi,
};

// Small fast chaotic generator (sfc64); counter 0 means "not seeded".
struct PrngState {
    uint64_t a, b, c, counter;
};

}  // namespace

// One node of the tree, which owns the nodes in param. Unused params are null and come after the
// used ones.
struct NXExpr {
    uint8_t type;
    uint8_t root;
    // Height of the subtree, 0 for numbers and constants. Parentheses add nothing, because a group
    // is represented by its inner node.
    int16_t depth;
    // Position in the caller's constant or function table; meaningful for e_const, e_func1 and
    // e_func2.
    int index;
    double value;  // the number itself, or the factor applied to the result
    // type decides which member is set: func0 for e_func0, func1 for e_func1, func2 for e_func2.
    union {
        double (*func0)(double);
        NXExprFunc1 func1;
        NXExprFunc2 func2;
    } a;
    NXExpr *param[3];
    // var and prng_state are allocated for the root alone, once parsing has succeeded, and stay
    // null elsewhere. They outlive an evaluation, so a value stored by st is still there in the
    // next nx_expr_eval on the same tree.
    double *var;
    PrngState *prng_state;
};

namespace {

// Parsing (and evaluation) state; it is also the logging context, so the
// class pointer comes first.
struct Parser {
    const NXClass *klass;
    // Nesting levels left for parse_expr, lowered on entry and raised again on exit.
    int stack_index;
    // Next unread character of the copy without whitespace; null during evaluation.
    const char *s;
    const double *const_values;
    const char *const *const_names;
    const NXExprFunc1 *funcs1;
    const char *const *func1_names;
    const NXExprFunc2 *funcs2;
    const char *const *func2_names;
    void *opaque;
    int log_offset;
    void *log_ctx;
    double *var;
    PrngState *prng_state;
    // Node evaluations left; it stays at -1 once they are spent.
    int64_t budget;
};

const NXClass eval_class = {
    .class_name = "Eval",
    .item_name = nx_default_item_name,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = offsetof(Parser, log_offset),
    .parent_log_context_offset = offsetof(Parser, log_ctx),
};

// ---------------------------------------------------------------- numbers

struct SIPrefix {
    char c;
    int exp;
    double dec;
};

constexpr SIPrefix si_prefixes[] = {
    {'y', -24, 1e-24}, {'z', -21, 1e-21}, {'a', -18, 1e-18}, {'f', -15, 1e-15},
    {'p', -12, 1e-12}, {'n', -9, 1e-9},   {'u', -6, 1e-6},   {'m', -3, 1e-3},
    {'c', -2, 1e-2},   {'d', -1, 1e-1},   {'h', 2, 1e2},     {'k', 3, 1e3},
    {'K', 3, 1e3},     {'M', 6, 1e6},     {'G', 9, 1e9},     {'T', 12, 1e12},
    {'P', 15, 1e15},   {'E', 18, 1e18},   {'Z', 21, 1e21},   {'Y', 24, 1e24},
};

const SIPrefix *find_si_prefix(char c)
{
    for (const SIPrefix &p : si_prefixes)
        if (p.c == c)
            return &p;
    return nullptr;
}

bool is_ident_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when s starts with the name and the name is not followed by more of
// an identifier.
bool strmatch(const char *s, const char *name)
{
    size_t i = 0;
    for (; name[i]; i++)
        if (name[i] != s[i])
            return false;
    // Keeps "sin" from matching "sinh(1)", so the order of names within a table does not matter.
    return !is_ident_char(s[i]);
}

// ---------------------------------------------------------------- nodes

NXExpr *new_node(int type, double value)
{
    // Zeroed memory makes the params, var and prng_state null and the depth 0, which free_tree and
    // the parser rely on.
    NXExpr *e = static_cast<NXExpr *>(nx_mallocz(sizeof(NXExpr)));
    if (!e)
        return nullptr;
    e->type = static_cast<uint8_t>(type);
    e->value = value;
    return e;
}

// The recursion goes as deep as the tree, which kMaxDepth bounds.
void free_tree(NXExpr *e)
{
    if (!e)
        return;
    for (NXExpr *p : e->param)
        free_tree(p);
    nx_free(e->var);
    nx_free(e->prng_state);
    nx_free(e);
}

// Operator node over two operands; on failure the operands stay with the
// caller. Over-deep chains give the out-of-memory code.
int make_op(NXExpr **out, int type, NXExpr *p0, NXExpr *p1)
{
    const int depth = p0->depth > p1->depth ? p0->depth : p1->depth;
    if (depth >= kMaxDepth)
        return NXERROR(ENOMEM);
    NXExpr *e = new_node(type, 1);
    if (!e)
        return NXERROR(ENOMEM);
    e->param[0] = p0;
    e->param[1] = p1;
    e->depth = static_cast<int16_t>(depth + 1);
    *out = e;
    return 0;
}

// ---------------------------------------------------------------- parser

double etime(double)
{
    // The argument is ignored, yet verify_expr demands one, so the function is written as time(0).
    return nx_gettime() * 0.000001;
}

struct BuiltinFunc0 {
    const char *name;
    double (*func)(double);
};

// These wrappers have exactly the double(double) type that the table stores, so no overload has to
// be picked there.
double fabs_wrap(double x) { return std::fabs(x); }
double sinh_wrap(double x) { return std::sinh(x); }
double cosh_wrap(double x) { return std::cosh(x); }
double tanh_wrap(double x) { return std::tanh(x); }
double sin_wrap(double x) { return std::sin(x); }
double cos_wrap(double x) { return std::cos(x); }
double tan_wrap(double x) { return std::tan(x); }
double atan_wrap(double x) { return std::atan(x); }
double asin_wrap(double x) { return std::asin(x); }
double acos_wrap(double x) { return std::acos(x); }
double exp_wrap(double x) { return std::exp(x); }
double log_wrap(double x) { return std::log(x); }

const BuiltinFunc0 builtin_func0[] = {
    {"sinh", sinh_wrap}, {"cosh", cosh_wrap}, {"tanh", tanh_wrap}, {"sin", sin_wrap},
    {"cos", cos_wrap},   {"tan", tan_wrap},   {"atan", atan_wrap}, {"asin", asin_wrap},
    {"acos", acos_wrap}, {"exp", exp_wrap},   {"log", log_wrap},   {"abs", fabs_wrap},
    {"time", etime},
};

struct BuiltinFunc {
    const char *name;
    ExprKind kind;
};

constexpr BuiltinFunc builtin_funcs[] = {
    {"squish", e_squish}, {"gauss", e_gauss},     {"mod", e_mod},       {"max", e_max},
    {"min", e_min},       {"eq", e_eq},           {"gte", e_gte},       {"gt", e_gt},
    {"lte", e_lte},       {"lt", e_lt},           {"ld", e_ld},         {"isnan", e_isnan},
    {"isinf", e_isinf},   {"st", e_st},           {"while", e_while},   {"taylor", e_taylor},
    {"root", e_root},     {"floor", e_floor},     {"ceil", e_ceil},     {"trunc", e_trunc},
    {"round", e_round},   {"sqrt", e_sqrt},       {"not", e_not},       {"pow", e_pow},
    {"print", e_print},   {"random", e_random},   {"randomi", e_randomi}, {"hypot", e_hypot},
    {"gcd", e_gcd},       {"if", e_if},           {"ifnot", e_ifnot},   {"bitand", e_bitand},
    {"bitor", e_bitor},   {"between", e_between}, {"clip", e_clip},     {"atan2", e_atan2},
    {"lerp", e_lerp},     {"sgn", e_sgn},
};

struct BuiltinConst {
    const char *name;
    double value;
};

constexpr BuiltinConst builtin_consts[] = {
    {"E", 2.718281828459045},
    {"PI", 3.141592653589793},
    {"PHI", 1.618033988749895},
    {"QP2LAMBDA", 118},
};

// Declared early because parentheses and function arguments lead back here from parse_primary.
// From loosest to tightest, ';' joins subexpressions, '+' and '-' join terms, '*' and '/' join
// factors, and '^' joins primaries with their signs.
int parse_expr(NXExpr **e, Parser *p);

// Owns a node until released; keeps the error paths short.
struct NodeGuard {
    NXExpr *e;
    ~NodeGuard() { free_tree(e); }
    NXExpr *release()
    {
        NXExpr *r = e;
        e = nullptr;
        return r;
    }
};

// Tries a number, a constant, a parenthesised group and a function call, in that order. The node
// made at the start serves for all but the group, which hands back its own node and leaves this
// one to the guard. *e is written on success only.
int parse_primary(NXExpr **e, Parser *p)
{
    NodeGuard d{new_node(e_value, 1)};
    if (!d.e)
        return NXERROR(ENOMEM);
    const char *s0 = p->s;
    char *next = const_cast<char *>(p->s);

    d.e->value = nx_strtod(p->s, &next);
    if (next != p->s) {
        p->s = next;
        *e = d.release();
        return 0;
    }
    // nx_strtod has left its result here; a constant or function needs the neutral factor 1
    // instead.
    d.e->value = 1;

    // The caller's constants come before the built-in ones, so a caller's E hides the built-in E.
    // Only the index is kept, and the value is looked up at evaluation.
    for (int i = 0; p->const_names && p->const_names[i]; i++) {
        if (strmatch(p->s, p->const_names[i])) {
            p->s += strlen(p->const_names[i]);
            d.e->type = e_const;
            d.e->index = i;
            *e = d.release();
            return 0;
        }
    }
    for (const BuiltinConst &c : builtin_consts) {
        if (strmatch(p->s, c.name)) {
            p->s += strlen(c.name);
            d.e->value = c.value;
            *e = d.release();
            return 0;
        }
    }

    const char *paren = strchr(p->s, '(');
    if (!paren) {
        nx_log(p, NX_LOG_ERROR, "Undefined constant or missing '(' in '%s'\n", s0);
        return NXERROR(EINVAL);
    }
    p->s = paren + 1;

    if (*s0 == '(') {
        NXExpr *group = nullptr;
        int ret = parse_expr(&group, p);
        if (ret < 0)
            return ret;
        NodeGuard g{group};
        if (*p->s != ')') {
            nx_log(p, NX_LOG_ERROR, "Missing ')' in '%s'\n", s0);
            return NXERROR(EINVAL);
        }
        p->s++;
        *e = g.release();
        return 0;
    }

    // Parsed straight into the guarded node, so a later failure also frees the arguments read so
    // far.
    int ret = parse_expr(&d.e->param[0], p);
    if (ret < 0)
        return ret;
    // A failing further argument ends the parse like a failing first one:
    // its error has been logged and the expression cannot be what was meant.
    for (int i = 1; i < 3 && *p->s == ','; i++) {
        p->s++;
        ret = parse_expr(&d.e->param[i], p);
        if (ret < 0)
            return ret;
    }
    if (*p->s != ')') {
        nx_log(p, NX_LOG_ERROR, "Missing ')' or too many args in '%s'\n", s0);
        return NXERROR(EINVAL);
    }
    p->s++;

    int depth = 0;
    for (NXExpr *a : d.e->param)
        if (a && a->depth > depth)
            depth = a->depth;
    // The same limit as in make_op, reached here through nested calls.
    if (depth + 1 > kMaxDepth)
        return NXERROR(EINVAL);
    d.e->depth = static_cast<int16_t>(depth + 1);

    // s0 still points at the name. Built-in functions are tried first, so a caller's function of
    // the same name is not reached.
    for (const BuiltinFunc0 &f : builtin_func0) {
        if (strmatch(s0, f.name)) {
            d.e->type = e_func0;
            d.e->a.func0 = f.func;
            *e = d.release();
            return 0;
        }
    }
    for (const BuiltinFunc &f : builtin_funcs) {
        if (strmatch(s0, f.name)) {
            d.e->type = f.kind;
            *e = d.release();
            return 0;
        }
    }
    for (int i = 0; p->func1_names && p->func1_names[i]; i++) {
        if (strmatch(s0, p->func1_names[i])) {
            d.e->type = e_func1;
            // The function pointer is copied into the node, so evaluation does not need the tables
            // given to the parser.
            d.e->a.func1 = p->funcs1[i];
            d.e->index = i;
            *e = d.release();
            return 0;
        }
    }
    for (int i = 0; p->func2_names && p->func2_names[i]; i++) {
        if (strmatch(s0, p->func2_names[i])) {
            d.e->type = e_func2;
            d.e->a.func2 = p->funcs2[i];
            d.e->index = i;
            *e = d.release();
            return 0;
        }
    }
    nx_log(p, NX_LOG_ERROR, "Unknown function in '%s'\n", s0);
    return NXERROR(EINVAL);
}

// Reads an optional sign: -1, 0 or 1. A '-' that begins a decibel number
// stays with the number, so "-6dB" is 10^(-6/20) rather than -(10^(6/20)).
int read_sign(Parser *p)
{
    const int sign = (*p->s == '+') - (*p->s == '-');
    if (sign < 0) {
        char *next;
        const double ignored = strtod(p->s, &next);
        (void)ignored;
        if (next != p->s && next[0] == 'd' && next[1] == 'B')
            return 0;
    }
    // sign & 1 is 1 for both 1 and -1, so either sign is skipped, and without a sign nothing is.
    p->s += sign & 1;
    return sign;
}

// A leading sign applies to the whole power, so -2^2 is -(2^2) = -4. A chain of '^' groups from
// the left, so 2^3^2 is (2^3)^2 = 64.
int parse_factor(NXExpr **e, Parser *p)
{
    const int sign = read_sign(p);
    NXExpr *base = nullptr;
    int ret = parse_primary(&base, p);
    if (ret < 0)
        return ret;
    while (*p->s == '^') {
        p->s++;
        const int sign2 = read_sign(p);
        NXExpr *exponent = nullptr;
        ret = parse_primary(&exponent, p);
        if (ret < 0) {
            free_tree(base);
            return ret;
        }
        // sign2 | 1 maps 0 and 1 to 1 and keeps -1. The sign goes into the node's factor, so no
        // negation node is needed: in 2^-1 the exponent node simply holds -1.
        exponent->value *= (sign2 | 1);
        NXExpr *op = nullptr;
        ret = make_op(&op, e_pow, base, exponent);
        if (ret < 0) {
            free_tree(base);
            free_tree(exponent);
            return ret;
        }
        base = op;
    }
    base->value *= (sign | 1);
    *e = base;
    return 0;
}

// Left-associative chain of operands joined by the given operators.
template <int (*Next)(NXExpr **, Parser *)>
int parse_chain(NXExpr **e, Parser *p, const char *ops, int (*kind_of)(char))
{
    NXExpr *left = nullptr;
    int ret = Next(&left, p);
    if (ret < 0)
        return ret;
    // The test for the end is needed because strchr also finds the terminating zero of ops.
    while (*p->s && strchr(ops, *p->s)) {
        const int kind = kind_of(*p->s);
        if (kind != e_add)  // a '+' or '-' stays as the sign of the next factor
            p->s++;
        NXExpr *right = nullptr;
        ret = Next(&right, p);
        if (ret < 0) {
            free_tree(left);
            return ret;
        }
        NXExpr *op = nullptr;
        // Subtraction is a sum with a negated first factor: 3-2*4 becomes 3 + (-2)*4 = -5.
        ret = make_op(&op, kind, left, right);
        if (ret < 0) {
            free_tree(left);
            free_tree(right);
            return ret;
        }
        left = op;
    }
    *e = left;
    return 0;
}

int term_kind(char c) { return c == '*' ? e_mul : e_div; }
int sum_kind(char) { return e_add; }
int last_kind(char) { return e_last; }

int parse_term(NXExpr **e, Parser *p) { return parse_chain<parse_factor>(e, p, "*/", term_kind); }
int parse_subexpr(NXExpr **e, Parser *p) { return parse_chain<parse_term>(e, p, "+-", sum_kind); }

int parse_expr(NXExpr **e, Parser *p)
{
    if (p->stack_index <= 0)
        return NXERROR(EINVAL);
    p->stack_index--;
    const int ret = parse_chain<parse_subexpr>(e, p, ";", last_kind);
    // Restored on failure as well, so the count stays balanced on every path.
    p->stack_index++;
    return ret;
}

// The parser takes up to three arguments for any function; the number each kind needs is checked
// here. eval_node follows its arguments without testing the required ones, so a tree must pass
// this check before it is evaluated.
bool verify_expr(const NXExpr *e)
{
    if (!e)
        return false;
    const NXExpr *const *a = e->param;
    switch (e->type) {
    case e_value:
    case e_const:
        return true;
    case e_func0: case e_func1: case e_squish: case e_gauss: case e_ld: case e_isnan:
    case e_isinf: case e_floor: case e_ceil: case e_trunc: case e_round: case e_sqrt:
    case e_not: case e_random: case e_sgn:
        return verify_expr(a[0]) && !a[1];
    // The third argument is optional: the else branch of if and ifnot, or the slot that taylor
    // uses as its counter.
    case e_if: case e_ifnot: case e_taylor:
        return verify_expr(a[0]) && verify_expr(a[1]) && (!a[2] || verify_expr(a[2]));
    case e_print:
        return verify_expr(a[0]) && (!a[1] || verify_expr(a[1]));
    case e_between: case e_clip: case e_lerp: case e_randomi:
        return verify_expr(a[0]) && verify_expr(a[1]) && verify_expr(a[2]);
    default:
        return verify_expr(a[0]) && verify_expr(a[1]) && !a[2];
    }
}

// ---------------------------------------------------------------- evaluator

// Index argument of ld/st/random/taylor: truncated and clamped to 0..9.
int var_index(double d)
{
    // Converting a double that int cannot hold is undefined, so such values and NaN give 0. Thus
    // 3.9 gives 3, 12 gives 9, -5 gives 0 and 1e20 gives 0.
    if (!(d > INT_MIN - 1.0 && d < INT_MAX + 1.0))
        return 0;
    const int i = static_cast<int>(d);
    return i < 0 ? 0 : i > kVars - 1 ? kVars - 1 : i;
}

// Truncation to a signed 64-bit integer, saturating; NaN gives 0.
int64_t to_int64(double d)
{
    if (std::isnan(d))
        return 0;
    // Compared with 2^63 itself, since INT64_MAX has no exact double.
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Seed conversion: truncation modulo 2^64 (two's complement for negatives).
uint64_t to_seed(double d)
{
    if (std::isnan(d) || std::isinf(d))
        return 0;
    const double m = std::fmod(std::trunc(d), 18446744073709551616.0);
    // fmod keeps the sign, and converting a negative double to unsigned is undefined, so the
    // magnitude is converted and then subtracted: -1 gives 2^64 - 1.
    if (m < 0)
        return 0 - static_cast<uint64_t>(-m);
    return static_cast<uint64_t>(m);
}

uint64_t sfc64_next(PrngState *s)
{
    const uint64_t r = s->a + s->b + s->counter++;
    s->a = s->b ^ (s->b >> 11);
    s->b = s->c + (s->c << 3);
    s->c = ((s->c << 24) | (s->c >> 40)) + r;
    return r;
}

// Draws from the generator of one slot. On first use, or after st has reset the counter, the
// slot's current value is the seed, and 12 draws are discarded to spread it through the state.
// Each result is written back to the slot, where ld can read it, but it does not reseed a running
// generator.
uint64_t next_random(Parser *p, int idx)
{
    PrngState *s = &p->prng_state[idx];
    if (!s->counter) {
        const uint64_t seed = to_seed(p->var[idx]);
        s->a = s->b = s->c = seed;
        s->counter = 1;
        for (int i = 0; i < 12; i++)
            sfc64_next(s);
    }
    const uint64_t r = sfc64_next(s);
    p->var[idx] = static_cast<double>(r);
    return r;
}

constexpr double kTwoPowMinus64 = 5.421010862427522e-20;

int log_level_of(double d)
{
    if (std::isnan(d))
        return NX_LOG_INFO;
    // Clamped because a conversion outside the range of int is undefined.
    if (d <= INT_MIN)
        return INT_MIN;
    if (d >= INT_MAX)
        return INT_MAX;
    return static_cast<int>(d);
}

// Swaps the nibbles, then the pairs, then the single bits: 1 becomes 128, 2 becomes 64 and 3
// becomes 192.
unsigned bit_reverse8(unsigned v)
{
    v &= 255;
    v = ((v & 0xF0) >> 4) | ((v & 0x0F) << 4);
    v = ((v & 0xCC) >> 2) | ((v & 0x33) << 2);
    v = ((v & 0xAA) >> 1) | ((v & 0x55) << 1);
    return v;
}

double eval_expr(Parser *p, const NXExpr *e);

bool exhausted(const Parser *p)
{
    return p->budget < 0;
}

// Sums f(i) * x^i / i! for i from 0, where f is the first argument evaluated with i in the chosen
// slot. With f constantly 1 and x = 1 the terms 1, 1, 0.5 and so on add up to about 2.71828.
double eval_taylor(Parser *p, const NXExpr *e)
{
    double t = 1, d = 0;
    const double x = eval_expr(p, e->param[1]);
    const int id = e->param[2] ? var_index(eval_expr(p, e->param[2])) : 0;
    const double var0 = p->var[id];
    for (int i = 0; i < 1000 && !exhausted(p); i++) {
        const double ld = d;
        p->var[id] = i;
        const double v = eval_expr(p, e->param[0]);
        d += t * v;
        // Stops once a term no longer changes the sum. A zero f(i) does not count, as later terms
        // of a series with gaps may still matter.
        if (ld == d && v)
            break;
        // Turns x^i / i! into the next weight without computing a power or a factorial.
        t *= x / (i + 1);
    }
    // Gives the slot back its old value, so the counter is not visible outside.
    p->var[id] = var0;
    return d;
}

// Looks for an x in slot 0 at which the first argument is zero. Samples are taken until both a
// non-positive and a non-negative value are known at non-negative x, then the interval between
// them is halved. For ld(0)-3 with a limit of 10, the samples 10 and 0 give 7 and -3, and the
// midpoints 5, 2.5, 3.75 and so on close in on 3.
double eval_root(Parser *p, const NXExpr *e)
{
    double low = -1, high = -1, v, low_v = -DBL_MAX, high_v = DBL_MAX;
    const double var0 = p->var[0];
    const double x_max = eval_expr(p, e->param[1]);

    for (int i = -1; i < 1023 && !exhausted(p); i++) {
        if (i < 255) {
            // Visits the 256 grid points from 0 to x_max in bit-reversed order, so early samples
            // are already spread out. i = -1 wraps to 255 and gives x_max itself; 0, 1 and 2 then
            // give 0, 128/255 and 64/255 of it.
            p->var[0] = bit_reverse8(static_cast<unsigned>(i)) * x_max / 255;
        } else {
            // After the grid, probes around the best points so far, at distances that shrink by a
            // tenth each time. The low bits of i alternate the side and choose which point to
            // start from.
            p->var[0] = x_max * std::pow(0.9, i - 255);
            if (i & 1)
                p->var[0] *= -1;
            if (i & 2)
                p->var[0] += low;
            else
                p->var[0] += high;
        }
        v = eval_expr(p, e->param[0]);
        // low and high are named after the sign of the function's value, not after their order in
        // x: low may be the larger x.
        if (v <= 0 && v > low_v) {
            low = p->var[0];
            low_v = v;
        }
        if (v >= 0 && v < high_v) {
            high = p->var[0];
            high_v = v;
        }
        if (low >= 0 && high >= 0) {
            for (int j = 0; j < 1000 && !exhausted(p); j++) {
                p->var[0] = (low + high) * 0.5;
                // The midpoint equals an end once no double lies between them. An exact zero sets
                // both ends to the midpoint and stops here on the next pass.
                if (low == p->var[0] || high == p->var[0])
                    break;
                v = eval_expr(p, e->param[0]);
                if (v <= 0)
                    low = p->var[0];
                if (v >= 0)
                    high = p->var[0];
                if (std::isnan(v)) {
                    low = high = v;
                    break;
                }
            }
            break;
        }
    }
    p->var[0] = var0;
    // The sampled values choose the side that came closer to zero. If one sign was never found,
    // its value is still at the DBL_MAX limit and the other side is returned.
    return -low_v < high_v ? low : high;
}

double eval_node(Parser *p, const NXExpr *e)
{
    NXExpr *const *a = e->param;
    switch (e->type) {
    case e_value:
        return e->value;
    case e_const:
        return p->const_values[e->index];
    case e_func0:
        return e->a.func0(eval_expr(p, a[0]));
    case e_func1:
        return e->a.func1(p->opaque, eval_expr(p, a[0]));
    case e_func2: {
        // The second argument is evaluated before the first, unlike for the operators further
        // down, which matters when both use st or random.
        const double y = eval_expr(p, a[1]);
        return e->a.func2(p->opaque, eval_expr(p, a[0]), y);
    }
    case e_squish:
        // An argument of 0 gives 0.5; large ones tend to 0 and very negative ones to 1.
        return 1 / (1 + std::exp(4 * eval_expr(p, a[0])));
    case e_gauss: {
        const double d = eval_expr(p, a[0]);
        return std::exp(-d * d / 2) / 2.5066282746310002;
    }
    case e_ld:
        return p->var[var_index(eval_expr(p, a[0]))];
    case e_isnan:
        return std::isnan(eval_expr(p, a[0])) ? 1 : 0;
    case e_isinf:
        return std::isinf(eval_expr(p, a[0])) ? 1 : 0;
    case e_floor:
        return std::floor(eval_expr(p, a[0]));
    case e_ceil:
        return std::ceil(eval_expr(p, a[0]));
    case e_trunc:
        return std::trunc(eval_expr(p, a[0]));
    case e_round:
        return std::round(eval_expr(p, a[0]));
    case e_sqrt:
        return std::sqrt(eval_expr(p, a[0]));
    case e_not:
        return eval_expr(p, a[0]) == 0 ? 1 : 0;
    case e_sgn: {
        const int pos = eval_expr(p, a[0]) > 0;
        const int neg = eval_expr(p, a[0]) < 0;
        return pos - neg;
    }
    case e_if: {
        const double x = eval_expr(p, a[0]);
        if (x != 0)  // NaN counts as true
            return eval_expr(p, a[1]);
        // Without an else branch the result is the condition itself, which is zero here.
        return a[2] ? eval_expr(p, a[2]) : x;
    }
    case e_ifnot: {
        const double x = eval_expr(p, a[0]);
        if (x == 0)
            return eval_expr(p, a[1]);
        return a[2] ? eval_expr(p, a[2]) : 0;
    }
    case e_print: {
        const double x = eval_expr(p, a[0]);
        const int level = a[1] ? log_level_of(eval_expr(p, a[1])) : NX_LOG_INFO;
        nx_log(p, level, "%f\n", x);
        return x;
    }
    case e_random: {
        const int idx = var_index(eval_expr(p, a[0]));
        // Scales the 64-bit draw to the range 0 to 1: a draw of 2^63 gives 0.5.
        return next_random(p, idx) * kTwoPowMinus64;
    }
    case e_randomi: {
        const double lo = eval_expr(p, a[1]);
        const double hi = eval_expr(p, a[2]);
        const int idx = var_index(eval_expr(p, a[0]));
        const uint64_t r = next_random(p, idx);
        // With limits 10 and 20, a draw of 2^63 gives 10 + 10 * 0.5 = 15.
        return lo + ((hi - lo) * static_cast<double>(r)) * kTwoPowMinus64;
    }
    case e_clip: {
        const double x = eval_expr(p, a[0]);
        const double lo = eval_expr(p, a[1]);
        const double hi = eval_expr(p, a[2]);
        if (std::isnan(lo) || std::isnan(hi) || std::isnan(x) || lo > hi)
            return NAN;
        const double y = eval_expr(p, a[0]);
        return y < lo ? lo : y > hi ? hi : y;
    }
    case e_between: {
        const double x = eval_expr(p, a[0]);
        // The upper bound is evaluated only if the lower test holds. A NaN that gets compared
        // makes the result 0.
        return x >= eval_expr(p, a[1]) && x <= eval_expr(p, a[2]) ? 1 : 0;
    }
    case e_lerp: {
        const double v0 = eval_expr(p, a[0]);
        const double v1 = eval_expr(p, a[1]);
        const double f = eval_expr(p, a[2]);
        return v0 + (v1 - v0) * f;
    }
    case e_while: {
        // The result when the condition is zero from the start and the body never runs.
        double d = NAN;
        while (eval_expr(p, a[0]) != 0) {  // NaN counts as true
            // A spent budget makes the condition NaN, which counts as true, so without this test
            // the loop would not end.
            if (exhausted(p))
                return NAN;
            d = eval_expr(p, a[1]);
        }
        // A comparison turns NaN into 0, so the loop can also end just because the budget ran out.
        return !exhausted(p) ? d : NAN;
    }
    case e_taylor:
        return eval_taylor(p, e);
    case e_root:
        return eval_root(p, e);
    default:
        break;
    }

    // The kinds left take two arguments, evaluated here from left to right. For e_last the first
    // one runs only for its side effects.
    const double d = eval_expr(p, a[0]);
    const double d2 = eval_expr(p, a[1]);
    switch (e->type) {
    case e_mod:
        // Floored modulo, so the result follows the divisor's sign: mod(-3,5) is -3 - (-1)*5 = 2.
        // A zero divisor gives NaN.
        return d - std::floor(d2 != 0 ? d / d2 : d * INFINITY) * d2;
    case e_gcd: {
        // Saturate into the range whose absolute values are representable.
        int64_t x = to_int64(d), y = to_int64(d2);
        x = x < -INT64_MAX ? -INT64_MAX : x;
        y = y < -INT64_MAX ? -INT64_MAX : y;
        return static_cast<double>(nx_gcd(x, y));
    }
    case e_max:
        // A comparison with NaN is false, so the second argument wins: max(NaN,3) is 3. The same
        // holds for min.
        return d > d2 ? d : d2;
    case e_min:
        return d < d2 ? d : d2;
    case e_eq:
        return d == d2 ? 1.0 : 0.0;
    case e_gt:
        return d > d2 ? 1.0 : 0.0;
    case e_gte:
        return d >= d2 ? 1.0 : 0.0;
    case e_lt:
        return d < d2 ? 1.0 : 0.0;
    case e_lte:
        return d <= d2 ? 1.0 : 0.0;
    case e_pow:
        return std::pow(d, d2);
    case e_mul:
        return d * d2;
    case e_div:
        // Avoids dividing by zero: 1/0 gives infinity, -1/0 minus infinity and 0/0 NaN.
        return d2 != 0 ? d / d2 : d * INFINITY;
    case e_add:
        return d + d2;
    case e_last:
        return d2;
    case e_st: {
        const int idx = var_index(d);
        // Marks the slot's generator as unseeded, so the next random there starts from the value
        // stored now. Storing the same number again repeats the sequence.
        p->prng_state[idx].counter = 0;
        return p->var[idx] = d2;
    }
    case e_hypot:
        return std::hypot(d, d2);
    case e_atan2:
        return std::atan2(d, d2);
    case e_bitand:
        // Tested first because to_int64 would turn NaN into 0 and hide it.
        return std::isnan(d) || std::isnan(d2)
                   ? NAN
                   : static_cast<double>(to_int64(d) & to_int64(d2));
    case e_bitor:
        return std::isnan(d) || std::isnan(d2)
                   ? NAN
                   : static_cast<double>(to_int64(d) | to_int64(d2));
    default:
        return NAN;
    }
}

double eval_expr(Parser *p, const NXExpr *e)
{
    // Each node costs one unit. The count is pinned at -1, so it stays spent however many calls
    // are still unwinding.
    if (--p->budget < 0) {
        p->budget = -1;
        return NAN;
    }
    // Number nodes hold their value in the factor field itself.
    if (e->type == e_value)
        return e->value;
    // The factor applies to the result only: -st(0,5) stores 5 and yields -5.
    return e->value * eval_node(p, e);
}

// Common start for parsing and evaluation. Fields not set here are zeroed, and each caller fills
// in those its phase uses.
void init_parser(Parser *p, int log_offset, void *log_ctx)
{
    *p = Parser{};
    p->klass = &eval_class;
    p->stack_index = kNestingBudget;
    p->log_offset = log_offset;
    p->log_ctx = log_ctx;
}

int expr_count(const NXExpr *e, unsigned *counter, int size, int type)
{
    // The search does not go into the arguments of a matching node. Indices beyond the counter
    // array are skipped.
    if (e->type == type) {
        if (e->index < size)
            counter[e->index]++;
        return 0;
    }
    for (const NXExpr *a : e->param)
        if (a)
            expr_count(a, counter, size, type);
    return 0;
}

}  // namespace

double nx_strtod(const char *numstr, char **tail)
{
    char *next;
    double d;
    if (numstr[0] == '0' && (numstr[1] | 0x20) == 'x')
        d = static_cast<double>(strtoul(numstr, &next, 16));
    else
        d = strtod(numstr, &next);

    if (next != numstr) {
        // Tested before the SI prefixes, because 'd' alone is the prefix for a tenth. 20dB gives
        // 10.
        if (next[0] == 'd' && next[1] == 'B') {
            // decibels to linear: 10^(v/20)
            d = std::pow(2, d / 20 * 3.321928094887362);
            next += 2;
        } else if (const SIPrefix *si = find_si_prefix(*next)) {
            if (next[1] == 'i') {
                // 2Ki gives 2 * 2^(10 * 3 / 3) = 2048, while 2K gives 2000.
                d *= std::pow(2, 10.0 * si->exp / 3.0);
                next += 2;
            } else {
                d *= si->dec;
                next++;
            }
        }
        // A trailing B multiplies by 8, turning bytes into bits: 1KiB gives 1024 * 8 = 8192.
        if (*next == 'B') {
            d *= 8;
            next++;
        }
    }
    if (tail)
        *tail = next;
    return d;
}

int nx_expr_parse(NXExpr **expr, const char *s,
                  const char *const *const_names,
                  const char *const *func1_names, const NXExprFunc1 *funcs1,
                  const char *const *func2_names, const NXExprFunc2 *funcs2,
                  int log_offset, void *log_ctx)
{
    // The parser works on a copy without whitespace, so it never has to skip any. Spaces do not
    // separate tokens either: "1 2" reads as 12.
    const size_t len = strlen(s);
    char *w = static_cast<char *>(nx_malloc(len + 1));
    if (!w)
        return NXERROR(ENOMEM);
    char *wp = w;
    for (const char *c = s; *c; c++)
        if (!is_space(*c))
            *wp++ = *c;
    *wp = 0;

    Parser p;
    init_parser(&p, log_offset, log_ctx);
    p.s = w;
    p.const_names = const_names;
    p.funcs1 = funcs1;
    p.func1_names = func1_names;
    p.funcs2 = funcs2;
    p.func2_names = func2_names;

    NXExpr *e = nullptr;
    int ret = parse_expr(&e, &p);
    // parse_expr stops at the first character it cannot use, so anything left over is an error.
    if (ret >= 0 && *p.s) {
        nx_log(&p, NX_LOG_ERROR, "Invalid chars '%s' at the end of expression '%s'\n", p.s, s);
        ret = NXERROR(EINVAL);
    }
    if (ret >= 0 && !verify_expr(e))
        ret = NXERROR(EINVAL);
    if (ret >= 0) {
        e->var = static_cast<double *>(nx_mallocz(sizeof(*e->var) * kVars));
        e->prng_state = static_cast<PrngState *>(nx_mallocz(sizeof(*e->prng_state) * kVars));
        e->root = 1;
        if (!e->var || !e->prng_state)
            ret = NXERROR(ENOMEM);
    }
    // No node points into the copy, so it can be freed while the tree lives on.
    nx_free(w);
    if (ret < 0) {
        free_tree(e);
        return ret;
    }
    *expr = e;
    return 0;
}

// const_values must follow the order of the const_names given to the parser. Evaluation writes to
// the slots and generators held by the root, so one tree must not be evaluated by two threads at
// once.
double nx_expr_eval(NXExpr *e, const double *const_values, void *opaque)
{
    Parser p;
    init_parser(&p, 0, nullptr);
    p.var = e->var;
    p.prng_state = e->prng_state;
    p.const_values = const_values;
    p.opaque = opaque;
    p.budget = kEvalBudget;
    const double d = eval_expr(&p, e);
    // Comparisons and the like can hide a NaN from an abandoned branch;
    // the result of an abandoned evaluation means nothing.
    return exhausted(&p) ? NAN : d;
}

int nx_expr_parse_and_eval(double *res, const char *s,
                           const char *const *const_names, const double *const_values,
                           const char *const *func1_names, const NXExprFunc1 *funcs1,
                           const char *const *func2_names, const NXExprFunc2 *funcs2,
                           void *opaque, int log_offset, void *log_ctx)
{
    NXExpr *e = nullptr;
    const int ret = nx_expr_parse(&e, s, const_names, func1_names, funcs1, func2_names, funcs2,
                                  log_offset, log_ctx);
    if (ret < 0) {
        *res = NAN;
        return ret;
    }
    *res = nx_expr_eval(e, const_values, opaque);
    nx_expr_free(e);
    // A NaN result is reported as EINVAL, whether it came from the arithmetic or from a spent
    // budget; *res is NaN then as well.
    return std::isnan(*res) ? NXERROR(EINVAL) : 0;
}

void nx_expr_free(NXExpr *e)
{
    free_tree(e);
}

// arg selects what is counted: 0 for constants, 1 for the caller's one-argument functions, 2 for
// its two-argument ones. Counts are added to what counter already holds, so the caller has to
// clear it first.
int nx_expr_count_func(NXExpr *e, unsigned *counter, int size, int arg)
{
    static constexpr int kinds[] = {e_const, e_func1, e_func2};
    if (!e || !counter || size <= 0 || arg < 0 || arg > 2)
        return NXERROR(EINVAL);
    return expr_count(e, counter, size, kinds[arg]);
}

int nx_expr_count_vars(NXExpr *e, unsigned *counter, int size)
{
    return nx_expr_count_func(e, counter, size, 0);
}
