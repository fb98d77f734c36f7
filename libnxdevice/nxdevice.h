// The device library: capture and playback device formats registered with
// the container library (none in this build), and the operations that work
// on any device format: device listing and control messages.
#pragma once

#include <cstddef>

#include "libnxutil/utils.h"

struct NXDictionary;
struct NXFormatContext;
struct NXInputFormat;
struct NXOutputFormat;

struct NXDeviceInfo {
    char *device_name;
    char *device_description;
    NXMediaType *media_types;
    int nb_media_types;
};

struct NXDeviceInfoList {
    NXDeviceInfo **devices;
    int nb_devices;
    // Index of the default device, -1 for none.
    int default_device;
};

// Hands the device lists to the container library; call once at start-up.
void nx_device_lists_register(void);

// Device formats after prev (null: from the start); null at the end.
const NXInputFormat *nx_input_audio_device_next(const NXInputFormat *prev);
const NXInputFormat *nx_input_video_device_next(const NXInputFormat *prev);
const NXOutputFormat *nx_output_audio_device_next(const NXOutputFormat *prev);
const NXOutputFormat *nx_output_video_device_next(const NXOutputFormat *prev);

// Control messages between the application and a device; the format's (or
// the application's) answer, or NXERROR(ENOSYS) when nobody listens.
int nx_device_control_to_device(NXFormatContext *s, int type, void *data, size_t size);
int nx_device_control_to_app(NXFormatContext *s, int type, void *data, size_t size);

// Number of devices or a negative error; *list is owned by the caller.
int nx_device_list_query(NXFormatContext *s, NXDeviceInfoList **list);
void nx_device_list_free(NXDeviceInfoList **list);
int nx_device_list_output_sinks(const NXOutputFormat *device, const char *device_name,
                                NXDictionary *device_options, NXDeviceInfoList **list);
int nx_device_list_input_sources(const NXInputFormat *device, const char *device_name,
                                 NXDictionary *device_options, NXDeviceInfoList **list);

// A container context for an input device format given by record or name.
int kr_alloc_input_device_context(NXFormatContext **ctx, const NXInputFormat *iformat,
                                  const char *format_name);

unsigned nx_device_version(void);
const char *nx_device_configuration(void);
const char *nx_device_license(void);
