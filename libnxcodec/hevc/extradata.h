// HEVC stream configuration: an hvcC record or Annex B parameter sets given
// as extradata, decoded into a parameter-set store and an SEI record.
#pragma once

#include <cstdint>

struct KRHEVCParamSetStore;
struct KRHEVCSEI;
struct NXCodecContext;

// Recognises the form, sets *is_nalff (1 for hvcC) and, for hvcC,
// *nal_length_size, and decodes the units carried. 0 or a negative error.
int kr_hevc_decode_extradata(const uint8_t *data, int size, KRHEVCParamSetStore *ps,
                             KRHEVCSEI *sei, int *is_nalff, int *nal_length_size,
                             int err_recognition, int apply_defdispwin, NXCodecContext *avctx);

// Decodes the VPS, SPS, PPS and SEI units of a buffer (length-prefixed
// when is_nalff is set); 0, or with NX_EF_EXPLODE the first failure.
int kr_hevc_decode_nal_units_ps(const uint8_t *buf, int size, KRHEVCParamSetStore *ps,
                                KRHEVCSEI *sei, int is_nalff, int nal_length_size,
                                int err_recognition, int apply_defdispwin,
                                NXCodecContext *avctx);
