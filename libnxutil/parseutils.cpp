// Parsers for ratios, frame sizes and rates, colours, dates and durations,
// and the query-string tag lookup.
#include "libnxutil/parseutils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/random_seed.h"
#include "libnxutil/time.h"

namespace {

// The name is matched by exact case in nx_parse_video_size, so entries are written in lower case
// and "VGA" is not found.
struct VideoSizeAbbr {
    const char *abbr;
    int width, height;
};

struct VideoRateAbbr {
    const char *abbr;
    NXRational rate;
};

// Scanned from the top with strcmp, so the order carries no meaning, but a duplicate name added
// further down would never be reached. Both dimensions must be positive, as the caller applies its
// range check to table entries too.
constexpr VideoSizeAbbr video_size_abbrs[] = {
    {"ntsc", 720, 480},
    {"pal", 720, 576},
    {"qntsc", 352, 240},
    {"qpal", 352, 288},
    {"sntsc", 640, 480},
    {"spal", 768, 576},
    {"film", 352, 240},
    {"ntsc-film", 352, 240},
    {"sqcif", 128, 96},
    {"qcif", 176, 144},
    {"cif", 352, 288},
    {"4cif", 704, 576},
    {"16cif", 1408, 1152},
    {"qqvga", 160, 120},
    {"qvga", 320, 240},
    {"vga", 640, 480},
    {"svga", 800, 600},
    {"xga", 1024, 768},
    {"uxga", 1600, 1200},
    {"qxga", 2048, 1536},
    {"sxga", 1280, 1024},
    {"qsxga", 2560, 2048},
    {"hsxga", 5120, 4096},
    {"wvga", 852, 480},
    {"wxga", 1366, 768},
    {"wsxga", 1600, 1024},
    {"wuxga", 1920, 1200},
    {"woxga", 2560, 1600},
    {"wqhd", 2560, 1440},
    {"wqsxga", 3200, 2048},
    {"wquxga", 3840, 2400},
    {"whsxga", 6400, 4096},
    {"whuxga", 7680, 4800},
    {"cga", 320, 200},
    {"ega", 640, 350},
    {"hd480", 852, 480},
    {"hd720", 1280, 720},
    {"hd1080", 1920, 1080},
    {"quadhd", 2560, 1440},
    {"2k", 2048, 1080},
    {"2kdci", 2048, 1080},
    {"2kflat", 1998, 1080},
    {"2kscope", 2048, 858},
    {"4k", 4096, 2160},
    {"4kdci", 4096, 2160},
    {"4kflat", 3996, 2160},
    {"4kscope", 4096, 1716},
    {"nhd", 640, 360},
    {"hqvga", 240, 160},
    {"wqvga", 400, 240},
    {"fwqvga", 432, 240},
    {"hvga", 480, 320},
    {"qhd", 960, 540},
    {"uhd2160", 3840, 2160},
    {"uhd4320", 7680, 4320},
};

// Rates are kept as exact fractions, since 30000/1001 (about 29.97) has no finite decimal form.
// Note that "film" is a plain 24 while "ntsc-film" is 24000/1001.
constexpr VideoRateAbbr video_rate_abbrs[] = {
    {"ntsc", {30000, 1001}},
    {"pal", {25, 1}},
    {"qntsc", {30000, 1001}},
    {"qpal", {25, 1}},
    {"sntsc", {30000, 1001}},
    {"spal", {25, 1}},
    {"film", {24, 1}},
    {"ntsc-film", {24000, 1001}},
};

// Holds red, green and blue in that order and no alpha; nx_parse_color supplies alpha itself. The
// comparison callback casts table elements to this type, so the two must change together.
struct ColorEntry {
    const char *name;
    uint8_t rgb_color[3];
};

// Sorted by name without regard to case: the lookup is a binary search.
constexpr ColorEntry color_table[] = {
    {"AliceBlue", {0xF0, 0xF8, 0xFF}},
    {"AntiqueWhite", {0xFA, 0xEB, 0xD7}},
    {"Aqua", {0x00, 0xFF, 0xFF}},
    {"Aquamarine", {0x7F, 0xFF, 0xD4}},
    {"Azure", {0xF0, 0xFF, 0xFF}},
    {"Beige", {0xF5, 0xF5, 0xDC}},
    {"Bisque", {0xFF, 0xE4, 0xC4}},
    {"Black", {0x00, 0x00, 0x00}},
    {"BlanchedAlmond", {0xFF, 0xEB, 0xCD}},
    {"Blue", {0x00, 0x00, 0xFF}},
    {"BlueViolet", {0x8A, 0x2B, 0xE2}},
    {"Brown", {0xA5, 0x2A, 0x2A}},
    {"BurlyWood", {0xDE, 0xB8, 0x87}},
    {"CadetBlue", {0x5F, 0x9E, 0xA0}},
    {"Chartreuse", {0x7F, 0xFF, 0x00}},
    {"Chocolate", {0xD2, 0x69, 0x1E}},
    {"Coral", {0xFF, 0x7F, 0x50}},
    {"CornflowerBlue", {0x64, 0x95, 0xED}},
    {"Cornsilk", {0xFF, 0xF8, 0xDC}},
    {"Crimson", {0xDC, 0x14, 0x3C}},
    {"Cyan", {0x00, 0xFF, 0xFF}},
    {"DarkBlue", {0x00, 0x00, 0x8B}},
    {"DarkCyan", {0x00, 0x8B, 0x8B}},
    {"DarkGoldenRod", {0xB8, 0x86, 0x0B}},
    {"DarkGray", {0xA9, 0xA9, 0xA9}},
    {"DarkGreen", {0x00, 0x64, 0x00}},
    {"DarkKhaki", {0xBD, 0xB7, 0x6B}},
    {"DarkMagenta", {0x8B, 0x00, 0x8B}},
    {"DarkOliveGreen", {0x55, 0x6B, 0x2F}},
    {"Darkorange", {0xFF, 0x8C, 0x00}},
    {"DarkOrchid", {0x99, 0x32, 0xCC}},
    {"DarkRed", {0x8B, 0x00, 0x00}},
    {"DarkSalmon", {0xE9, 0x96, 0x7A}},
    {"DarkSeaGreen", {0x8F, 0xBC, 0x8F}},
    {"DarkSlateBlue", {0x48, 0x3D, 0x8B}},
    {"DarkSlateGray", {0x2F, 0x4F, 0x4F}},
    {"DarkTurquoise", {0x00, 0xCE, 0xD1}},
    {"DarkViolet", {0x94, 0x00, 0xD3}},
    {"DeepPink", {0xFF, 0x14, 0x93}},
    {"DeepSkyBlue", {0x00, 0xBF, 0xFF}},
    {"DimGray", {0x69, 0x69, 0x69}},
    {"DodgerBlue", {0x1E, 0x90, 0xFF}},
    {"FireBrick", {0xB2, 0x22, 0x22}},
    {"FloralWhite", {0xFF, 0xFA, 0xF0}},
    {"ForestGreen", {0x22, 0x8B, 0x22}},
    {"Fuchsia", {0xFF, 0x00, 0xFF}},
    {"Gainsboro", {0xDC, 0xDC, 0xDC}},
    {"GhostWhite", {0xF8, 0xF8, 0xFF}},
    {"Gold", {0xFF, 0xD7, 0x00}},
    {"GoldenRod", {0xDA, 0xA5, 0x20}},
    {"Gray", {0x80, 0x80, 0x80}},
    {"Green", {0x00, 0x80, 0x00}},
    {"GreenYellow", {0xAD, 0xFF, 0x2F}},
    {"HoneyDew", {0xF0, 0xFF, 0xF0}},
    {"HotPink", {0xFF, 0x69, 0xB4}},
    {"IndianRed", {0xCD, 0x5C, 0x5C}},
    {"Indigo", {0x4B, 0x00, 0x82}},
    {"Ivory", {0xFF, 0xFF, 0xF0}},
    {"Khaki", {0xF0, 0xE6, 0x8C}},
    {"Lavender", {0xE6, 0xE6, 0xFA}},
    {"LavenderBlush", {0xFF, 0xF0, 0xF5}},
    {"LawnGreen", {0x7C, 0xFC, 0x00}},
    {"LemonChiffon", {0xFF, 0xFA, 0xCD}},
    {"LightBlue", {0xAD, 0xD8, 0xE6}},
    {"LightCoral", {0xF0, 0x80, 0x80}},
    {"LightCyan", {0xE0, 0xFF, 0xFF}},
    {"LightGoldenRodYellow", {0xFA, 0xFA, 0xD2}},
    {"LightGreen", {0x90, 0xEE, 0x90}},
    {"LightGrey", {0xD3, 0xD3, 0xD3}},
    {"LightPink", {0xFF, 0xB6, 0xC1}},
    {"LightSalmon", {0xFF, 0xA0, 0x7A}},
    {"LightSeaGreen", {0x20, 0xB2, 0xAA}},
    {"LightSkyBlue", {0x87, 0xCE, 0xFA}},
    {"LightSlateGray", {0x77, 0x88, 0x99}},
    {"LightSteelBlue", {0xB0, 0xC4, 0xDE}},
    {"LightYellow", {0xFF, 0xFF, 0xE0}},
    {"Lime", {0x00, 0xFF, 0x00}},
    {"LimeGreen", {0x32, 0xCD, 0x32}},
    {"Linen", {0xFA, 0xF0, 0xE6}},
    {"Magenta", {0xFF, 0x00, 0xFF}},
    {"Maroon", {0x80, 0x00, 0x00}},
    {"MediumAquaMarine", {0x66, 0xCD, 0xAA}},
    {"MediumBlue", {0x00, 0x00, 0xCD}},
    {"MediumOrchid", {0xBA, 0x55, 0xD3}},
    {"MediumPurple", {0x93, 0x70, 0xD8}},
    {"MediumSeaGreen", {0x3C, 0xB3, 0x71}},
    {"MediumSlateBlue", {0x7B, 0x68, 0xEE}},
    {"MediumSpringGreen", {0x00, 0xFA, 0x9A}},
    {"MediumTurquoise", {0x48, 0xD1, 0xCC}},
    {"MediumVioletRed", {0xC7, 0x15, 0x85}},
    {"MidnightBlue", {0x19, 0x19, 0x70}},
    {"MintCream", {0xF5, 0xFF, 0xFA}},
    {"MistyRose", {0xFF, 0xE4, 0xE1}},
    {"Moccasin", {0xFF, 0xE4, 0xB5}},
    {"NavajoWhite", {0xFF, 0xDE, 0xAD}},
    {"Navy", {0x00, 0x00, 0x80}},
    {"OldLace", {0xFD, 0xF5, 0xE6}},
    {"Olive", {0x80, 0x80, 0x00}},
    {"OliveDrab", {0x6B, 0x8E, 0x23}},
    {"Orange", {0xFF, 0xA5, 0x00}},
    {"OrangeRed", {0xFF, 0x45, 0x00}},
    {"Orchid", {0xDA, 0x70, 0xD6}},
    {"PaleGoldenRod", {0xEE, 0xE8, 0xAA}},
    {"PaleGreen", {0x98, 0xFB, 0x98}},
    {"PaleTurquoise", {0xAF, 0xEE, 0xEE}},
    {"PaleVioletRed", {0xD8, 0x70, 0x93}},
    {"PapayaWhip", {0xFF, 0xEF, 0xD5}},
    {"PeachPuff", {0xFF, 0xDA, 0xB9}},
    {"Peru", {0xCD, 0x85, 0x3F}},
    {"Pink", {0xFF, 0xC0, 0xCB}},
    {"Plum", {0xDD, 0xA0, 0xDD}},
    {"PowderBlue", {0xB0, 0xE0, 0xE6}},
    {"Purple", {0x80, 0x00, 0x80}},
    {"Red", {0xFF, 0x00, 0x00}},
    {"RosyBrown", {0xBC, 0x8F, 0x8F}},
    {"RoyalBlue", {0x41, 0x69, 0xE1}},
    {"SaddleBrown", {0x8B, 0x45, 0x13}},
    {"Salmon", {0xFA, 0x80, 0x72}},
    {"SandyBrown", {0xF4, 0xA4, 0x60}},
    {"SeaGreen", {0x2E, 0x8B, 0x57}},
    {"SeaShell", {0xFF, 0xF5, 0xEE}},
    {"Sienna", {0xA0, 0x52, 0x2D}},
    {"Silver", {0xC0, 0xC0, 0xC0}},
    {"SkyBlue", {0x87, 0xCE, 0xEB}},
    {"SlateBlue", {0x6A, 0x5A, 0xCD}},
    {"SlateGray", {0x70, 0x80, 0x90}},
    {"Snow", {0xFF, 0xFA, 0xFA}},
    {"SpringGreen", {0x00, 0xFF, 0x7F}},
    {"SteelBlue", {0x46, 0x82, 0xB4}},
    {"Tan", {0xD2, 0xB4, 0x8C}},
    {"Teal", {0x00, 0x80, 0x80}},
    {"Thistle", {0xD8, 0xBF, 0xD8}},
    {"Tomato", {0xFF, 0x63, 0x47}},
    {"Turquoise", {0x40, 0xE0, 0xD0}},
    {"Violet", {0xEE, 0x82, 0xEE}},
    {"Wheat", {0xF5, 0xDE, 0xB3}},
    {"White", {0xFF, 0xFF, 0xFF}},
    {"WhiteSmoke", {0xF5, 0xF5, 0xF5}},
    {"Yellow", {0xFF, 0xFF, 0x00}},
    {"YellowGreen", {0x9A, 0xCD, 0x32}},
};

// The index doubles as the zero-based tm_mon value. date_get_month compares the first three
// letters and then steps past them, so each name needs at least three letters and a distinct
// three-letter start.
constexpr const char *months[12] = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december",
};

