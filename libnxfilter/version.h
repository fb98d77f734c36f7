// Version of libnxfilter, printed by the banner and stored in its classes.
#pragma once

#define LIBNXFILTER_VERSION_MAJOR 11
#define LIBNXFILTER_VERSION_MINOR 14
#define LIBNXFILTER_VERSION_MICRO 101
#define LIBNXFILTER_VERSION_INT ((11 << 16) | (14 << 8) | 101)
#define LIBNXFILTER_VERSION "11.14.101"
