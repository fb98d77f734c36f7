// Device registration, iteration and the generic device operations.
#include "libnxdevice/nxdevice.h"

#include "libnxdevice/version.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/version_info.h"

namespace {

// This build has no devices: both lists are empty.
const NXOutputFormat *const outdev_list[] = {nullptr};
// The scans below stop at the null entry, so an added device has to go in front of it.
const NXInputFormat *const indev_list[] = {nullptr};

// A format without a private class belongs to no category and is skipped.
bool category_in(const NXClass *klass, NXClassCategory a, NXClassCategory b)
{
    return klass && (klass->category == a || klass->category == b);
}

// The next entry after prev whose private class has one of two categories.
template <typename Format>
const Format *next_device(const Format *const *list, const Format *prev, NXClassCategory a,
                          NXClassCategory b)
{
    // Iteration keeps no state of its own: prev is searched for again in each call, and the scan
    // resumes one entry behind it. In a list {A, B, null}, prev = A starts at index 1. A prev that
    // is not in the list stops at the null entry, so the result is null rather than a restart from
    // the front.
    size_t i = 0;
    if (prev) {
        while (list[i] && list[i] != prev)
            i++;
        if (list[i])
            i++;
    }
    // Entries of other categories are passed over, so one list can serve both the audio and the
    // video iterators.
    for (; list[i]; i++)
        if (category_in(list[i]->priv_class, a, b))
            return list[i];
    return nullptr;
}

// Unlike the iterators, which look for audio or video, this accepts audio, video and generic input
// devices alike.
bool is_input_device_category(const NXClass *klass)
{
    return klass && (klass->category == NX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT ||
                     klass->category == NX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
                     klass->category == NX_CLASS_CATEGORY_DEVICE_INPUT);
}

// Applies a copy of the options to the context, queries, and frees both.
int query_with_options(NXFormatContext *s, NXDictionary *device_options, NXDeviceInfoList **list)
{
    // The copy keeps the caller's dictionary intact, since setting options works on the dictionary
    // it is given. Each step runs only if the one before succeeded, while the two frees run in
    // either case. The context therefore belongs to this function from the call on, and callers
    // must not touch it afterwards.
    NXDictionary *tmp = nullptr;
    int ret = nx_dict_copy(&tmp, device_options, 0);
    if (ret >= 0)
        ret = nx_opt_set_dict2(s, &tmp, NX_OPT_SEARCH_CHILDREN);
    if (ret >= 0)
        ret = nx_device_list_query(s, list);
    nx_dict_free(&tmp);
    nx_format_free_context(s);
    return ret;
}

} // namespace

void nx_device_lists_register(void)
{
    kr_format_register_devices(outdev_list, indev_list);
}

const NXInputFormat *nx_input_audio_device_next(const NXInputFormat *prev)
{
    return next_device(indev_list, prev, NX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT,
                       NX_CLASS_CATEGORY_DEVICE_INPUT);
}

const NXInputFormat *nx_input_video_device_next(const NXInputFormat *prev)
{
    return next_device(indev_list, prev, NX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT,
                       NX_CLASS_CATEGORY_DEVICE_INPUT);
}

const NXOutputFormat *nx_output_audio_device_next(const NXOutputFormat *prev)
{
    return next_device(outdev_list, prev, NX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT,
                       NX_CLASS_CATEGORY_DEVICE_OUTPUT);
}

const NXOutputFormat *nx_output_video_device_next(const NXOutputFormat *prev)
{
    return next_device(outdev_list, prev, NX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT,
                       NX_CLASS_CATEGORY_DEVICE_OUTPUT);
}

int nx_device_control_to_device(NXFormatContext *s, int type, void *data, size_t size)
{
    if (!s->oformat || !s->oformat->control_message)
        return NXERROR(ENOSYS);
    return s->oformat->control_message(s, type, data, size);
}

int nx_device_control_to_app(NXFormatContext *s, int type, void *data, size_t size)
{
    if (!s->control_message_cb)
        return NXERROR(ENOSYS);
    return s->control_message_cb(s, type, data, size);
}

