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
