// The "sources" and "sinks" options: the devices that every input or
// output device format can reach.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "krtools/opt_common.h"
#include "libnxdevice/nxdevice.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/utils.h"

namespace {

// Lists the devices that device formats can reach, for the sources and sinks options. Each option
// hands a pair of iterators, audio and video, to one shared template, which parses the argument,
// walks the formats and calls the lister for each match. The lister checks the format's class
// category, queries its devices and prints them. Input and output differ only in the types,
// categories and query function passed in. The log level is lowered during the walk and put back
// afterwards.
bool has_category(const NXClass *klass, std::initializer_list<NXClassCategory> categories)
{
    if (!klass)
        return false;
    for (NXClassCategory c : categories)
        if (klass->category == c)
            return true;
    return false;
}

// Prints the devices that one device format reaches; "what" is "sources"
// or "sinks".
template <typename Format>
int list_devices_of(const Format *fmt, NXDictionary *options,
                    std::initializer_list<NXClassCategory> categories, const char *what,
                    int (*query)(const Format *, const char *, NXDictionary *,
                                 NXDeviceInfoList **))
{
    // A format without a private class has no category and is refused like one of the wrong kind,
    // before anything is printed.
    if (!fmt || !has_category(fmt->priv_class, categories))
        return NXERROR(EINVAL);
    printf("Auto-detected %s for %s:\n", what, fmt->name);
    NXDeviceInfoList *list = nullptr;
    int ret = query(fmt, nullptr, options, &list);
    // A failed query is reported on standard output under the heading, and its code is still
    // returned after the list has been released.
    if (ret < 0)
        printf("Cannot list %s: %s\n", what, nx_err2str(ret));
    else
        print_device_list(list);
    nx_device_list_free(&list);
    return ret;
}

// Lists the devices of every format the iterator yields whose name the
// user's device name matches (all without one), at warning log level.
template <typename Format>
int for_each_device_format(const char *value, const Format *(*const *nexts)(const Format *),
                           size_t nb_nexts, int (*list)(const Format *, NXDictionary *),
                           const char *skip)
{
    // Both stay null when no argument was given; a null dev then lets every format through the
    // name test. They are released below on success and failure alike.
    char *dev = nullptr;
    NXDictionary *opts = nullptr;
    // Saved so that the level can be restored at the end. There is no return in between, and a new
    // one would leave the program at warning level.
    int level = nx_log_get_level();
    nx_log_set_level(NX_LOG_WARNING);

    int ret = device_list_arg_parse(value, &dev, &opts);
    if (ret >= 0) {
        for (size_t n = 0; n < nb_nexts; n++)
            for (const Format *fmt = nexts[n](nullptr); fmt; fmt = nexts[n](fmt)) {
                // The skipped name applies to the first iterator only, which for option_sources is
                // the audio one.
                if (skip && n == 0 && !strcmp(fmt->name, skip))
                    continue;
                if (dev && !nx_match_name(dev, fmt->name))
                    continue;
                // The result is ignored on purpose of the walk: one format that cannot be queried
                // does not stop the others, and ret keeps the outcome of the parse.
                list(fmt, opts);
            }
    }
    nx_dict_free(&opts);
    nx_free(dev);
    nx_log_set_level(level);
    return ret;
}

} // namespace

// Splits the argument at its first comma. "cam,size=2:rate=5" gives the name "cam" and the entries
// size=2 and rate=5; "cam" and "cam," give the name alone. On success the caller owns *name and
// *options. A missing value is no error: it prints a hint and returns 0 with a null name.
int device_list_arg_parse(const char *value, char **name, NXDictionary **options)
{
    *name = nullptr;
    if (!value) {
        printf("\nDevice name is not provided.\n"
               "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n");
        return 0;
    }
    *name = nx_strdup(value);
    if (!*name)
        return NXERROR(ENOMEM);
    // The comma is overwritten with a terminator, so the name ends there and rest points at the
    // options within the same allocation.
    char *rest = strchr(*name, ',');
    if (rest) {
        *rest++ = 0;
        if (*rest) {
            int ret = nx_dict_parse_string(options, rest, "=", ":", 0);
            if (ret < 0) {
                // The name is released and set to null on failure, so the caller can free it again
                // without harm. Entries already parsed remain in *options for the caller to free.
                nx_freep(name);
                return ret;
            }
        }
    }
    return 0;
}

void print_device_list(const NXDeviceInfoList *list)
{
    for (int i = 0; i < list->nb_devices; i++) {
        const NXDeviceInfo *d = list->devices[i];
        // The star marks the entry whose index equals default_device; an index outside the list
        // marks none. A typical line reads "* cam0 [Front camera] (video, audio)".
        printf("%c %s [%s] (", list->default_device == i ? '*' : ' ', d->device_name,
               d->device_description);
        if (d->nb_media_types > 0) {
            for (int j = 0; j < d->nb_media_types; j++) {
                const char *type = nx_get_media_type_string(d->media_types[j]);
                // The type name can be null, which must not reach %s. The comma goes before each
                // type but the first.
                printf("%s%s", j ? ", " : "", type ? type : "unknown");
            }
        } else {
            printf("none");
        }
        printf(")\n");
    }
}

// Accepts the video, audio and general input device categories; any other class gives
// NXERROR(EINVAL).
int list_device_sources(const NXInputFormat *fmt, NXDictionary *options)
{
    return list_devices_of(fmt, options,
                           {NX_CLASS_CATEGORY_DEVICE_VIDEO_INPUT,
                            NX_CLASS_CATEGORY_DEVICE_AUDIO_INPUT, NX_CLASS_CATEGORY_DEVICE_INPUT},
                           "sources", nx_device_list_input_sources);
}

int list_device_sinks(const NXOutputFormat *fmt, NXDictionary *options)
{
    return list_devices_of(fmt, options,
                           {NX_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT,
                            NX_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT, NX_CLASS_CATEGORY_DEVICE_OUTPUT},
                           "sinks", nx_device_list_output_sinks);
}

int option_sources(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    // The count passed below must equal the length of this array, since the template sees only a
    // pointer.
    static const NXInputFormat *(*const nexts[])(const NXInputFormat *) = {
        nx_input_audio_device_next, nx_input_video_device_next};
    return for_each_device_format(value, nexts, 2, list_device_sources, "nxflt");
}

int option_sinks(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    static const NXOutputFormat *(*const nexts[])(const NXOutputFormat *) = {
        nx_output_audio_device_next, nx_output_video_device_next};
    return for_each_device_format(value, nexts, 2, list_device_sinks, nullptr);
}