// A plain range test does not depend on the locale, and a negative char is simply not a digit,
// whereas isdigit is undefined for such values.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The argument must already be a hex digit, which nx_parse_color checks with strspn first. Setting
// bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62), giving 1 + 10 = 11.
int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// A decimal integer with optional leading white space and sign, as
// strtoll reads it; false when there are no digits or it overflows.
bool read_int64(const char **pp, int64_t *out)
{
    char *end;
    // strtoll leaves errno alone on success, so an old ERANGE would otherwise be mistaken for an
    // overflow here. On failure neither the cursor nor the output is changed, which lets callers
    // retry from the same place.
    errno = 0;
    const long long v = strtoll(*pp, &end, 10);
    if (end == *pp || errno == ERANGE)
        return false;
    *pp = end;
    *out = v;
    return true;
}

// Reads at most len_max digits and moves the cursor only on success. The digit limit is what
// splits fields with no separator: in "20240315" a limit of 4 takes 2024 and leaves "0315". Since
// -1 means failure, n_min must not be negative, and len_max must stay small enough for an int;
// callers here pass 4 at most.
int date_get_num(const char **pp, int n_min, int n_max, int len_max)
{
    const char *p = *pp;
    int val = 0;
    for (int i = 0; i < len_max && is_digit(*p); i++, p++)
        val = val * 10 + (*p - '0');
    if (p == *pp)
        return -1;
    if (val < n_min || val > n_max)
        return -1;
    *pp = p;
    return val;
}

