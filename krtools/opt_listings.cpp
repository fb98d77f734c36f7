// Listings of what the build holds: formats, devices, codecs, decoders,
// encoders, bitstream filters, protocols, filters, pixel and sample
// formats, channel layouts, dispositions and colour names.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "krtools/opt_common.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxfilter/filters.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"
#include "libpxscale/pxscale.h"

namespace {

// Turns a null string into an empty one so that it can go to printf's %s, where a null pointer is
// undefined behaviour.
const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Indexes "VADST" by media type, so 0 gives 'V', 1 gives 'A' and 3 gives 'S'. Values outside 0 to
// 4, negative ones included, give '?' instead of reading past the string.
char media_letter(int type)
{
    return type >= 0 && type < 5 ? "VADST"[type] : '?';
}

// Decides by the category stored in the private class. A format without a private class counts as
// no device.
bool is_device_class(const NXClass *klass)
{
    if (!klass)
        return false;
    switch (klass->category) {
    case NX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT:
    case NX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT:
    case NX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT:
    case NX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT:
    case NX_CLASS_CATEGORY_DEVICE_OUTPUT:
    case NX_CLASS_CATEGORY_DEVICE_INPUT:
        return true;
    default:
        return false;
    }
}

// Tells list_formats which registries to scan. It tests for the opposite value ("not demuxers"
// scans muxers), so FORMATS_ALL passes both tests.
enum FormatListMode {
    FORMATS_ALL = 0,
    FORMATS_DEMUXERS = 1,
    FORMATS_MUXERS = 2,
};

// One line per distinct name in ascending order, merging muxers and
// demuxers of the same name.
void list_formats(FormatListMode mode, bool devices_only)
{
    // The two headers share one format string. For devices the third column and its legend line
    // are replaced by empty strings, matching the rows printed below.
    if (devices_only)
        printf("%s:\n D.%s = Demuxing supported\n .E%s = Muxing supported\n%s ---\n", "Devices",
               "", "", "");
    else
        printf("%s:\n D.%s = Demuxing supported\n .E%s = Muxing supported\n%s ---\n", "Formats",
               ".", ".", " ..d = Is a device\n");

    // Lower bound for the first round. The comparison is strict, so a name has to sort after "000"
    // to be listed.
    const char *last_name = "000";
    // Each round finds the smallest name above last_name and prints it, so the registries need no
    // sorting and no extra memory. If "avi" was printed last and "mp4", "flv" and "avi" are
    // registered, the next round picks "flv". As last_name strictly rises, a name shared by
    // several formats appears once and the loop ends.
    for (;;) {
        const char *name = nullptr;
        void *opaque = nullptr;
        if (mode != FORMATS_DEMUXERS)
            while (const NXOutputFormat *f = nx_muxer_iterate(&opaque)) {
                if (devices_only && !is_device_class(f->priv_class))
                    continue;
                // Keeps the candidate that sorts lowest among those after the last printed name;
                // the demuxer scan below continues with the same candidate, which merges the two
                // lists.
                if ((!name || strcmp(f->name, name) < 0) && strcmp(f->name, last_name) > 0)
                    name = f->name;
            }
        // The iterator must go back to null before another walk starts, as it still holds the
        // position of the previous one.
        opaque = nullptr;
        if (mode != FORMATS_MUXERS)
            while (const NXInputFormat *f = nx_demuxer_iterate(&opaque)) {
                if (devices_only && !is_device_class(f->priv_class))
                    continue;
                if ((!name || strcmp(f->name, name) < 0) && strcmp(f->name, last_name) > 0)
                    name = f->name;
            }
        if (!name)
            break;
        last_name = name;

        // A second pass looks up which sides carry the chosen name, taking the first match in each
        // registry. The mode and device tests must stay the same as in the first pass, since that
        // guarantees at least one of the two pointers gets set.
        const NXOutputFormat *muxer = nullptr;
        const NXInputFormat *demuxer = nullptr;
        opaque = nullptr;
        if (mode != FORMATS_DEMUXERS)
            while (const NXOutputFormat *f = nx_muxer_iterate(&opaque))
                if (!muxer && !strcmp(f->name, name) &&
                    (!devices_only || is_device_class(f->priv_class)))
                    muxer = f;
        opaque = nullptr;
        if (mode != FORMATS_MUXERS)
            while (const NXInputFormat *f = nx_demuxer_iterate(&opaque))
                if (!demuxer && !strcmp(f->name, name) &&
                    (!devices_only || is_device_class(f->priv_class)))
                    demuxer = f;

        // The muxer's description wins when both exist. The demuxer is read only when there is no
        // muxer, in which case the lookup above has set it.
        const char *long_name = muxer ? muxer->long_name : demuxer->long_name;
        // Here the demuxer takes precedence: with both present, its class alone decides the device
        // mark.
        bool device = demuxer ? is_device_class(demuxer->priv_class)
                              : is_device_class(muxer->priv_class);
        // A name found on both sides prints "DE", a demuxer alone "D ". The device column is
        // dropped in a device listing, where it would be the same on each row.
        printf(" %c%c%s %-15s %s\n", demuxer ? 'D' : ' ', muxer ? 'E' : ' ',
               devices_only ? "" : (device ? "d" : " "), name, long_name ? long_name : " ");
    }
}

// Prints " (decoders: a b)" when some codec of the id is named otherwise
// than its descriptor.
void print_codecs_for_id(const NXCodecDescriptor *desc, bool encoder)
{
    // Walks the codecs of the id twice: first to learn whether one has a different name, then to
    // print them. Once one differs, the whole list is printed, including a codec that shares the
    // descriptor's name.
    void *iter = nullptr;
    const NXCodec *c;
    bool renamed = false;
    while ((c = codec_next_for_id(desc->id, &iter, encoder)))
        if (strcmp(c->name, desc->name))
            renamed = true;
    if (!renamed)
        return;
    printf(" (%s:", encoder ? "encoders" : "decoders");
    // Starts the second walk from the beginning; without the reset it would carry on from where
    // the first one ended.
    iter = nullptr;
    while ((c = codec_next_for_id(desc->id, &iter, encoder)))
        printf(" %s", c->name);
    printf(")");
}

// Walks the sorted descriptors and, within each, the codecs carrying its id. Rows are therefore
// ordered by media type and descriptor name, not by the codec's own name. Returns a negative error
// if the descriptor list can't be built.
int list_coders(bool encoder)
{
    const NXCodecDescriptor **codecs;
    int nb = codec_descriptors_sorted(&codecs);
    if (nb < 0)
        return nb;

    printf("%s:\n"
           " V..... = Video\n"
           " A..... = Audio\n"
           " S..... = Subtitle\n"
           " .F.... = Frame-level multithreading\n"
           " ..S... = Slice-level multithreading\n"
           " ...X.. = Codec is experimental\n"
           " ....B. = Supports draw_horiz_band\n"
           " .....D = Supports direct rendering method 1\n"
           " ------\n",
           encoder ? "Encoders" : "Decoders");
    for (int i = 0; i < nb; i++) {
        const NXCodecDescriptor *desc = codecs[i];
        void *iter = nullptr;
        const NXCodec *c;
        while ((c = codec_next_for_id(desc->id, &iter, encoder))) {
            // One character per flag, in the order of the legend. A video codec with frame threads
            // and direct rendering prints "VF...D".
            printf(" %c%c%c%c%c%c", media_letter(c->type),
                   (c->capabilities & NX_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                   (c->capabilities & NX_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                   (c->capabilities & NX_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                   (c->capabilities & NX_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.',
                   (c->capabilities & NX_CODEC_CAP_DR1) ? 'D' : '.');
            printf(" %-20s %s", c->name, or_empty(c->long_name));
            // The descriptor's name is added only where it differs, so that the row shows which
            // codec an otherwise named implementation belongs to.
            if (strcmp(c->name, desc->name))
                printf(" (codec %s)", desc->name);
            printf("\n");
        }
    }
    // The array belongs to this function after a successful codec_descriptors_sorted; the
    // descriptors it points to are not freed.
    nx_free(codecs);
    return 0;
}

} // namespace

// Resumes the registry walk at *iter and stops at the next codec with this id on the requested
// side. Start with *iter null and pass the same variable again to get further matches; null means
// there are none left. Switching id or side needs a fresh null iterator, or earlier entries are
// missed.
const NXCodec *codec_next_for_id(NXCodecID id, void **iter, bool encoder)
{
    const NXCodec *c;
    while ((c = nx_codec_iterate(iter)))
        if (c->id == id && (encoder ? nx_codec_is_encoder(c) : nx_codec_is_decoder(c)))
            return c;
    return nullptr;
}

// Builds an array of descriptor pointers ordered by media type and then by name. Returns the count
// and hands the array to the caller, who releases it with nx_free. When allocation fails it
// returns a negative error and leaves *result untouched, so the caller must check before using it.
int codec_descriptors_sorted(const NXCodecDescriptor ***result)
{
    const NXCodecDescriptor *desc = nullptr;
    unsigned nb_codecs = 0;
    while ((desc = nx_codec_descriptor_next(desc)))
        nb_codecs++;

    // Asks for at least one slot, so an empty registry doesn't depend on what a zero-sized
    // allocation returns and isn't mistaken for lack of memory.
    auto **codecs = static_cast<const NXCodecDescriptor **>(
        nx_malloc_array(nb_codecs ? nb_codecs : 1, sizeof(const NXCodecDescriptor *)));
    if (!codecs)
        return NXERROR(ENOMEM);
    unsigned i = 0;
    desc = nullptr;
    // The index bound keeps writes inside the array sized by the first walk, and the assertion
    // below catches a second walk that came up short.
    while ((desc = nx_codec_descriptor_next(desc)) && i < nb_codecs)
        codecs[i++] = desc;
    nx_assert0(i == nb_codecs);
    std::sort(codecs, codecs + nb_codecs, [](const NXCodecDescriptor *a, const NXCodecDescriptor *b) {
        // Type is compared first, which groups the listing by media kind; strcmp then orders names
        // by byte value within a group.
        if (a->type != b->type)
            return a->type < b->type;
        return strcmp(a->name, b->name) < 0;
    });
    *result = codecs;
    return static_cast<int>(nb_codecs);
}

int list_formats_all(void *, const char *, const char *)
{
    list_formats(FORMATS_ALL, false);
    return 0;
}

int list_muxers(void *, const char *, const char *)
{
    list_formats(FORMATS_MUXERS, false);
    return 0;
}

int list_demuxers(void *, const char *, const char *)
{
    list_formats(FORMATS_DEMUXERS, false);
    return 0;
}

// Scans both registries with the device filter on, so a device able to read and write still gets a
// single row.
int list_devices(void *, const char *, const char *)
{
    list_formats(FORMATS_ALL, true);
    return 0;
}

// Prints one row per descriptor, whether or not a codec implements it. A row without decoder and
// encoder starts with "..".
int list_codecs(void *, const char *, const char *)
{
    const NXCodecDescriptor **codecs;
    int nb = codec_descriptors_sorted(&codecs);
    if (nb < 0)
        return nb;

    printf("Codecs:\n"
           " D..... = Decoding supported\n"
           " .E.... = Encoding supported\n"
           " ..V... = Video codec\n"
           " ..A... = Audio codec\n"
           " ..S... = Subtitle codec\n"
           " ..D... = Data codec\n"
           " ..T... = Attachment codec\n"
           " ...I.. = Intra frame-only codec\n"
           " ....L. = Lossy compression\n"
           " .....S = Lossless compression\n"
           " -------\n");
    for (int i = 0; i < nb; i++) {
        const NXCodecDescriptor *desc = codecs[i];
        // Leaves out entries whose name contains "_deprecated" anywhere, not just at the end.
        if (strstr(desc->name, "_deprecated"))
            continue;
        void *iter = nullptr;
        // One match is enough to set the flag. The iterator is reset in between because the
        // encoder search has to see the whole registry again.
        bool has_decoder = codec_next_for_id(desc->id, &iter, false);
        iter = nullptr;
        bool has_encoder = codec_next_for_id(desc->id, &iter, true);
        // A lossy video codec that can be decoded but not encoded, and is not intra-only, prints
        // "D.V.L.".
        printf(" %c%c%c%c%c%c", has_decoder ? 'D' : '.', has_encoder ? 'E' : '.',
               media_letter(desc->type), (desc->props & NX_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
               (desc->props & NX_CODEC_PROP_LOSSY) ? 'L' : '.',
               (desc->props & NX_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        printf(" %-20s %s", desc->name, or_empty(desc->long_name));
        print_codecs_for_id(desc, false);
        print_codecs_for_id(desc, true);
        printf("\n");
    }
    nx_free(codecs);
    return 0;
}

int list_decoders(void *, const char *, const char *)
{
    return list_coders(false);
}

int list_encoders(void *, const char *, const char *)
{
    return list_coders(true);
}

int list_bsfs(void *, const char *, const char *)
{
    printf("Bitstream filters:\n");
    void *opaque = nullptr;
    while (const NXBitStreamFilter *bsf = nx_bsf_iterate(&opaque))
        printf("%s\n", bsf->name);
    printf("\n");
    return 0;
}

// Passes 0 to enumerate input protocols and 1 for output, so a protocol returned for both
// directions is printed under both headings.
int list_protocols(void *, const char *, const char *)
{
    void *opaque = nullptr;
    const char *name;
    printf("Supported file protocols:\nInput:\n");
    while ((name = nxio_enum_protocols(&opaque, 0)))
        printf("  %s\n", name);
    printf("Output:\n");
    while ((name = nxio_enum_protocols(&opaque, 1)))
        printf("  %s\n", name);
    return 0;
}

// Prints a compact signature of each filter's pads, inputs left of the arrow and outputs right.
// One audio input and one audio output give "A->A"; a source with one video output gives "|->V".
int list_filters(void *, const char *, const char *)
{
    printf("Filters:\n"
           "  T.. = Timeline support\n"
           "  .S. = Slice threading\n"
           "  A = Audio input/output\n"
           "  V = Video input/output\n"
           "  N = Dynamic number and/or type of input/output\n"
           "  | = Source or sink filter\n"
           "  ------\n");
    unsigned cursor = 0;
    while (const NXFilterDescriptor *f = nx_filter_iterate(&cursor)) {
        // Letters stop once the text holds 60 characters. The longest case is 60 letters, the
        // two-character arrow and one marker, 63 in total, which with the terminator fits in 72.
        // Raising the letter limit means checking this sum again.
        char pads_text[72];
        size_t len = 0;
        for (int out = 0; out < 2; out++) {
            if (out) {
                pads_text[len++] = '-';
                pads_text[len++] = '>';
            }
            const NXFilterPad *pads = out ? f->outputs : f->inputs;
            unsigned count = nx_filter_pad_count(f, out);
            unsigned j;
            for (j = 0; j < count && len < 60; j++)
                pads_text[len++] = media_letter(nx_filter_pad_type(pads, static_cast<int>(j)));
            // With no letter written for this side, a marker takes its place: 'N' if the filter
            // flags the side as dynamic, '|' otherwise.
            if (!j) {
                unsigned dynamic = out ? NXFILTER_FLAG_DYNAMIC_OUTPUTS : NXFILTER_FLAG_DYNAMIC_INPUTS;
                pads_text[len++] = (f->flags & dynamic) ? 'N' : '|';
            }
        }
        pads_text[len] = 0;
        printf(" %c%c %-17s %-10s %s\n", (f->flags & NXFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
               (f->flags & NXFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->name, pads_text,
               or_empty(f->description));
    }
    return 0;
}

int list_pix_fmts(void *, const char *, const char *)
{
    printf("Pixel formats:\n"
           "I.... = Supported Input  format for conversion\n"
           ".O... = Supported Output format for conversion\n"
           "..H.. = Hardware accelerated format\n"
           "...P. = Paletted format\n"
           "....B = Bitstream format\n"
           "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
           "-----\n");
    // The condition does the stepping: a null descriptor asks for the first one, and a null result
    // ends the loop.
    for (const NXPixFmtDescriptor *desc = nullptr; (desc = nx_pix_fmt_desc_next(desc));) {
        auto id = static_cast<NXPixelFormat>(nx_pix_fmt_desc_get_id(desc));
        printf("%c%c%c%c%c %-16s       %d            %3d      %d",
               pxs_is_supported_input(id) ? 'I' : '.', pxs_is_supported_output(id) ? 'O' : '.',
               (desc->flags & NX_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
               (desc->flags & NX_PIX_FMT_FLAG_PAL) ? 'P' : '.',
               (desc->flags & NX_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', desc->name,
               desc->nb_components, nx_get_bits_per_pixel(desc), desc->comp[0].depth);
        // The first depth is already printed with the row, so this adds the rest with a dash in
        // front. Three components of 8 bits read "8-8-8".
        for (int i = 1; i < desc->nb_components; i++)
            printf("-%d", desc->comp[i].depth);
        printf("\n");
    }
    return 0;
}

// Prints single channels first, then the standard layouts split into those channels. Both parts
// probe channel ids 0 to 62, so a channel with a higher id would not show up in either.
int list_layouts(void *, const char *, const char *)
{
    char name[128];
    char text[128];
    printf("Individual channels:\nNAME           DESCRIPTION\n");
    for (int i = 0; i < 63; i++) {
        nx_channel_name(name, sizeof(name), static_cast<NXChannel>(i));
        // Ids whose returned name contains "USR" are passed over.
        if (strstr(name, "USR"))
            continue;
        nx_channel_description(text, sizeof(text), static_cast<NXChannel>(i));
        printf("%-14s %s\n", name, text);
    }
    printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void *iter = nullptr;
    while (const NXChannelLayout *layout = nx_channel_layout_standard(&iter)) {
        nx_channel_layout_describe(layout, text, sizeof(text));
        printf("%-14s ", text);
        bool first = true;
        // Tests channel ids in ascending order, so the parts appear in id order rather than in the
        // order the layout stores them. A negative index means the layout lacks the channel. A
        // layout holding FL and FR prints "FL+FR".
        for (int i = 0; i < 63; i++) {
            if (nx_channel_layout_index_from_channel(layout, static_cast<NXChannel>(i)) < 0)
                continue;
            nx_channel_name(name, sizeof(name), static_cast<NXChannel>(i));
            printf("%s%s", first ? "" : "+", name);
            first = false;
        }
        printf("\n");
    }
    return 0;
}

int list_sample_fmts(void *, const char *, const char *)
{
    char line[128];
    // Starts at -1, so the first line is the string the library returns for that value; formats 0
    // to NX_SAMPLE_FMT_NB - 1 follow.
    for (int i = -1; i < NX_SAMPLE_FMT_NB; i++)
        printf("%s\n", nx_get_sample_fmt_string(line, sizeof(line), static_cast<NXSampleFormat>(i)));
    return 0;
}

int list_dispositions(void *, const char *, const char *)
{
    for (int i = 0; i < 32; i++) {
        // Probes the 32 bits one at a time and skips those without a name. The shift is done on an
        // unsigned value because shifting a signed 1 into bit 31 could overflow.
        const char *name = nx_disposition_to_string(static_cast<int>(1U << i));
        if (name)
            printf("%s\n", name);
    }
    return 0;
}

// Asks for colours by rising index until the name comes back null. The three bytes are printed as
// two hex digits each, so 255, 128, 0 becomes #ff8000.
int list_colors(void *, const char *, const char *)
{
    const uint8_t *rgb;
    const char *name;
    printf("%-32s #RRGGBB\n", "name");
    for (int i = 0; (name = nx_get_known_color_name(i, &rgb)); i++)
        printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}
