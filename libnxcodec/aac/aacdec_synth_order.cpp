// AAC frame synthesis: which tools run on which element, in what order.
#include "libnxcodec/aac/aacdec.h"
#include "libnxutil/log.h"

namespace {

using CoupleFn = void (*)(KRAACDecContext *, KRAACChannel *, ChannelElement *, int);

// Applies every coupling element of this coupling point to the target
// element (type, instance).
void apply_coupling(KRAACDecContext *ac, ChannelElement *target, int type, int instance,
                    int point, CoupleFn fn)
{
    for (ChannelElement *cce : ac->elements[KR_AAC_TYPE_CCE]) {
        // A coupling element absent from this frame holds a stale spectrum.
        if (!cce || !cce->coupling.read_this_frame || cce->coupling.coupling_point != point)
            continue;
        const KRAACCoupling &c = cce->coupling;
        // Counts the gain lists of the coupling element. It must also advance past targets that do
        // not match, or later targets would get the wrong list: after a skipped target with
        // ch_select 3, the next one starts at 2.
        int index = 0;
        // num_coupled is one less than the number of targets, so 0 still means one pass.
        for (int k = 0; k <= c.num_coupled; k++) {
            if (c.type[k] == type && c.id_select[k] == instance) {
                switch (c.ch_select[k]) {
                case 0:
                    fn(ac, &target->channels[0], cce, index);
                    // Both channels share one list here, so the index moves on after the second
                    // call; the default case gives each channel its own.
                    fn(ac, &target->channels[1], cce, index++);
                    break;
                case 1:
                    fn(ac, &target->channels[1], cce, index++);
                    break;
                case 2:
                    fn(ac, &target->channels[0], cce, index++);
                    break;
                default:
                    fn(ac, &target->channels[0], cce, index++);
                    fn(ac, &target->channels[1], cce, index++);
                    break;
                }
            } else {
                index += c.ch_select[k] == 3 ? 2 : 1;
            }
        }
    }
}

} // namespace

// Takes the parsed elements from spectrum to output samples. The order of steps matters: coupling
// at point 0, long-term prediction, TNS, coupling at point 1, filter bank, SBR, then coupling on
// the output.
void kr_aac_synthesize_frame(KRAACDecContext *ac, int samples)
{
    const KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    void (*synth)(KRAACDecContext *, KRAACChannel *);
    if (m4ac->object_type == KR_AAC_AOT_ER_LD)
        synth = ac->procs.synth_ld;
    else if (m4ac->object_type == KR_AAC_AOT_ER_ELD)
        synth = ac->procs.synth_eld;
    else if (m4ac->frame_length_short)
        synth = ac->procs.synth_960;
    else
        synth = ac->procs.synth_1024;

    const bool ltp = m4ac->object_type == KR_AAC_AOT_LTP;
    // Runs downward so that coupling elements are finished before the single and paired channels
    // that mix them in.
    for (int type = 3; type >= 0; type--) {
        for (int i = 0; i < KR_AAC_MAX_ELEM_ID; i++) {
            ChannelElement *che = ac->elements[type][i];
            if (!che)
                continue;
            if (!che->present) {
                nx_log(ac->codec_ctx, NX_LOG_VERBOSE, "ChannelElement %d.%d missing \n", type, i);
                continue;
            }
            const bool main_element = type <= KR_AAC_TYPE_CPE;
            if (main_element)
                apply_coupling(ac, che, type, i, 0, ac->procs.couple_spectrum);
            // The prediction has to be added before TNS decoding, because kr_aac_ltp_predict
            // shapes it with the forward filter. The first channel's flag gates both channels.
            if (ltp && che->channels[0].ics.predictor_present) {
                if (che->channels[0].ics.ltp.present)
                    ac->procs.ltp_predict(ac, &che->channels[0]);
                if (type == KR_AAC_TYPE_CPE && che->channels[1].ics.ltp.present)
                    ac->procs.ltp_predict(ac, &che->channels[1]);
            }
            for (KRAACChannel &ch : che->channels)
                if (ch.tns.present)
                    ac->procs.tns_filter(ch.spectrum, &ch.tns, &ch.ics, 1);
            if (main_element)
                apply_coupling(ac, che, type, i, 1, ac->procs.couple_spectrum);
            // A coupling element is needed in the time domain just for point 3; for the other
            // points its spectrum is enough.
            if (type != KR_AAC_TYPE_CCE || che->coupling.coupling_point == 3) {
                synth(ac, &che->channels[0]);
                // Has to come before the second channel's synthesis, which overwrites the
                // transform output in ac->buf that the update reads.
                if (ltp)
                    ac->procs.ltp_update(ac, &che->channels[0]);
                if (type == KR_AAC_TYPE_CPE) {
                    synth(ac, &che->channels[1]);
                    if (ltp)
                        ac->procs.ltp_update(ac, &che->channels[1]);
                }
                // Waits for both channels, since for a mono element this step also writes the
                // second output.
                if (m4ac->sbr > 0)
                    ac->procs.sbr_synthesize(ac, che, type, che->channels[0].output,
                                             che->channels[1].output);
            }
            if (type <= KR_AAC_TYPE_CCE)
                apply_coupling(ac, che, type, i, 3, ac->procs.couple_output);
            ac->procs.output_clip(ac, che, type, samples);
            // Marks the element as used, so a later frame that does not bring it again takes the
            // missing path above instead of decoding old data.
            che->present = 0;
        }
    }
}