// Accepts the three-letter form or the full name in any case, and returns 0 to 11, or -1 without
// moving the cursor. A partial name is consumed only up to its third letter: "Sept" matches "Sep"
// and leaves "t" for the caller.
int date_get_month(const char **pp)
{
    for (int i = 0; i < 12; i++) {
        if (!nx_strncasecmp(*pp, months[i], 3)) {
            const char *rest = months[i] + 3;
            const size_t len = strlen(rest);
            *pp += 3;
            // For "may" the remainder is empty, so there is nothing further to compare or skip.
            if (len > 0 && !nx_strncasecmp(*pp, rest, len))
                *pp += len;
            return i;
        }
    }
    return -1;
}

// bsearch passes the key first and the table element second, so the two pointers have different
// types: a bare string on the left, a ColorEntry on the right. The case folding must agree with
// the order of the table.
int color_table_compare(const void *lhs, const void *rhs)
{
    return nx_strcasecmp(static_cast<const char *>(lhs),
                         static_cast<const ColorEntry *>(rhs)->name);
}

}  // namespace

// Tries "num:den" first and otherwise evaluates the whole string as an expression, turning the
// double into a fraction with max as the limit. The colon form returns success without looking for
// zeros, so a caller that needs a positive or nonzero ratio must test the result, as
// nx_parse_video_rate does.
int nx_parse_ratio(NXRational *q, const char *str, int max, int log_offset, void *log_ctx)
{
    const char *p = str;
    int64_t num, den;
    // The comma operator steps over the colon before the denominator is read, and the final test
    // demands that nothing follows. "16:9" succeeds here, while "16:9x" or "30000/1001" falls
    // through to the evaluator, which starts again from str and not from p.
    if (read_int64(&p, &num) && *p == ':' && (++p, read_int64(&p, &den)) && !*p) {
        nx_reduce(&q->num, &q->den, num, den, max);
        return 0;
    }
    double d;
    const int ret = nx_expr_parse_and_eval(&d, str, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, log_offset, log_ctx);
    if (ret < 0)
        return ret;
    *q = nx_d2q(d, max);
    return 0;
}

