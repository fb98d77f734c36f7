// Stand-ins for the scaler library, which is not built yet: the front end
// sees no option class and no supported format. The library's own
// definitions replace these when it is built.
#include "libnxutil/version_info.h"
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
