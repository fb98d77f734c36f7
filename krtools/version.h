// Version of the korvid program.
#pragma once

#define KORVID_VERSION "8.1.1"