// Looks for a known name, then for two integers with one separator character of any kind, so
// "640x480" and "640:480" are equal. The outputs are written only after the checks pass.
int nx_parse_video_size(int *width_ptr, int *height_ptr, const char *str)
{
    int width = 0, height = 0;
    bool found = false;
    for (const VideoSizeAbbr &a : video_size_abbrs) {
        if (!strcmp(a.abbr, str)) {
            width = a.width;
            height = a.height;
            found = true;
            break;
        }
    }
    if (!found) {
        const char *p = str;
        int64_t w, h;
        // A missing number counts as 0 and is left for the last check to refuse. For "x480", w
        // becomes 0, the 'x' is skipped, h becomes 480, and the zero width gives EINVAL.
        if (!read_int64(&p, &w))
            w = 0;
        // The test keeps the cursor from stepping past the terminator when the string ends after
        // the first number, as in "640".
        if (*p)
            p++;
        if (!read_int64(&p, &h))
            h = 0;
        if (*p)
            return NXERROR(EINVAL);
        // Checked before narrowing to int, because a large value could wrap to a plausible one:
        // 4294967936 is 2^32 + 640 and would typically turn into 640. Negative values are clamped
        // to 0 just below.
        if (w > INT_MAX || h > INT_MAX)
            return NXERROR(EINVAL);
        width = static_cast<int>(w > 0 ? w : 0);
        height = static_cast<int>(h > 0 ? h : 0);
    }
    if (width <= 0 || height <= 0)
        return NXERROR(EINVAL);
    *width_ptr = width;
    *height_ptr = height;
    return 0;
}

