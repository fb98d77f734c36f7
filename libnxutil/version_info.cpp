/*
 * Returns build identity from compile-time constants; the utility version packs 60.26.101 into one
 * integer, 0x3C1A65.
 */
#include "libnxutil/version_info.h"

#include "libnxutil/version.h"

const char *nx_version_info(void)
{
    return NXUTIL_PROJECT_VERSION;
}

unsigned nxutil_version(void)
{
    return LIBNXUTIL_VERSION_INT;
}

const char *nxutil_configuration(void)
{
    return KORVID_CONFIGURATION;
}

const char *nxutil_license(void)
{
    return KORVID_LICENSE;
}
