// Formatted scanning: see nxsscanf.h. Numbers are converted here, exactly
// and independently of the locale; floating conversions are correctly
// rounded through a small big-integer division.
#include "libnxutil/nxsscanf.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "libnxutil/nxassert.h"

namespace {

bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

int lower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Value of a digit in bases up to 16, or -1.
int digit_value(int c)
{
    if (is_digit(c))
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads the input string with a per-field character limit (0: none) and
// counts what has been consumed. Never looks past the terminating zero.
class Reader {
public:
    explicit Reader(const char *s) : s_(reinterpret_cast<const unsigned char *>(s)) {}

    // The next character, or -1 at the end of the input or of the field.
    int peek() const
    {
        if (limited_ && left_ == 0)
            return -1;
        int c = s_[pos_];
        return c ? c : -1;
    }
    void advance()
    {
        pos_++;
        if (limited_)
            left_--;
    }
    int get()
    {
        int c = peek();
        if (c >= 0)
            advance();
        return c;
    }
    // Consumes c (compared without case) or returns false.
    bool accept_lower(int c)
    {
        if (lower(peek()) != c)
            return false;
        advance();
        return true;
    }
    void set_limit(size_t width)
    {
        limited_ = width != 0;
        left_ = width;
    }
    void skip_space()
    {
        set_limit(0);
        while (is_space(peek()))
            advance();
    }
    size_t consumed() const { return pos_; }

private:
    const unsigned char *s_;
    size_t pos_ = 0;
    bool limited_ = false;
    size_t left_ = 0;
};

// ---------------------------------------------------------------------------
// Integers

// Reads an optionally signed integer; base 0 takes it from the prefix.
bool scan_integer(Reader &r, int base, uint64_t *out)
{
    bool neg = false;
    int c = r.peek();
    if (c == '+' || c == '-') {
        neg = c == '-';
        r.advance();
        c = r.peek();
    }
    bool have_digit = false;
    if ((base == 0 || base == 16) && c == '0') {
        r.advance();
        c = r.peek();
        if (c == 'x' || c == 'X') {
            r.advance();
            if (digit_value(r.peek()) < 0)
                return false;
            base = 16;
        } else {
            have_digit = true;
            if (base == 0)
                base = 8;
        }
    }
    if (base == 0)
        base = 10;

    uint64_t v = 0;
    bool overflow = false;
    for (int d; (d = digit_value(r.peek())) >= 0 && d < base; r.advance()) {
        have_digit = true;
        if (v > (std::numeric_limits<uint64_t>::max() - (uint64_t)d) / (uint64_t)base)
            overflow = true;
        else
            v = v * (uint64_t)base + (uint64_t)d;
    }
    if (!have_digit)
        return false;
    if (overflow) {
        errno = ERANGE;
        v = std::numeric_limits<uint64_t>::max();
    } else if (neg) {
        v = 0 - v;
    }
    *out = v;
    return true;
}

// ---------------------------------------------------------------------------
// Big integers for exact decimal to binary conversion

class BigInt {
public:
    // Enough for the largest operand the conversion builds: 1117 decimal
    // digits over 10^1447, shifted by up to 1130 bits.
    static constexpr int kLimbs = 256;

    void set(uint32_t v)
    {
        n_ = v ? 1 : 0;
        w_[0] = v;
    }
    bool is_zero() const { return n_ == 0; }

    void mul_add(uint32_t m, uint32_t a)
    {
        uint64_t carry = a;
        for (int i = 0; i < n_; i++) {
            uint64_t t = (uint64_t)w_[i] * m + carry;
            w_[i] = (uint32_t)t;
            carry = t >> 32;
        }
        if (carry)
            push((uint32_t)carry);
    }

    void mul_pow10(int64_t k)
    {
        for (; k >= 9; k -= 9)
            mul_add(1000000000u, 0);
        static constexpr uint32_t kPow10[9] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
        if (k > 0)
            mul_add(kPow10[k], 0);
    }

    void shl(int64_t bits)
    {
        if (!n_ || !bits)
            return;
        int limbs = (int)(bits / 32), b = (int)(bits % 32);
        nx_assert0(n_ + limbs + 1 <= kLimbs);
        if (b) {
            w_[n_] = 0;
            for (int i = n_; i > 0; i--)
                w_[i] = w_[i] << b | w_[i - 1] >> (32 - b);
            w_[0] <<= b;
            n_++;
        }
        if (limbs) {
            memmove(w_ + limbs, w_, sizeof(w_[0]) * n_);
            memset(w_, 0, sizeof(w_[0]) * limbs);
            n_ += limbs;
        }
        trim();
    }

    void shr1()
    {
        for (int i = 0; i < n_; i++)
            w_[i] = w_[i] >> 1 | (i + 1 < n_ ? w_[i + 1] << 31 : 0);
        trim();
    }

    int64_t bit_length() const
    {
        if (!n_)
            return 0;
        return 32 * (int64_t)(n_ - 1) + (32 - __builtin_clz(w_[n_ - 1]));
    }

    static int compare(const BigInt &a, const BigInt &b)
    {
        if (a.n_ != b.n_)
            return a.n_ < b.n_ ? -1 : 1;
        for (int i = a.n_ - 1; i >= 0; i--)
            if (a.w_[i] != b.w_[i])
                return a.w_[i] < b.w_[i] ? -1 : 1;
        return 0;
    }

    // this -= b, with b not greater than this.
    void sub(const BigInt &b)
    {
        uint64_t borrow = 0;
        for (int i = 0; i < n_; i++) {
            uint64_t t = (uint64_t)w_[i] - (i < b.n_ ? b.w_[i] : 0) - borrow;
            w_[i] = (uint32_t)t;
            borrow = (t >> 32) & 1;
        }
        trim();
    }

private:
    void push(uint32_t v)
    {
        nx_assert0(n_ < kLimbs);
        w_[n_++] = v;
    }
    void trim()
    {
        while (n_ && !w_[n_ - 1])
            n_--;
    }

    uint32_t w_[kLimbs];
    int n_ = 0;
};

struct FloatFormat {
    int prec; // significant bits, hidden bit included
    int emin; // exponent of the smallest normal number
    int emax;
};

constexpr FloatFormat kFloatFormat = {24, -126, 127};
constexpr FloatFormat kDoubleFormat = {53, -1022, 1023};

// Bit pattern (without sign) of infinity in a format.
uint64_t inf_bits(const FloatFormat &f)
{
    return (uint64_t)(2 * f.emax + 1) << (f.prec - 1);
}

// Rounds num / den (num non-zero) to nearest, ties to even, and returns the
// bit pattern without the sign. Sets *range on overflow and on inexact
// results in the subnormal range.
uint64_t round_ratio(BigInt &num, BigInt &den, const FloatFormat &f, bool *range)
{
    // Exponent of the leading bit: floor(log2(num / den)).
    int64_t l = num.bit_length() - den.bit_length();
    {
        BigInt a = num, b = den;
        if (l >= 0)
            b.shl(l);
        else
            a.shl(-l);
        if (BigInt::compare(a, b) < 0)
            l--;
    }
    if (l > f.emax) {
        *range = true;
        return inf_bits(f);
    }
    if (l < (int64_t)f.emin - f.prec - 1) {
        *range = true;
        return 0;
    }

    // Weight of the last kept bit; one more bit is computed for rounding.
    int64_t u = (l > f.emin ? l : f.emin) - f.prec + 1;
    int64_t t = 1 - u;
    if (t >= 0)
        num.shl(t);
    else
        den.shl(-t);
    // num / den < 2^(prec + 1) now, so the quotient has at most prec+1 bits.
    den.shl(f.prec);
    uint64_t q = 0;
    for (int i = f.prec; i >= 0; i--) {
        if (BigInt::compare(num, den) >= 0) {
            num.sub(den);
            q |= (uint64_t)1 << i;
        }
        den.shr1();
    }
    uint64_t m = q >> 1;
    bool half = q & 1, sticky = !num.is_zero();
    if (half && (sticky || (m & 1)))
        m++;
    const uint64_t hidden = (uint64_t)1 << (f.prec - 1);
    if (m == hidden << 1) {
        m = hidden;
        u++;
    }
    if (m < hidden) {
        // Subnormal (or zero): u is the fixed weight of the smallest step.
        // Only an inexact result has underflowed.
        *range |= half || sticky;
        return m;
    }
    int64_t e = u + f.prec - 1;
    if (e > f.emax) {
        *range = true;
        return inf_bits(f);
    }
    return (uint64_t)(e + f.emax) << (f.prec - 1) | (m - hidden);
}

// Saturating bounds for exponents read from the text.
constexpr int64_t kExponentLimit = (int64_t)1 << 50;

int64_t saturate_add(int64_t a, int64_t b)
{
    int64_t s = a + b;
    if (s > kExponentLimit)
        return kExponentLimit;
    if (s < -kExponentLimit)
        return -kExponentLimit;
    return s;
}

// Reads an exponent after its letter: optional sign and at least one digit.
bool scan_exponent(Reader &r, int64_t *exp)
{
    bool neg = false;
    int c = r.peek();
    if (c == '+' || c == '-') {
        neg = c == '-';
        r.advance();
    }
    if (!is_digit(r.peek()))
        return false;
    int64_t v = 0;
    for (int d; is_digit(d = r.peek()); r.advance())
        if (v < kExponentLimit)
            v = v * 10 + (d - '0');
    *exp = neg ? -v : v;
    return true;
}

// Significant digits kept exactly; any further non-zero digit only adds a
// sticky digit, which is enough to decide every rounding of a double.
constexpr int kMaxDecimalDigits = 1116;
constexpr int kMaxHexDigits = 32;

struct Digits {
    uint8_t d[kMaxDecimalDigits + 1];
    int n = 0;          // digits kept
    int64_t dropped = 0; // significant digits not kept
    bool sticky = false;
    int limit;

    explicit Digits(int max) : limit(max) {}

    void add(int v)
    {
        if (!n && !v)
            return; // leading zero
        if (n < limit)
            d[n++] = (uint8_t)v;
        else {
            dropped++;
            sticky |= v != 0;
        }
    }
};

// Reads the digits and optional point of a mantissa in the given base.
// Returns false when it holds no digit; *frac counts digits after the point.
bool scan_mantissa(Reader &r, int base, Digits &digits, int64_t *frac)
{
    bool any = false, point = false;
    *frac = 0;
    for (;;) {
        int c = r.peek();
        int v = digit_value(c);
        if (v >= 0 && v < base) {
            any = true;
            digits.add(v);
            if (point)
                (*frac)++;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
        r.advance();
    }
    return any;
}

// Converts digits × base^exp (base 10, or 16 with a power-of-two exp) to
// the bit pattern of the format.
uint64_t convert_digits(const Digits &digits, int base, int64_t exp, const FloatFormat &f,
                        bool *range)
{
    if (!digits.n)
        return 0;
    BigInt num, den;
    num.set(0);
    int n = digits.n;
    for (int i = 0; i < n; i++)
        num.mul_add((uint32_t)base, digits.d[i]);
    if (digits.sticky) {
        // One more low digit stands for the dropped non-zero tail.
        num.mul_add((uint32_t)base, 1);
        n++;
        exp = saturate_add(exp, base == 10 ? -1 : -4);
    }
    den.set(1);
    // The value lies below base^d (d counted in decimal digits or in bits);
    // far outside the range of a double it cannot round back into it.
    bool decimal = base == 10;
    int64_t d = saturate_add(decimal ? n : num.bit_length(), exp);
    if (d > (decimal ? 310 : 1100)) {
        *range = true;
        return inf_bits(f);
    }
    if (d < (decimal ? -330 : -1200)) {
        *range = true;
        return 0;
    }
    BigInt &scaled = exp >= 0 ? num : den;
    int64_t k = exp >= 0 ? exp : -exp;
    if (decimal)
        scaled.mul_pow10(k);
    else
        scaled.shl(k);
    return round_ratio(num, den, f, range);
}

// Reads a floating number (after whitespace) and stores its bit pattern in
// the format; false on a matching failure.
bool scan_float(Reader &r, const FloatFormat &f, uint64_t *bits, bool *neg)
{
    *neg = false;
    int c = r.peek();
    if (c == '+' || c == '-') {
        *neg = c == '-';
        r.advance();
        c = r.peek();
    }
    c = lower(c);
    if (c == 'i') {
        r.advance();
        if (!r.accept_lower('n') || !r.accept_lower('f'))
            return false;
        if (lower(r.peek()) == 'i') {
            for (const char *rest = "inity"; *rest; rest++)
                if (!r.accept_lower(*rest))
                    return false;
        }
        *bits = inf_bits(f);
        return true;
    }
    if (c == 'n') {
        r.advance();
        if (!r.accept_lower('a') || !r.accept_lower('n'))
            return false;
        if (r.peek() == '(') {
            r.advance();
            for (;;) {
                int k = r.get();
                if (k == ')')
                    break;
                if (!(is_digit(k) || (lower(k) >= 'a' && lower(k) <= 'z') || k == '_'))
                    return false;
            }
        }
        // Quiet NaN: all exponent bits and the top fraction bit.
        *bits = inf_bits(f) | (uint64_t)1 << (f.prec - 2);
        return true;
    }

    bool range = false;
    int base = 10;
    Digits digits(kMaxDecimalDigits);
    bool leading_zero = false;
    if (c == '0') {
        r.advance();
        if (lower(r.peek()) == 'x') {
            r.advance();
            base = 16;
            digits.limit = kMaxHexDigits;
        } else {
            leading_zero = true;
        }
    }
    int64_t frac;
    bool any = scan_mantissa(r, base, digits, &frac);
    if (!any && !leading_zero)
        return false;
    int64_t exp = 0;
    if (lower(r.peek()) == (base == 10 ? 'e' : 'p')) {
        r.advance();
        if (!scan_exponent(r, &exp))
            return false;
    }
    // Dropped and fractional digits move the exponent (by 4 bits per hex digit).
    int64_t shift = saturate_add(digits.dropped, -frac);
    if (base == 16)
        shift = saturate_add(4 * shift, 0);
    *bits = convert_digits(digits, base, saturate_add(exp, shift), f, &range);
    if (range)
        errno = ERANGE;
    return true;
}

// ---------------------------------------------------------------------------
// Storing

enum class Size { HH, H, Default, L, LL, BigL };

void store_integer(void *dest, Size size, uint64_t v)
{
    switch (size) {
    case Size::HH: *static_cast<unsigned char *>(dest) = (unsigned char)v; break;
    case Size::H: *static_cast<unsigned short *>(dest) = (unsigned short)v; break;
    case Size::Default: *static_cast<unsigned int *>(dest) = (unsigned int)v; break;
    case Size::L:
    case Size::LL: *static_cast<uint64_t *>(dest) = v; break;
    case Size::BigL: break; // no integer form: the field is read, nothing stored
    }
}

const void *nth_argument(va_list start, int n)
{
    va_list ap;
    va_copy(ap, start);
    for (int i = 1; i < n; i++)
        (void)va_arg(ap, void *);
    void *p = va_arg(ap, void *);
    va_end(ap);
    return p;
}

bool is_conversion(int c)
{
    return c && strchr("diouxXpncs[aefgAEFGCS", c);
}

int scan(const char *string, const char *format, va_list ap)
{
    Reader r(string);
    int matches = 0;
    va_list start;
    va_copy(start, ap);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(format);

    enum { kDone, kInputFailure, kMatchFailure, kFormatFailure } end = kDone;
    for (; *p; p++) {
        if (is_space(*p)) {
            while (is_space(p[1]))
                p++;
            r.skip_space();
            continue;
        }
        if (*p != '%' || p[1] == '%') {
            if (*p == '%') {
                p++;
                r.skip_space();
            }
            r.set_limit(0);
            int c = r.peek();
            if (c < 0) {
                end = kInputFailure;
                break;
            }
            if (c != *p) {
                end = kMatchFailure;
                break;
            }
            r.advance();
            continue;
        }

        p++;
        void *dest = nullptr;
        bool assign = true;
        if (*p == '*') {
            assign = false;
            p++;
        } else if (is_digit(*p) && p[1] == '$') {
            dest = const_cast<void *>(nth_argument(start, *p - '0'));
            p += 2;
        } else {
            dest = va_arg(ap, void *);
        }

        size_t width = 0;
        for (; is_digit(*p); p++)
            width = width > SIZE_MAX / 20 ? width : width * 10 + (*p - '0');
        if (*p == 'm')
            p++;

        Size size = Size::Default;
        switch (*p) {
        case 'h':
            size = p[1] == 'h' ? Size::HH : Size::H;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            size = p[1] == 'l' ? Size::LL : Size::L;
            p += p[1] == 'l' ? 2 : 1;
            break;
        case 'j': size = Size::LL; p++; break;
        case 'z':
        case 't': size = Size::L; p++; break;
        case 'L': size = Size::BigL; p++; break;
        default: break;
        }

        int t = *p;
        if (!is_conversion(t)) {
            end = kFormatFailure;
            break;
        }
        if (t == 'C')
            t = 'c';
        else if (t == 'S')
            t = 's';

        if (t == 'n') {
            if (assign)
                store_integer(dest, size, r.consumed());
            continue;
        }
        if (t != 'c' && t != '[')
            r.skip_space();
        r.set_limit(0);
        if (r.peek() < 0) {
            end = kInputFailure;
            break;
        }
        r.set_limit(width);

        char *out = assign ? static_cast<char *>(dest) : nullptr;
        bool ok = true;
        switch (t) {
        case 'c': {
            size_t n = width ? width : 1;
            for (size_t i = 0; i < n && ok; i++) {
                int c = r.get();
                if (c < 0)
                    ok = false;
                else if (out)
                    out[i] = (char)c;
            }
            break;
        }
        case 's': {
            size_t i = 0;
            for (int c; (c = r.peek()) >= 0 && !is_space(c); r.advance(), i++)
                if (out)
                    out[i] = (char)c;
            if (out)
                out[i] = 0;
            break;
        }
        case '[': {
            bool set[256] = {};
            bool invert = false;
            p++;
            if (*p == '^') {
                invert = true;
                p++;
            }
            if (*p == ']' || *p == '-')
                set[*p++] = true;
            for (; *p != ']'; p++) {
                if (!*p)
                    break;
                if (*p == '-' && p[1] && p[1] != ']') {
                    for (unsigned c = p[-1]; c < p[1]; c++)
                        set[c] = true;
                    p++;
                }
                set[*p] = true;
            }
            if (!*p) {
                end = kFormatFailure;
                break;
            }
            if (invert)
                for (bool &b : set)
                    b = !b;
            set[0] = false;
            size_t i = 0;
            for (int c; (c = r.peek()) >= 0 && set[c]; r.advance(), i++)
                if (out)
                    out[i] = (char)c;
            if (!i)
                ok = false;
            else if (out)
                out[i] = 0;
            break;
        }
        case 'a': case 'e': case 'f': case 'g':
        case 'A': case 'E': case 'F': case 'G': {
            bool is_double = size == Size::L || size == Size::BigL;
            const FloatFormat &f = is_double ? kDoubleFormat : kFloatFormat;
            uint64_t bits;
            bool neg;
            ok = scan_float(r, f, &bits, &neg);
            if (ok && out) {
                if (is_double) {
                    double d;
                    memcpy(&d, &bits, sizeof(d));
                    *static_cast<double *>(dest) = neg ? -d : d;
                } else if (size == Size::Default) {
                    uint32_t b32 = (uint32_t)bits;
                    float v;
                    memcpy(&v, &b32, sizeof(v));
                    *static_cast<float *>(dest) = neg ? -v : v;
                }
            }
            break;
        }
        default: {
            int base = t == 'd' || t == 'u' ? 10 : t == 'o' ? 8 : t == 'i' ? 0 : 16;
            uint64_t v;
            ok = scan_integer(r, base, &v);
            if (ok && out) {
                if (t == 'p')
                    *static_cast<void **>(dest) = reinterpret_cast<void *>((uintptr_t)v);
                else
                    store_integer(dest, size, v);
            }
            break;
        }
        }
        if (end != kDone)
            break;
        if (!ok) {
            end = kMatchFailure;
            break;
        }
        if (assign)
            matches++;
    }
    va_end(start);

    if (end == kFormatFailure)
        errno = EINVAL;
    if ((end == kInputFailure || end == kFormatFailure) && !matches)
        return -1;
    return matches;
}

} // namespace

int nx_sscanf(const char *string, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = scan(string, format, ap);
    va_end(ap);
    return ret;
}