// Takes a known name, or else anything nx_parse_ratio accepts. The ratio is written straight to
// *rate before its sign is checked, so the target may already have changed when an error is
// returned.
int nx_parse_video_rate(NXRational *rate, const char *arg)
{
    for (const VideoRateAbbr &a : video_rate_abbrs) {
        if (!strcmp(a.abbr, arg)) {
            *rate = a.rate;
            return 0;
        }
    }
    int ret = nx_parse_ratio(rate, arg, 1001000, NX_LOG_MAX_OFFSET, nullptr);
    if (ret < 0)
        return ret;
    // A zero part may only mean that the value did not fit the smaller limit, so it is parsed once
    // more with the largest int. A rate that really is zero stays zero and is refused by the check
    // that follows.
    if (!rate->num || !rate->den) {
        ret = nx_parse_ratio(rate, arg, INT_MAX, NX_LOG_MAX_OFFSET, nullptr);
        if (ret < 0)
            return ret;
    }
    if (rate->num <= 0 || rate->den <= 0)
        return NXERROR(EINVAL);
    return 0;
}

// Accepts "#" or "0x" plus hex digits, bare hex digits, a colour name, or "random"/"bikeshed",
// each with an optional "@alpha" suffix. A negative slen means the whole string; otherwise only
// slen characters count, so "red,blue" with slen 3 is read as "red". rgba_color may be partly
// written when an error is returned.
int nx_parse_color(uint8_t *rgba_color, const char *color_string, int slen, void *log_ctx)
{
    char color_string2[128];
    size_t len = slen < 0 ? strlen(color_string) : static_cast<size_t>(slen);
    size_t hex_offset = 0;
    if (len >= 1 && color_string[0] == '#')
        hex_offset = 1;
    else if (len >= 2 && !strncmp(color_string, "0x", 2))
        hex_offset = 2;

    // Copy at most 127 characters of what follows the prefix, never past
    // the terminator.
    const char *src = color_string + hex_offset;
    size_t n = len - hex_offset;
    if (n > sizeof(color_string2) - 1)
        n = sizeof(color_string2) - 1;
    n = strnlen(src, n);
    memcpy(color_string2, src, n);
    color_string2[n] = 0;

    char *alpha_string = strchr(color_string2, '@');
    if (alpha_string)
        *alpha_string++ = 0;
    const size_t clen = strlen(color_string2);
    // Opaque unless eight hex digits, a random colour or an "@alpha" suffix says otherwise.
    rgba_color[3] = 255;

    if (!nx_strcasecmp(color_string2, "random") || !nx_strcasecmp(color_string2, "bikeshed")) {
        // One 32-bit seed supplies all four bytes, so alpha is random as well unless a suffix
        // replaces it.
        const uint32_t rgba = nx_get_random_seed();
        rgba_color[0] = static_cast<uint8_t>(rgba >> 24);
        rgba_color[1] = static_cast<uint8_t>(rgba >> 16);
        rgba_color[2] = static_cast<uint8_t>(rgba >> 8);
        rgba_color[3] = static_cast<uint8_t>(rgba);
    } else if (hex_offset || strspn(color_string2, "0123456789ABCDEFabcdef") == clen) {
        // Reached with a prefix or when the text consists only of hex digits. The second test
        // matters for prefixed input such as "#12345G", and the length test also catches an empty
        // string, which passes strspn trivially.
        if ((clen != 6 && clen != 8) || strspn(color_string2, "0123456789ABCDEFabcdef") != clen) {
            nx_log(log_ctx, NX_LOG_ERROR, "Invalid 0xRRGGBB[AA] color string: '%s'\n",
                   color_string2);
            return NXERROR(EINVAL);
        }
        // Each digit shifts in four bits, so eight digits fill the word exactly. "FF800040" gives
        // 0xFF800040: the low byte 0x40 becomes alpha, and the shift leaves 0xFF8000, the same
        // layout as a six-digit colour, so one set of shifts serves both.
        uint32_t rgba = 0;
        for (size_t i = 0; i < clen; i++)
            rgba = (rgba << 4) | static_cast<uint32_t>(hex_value(color_string2[i]));
        if (clen == 8) {
            rgba_color[3] = static_cast<uint8_t>(rgba);
            rgba >>= 8;
        }
        rgba_color[0] = static_cast<uint8_t>(rgba >> 16);
        rgba_color[1] = static_cast<uint8_t>(rgba >> 8);
        rgba_color[2] = static_cast<uint8_t>(rgba);
    } else {
        // Works only while color_table stays sorted without regard to case; an entry put in the
        // wrong place could become impossible to find.
        const ColorEntry *entry = static_cast<const ColorEntry *>(
            bsearch(color_string2, color_table, sizeof(color_table) / sizeof(color_table[0]),
                    sizeof(ColorEntry), color_table_compare));
        if (!entry) {
            nx_log(log_ctx, NX_LOG_ERROR, "Cannot find color '%s'\n", color_string2);
            return NXERROR(EINVAL);
        }
        memcpy(rgba_color, entry->rgb_color, 3);
    }

    if (alpha_string) {
        char *tail = alpha_string;
        // Stays at -1 when the number is out of range, so both notations share the one rejection
        // test below.
        double alpha = -1;
        // A "0x" prefix means a byte from 0 to 255, so "0x80" is 128. Without it the number is a
        // fraction from 0.0 to 1.0: "1" is fully opaque and "128" is refused.
        if (!strncmp(alpha_string, "0x", 2)) {
            errno = 0;
            const unsigned long v = strtoul(alpha_string, &tail, 16);
            if (errno != ERANGE && v <= 255)
                alpha = static_cast<double>(v);
        } else {
            // A NaN fails both comparisons and so leaves alpha at -1.
            const double norm_alpha = strtod(alpha_string, &tail);
            if (norm_alpha >= 0.0 && norm_alpha <= 1.0)
                alpha = 255 * norm_alpha;
        }
        // An unmoved tail means no number was read, as in "red@", and a nonzero *tail means text
        // follows the number.
        if (tail == alpha_string || *tail || !(alpha >= 0 && alpha <= 255)) {
            nx_log(log_ctx, NX_LOG_ERROR, "Invalid alpha value specifier '%s' in '%s'\n",
                   alpha_string, color_string);
            return NXERROR(EINVAL);
        }
        // The fraction is truncated, not rounded: 0.5 gives 127.5 and is stored as 127. This
        // replaces any alpha taken from eight hex digits.
        rgba_color[3] = static_cast<uint8_t>(alpha);
    }
    return 0;
}

