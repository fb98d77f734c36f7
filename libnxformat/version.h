// Version of libnxformat, printed by the banner and stored in its classes.
#pragma once

#define LIBNXFORMAT_VERSION_MAJOR 62
#define LIBNXFORMAT_VERSION_MINOR 12
#define LIBNXFORMAT_VERSION_MICRO 101
#define LIBNXFORMAT_VERSION_INT ((62 << 16) | (12 << 8) | 101)
#define LIBNXFORMAT_VERSION "62.12.101"