int nx_device_list_query(NXFormatContext *s, NXDeviceInfoList **list)
{
    // The context must have a format; when both are set, the output format answers the query.
    nx_assert0(s);
    nx_assert0(list);
    nx_assert0(s->oformat || s->iformat);
    // Setting *list to null here lets the caller pass it to nx_device_list_free even after this
    // error.
    if ((s->oformat && !s->oformat->get_device_list) ||
        (s->iformat && !s->iformat->get_device_list)) {
        *list = nullptr;
        return NXERROR(ENOSYS);
    }
    *list = static_cast<NXDeviceInfoList *>(nx_mallocz(sizeof(NXDeviceInfoList)));
    if (!*list)
        return NXERROR(ENOMEM);
    (*list)->default_device = -1;
    int ret = s->oformat ? s->oformat->get_device_list(s, *list)
                         : s->iformat->get_device_list(s, *list);
    // The format may have added some devices before it failed; they are released with the list,
    // and *list ends up null.
    if (ret < 0) {
        nx_device_list_free(list);
        return ret;
    }
    return (*list)->nb_devices;
}

// Accepts a list that is already null and skips null entries, so a partly filled list can be
// released too. The entries go first, then the array that held them, then the list itself, whose
// pointer is cleared.
void nx_device_list_free(NXDeviceInfoList **list)
{
    nx_assert0(list);
    NXDeviceInfoList *l = *list;
    if (!l)
        return;
    for (int i = 0; i < l->nb_devices; i++) {
        NXDeviceInfo *dev = l->devices[i];
        if (!dev)
            continue;
        nx_free(dev->device_name);
        nx_free(dev->device_description);
        nx_free(dev->media_types);
        nx_free(dev);
    }
    nx_free(l->devices);
    nx_freep(list);
}

int nx_device_list_output_sinks(const NXOutputFormat *device, const char *device_name,
                                NXDictionary *device_options, NXDeviceInfoList **list)
{
    NXFormatContext *s = nullptr;
    int ret = nx_format_alloc_output_context(&s, device, device_name, nullptr);
    if (ret < 0)
        return ret;
    return query_with_options(s, device_options, list);
}

int nx_device_list_input_sources(const NXInputFormat *device, const char *device_name,
                                 NXDictionary *device_options, NXDeviceInfoList **list)
{
    NXFormatContext *s = nullptr;
    int ret = kr_alloc_input_device_context(&s, device, device_name);
    if (ret < 0)
        return ret;
    return query_with_options(s, device_options, list);
}

int kr_alloc_input_device_context(NXFormatContext **ctx, const NXInputFormat *iformat,
                                  const char *format_name)
{
    // One of the two is enough. The record wins when both are given, and the name is then not
    // looked up.
    if (!iformat && !format_name)
        return NXERROR(EINVAL);
    NXFormatContext *s = nxformat_alloc_context();
    if (!s)
        return NXERROR(ENOMEM);
    if (!iformat)
        iformat = nx_find_input_format(format_name);
    // Covers an unknown name as well as a format that exists but is no input device, for example
    // an ordinary file demuxer.
    if (!iformat || !is_input_device_category(iformat->priv_class)) {
        nx_format_free_context(s);
        return NXERROR(EINVAL);
    }
    s->iformat = iformat;
    if (iformat->priv_data_size > 0) {
        // The private data begins with its class pointer, which has to be stored before the
        // defaults are set, because the option code finds the option table through it. *ctx is
        // written only after all this has succeeded.
        s->priv_data = nx_mallocz(static_cast<size_t>(iformat->priv_data_size));
        if (!s->priv_data) {
            nx_format_free_context(s);
            return NXERROR(ENOMEM);
        }
        *static_cast<const NXClass **>(s->priv_data) = iformat->priv_class;
        nx_opt_set_defaults(s->priv_data);
    } else {
        s->priv_data = nullptr;
    }
    *ctx = s;
    return 0;
}

unsigned nx_device_version(void)
{
    return LIBNXDEVICE_VERSION_INT;
}

const char *nx_device_configuration(void)
{
    return KORVID_CONFIGURATION;
}

const char *nx_device_license(void)
{
    return KORVID_LICENSE;
}
