// Stand-ins for the scaler and resampler libraries, which are not built
// yet: the front end sees no option class and no supported format. The
// libraries' own definitions replace these when they are built.
#include "libnxutil/version_info.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/version.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/version.h"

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
