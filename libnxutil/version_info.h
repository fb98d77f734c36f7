// Identity of the build: project version, library version, configuration
// and licence. Every library reports the same configuration string.
#pragma once

// The same number as the program's KORVID_VERSION (krtools/version.h), which
// this library cannot include.
#define NXUTIL_PROJECT_VERSION "8.1.1"

// The configure line of the build, its component lists read from the
// registries when the build is configured.
#include "libnxutil/build_configuration.h"

#define KORVID_LICENSE "LGPL version 2.1 or later"

// The project's version string.
const char *nx_version_info(void);
// The utility library's version, major << 16 | minor << 8 | micro.
unsigned nxutil_version(void);
const char *nxutil_configuration(void);
const char *nxutil_license(void);
