// Version of libnxdevice, printed by the banner and stored in its classes.
#pragma once

#define LIBNXDEVICE_VERSION_MAJOR 62
#define LIBNXDEVICE_VERSION_MINOR 3
#define LIBNXDEVICE_VERSION_MICRO 101
#define LIBNXDEVICE_VERSION_INT ((62 << 16) | (3 << 8) | 101)
#define LIBNXDEVICE_VERSION "62.3.101"