// Lets a caller list the colours by counting up from 0 until nullptr is returned. The name and the
// three bytes point into the static table, so they must not be freed. rgbp may be null, and is
// left alone for a bad index.
const char *nx_get_known_color_name(int color_idx, const uint8_t **rgbp)
{
    if (color_idx < 0 || color_idx >= static_cast<int>(sizeof(color_table) / sizeof(color_table[0])))
        return nullptr;
    const ColorEntry &c = color_table[color_idx];
    if (rgbp)
        *rgbp = c.rgb_color;
    return c.name;
}

// Matches p against fmt and returns the first unread character, or nullptr on a mismatch. Leftover
// input is not an error here, so callers must check it. Fields are stored as they are read, so a
// failed match can leave dt partly filled.
char *kr_small_strptime(const char *p, const char *fmt, struct tm *dt)
{
    while (*fmt) {
        char c = *fmt++;
        // White space in the format matches any amount of it, including none, so "%Y - %m - %d"
        // takes both "2024-03-15" and "2024 - 03 - 15".
        if (is_space(c)) {
            while (is_space(*p))
                p++;
            continue;
        }
        if (c != '%') {
            if (c != *p)
                return nullptr;
            p++;
            continue;
        }
        c = *fmt++;
        int val;
        switch (c) {
        case 'H':
        case 'J':
            // 'H' is an hour of the day, up to two digits and 23. 'J' is an hour count for
            // durations, held back only by its four digits, so it reaches 9999.
            val = date_get_num(&p, 0, c == 'H' ? 23 : INT_MAX, c == 'H' ? 2 : 4);
            if (val == -1)
                return nullptr;
            dt->tm_hour = val;
            break;
        case 'M':
            val = date_get_num(&p, 0, 59, 2);
            if (val == -1)
                return nullptr;
            dt->tm_min = val;
            break;
        case 'S':
            val = date_get_num(&p, 0, 59, 2);
            if (val == -1)
                return nullptr;
            dt->tm_sec = val;
            break;
        case 'Y':
            val = date_get_num(&p, 0, 9999, 4);
            if (val == -1)
                return nullptr;
            // struct tm counts years from 1900 and months from 0, so 2024 is stored as 124 and
            // March as 2.
            dt->tm_year = val - 1900;
            break;
        case 'm':
            val = date_get_num(&p, 1, 12, 2);
            if (val == -1)
                return nullptr;
            dt->tm_mon = val - 1;
            break;
        case 'd':
            val = date_get_num(&p, 1, 31, 2);
            if (val == -1)
                return nullptr;
            dt->tm_mday = val;
            break;
        case 'T':
            p = kr_small_strptime(p, "%H:%M:%S", dt);
            if (!p)
                return nullptr;
            break;
        case 'b':
        case 'B':
        case 'h':
            val = date_get_month(&p);
            if (val == -1)
                return nullptr;
            // No subtraction here, unlike 'm', because date_get_month already counts from 0.
            dt->tm_mon = val;
            break;
        case '%':
            if (*p++ != '%')
                return nullptr;
            break;
        // Also catches a format that ends in a lone '%': c is then the terminator, and returning
        // here stops the loop from reading beyond it.
        default:
            return nullptr;
        }
    }
    return const_cast<char *>(p);
}

