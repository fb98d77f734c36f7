// Stand-ins for the command-line layer while it is being built: each logs
// that it is missing and fails.
#include <cerrno>

#include "krtools/cmdutils.h"
#include "krtools/opt_common.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/version_info.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/version.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/version.h"

int hide_banner;

namespace {
int missing(const char *name)
{
    nx_log(nullptr, NX_LOG_ERROR, "%s is not built yet\n", name);
    return NXERROR(ENOSYS);
}
} // namespace






































int option_preset(void *, const char *, const char *)
{
    return missing("option_preset");
}

FILE *preset_file_open(char *, const char *, int, const char *)
{
    (void)missing("preset_file_open");
    return nullptr;
}

void early_options_scan(int, char **, const CmdOption *)
{
    (void)missing("early_options_scan");
}

int option_loglevel(void *, const char *, const char *)
{
    return missing("option_loglevel");
}

int option_report(void *, const char *, const char *)
{
    return missing("option_report");
}

int report_log_init(const char *, FILE **)
{
    return missing("report_log_init");
}

void report_log_callback(void *, int, const char *, va_list)
{
    (void)missing("report_log_callback");
}

int option_max_alloc(void *, const char *, const char *)
{
    return missing("option_max_alloc");
}

int option_cpuflags(void *, const char *, const char *)
{
    return missing("option_cpuflags");
}

int option_cpucount(void *, const char *, const char *)
{
    return missing("option_cpucount");
}

void print_banner(int, char **, const CmdOption *)
{
    (void)missing("print_banner");
}

int option_version(void *, const char *, const char *)
{
    return missing("option_version");
}

int option_buildconf(void *, const char *, const char *)
{
    return missing("option_buildconf");
}

int option_license(void *, const char *, const char *)
{
    return missing("option_license");
}

void print_build_configuration(void)
{
    (void)missing("print_build_configuration");
}

int option_help(void *, const char *, const char *)
{
    return missing("option_help");
}

int list_formats_all(void *, const char *, const char *)
{
    return missing("list_formats_all");
}

int list_muxers(void *, const char *, const char *)
{
    return missing("list_muxers");
}

int list_demuxers(void *, const char *, const char *)
{
    return missing("list_demuxers");
}

int list_devices(void *, const char *, const char *)
{
    return missing("list_devices");
}

int list_codecs(void *, const char *, const char *)
{
    return missing("list_codecs");
}

int list_decoders(void *, const char *, const char *)
{
    return missing("list_decoders");
}

int list_encoders(void *, const char *, const char *)
{
    return missing("list_encoders");
}

int list_bsfs(void *, const char *, const char *)
{
    return missing("list_bsfs");
}

int list_protocols(void *, const char *, const char *)
{
    return missing("list_protocols");
}

int list_filters(void *, const char *, const char *)
{
    return missing("list_filters");
}

int list_pix_fmts(void *, const char *, const char *)
{
    return missing("list_pix_fmts");
}

int list_layouts(void *, const char *, const char *)
{
    return missing("list_layouts");
}

int list_sample_fmts(void *, const char *, const char *)
{
    return missing("list_sample_fmts");
}

int list_dispositions(void *, const char *, const char *)
{
    return missing("list_dispositions");
}

int list_colors(void *, const char *, const char *)
{
    return missing("list_colors");
}

void print_usage(void)
{
    (void)missing("print_usage");
}

void print_default_help(const char *)
{
    (void)missing("print_default_help");
}

void print_option_help_list(const CmdOption *, const char *, int, int)
{
    (void)missing("print_option_help_list");
}

void print_class_help(const NXClass *, int)
{
    (void)missing("print_class_help");
}

void help_codec(const char *, int)
{
    (void)missing("help_codec");
}

void print_codec_details(const NXCodec *)
{
    (void)missing("print_codec_details");
}

int option_sources(void *, const char *, const char *)
{
    return missing("option_sources");
}

int option_sinks(void *, const char *, const char *)
{
    return missing("option_sinks");
}

// The scaler and resampler libraries are not built yet: until they are, the
// front end sees no option class, no supported format, and their versions.
const NXClass *pxs_get_class(void)
{
    return nullptr;
}

int pxs_is_supported_input(NXPixelFormat)
{
    return 0;
}

int pxs_is_supported_output(NXPixelFormat)
{
    return 0;
}

unsigned pxs_version(void)
{
    return LIBPXSCALE_VERSION_INT;
}

const char *pxs_configuration(void)
{
    return KORVID_CONFIGURATION;
}

const NXClass *pxr_get_class(void)
{
    return nullptr;
}

unsigned pxr_version(void)
{
    return LIBPXRESAMPLE_VERSION_INT;
}

const char *pxr_configuration(void)
{
    return KORVID_CONFIGURATION;
}
