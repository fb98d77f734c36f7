// Version, configuration and licence of the codec library.
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/version.h"
#include "libnxutil/version_info.h"

unsigned nx_codec_version(void)
{
    return LIBNXCODEC_VERSION_INT;
}

// Every library of the build reports the same configuration.
const char *nx_codec_configuration(void)
{
    return KORVID_CONFIGURATION;
}

const char *nx_codec_license(void)
{
    return KORVID_LICENSE;
}
