// The planar vertical writers (one-tap, N-tap and 16-bit chroma pair) by
// depth and byte order, and the writers of the semi-planar formats.
#pragma once

#include "libpxscale/pxscale_internal.h"

// The extern declarations give these constants external linkage: a const at namespace scope is
// otherwise local to its source file, so the file that defines them has to include this header.
// Their values are function addresses.
extern const PXPlaneWriter1 plane8_writer_1;
extern const PXPlaneWriterX plane8_writer_n;
extern const PXPlaneWriter1 plane9be_writer_1, plane9le_writer_1;
extern const PXPlaneWriterX plane9be_writer_n, plane9le_writer_n;
extern const PXPlaneWriter1 plane10be_writer_1, plane10le_writer_1;
extern const PXPlaneWriterX plane10be_writer_n, plane10le_writer_n;
extern const PXPlaneWriter1 plane12be_writer_1, plane12le_writer_1;
extern const PXPlaneWriterX plane12be_writer_n, plane12le_writer_n;
extern const PXPlaneWriter1 plane14be_writer_1, plane14le_writer_1;
extern const PXPlaneWriterX plane14be_writer_n, plane14le_writer_n;
// The 16-bit and f32 writers read int32_t elements through the int16_t line pointers; the 8- to
// 14-bit ones read true int16_t samples. A writer must match the kind of line it is given.
extern const PXPlaneWriter1 plane16be_writer_1, plane16le_writer_1;
extern const PXPlaneWriterX plane16be_writer_n, plane16le_writer_n;
extern const PXPlaneWriter1 plane10msbbe_writer_1, plane10msble_writer_1;
extern const PXPlaneWriterX plane10msbbe_writer_n, plane10msble_writer_n;
extern const PXPlaneWriter1 plane12msbbe_writer_1, plane12msble_writer_1;
extern const PXPlaneWriterX plane12msbbe_writer_n, plane12msble_writer_n;
extern const PXPlaneWriter1 planef32be_writer_1, planef32le_writer_1;
extern const PXPlaneWriterX planef32be_writer_n, planef32le_writer_n;
// Takes the U and V lines together under one filter; the width counts pairs, not samples.
extern const PXChromaWriterX chroma_pair16be_writer, chroma_pair16le_writer;

// Takes the order of U and V from the destination format's descriptor, while the 16-bit-word
// chroma writers store U first.
extern const PXChromaWriterX pxs_write_nv12_chromax;
extern const PXPlaneWriter1 pxs_write_p010le_plane1, pxs_write_p010be_plane1;
extern const PXPlaneWriter1 pxs_write_p012le_plane1, pxs_write_p012be_plane1;
extern const PXPlaneWriter1 pxs_write_nv20le_plane1, pxs_write_nv20be_plane1;
extern const PXPlaneWriterX pxs_write_p010le_planex, pxs_write_p010be_planex;
extern const PXPlaneWriterX pxs_write_p012le_planex, pxs_write_p012be_planex;
extern const PXPlaneWriterX pxs_write_nv20le_planex, pxs_write_nv20be_planex;
extern const PXChromaWriterX pxs_write_p010le_chromax, pxs_write_p010be_chromax;
extern const PXChromaWriterX pxs_write_p012le_chromax, pxs_write_p012be_chromax;
extern const PXChromaWriterX pxs_write_nv20le_chromax, pxs_write_nv20be_chromax;
