// Options common to the program's front end: the early scan of the command
// line (log level, report log, banner switch), the banner and version,
// help and component listings, and the device listings.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "krtools/cmdutils.h"

struct NXCodec;
struct NXClass;
struct NXCodecDescriptor;
struct NXDeviceInfoList;
struct NXDictionary;
struct NXInputFormat;
struct NXOutputFormat;

// The transcoder's option table, defined with the transcoder's options.
extern const CmdOption korvid_options[];

// Set by -hide_banner (early scan and the option row).
extern int hide_banner;

// ---- Early scan, log level and report ---------------------------------

// Checks the table's invariants (aborting on a violation) and applies
// -loglevel/-v, -report (or KRREPORT) and -hide_banner before parsing.
void early_options_scan(int argc, char **argv, const CmdOption *options);
int option_loglevel(void *target, const char *key, const char *value);
int option_report(void *target, const char *key, const char *value);
// spec: the KRREPORT text or null; *file receives the report when given.
int report_log_init(const char *spec, FILE **file);
void report_log_callback(void *ctx, int level, const char *fmt, va_list vl);
int option_max_alloc(void *target, const char *key, const char *value);
int option_cpuflags(void *target, const char *key, const char *value);
int option_cpucount(void *target, const char *key, const char *value);

// ---- Banner, version, build configuration, licence ---------------------

void print_banner(int argc, char **argv, const CmdOption *options);
int option_version(void *target, const char *key, const char *value);
int option_buildconf(void *target, const char *key, const char *value);
int option_license(void *target, const char *key, const char *value);
void print_build_configuration(void);

// ---- Help and listings --------------------------------------------------

// Sends every later log message to standard output without any prefix, so
// that help texts printed through the logger land there.
void help_sink_install(void);
// The next decoder (or encoder) of the codec id after *iter.
const NXCodec *codec_next_for_id(NXCodecID id, void **iter, bool encoder);

int option_help(void *target, const char *key, const char *value);
int list_formats_all(void *target, const char *key, const char *value);
int list_muxers(void *target, const char *key, const char *value);
int list_demuxers(void *target, const char *key, const char *value);
int list_devices(void *target, const char *key, const char *value);
int list_codecs(void *target, const char *key, const char *value);
int list_decoders(void *target, const char *key, const char *value);
int list_encoders(void *target, const char *key, const char *value);
int list_bsfs(void *target, const char *key, const char *value);
int list_protocols(void *target, const char *key, const char *value);
int list_filters(void *target, const char *key, const char *value);
int list_pix_fmts(void *target, const char *key, const char *value);
int list_layouts(void *target, const char *key, const char *value);
int list_sample_fmts(void *target, const char *key, const char *value);
int list_dispositions(void *target, const char *key, const char *value);
int list_colors(void *target, const char *key, const char *value);

void print_usage(void);
void print_default_help(const char *topic);
void print_option_help_list(const CmdOption *options, const char *heading, int req_flags,
                            int rej_flags);
void print_class_help(const NXClass *klass, int flags);
void help_codec(const char *name, int encoder);
// Every codec descriptor, by media type and then name; the count or
// NXERROR(ENOMEM). The array is freed with nx_free.
int codec_descriptors_sorted(const NXCodecDescriptor ***result);
void print_codec_details(const NXCodec *codec);

// ---- Device listings ------------------------------------------------------

int option_sources(void *target, const char *key, const char *value);
int option_sinks(void *target, const char *key, const char *value);
// "name[,key=value[:key=value...]]": *name is null when no value is given.
int device_list_arg_parse(const char *value, char **name, NXDictionary **options);
int list_device_sources(const NXInputFormat *fmt, NXDictionary *options);
int list_device_sinks(const NXOutputFormat *fmt, NXDictionary *options);
void print_device_list(const NXDeviceInfoList *list);