// Converts UTC fields to seconds since 1970 without consulting the time zone, and ignores tm_wday,
// tm_yday and tm_isdst. The fields are read but not normalised in place.
time_t nx_timegm(struct tm *tm)
{
    int64_t y = tm->tm_year + int64_t(1900);
    int64_t m = tm->tm_mon + int64_t(1);
    const int64_t d = tm->tm_mday;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year so that it cannot shift the later months.
    if (m < 3) {
        m += 12;
        y--;
    }
    // (153 * m - 457) / 5 gives the days before month m counted from March: 0 for 3, 31 for 4, 61
    // for 5. The constant makes 1970-01-01 day zero: with m = 13 and y = 1969 the sum is 1 + 306 +
    // 718685 + 492 - 19 + 4 = 719469.
    const int64_t days = d + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return static_cast<time_t>(days * 86400 + 3600 * int64_t(tm->tm_hour) +
                               60 * int64_t(tm->tm_min) + tm->tm_sec);
}

// With duration zero, reads a point in time and yields microseconds since 1970; otherwise reads a
// signed length of time in microseconds. Both branches leave q at the first unread character and
// share the fraction, range and trailing-text checks. On failure *timeval holds NX_NOPTS_VALUE.
int nx_parse_time(int64_t *timeval, const char *timestr, int duration)
{
    static const char *const date_fmt[] = {"%Y - %m - %d", "%Y%m%d"};
    static const char *const time_fmt[] = {"%H:%M:%S", "%H%M%S"};
    static const char *const tz_fmt[] = {"%H:%M", "%H%M", "%H"};

    const char *p = timestr;
    const char *q = nullptr;
    struct tm dt = {};
    int64_t t = 0, now64 = 0;
    bool today = false, negative = false;
    int64_t microseconds = 0, suffix = 1000000;

    *timeval = NX_NOPTS_VALUE;
    if (!duration) {
        now64 = nx_gettime();
        if (!nx_strcasecmp(timestr, "now")) {
            *timeval = now64;
            return 0;
        }
        for (const char *f : date_fmt) {
            q = kr_small_strptime(p, f, &dt);
            if (q)
                break;
        }
        // No date was found, so the time of day applies to the current date. Whatever the failed
        // attempts left in the date fields of dt is replaced later from the clock.
        if (!q) {
            today = true;
            q = p;
        }
        p = q;
        if (*p == 'T' || *p == 't')
            p++;
        else
            while (is_space(*p))
                p++;
        // The time is required: a date alone, such as "2024-03-15", ends in EINVAL.
        for (const char *f : time_fmt) {
            q = kr_small_strptime(p, f, &dt);
            if (q)
                break;
        }
        if (!q)
            return NXERROR(EINVAL);
    } else {
        if (p[0] == '-') {
            negative = true;
            p++;
        }
        q = kr_small_strptime(p, "%J:%M:%S", &dt);
        if (!q) {
            q = kr_small_strptime(p, "%M:%S", &dt);
            // For "5:30" the first format stores 5 as the hour before failing at the missing
            // second colon. Without this reset the result would be 5 hours too long instead of 330
            // seconds.
            dt.tm_hour = 0;
        }
        if (!q) {
            char *o;
            errno = 0;
            // A plain count, whose unit is settled by the suffix read further down.
            t = strtoll(p, &o, 10);
            if (o == p)
                return NXERROR(EINVAL);
            if (errno == ERANGE)
                return NXERROR(ERANGE);
            q = o;
        } else {
            t = dt.tm_hour * int64_t(3600) + dt.tm_min * 60 + dt.tm_sec;
        }
    }

    if (*q == '.') {
        q++;
        // Each digit weighs a tenth of the one before: ".25" adds 200000 + 50000 microseconds.
        // Digits beyond the sixth are skipped, so the value is cut off and not rounded.
        for (int n = 100000; n >= 1 && is_digit(*q); n /= 10, q++)
            microseconds += n * (*q - '0');
        while (is_digit(*q))
            q++;
    }

    if (duration) {
        // The fraction was computed as if the unit were seconds and must be scaled with it:
        // "1.5ms" has 500000 / 1000 = 500, plus 1 * 1000, making 1500. For "us" a fraction is
        // below the resolution and is dropped. No suffix means seconds.
        if (q[0] == 'm' && q[1] == 's') {
            suffix = 1000;
            microseconds /= 1000;
            q += 2;
        } else if (q[0] == 'u' && q[1] == 's') {
            suffix = 1;
            microseconds = 0;
            q += 2;
        } else if (*q == 's') {
            q++;
        }
    } else {
        bool is_utc = *q == 'Z' || *q == 'z';
        int64_t tzoffset = 0;
        q += is_utc;
        // An offset is read only after an explicit date. With a bare time of day the sign stays
        // unread and the trailing-text check refuses it.
        if (!today && !is_utc && (*q == '+' || *q == '-')) {
            struct tm tz = {};
            // The sign is reversed because a zone ahead of UTC reaches a given clock time earlier:
            // "12:00:00+02:00" is 10:00 UTC, so 7200 seconds are taken off.
            const int sign = *q == '+' ? -1 : 1;
            q++;
            p = q;
            // "%H" has to come last: tried earlier it would match "0230" as 02 and leave "30"
            // behind as trailing text.
            for (const char *f : tz_fmt) {
                q = kr_small_strptime(p, f, &tz);
                if (q)
                    break;
            }
            if (!q)
                return NXERROR(EINVAL);
            tzoffset = sign * (tz.tm_hour * int64_t(60) + tz.tm_min) * 60;
            is_utc = true;
        }
        if (today) {
            // The current date is taken in the same zone as the time given, since UTC and local
            // time can be on different days.
            const time_t now = static_cast<time_t>(now64 / 1000000);
            struct tm dt2 = {};
            if (is_utc)
                gmtime_r(&now, &dt2);
            else
                localtime_r(&now, &dt2);
            dt2.tm_hour = dt.tm_hour;
            dt2.tm_min = dt.tm_min;
            dt2.tm_sec = dt.tm_sec;
            dt = dt2;
        }
        // -1 asks mktime to work out whether daylight saving applies on that date.
        dt.tm_isdst = is_utc ? 0 : -1;
        t = is_utc ? nx_timegm(&dt) : mktime(&dt);
        t += tzoffset;
    }

    if (*q)
        return NXERROR(EINVAL);
    // Dividing the limits tests the product without computing it, as signed overflow is undefined.
    // With a suffix of 1000000 the largest t accepted is 9223372036854.
    if (INT64_MAX / suffix < t || t < INT64_MIN / suffix)
        return NXERROR(ERANGE);
    t *= suffix;
    if (INT64_MAX - microseconds < t)
        return NXERROR(ERANGE);
    t += microseconds;
    // INT64_MIN has no positive counterpart, so it cannot be negated.
    if (t == INT64_MIN && negative)
        return NXERROR(ERANGE);
    *timeval = negative ? -t : t;
    return 0;
}

