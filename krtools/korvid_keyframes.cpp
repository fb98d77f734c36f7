// -force_key_frames: turns each encoded video stream's value into the
// forcing state the encoder stage consults per frame (a sorted time list,
// an expression, or one of the follow-the-source modes).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/parseutils.h"

namespace {

// Chapter starts are converted to this unit because parsed times and offsets are in microseconds
// too; only then can both kinds of list item be added and sorted together.
constexpr NXRational kMicroseconds = {1, 1000000};

// The position of a name is the index of its value, so this order has to agree with the FKF_
// indexes used on expr_const_values. The null ends the list for the expression parser.
constexpr const char *forced_keyframes_const_names[] = {
    "n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr,
};

// Clamps instead of overflowing, which is undefined for signed integers. An overflow needs two
// operands of the same sign, so the sign of b tells which end was passed: INT64_MAX + 1 stays
// INT64_MAX.
int64_t sat_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Parses a comma-separated list of times (and "chapters[offset]" items)
// into kf->pts, sorted. kf_text is modified.
int parse_forced_key_frames(void *log, KeyframeForceCtx *kf, const NXFormatContext *oc,
                            char *kf_text)
{
    // There is one item more than there are commas: "1,2,3" gives 3. An empty text still counts as
    // one item, which then goes to the time parser.
    int nb_items = 1;
    for (const char *p = kf_text; *p; p++)
        if (*p == ',')
            nb_items++;
    // Slots allocated; chapter items widen it.
    int size = nb_items;

    auto *pts = static_cast<int64_t *>(nx_malloc_array(static_cast<size_t>(size), sizeof(int64_t)));
    if (!pts)
        return NXERROR(ENOMEM);

    int ret = 0;
    int index = 0;
    char *p = kf_text;
    for (int i = 0; i < nb_items; i++) {
        char *next = strchr(p, ',');
        if (next)
            *next++ = 0;

        // Only these eight characters are compared; anything after them is a signed offset.
        // "chapters-0.1" asks for a keyframe a tenth of a second before each chapter start.
        if (!strncmp(p, "chapters", 8)) {
            const unsigned nb_ch = oc->nb_chapters;
            int64_t offset = 0;
            if (p[8]) {
                ret = nx_parse_time(&offset, p + 8, 1);
                if (ret < 0) {
                    nx_log(log, NX_LOG_ERROR, "Invalid chapter time offset: %s\n", p + 8);
                    goto fail;
                }
            }
            // Checked before the addition below, so that size cannot overflow an int.
            if (nb_ch > static_cast<unsigned>(INT_MAX - size)) {
                ret = NXERROR(ERANGE);
                goto fail;
            }
            // This item's own slot is taken by the first chapter.
            if (nb_ch > 1) {
                // For "0,chapters,60" and five chapters, size goes from 3 to 3 + 5 - 1 = 7, one
                // slot each for 0 and 60 and five for the chapters. With no chapters the item
                // writes nothing and index ends below size.
                size += static_cast<int>(nb_ch) - 1;
                auto *grown = static_cast<int64_t *>(
                    nx_realloc_array(pts, static_cast<size_t>(size), sizeof(int64_t)));
                if (!grown) {
                    ret = NXERROR(ENOMEM);
                    goto fail;
                }
                pts = grown;
            }
            for (unsigned j = 0; j < nb_ch; j++) {
                const NXChapter *c = oc->chapters[j];
                pts[index++] =
                    sat_add(nx_rescale_q(c->start, c->time_base, kMicroseconds), offset);
            }
        } else {
            ret = nx_parse_time(&pts[index], p, 1);
            if (ret < 0) {
                nx_log(log, NX_LOG_ERROR, "Invalid keyframe time: %s\n", p);
                goto fail;
            }
            index++;
        }
        p = next;
    }

    // Items may be given in any order and chapter times can fall between them. Only the first
    // index slots have been written, so the sort and nb_pts stop there; duplicates are kept.
    qsort(pts, static_cast<size_t>(index), sizeof(*pts), compare_ints);
    // The array passes to kf only on success. Every failure leaves kf untouched and frees the
    // array at fail.
    kf->pts = pts;
    kf->nb_pts = index;
    return 0;

fail:
    nx_free(pts);
    return ret;
}

// Tests the "expr:" prefix and the exact keywords first and treats everything else as a time list,
// so a misspelt keyword is handed to the time parser.
int stream_key_frames_setup(OutputFile *of, OutputStream *ost, const char *forced)
{
    KeyframeForceCtx *kf = &ost->kf;

    if (!strncmp(forced, "expr:", 5)) {
        const int ret = nx_expr_parse(&kf->pexpr, forced + 5, forced_keyframes_const_names,
                                      nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        if (ret < 0) {
            nx_log(ost, NX_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", forced + 5);
            return ret;
        }
        // The two "previous" values start as NaN rather than 0, so an expression can tell "nothing
        // forced yet" from a keyframe forced at frame or time 0.
        kf->expr_const_values[FKF_N] = 0;
        kf->expr_const_values[FKF_N_FORCED] = 0;
        kf->expr_const_values[FKF_PREV_FORCED_N] = NAN;
        kf->expr_const_values[FKF_PREV_FORCED_T] = NAN;
        kf->expr_const_values[FKF_T] = 0;
        return 0;
    }
    if (!strcmp(forced, "source")) {
        kf->type = KF_FORCE_SOURCE;
        return 0;
    }
    if (!strcmp(forced, "source_no_drop")) {
        nx_log(ost, NX_LOG_WARNING,
               "The 'source_no_drop' value for -force_key_frames is deprecated, use just "
               "'source'\n");
        kf->type = KF_FORCE_SOURCE;
        return 0;
    }
    if (!strcmp(forced, "scd_metadata")) {
        kf->type = KF_FORCE_SCD_METADATA;
        return 0;
    }

    // The option's own text stays untouched for later streams it matches.
    char *text = nx_strdup(forced);
    if (!text)
        return NXERROR(ENOMEM);
    const int ret = parse_forced_key_frames(ost, kf, of->ctx, text);
    nx_free(text);
    return ret;
}

} // namespace

// Compares int64_t values, whatever the name suggests. Returning their difference could overflow
// or be cut to an int with the wrong sign; the two comparisons give exactly -1, 0 or 1.
int compare_ints(const void *a, const void *b)
{
    const int64_t va = *static_cast<const int64_t *>(a);
    const int64_t vb = *static_cast<const int64_t *>(b);
    return (va > vb) - (va < vb);
}

// Walks the file's finished stream list, so it has to run after the streams are created. Streams
// that are not video, have no encoder or match no option keep their state as it is.
int output_key_frames_setup(OutputFile *of, const FileOptions *o)
{
    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        const char *forced = nullptr;
        stream_option_get_string(ost, &o->force_key_frames, of->ctx, ost->st, &forced);
        if (ost->type != NXMEDIA_TYPE_VIDEO || !ost->enc || !forced)
            continue;
        const int ret = stream_key_frames_setup(of, ost, forced);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Clears the pointers and the count along with the memory, so the context is left empty rather
// than pointing at freed data.
void kf_force_ctx_uninit(KeyframeForceCtx *kf)
{
    nx_freep(&kf->pts);
    kf->nb_pts = 0;
    nx_expr_free(kf->pexpr);
    kf->pexpr = nullptr;
}
