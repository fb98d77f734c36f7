// RealAudio SIPR super-block reordering.
#pragma once

#include <cstdint>

void kr_rm_reorder_sipr_data(uint8_t *buf, int sub_packet_h, int framesize);
