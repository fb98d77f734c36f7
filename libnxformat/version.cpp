// Version and configuration of the container library.
#include "libnxformat/nxformat.h"
#include "libnxformat/version.h"
#include "libnxutil/version_info.h"

unsigned nx_format_version(void)
{
    return LIBNXFORMAT_VERSION_INT;
}

const char *nxformat_configuration(void)
{
    return KORVID_CONFIGURATION;
}
