// Readers of the MOV/MP4 sample description box and of the boxes that sample
// entries carry: codec configuration, channel layout and presentation
// properties. The box walk reaches them through the reader table.
#pragma once

#include "libnxformat/mov.h"

struct NXCodecParameters;

// False when the input is known to end before n more bytes: a payload size
// the file cannot hold is refused before anything is allocated for it.
bool kr_mov_input_holds(NXIOContext *pb, int64_t n);
// Replaces the extradata by the next size bytes of the box, refusing a size
// the input cannot hold.
int kr_mov_read_payload_extradata(KRMovContext *c, NXIOContext *pb, NXCodecParameters *par,
                                  int64_t size);

// Sample descriptions (mov_stsd.cpp).
int kr_mov_read_stsd(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_stsd_entries(KRMovContext *c, NXIOContext *pb, int entries);
int kr_mov_read_wide(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

// Codec configuration boxes (mov_codec_boxes.cpp).
// The stream that configuration and property boxes apply to: the last
// stream, or none while an image item is being read.
NXStream *kr_mov_get_current_stream(KRMovContext *c);
// Appends the whole box (size, type, payload) to the last stream's
// extradata when that stream has codec_id; 0 when it does not apply.
int kr_mov_read_extradata(KRMovContext *c, NXIOContext *pb, KRMovBox atom, NXCodecID codec_id);
// Writes the whole-box form at buf; returns the payload bytes read.
int kr_mov_read_atom_into_extradata(KRMovContext *c, NXIOContext *pb, KRMovBox atom,
                                    NXCodecParameters *par, uint8_t *buf);
int kr_mov_read_glbl(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_lhvc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_esds(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dac3(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dec3(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_ddts(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_wave(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_wfex(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dops(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dfla(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_pcmc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_enda(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dmlp(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_strf(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dvc1(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_jp2h(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_avss(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_smi(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dpxe(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_alac(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_cin8e(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_aprg(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_ares(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_aclr(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_srat(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

// Channel layout boxes (mov_chan.cpp).
int kr_mov_read_chan(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_chnl(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

// Presentation property boxes (mov_props.cpp).
int kr_mov_read_colr(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_pasp(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_clap(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_fiel(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_mdcv(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_clli(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_coll(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_smdm(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_amve(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_dvcc_dvvc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_vpcc(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_st3d(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sv3d(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_hfov(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_vexu(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_uuid(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sa3d(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_sand(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
int kr_mov_read_kind(KRMovContext *c, NXIOContext *pb, KRMovBox atom);

// IAMF tracks (mov_iamf.cpp).
int kr_mov_read_iacb(KRMovContext *c, NXIOContext *pb, KRMovBox atom);
// Gives every other substream stream of the track's audio elements the
// track's timing and its own copy of the index; run once the index is built.
int kr_mov_iamf_share_index(NXFormatContext *fc, NXStream *st);
// Moves the ids of the IAMF substream streams past the ids of the other
// tracks and records the shift in their track.
void kr_mov_iamf_shift_stream_ids(NXFormatContext *fc);
// Reads one sample of an IAMF track into per-substream packets queued with
// the container; returns the redo code, or an error.
int kr_mov_read_iamf_sample(NXFormatContext *s, NXStream *st, const KRIndexEntry *sample,
                            NXPacket *pkt);
