/*
 * Manages a growable array of typed side-data entries, passed around as a pointer to the array and
 * its count. Each entry owns one buffer reference and one metadata dictionary, and both go when
 * the entry is removed. A descriptor table gives each type its name and property bits; types
 * without the multi bit are held to one entry by add and clone, which refuse or replace a
 * duplicate according to the flags. New entries are appended through one shared function, and
 * removal does not keep the order.
 */
#include "libnxutil/side_data.h"

#include <climits>

#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

constexpr unsigned G = NX_SIDE_DATA_PROP_GLOBAL;
constexpr unsigned M = NX_SIDE_DATA_PROP_MULTI;
constexpr unsigned S = NX_SIDE_DATA_PROP_SIZE_DEPENDENT;
constexpr unsigned C = NX_SIDE_DATA_PROP_COLOR_DEPENDENT;
constexpr unsigned CH = NX_SIDE_DATA_PROP_CHANNEL_DEPENDENT;

// Indexed by NXFrameSideDataType, so rows must follow the enum order. Too many rows fail to
// compile, but a missing one would silently leave a null name and no properties at the end.
constexpr NXSideDataDescriptor kDescriptors[NX_FRAME_DATA_NB] = {
    {"NXPanScan", S},
    {"ATSC A53 Part 4 Closed Captions", 0},
    {"Stereo 3D", G},
    {"NXMatrixEncoding", CH},
    {"Metadata relevant to a downmix procedure", CH},
    {"NXReplayGain", G},
    {"3x3 displaymatrix", G},
    {"Active format description", 0},
    {"Motion vectors", S},
    {"Skip samples", 0},
    {"Audio service type", G},
    {"Mastering display metadata", G | C},
    {"GOP timecode", 0},
    {"Spherical Mapping", G | S},
    {"Content light level metadata", G | C},
    {"ICC profile", G | C},
    {"SMPTE 12-1 timecode", 0},
    {"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)", C},
    {"Regions Of Interest", S},
    {"Video encoding parameters", 0},
    {"H.26[45] User Data Unregistered SEI message", M},
    {"Film grain parameters", M}, // one entry per parameter set
    {"Bounding boxes for object detection and classification", S},
    {"Dolby Vision RPU Data", C},
    {"Dolby Vision Metadata", C},
    {"HDR Dynamic Metadata CUVA 005.1 2021 (Vivid)", C},
    {"Ambient viewing environment", G},
    {"Encoding video hint", S},
    {"LCEVC NAL data", S},
    {"View ID", 0},
    {"3D Reference Displays Information", G},
    {"EXIF metadata", G},
};

// Takes the address of the array slot because the free functions work through a pointer to the
// pointer. Only this entry's reference to the buffer is dropped, so other holders keep the data.
void free_entry(NXFrameSideData **ptr_sd)
{
    NXFrameSideData *sd = *ptr_sd;
    nx_buffer_unref(&sd->buf);
    nx_dict_free(&sd->metadata);
    nx_freep(ptr_sd);
}

// Removing moves the last entry into the freed slot, so walk backwards.
template <typename Pred>
void remove_if(NXFrameSideData ***sd, int *nb_sd, Pred pred)
{
    // The entry moved into slot i comes from a higher index and has already been tested. With A,
    // B, C and only A matching, C and B are kept first, then C moves into slot 0, leaving C, B.
    for (int i = *nb_sd - 1; i >= 0; i--) {
        NXFrameSideData *entry = (*sd)[i];
        if (!pred(entry))
            continue;
        free_entry(&(*sd)[i]);
        (*sd)[i] = (*sd)[--(*nb_sd)];
    }
}

// A type outside the table counts as single, so add and clone keep it to one entry.
bool is_multi(NXFrameSideDataType type)
{
    const NXSideDataDescriptor *desc = nx_frame_side_data_desc(type);
    return desc && (desc->props & NX_SIDE_DATA_PROP_MULTI);
}

NXFrameSideData *find_mut(NXFrameSideData **sd, int nb_sd, NXFrameSideDataType type)
{
    for (int i = 0; i < nb_sd; i++)
        if (sd[i]->type == type)
            return sd[i];
    return nullptr;
}

