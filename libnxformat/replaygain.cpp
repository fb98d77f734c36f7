// ReplayGain values parsed from text tags into stream side data.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libnxformat/replaygain.h"
#include "libnxutil/error.h"

namespace {

// A decimal value with up to five fraction digits, in units of 1/100000;
// INT32_MIN when absent or too large.
int32_t parse_value(const char *value, int32_t min)
{
    char *fraction;
    int scale = 10000;
    int32_t mb = 0;
    int sign = 1;

    // The caller chooses the fallback: replaygain_from_dict passes INT32_MIN for gains and 0 for
    // peaks.
    if (!value)
        return min;
    value += strspn(value, " \t");
    // The sign is kept apart from the whole part, because strtol would turn "-0.5" into 0 and lose
    // it.
    if (*value == '-') {
        sign = -1;
        value++;
    }
    const long db = strtol(value, &fraction, 0);
    if (*fraction++ == '.') {
        // scale falls from 10000 to 0 after five digits, which ends the loop. "-6.48 dB" gives db
        // 6 and mb 48000, so the result is -648000.
        while (*fraction >= '0' && *fraction <= '9' && scale) {
            mb += scale * (*fraction - '0');
            scale /= 10;
            fraction++;
        }
    }
    // Checked before multiplying so the sum stays within int32_t: 21474.83647 still fits, 21474.9
    // does not.
    if (labs(db) > (INT32_MAX - mb) / 100000)
        return min;
    return static_cast<int32_t>(sign * (db * 100000 + mb));
}

int32_t replaygain_from_dict(NXDictionary *metadata, const char *key, int32_t absent)
{
    const NXDictionaryEntry *e = nx_dict_get(metadata, key, nullptr, 0);
    return e ? parse_value(e->value, absent) : absent;
}

} // namespace

int kr_replaygain_export_raw(NXStream *st, int32_t tg, uint32_t tp, int32_t ag, uint32_t ap)
{
    // Peaks without either gain are not exported, and that counts as success.
    if (tg == INT32_MIN && ag == INT32_MIN)
        return 0;
    NXPacketSideData *sd = nx_side_data_array_new(&st->codecpar->coded_side_data,
                                                  &st->codecpar->nb_coded_side_data,
                                                  NX_PKT_DATA_REPLAYGAIN, 16);
    if (!sd)
        return NXERROR(ENOMEM);
    // Four 32-bit values in host byte order fill the 16 bytes requested above. The casts keep the
    // bits of the unsigned peaks.
    const int32_t values[4] = {tg, static_cast<int32_t>(tp), ag, static_cast<int32_t>(ap)};
    memcpy(sd->data, values, sizeof(values));
    return 0;
}

int kr_replaygain_export(NXStream *st, NXDictionary *metadata)
{
    const int32_t tg = replaygain_from_dict(metadata, "REPLAYGAIN_TRACK_GAIN", INT32_MIN);
    const int32_t tp = replaygain_from_dict(metadata, "REPLAYGAIN_TRACK_PEAK", 0);
    const int32_t ag = replaygain_from_dict(metadata, "REPLAYGAIN_ALBUM_GAIN", INT32_MIN);
    const int32_t ap = replaygain_from_dict(metadata, "REPLAYGAIN_ALBUM_PEAK", 0);
    return kr_replaygain_export_raw(st, tg, static_cast<uint32_t>(tp), ag,
                                    static_cast<uint32_t>(ap));
}
