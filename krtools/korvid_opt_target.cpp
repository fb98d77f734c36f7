// -target: the disc and DV formats expressed as sets of other options.
#include <cstring>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxstring.h"

namespace {

// PAL and NTSC can come from a prefix or from the inputs, but NORM_FILM comes from the "film-"
// prefix alone.
enum TargetNorm { NORM_UNKNOWN, NORM_PAL, NORM_NTSC, NORM_FILM };

// Lists of these end with an empty pair, whose null key stops the loops in parse_all and pass_all.
struct OptPair {
    const char *key;
    const char *value;
};

// The norm of the first opened video stream whose time base gives one of
// the broadcast rates.
TargetNorm norm_from_inputs(void)
{
    for (int i = 0; i < nb_input_files; i++) {
        const NXFormatContext *ic = input_files[i]->ctx;
        if (!ic)
            continue;
        for (unsigned j = 0; j < ic->nb_streams; j++) {
            const NXStream *st = ic->streams[j];
            // A numerator of zero would divide by zero below.
            if (st->codecpar->codec_type != NXMEDIA_TYPE_VIDEO || st->time_base.num <= 0)
                continue;
            // The inverse of the time base, in thousandths. 1/25 gives 25000; 1001/30000 gives
            // 30000000 / 1001 = 29970 after truncation; 1001/24000 gives 23976. A base such as
            // 1/90000 gives 90000000, fits neither norm, and the search moves on. The cast keeps
            // the product in 64 bits.
            const int64_t fr = (int64_t)st->time_base.den * 1000 / st->time_base.num;
            if (fr == 25000)
                return NORM_PAL;
            if (fr == 29970 || fr == 23976)
                return NORM_NTSC;
        }
    }
    return NORM_UNKNOWN;
}

// Stops at the first option that fails; the pairs before it have already taken effect.
int parse_all(FileOptions *o, const OptPair *pairs)
{
    for (; pairs->key; pairs++) {
        const int ret = option_parse_one(o, pairs->key, pairs->value, korvid_options);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Library options go to the pending dictionaries; a name that no
// component of this build knows is simply not set.
void pass_all(const OptPair *pairs)
{
    for (; pairs->key; pairs++)
        option_passthrough(nullptr, pairs->key, pairs->value);
}

} // namespace

// Splits the value into a norm and a format name, then applies that format's option list. Options
// of the tool itself go through parse_all, library options through pass_all, and the latter reach
// the output's group by the copies at the end.
int option_target(void *target, const char *, const char *value)
{
    FileOptions *o = static_cast<FileOptions *>(target);
    TargetNorm norm = NORM_UNKNOWN;
    const char *arg = value;

    // A matching prefix moves arg past it, so "pal-dvd" leaves "dvd" for the comparisons below.
    // Without a prefix the inputs opened so far decide.
    if (nx_strstart(arg, "pal-", &arg))
        norm = NORM_PAL;
    else if (nx_strstart(arg, "ntsc-", &arg))
        norm = NORM_NTSC;
    else if (nx_strstart(arg, "film-", &arg))
        norm = NORM_FILM;
    else if ((norm = norm_from_inputs()) != NORM_UNKNOWN)
        nx_log(nullptr, NX_LOG_INFO, "Assuming %s for target.\n",
               norm == NORM_PAL ? "PAL" : "NTSC");

    if (norm == NORM_UNKNOWN) {
        nx_log(nullptr, NX_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
        nx_log(nullptr, NX_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
        nx_log(nullptr, NX_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
        return NXERROR(EINVAL);
    }

    // The three norms collapse to two picture sizes, with film sharing the NTSC one, while the
    // frame rate differs for each. A group of 15 pictures at 25 per second and one of 18 at
    // 30000/1001 both last about 0.6 seconds.
    const bool pal = norm == NORM_PAL;
    const char *rate = pal ? "25" : norm == NORM_NTSC ? "30000/1001" : "24000/1001";
    const char *gop = pal ? "15" : "18";
    int ret;

    if (!strcmp(arg, "vcd")) {
        const OptPair opts[] = {{"codec:v", "mpeg1video"}, {"codec:a", "mp2"}, {"f", "vcd"},
                                {"s", pal ? "352x288" : "352x240"}, {"r", rate},
                                {"ar", "44100"}, {"ac", "2"}, {}};
        const OptPair lib[] = {{"g", gop}, {"b:v", "1150000"}, {"maxrate:v", "1150000"},
                               {"minrate:v", "1150000"}, {"bufsize:v", "327680"},
                               {"b:a", "224000"}, {"packetsize", "2324"},
                               {"muxrate", "1411200"}, {}};
        // A failure is held in ret while pass_all still runs; the test after the chain returns it
        // before anything is copied to the group.
        ret = parse_all(o, opts);
        pass_all(lib);
        // The disc's mux buffer needs this much preload.
        o->muxpreload = 0.44f;
    } else if (!strcmp(arg, "svcd")) {
        const OptPair opts[] = {{"codec:v", "mpeg2video"}, {"codec:a", "mp2"}, {"f", "svcd"},
                                {"s", pal ? "480x576" : "480x480"}, {"r", rate},
                                {"pix_fmt", "yuv420p"}, {"ar", "44100"}, {}};
        const OptPair lib[] = {{"g", gop}, {"b:v", "2040000"}, {"maxrate:v", "2516000"},
                               {"minrate:v", "0"}, {"bufsize:v", "1835008"},
                               {"scan_offset", "1"}, {"b:a", "224000"},
                               {"packetsize", "2324"}, {}};
        ret = parse_all(o, opts);
        pass_all(lib);
    } else if (!strcmp(arg, "dvd")) {
        // This exact match has to stay ahead of the "dv" prefix test, which would also accept
        // "dvd".
        const OptPair opts[] = {{"codec:v", "mpeg2video"}, {"codec:a", "ac3"}, {"f", "dvd"},
                                {"s", pal ? "720x576" : "720x480"}, {"r", rate},
                                {"pix_fmt", "yuv420p"}, {"ar", "48000"}, {}};
        const OptPair lib[] = {{"g", gop}, {"b:v", "6000000"}, {"maxrate:v", "9000000"},
                               {"minrate:v", "0"}, {"bufsize:v", "1835008"},
                               {"packetsize", "2048"}, {"muxrate", "10080000"},
                               {"b:a", "448000"}, {}};
        ret = parse_all(o, opts);
        pass_all(lib);
    } else if (!strncmp(arg, "dv", 2)) {
        // "dv50" takes yuv422p under any norm. Otherwise the norm decides: "pal-dv" gives yuv420p,
        // "ntsc-dv" and "film-dv" give yuv411p.
        const char *pix_fmt = !strncmp(arg, "dv50", 4) ? "yuv422p" : pal ? "yuv420p" : "yuv411p";
        // This branch has no library list, so the codecs are not named here either.
        const OptPair opts[] = {{"f", "dv"}, {"s", pal ? "720x576" : "720x480"},
                                {"pix_fmt", pix_fmt}, {"r", rate}, {"ar", "48000"},
                                {"ac", "2"}, {}};
        ret = parse_all(o, opts);
    } else {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown target: %s\n", arg);
        return NXERROR(EINVAL);
    }
    if (ret < 0)
        return ret;

    // An entry already in the group's dictionary stays, so a target fills gaps and does not
    // replace a value set there before.
    ret = nx_dict_copy(&o->group->codec_opts, pending_codec_opts, NX_DICT_NO_OVERWRITE);
    if (ret >= 0)
        ret = nx_dict_copy(&o->group->format_opts, pending_format_opts, NX_DICT_NO_OVERWRITE);
    // A positive result from the copy is reported as plain success.
    return ret < 0 ? ret : 0;
}