// The existing entry keeps its place and takes the new buffer.
void replace_payload(NXFrameSideData *entry, NXBufferRef **buf)
{
    // The old metadata goes with the old payload. The reference in *buf moves into the entry, and
    // *buf is cleared so that the caller cannot release it a second time.
    nx_dict_free(&entry->metadata);
    nx_buffer_unref(&entry->buf);
    entry->buf = *buf;
    *buf = nullptr;
    entry->data = entry->buf->data;
    entry->size = entry->buf->size;
}

}  // namespace

const NXSideDataDescriptor *nx_frame_side_data_desc(NXFrameSideDataType type)
{
    // The unsigned cast makes a negative type fail the same test as one past the end.
    if (static_cast<unsigned>(type) >= NX_FRAME_DATA_NB)
        return nullptr;
    return &kDescriptors[type];
}

const char *nx_frame_side_data_name(NXFrameSideDataType type)
{
    const NXSideDataDescriptor *desc = nx_frame_side_data_desc(type);
    return desc ? desc->name : nullptr;
}

// Returns the first match; for a type that allows several entries, the caller has to walk the
// array to find the rest.
const NXFrameSideData *nx_frame_side_data_get(const NXFrameSideData *const *sd, int nb_sd,
                                              NXFrameSideDataType type)
{
    for (int i = 0; i < nb_sd; i++)
        if (sd[i]->type == type)
            return sd[i];
    return nullptr;
}

// Takes over buf only on success; when null is returned the caller still owns the reference.
NXFrameSideData *kr_side_data_append_entry(NXFrameSideData ***sd, int *nb_sd,
                                           NXFrameSideDataType type, NXBufferRef *buf)
{
    if (!buf || *nb_sd >= INT_MAX)
        return nullptr;
    NXFrameSideData **tmp = static_cast<NXFrameSideData **>(
        nx_realloc_array(*sd, static_cast<size_t>(*nb_sd) + 1, sizeof(**sd)));
    if (!tmp)
        return nullptr;
    *sd = tmp;
    // The enlarged array is already stored in *sd, since the old pointer may be stale after the
    // reallocation. If this allocation fails, the count is unchanged and the array merely has a
    // spare slot.
    NXFrameSideData *ret = static_cast<NXFrameSideData *>(nx_mallocz(sizeof(*ret)));
    if (!ret)
        return nullptr;
    ret->buf = buf;
    ret->data = buf->data;
    ret->size = buf->size;
    ret->type = type;
    (*sd)[(*nb_sd)++] = ret;
    return ret;
}

// With the new-reference flag masked out, add moves the fresh reference into the entry instead of
// taking another, and buf comes back null on success.
NXFrameSideData *nx_frame_side_data_new(NXFrameSideData ***sd, int *nb_sd,
                                        NXFrameSideDataType type, size_t size,
                                        unsigned flags)
{
    NXBufferRef *buf = nx_buffer_alloc(size);
    if (!buf)
        return nullptr;
    // Shares the refusal and replacement rules of add; the fresh buffer is
    // released there when the entry cannot be added.
    NXFrameSideData *ret = nx_frame_side_data_add(sd, nb_sd, type, &buf,
                                                  flags & ~NX_FRAME_SIDE_DATA_FLAG_NEW_REF);
    nx_buffer_unref(&buf);
    return ret;
}

