// The APV configuration record state of an APV track in MP4. Assembling
// the record needs a coded-bitstream context for APV, which the build does
// not provide, so creation is refused and APV tracks cannot be written.
#pragma once

#include <cstdint>

#include "libnxformat/cbs.h"

// One configuration entry of the record (never assembled in this build).
struct KRAPVConfigEntry;

struct KRAPVConfigContext {
    uint8_t configurationVersion; // 1 once the context is complete
    uint8_t number_of_configuration_entry;
    KRAPVConfigEntry *configuration_entry;
    KRCodedBitstreamContext *cbc;
    KRCodedBitstreamFragment au;
};

// Creates the context into *papvc: -12 when out of memory, otherwise the
// refusal of the coded-bitstream framework (-22); *papvc stays null.
int kr_isom_init_apvc(KRAPVConfigContext **papvc, void *logctx);

// Frees the context in *papvc and clears the place; an empty place is a no-op.
void kr_isom_free_apvc(KRAPVConfigContext **papvc);