// Searches "?a=1&b=2" for tag1 by exact case and returns 1 at the first match, else 0. Each value
// is written to arg on the way, before its tag is compared, so after a 0 arg holds the last value
// seen and not its former content. arg_size includes the terminator.
int nx_find_info_tag(char *arg, int arg_size, const char *tag1, const char *info)
{
    char tag[128];
    const char *p = info;
    if (*p == '?')
        p++;
    for (;;) {
        size_t tl = 0;
        while (*p != '\0' && *p != '=' && *p != '&') {
            // Characters beyond 127 are dropped but still consumed, which keeps the cursor in step
            // with the '=' and '&' separators.
            if (tl < sizeof(tag) - 1)
                tag[tl++] = *p;
            p++;
        }
        tag[tl] = '\0';

        int al = 0;
        // A tag without '=' gets an empty value and still counts as found.
        if (*p == '=') {
            p++;
            while (*p != '&' && *p != '\0') {
                // '+' becomes a space, while percent sequences are copied as they stand. A value
                // too long for arg is cut short without an error.
                if (al < arg_size - 1)
                    arg[al++] = *p == '+' ? ' ' : *p;
                p++;
            }
        }
        // With a size of 0 nothing is written to arg, so a caller can merely test whether a tag is
        // present.
        if (arg_size > 0)
            arg[al] = '\0';
        if (!strcmp(tag, tag1))
            return 1;
        if (*p != '&')
            break;
        p++;
    }
    return 0;
}