// Without the new-reference flag, success takes the caller's reference and clears *pbuf, while
// failure leaves it with the caller. With the flag, *pbuf stays the caller's either way.
NXFrameSideData *nx_frame_side_data_add(NXFrameSideData ***sd, int *nb_sd,
                                        NXFrameSideDataType type, NXBufferRef **pbuf,
                                        unsigned flags)
{
    if (!pbuf || !*pbuf)
        return nullptr;
    NXBufferRef *extra = nullptr;
    NXBufferRef **buf = pbuf;
    if (flags & NX_FRAME_SIDE_DATA_FLAG_NEW_REF) {
        // Taken before anything is removed, so a failure here leaves the array as it was.
        extra = nx_buffer_ref(*pbuf);
        if (!extra)
            return nullptr;
        buf = &extra;
    }
    if (flags & NX_FRAME_SIDE_DATA_FLAG_UNIQUE)
        nx_frame_side_data_remove(sd, nb_sd, type);
    NXFrameSideData *ret = nullptr;
    // Types that allow several entries skip this check and are appended even when the replace flag
    // is set. For the others, an existing entry without that flag means a null return.
    if (!is_multi(type)) {
        NXFrameSideData *existing = find_mut(*sd, *nb_sd, type);
        if (existing) {
            if (flags & NX_FRAME_SIDE_DATA_FLAG_REPLACE) {
                replace_payload(existing, buf);
                ret = existing;
            }
            nx_buffer_unref(&extra);
            return ret;
        }
    }
    ret = kr_side_data_append_entry(sd, nb_sd, type, *buf);
    if (ret)
        *buf = nullptr;
    // extra still holds a reference only if the append failed; otherwise the entry took it and the
    // pointer was cleared.
    nx_buffer_unref(&extra);
    return ret;
}

int nx_frame_side_data_clone(NXFrameSideData ***sd, int *nb_sd, const NXFrameSideData *src,
                             unsigned flags)
{
    // An empty array may be null, but a non-zero count needs a real one.
    if (!sd || !nb_sd || !src || (*nb_sd && !*sd))
        return NXERROR(EINVAL);
    if (flags & NX_FRAME_SIDE_DATA_FLAG_UNIQUE)
        nx_frame_side_data_remove(sd, nb_sd, src->type);
    if (!is_multi(src->type)) {
        NXFrameSideData *existing = find_mut(*sd, *nb_sd, src->type);
        if (existing) {
            if (!(flags & NX_FRAME_SIDE_DATA_FLAG_REPLACE))
                return NXERROR(EEXIST);
            NXDictionary *dict = nullptr;
            // The dictionary is copied before the existing entry is touched, so a failed copy
            // leaves that entry intact.
            int ret = nx_dict_copy(&dict, src->metadata, 0);
            if (ret < 0) {
                nx_dict_free(&dict);
                return ret;
            }
            ret = nx_buffer_replace(&existing->buf, src->buf);
            if (ret < 0) {
                nx_dict_free(&dict);
                return ret;
            }
            nx_dict_free(&existing->metadata);
            existing->metadata = dict;
            // data and size come from src rather than from the buffer, so an entry that exposes
            // only part of its buffer is cloned with the same view.
            existing->data = src->data;
            existing->size = src->size;
            return 0;
        }
    }
    NXBufferRef *buf = nx_buffer_ref(src->buf);
    if (!buf)
        return NXERROR(ENOMEM);
    NXFrameSideData *entry = kr_side_data_append_entry(sd, nb_sd, src->type, buf);
    if (!entry) {
        nx_buffer_unref(&buf);
        return NXERROR(ENOMEM);
    }
    // The append set these to the whole buffer; src's own view replaces them.
    entry->data = src->data;
    entry->size = src->size;
    const int ret = nx_dict_copy(&entry->metadata, src->metadata, 0);
    if (ret < 0) {
        // Undo the append: the new entry is the last one.
        free_entry(&(*sd)[--(*nb_sd)]);
        return ret;
    }
    return 0;
}

void nx_frame_side_data_remove(NXFrameSideData ***sd, int *nb_sd, NXFrameSideDataType type)
{
    remove_if(sd, nb_sd, [type](const NXFrameSideData *e) { return e->type == type; });
}

// One shared bit is enough: passing the size-dependent bit also removes a spherical mapping, which
// is marked both global and size-dependent. Entries of a type without a descriptor are kept.
void nx_frame_side_data_remove_by_props(NXFrameSideData ***sd, int *nb_sd, int props)
{
    remove_if(sd, nb_sd, [props](const NXFrameSideData *e) {
        const NXSideDataDescriptor *desc = nx_frame_side_data_desc(e->type);
        return desc && (desc->props & static_cast<unsigned>(props));
    });
}

// Leaves a zero count along with the released array, so the pair can be filled again from empty.
void nx_frame_side_data_free(NXFrameSideData ***sd, int *nb_sd)
{
    for (int i = 0; i < *nb_sd; i++)
        free_entry(&(*sd)[i]);
    *nb_sd = 0;
    nx_freep(sd);
}
