// The start-up banner and the "version", "buildconf" and "license" options.
#include <cstdio>
#include <cstring>

#include "krtools/opt_common.h"
#include "krtools/version.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/version.h"
#include "libnxdevice/nxdevice.h"
#include "libnxdevice/version.h"
#include "libnxfilter/filters.h"
#include "libnxfilter/version.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/version.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/version.h"
#include "libnxutil/version_info.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/version.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/version.h"

namespace {

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first or it would be reported as gcc. All
// three variants are plain string literals.
#define KORVID_COMPILER "clang version " __clang_version__
#elif defined(__GNUC__)
#define KORVID_COMPILER "gcc " __VERSION__
#else
#define KORVID_COMPILER "an unknown compiler"
#endif

const char program_name[] = "korvid";
const char banner_indent[] = "  ";

// Pairs the version numbers compiled in from a library's headers with functions that ask the
// library loaded at run time, so that the two can be printed side by side.
struct LibraryInfo {
    const char *name;
    int major, minor, micro;
    unsigned (*version)(void);
    const char *(*configuration)(void);
};

// The order here is the order of the printed lines. A new library needs its three header macros
// and its two functions, and both functions are called without a null check.
const LibraryInfo libraries[] = {
    {"nxutil", LIBNXUTIL_VERSION_MAJOR, LIBNXUTIL_VERSION_MINOR, LIBNXUTIL_VERSION_MICRO,
     nxutil_version, nxutil_configuration},
    {"nxcodec", LIBNXCODEC_VERSION_MAJOR, LIBNXCODEC_VERSION_MINOR, LIBNXCODEC_VERSION_MICRO,
     nx_codec_version, nx_codec_configuration},
    {"nxformat", LIBNXFORMAT_VERSION_MAJOR, LIBNXFORMAT_VERSION_MINOR, LIBNXFORMAT_VERSION_MICRO,
     nx_format_version, nxformat_configuration},
    {"nxdevice", LIBNXDEVICE_VERSION_MAJOR, LIBNXDEVICE_VERSION_MINOR, LIBNXDEVICE_VERSION_MICRO,
     nx_device_version, nx_device_configuration},
    {"nxfilter", LIBNXFILTER_VERSION_MAJOR, LIBNXFILTER_VERSION_MINOR, LIBNXFILTER_VERSION_MICRO,
     nx_filter_version, nx_filter_configuration},
    {"pxscale", LIBPXSCALE_VERSION_MAJOR, LIBPXSCALE_VERSION_MINOR, LIBPXSCALE_VERSION_MICRO,
     pxs_version, pxs_configuration},
    {"pxresample", LIBPXRESAMPLE_VERSION_MAJOR, LIBPXRESAMPLE_VERSION_MINOR,
     LIBPXRESAMPLE_VERSION_MICRO, pxr_version, pxr_configuration},
};

// Reported once per process however often the banner is printed.
bool configuration_mismatch_reported;

// The first three calls build a single output line; only the third ends it. The version and
// configuration macros are pasted into the format strings, so they must not contain a percent
// sign.
void print_program_info(const char *indent)
{
    nx_log(nullptr, NX_LOG_INFO, "%s version " KORVID_VERSION, program_name);
    nx_log(nullptr, NX_LOG_INFO, " Copyright (c) 2026 the korvid developers");
    nx_log(nullptr, NX_LOG_INFO, "\n");
    nx_log(nullptr, NX_LOG_INFO, "%sbuilt with %s\n", indent, KORVID_COMPILER);
    nx_log(nullptr, NX_LOG_INFO, "%sconfiguration: " KORVID_CONFIGURATION "\n", indent);
}

// Compares each library's configuration text with the program's own and prints only those that
// differ. The comparison is exact, so the same options in another order count as a mismatch.
void print_configuration_check(const char *indent)
{
    for (const LibraryInfo &lib : libraries) {
        const char *cfg = lib.configuration();
        if (!strcmp(KORVID_CONFIGURATION, cfg))
            continue;
        // The flag holds back only the heading. The lines for the differing libraries are printed
        // on every call.
        if (!configuration_mismatch_reported) {
            nx_log(nullptr, NX_LOG_INFO, "%sWARNING: library configuration mismatch\n", indent);
            configuration_mismatch_reported = true;
        }
        nx_log(nullptr, NX_LOG_INFO, "%s%-11s configuration: %s\n", indent, lib.name, cfg);
    }
}

void print_library_versions(const char *indent)
{
    for (const LibraryInfo &lib : libraries) {
        unsigned v = lib.version();
        // The run-time version packs major, minor and micro as major * 65536 + minor * 256 +
        // micro. For example 0x3A0265 prints as 58.  2.101. The numbers left of the slash come
        // from the headers, so a difference shows that another library build was loaded.
        nx_log(nullptr, NX_LOG_INFO, "%slib%-11s %2d.%3d.%3d / %2u.%3u.%3u\n", indent, lib.name,
               lib.major, lib.minor, lib.micro, v >> 16, (v >> 8) & 0xff, v & 0xff);
    }
}

} // namespace

void print_banner(int argc, char **argv, const CmdOption *options)
{
    // The version option is looked up in the raw arguments because option_version prints the same
    // information itself, and it would otherwise appear twice.
    if (argv_find_option(argc, argv, options, "version") || hide_banner)
        return;
    print_program_info(banner_indent);
    print_configuration_check(banner_indent);
    print_library_versions(banner_indent);
}

// Prints without indent and, unlike the banner, leaves out the configuration check.
int option_version(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    (void)value;
    help_sink_install();
    print_program_info("");
    print_library_versions("");
    return 0;
}

void print_build_configuration(void)
{
    // One option per line: the pkg-config pair stays together.
    char *spaced = nx_strireplace(KORVID_CONFIGURATION, " --", "~");
    // "~" marks the cuts between options, so "--enable-x --enable-y" becomes "--enable-x~enable-y"
    // and prints as two lines. A cut right after "pkg-config" is turned back into a space, which
    // keeps that argument on one line. The configuration text itself must therefore contain no
    // "~".
    char *conf = spaced ? nx_strireplace(spaced, "pkg-config~", "pkg-config ") : nullptr;
    // The second replacement returned its own string, so the intermediate one is released before
    // the failure test and doesn't leak on either path. If either step failed, nothing is printed.
    nx_free(spaced);
    if (!conf)
        return;

    nx_log(nullptr, NX_LOG_INFO, "\n%sconfiguration:\n", banner_indent);
    char *save = nullptr;
    // save carries the position between calls, so the first call gets the string and the later
    // ones null.
    for (char *piece = nx_strtok(conf, "~", &save); piece; piece = nx_strtok(nullptr, "~", &save))
        nx_log(nullptr, NX_LOG_INFO, "%s%s%s\n", banner_indent, banner_indent, piece);
    nx_free(conf);
}

int option_buildconf(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    (void)value;
    help_sink_install();
    print_build_configuration();
    return 0;
}

int option_license(void *target, const char *key, const char *value)
{
    (void)target;
    (void)key;
    (void)value;
    // Written with printf to standard output, so the log level does not affect it.
    printf("%s is free software; you can redistribute it and/or modify\n"
           "it under the terms of the GNU Lesser General Public License as published by\n"
           "the Free Software Foundation; either version 2.1 of the License, or\n"
           "(at your option) any later version.\n"
           "\n"
           "%s is distributed in the hope that it will be useful,\n"
           "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
           "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
           "GNU Lesser General Public License for more details.\n",
           program_name, program_name);
    return 0;
}
