// Progress reporting of the main thread: the progress line on standard
// error and the key=value blocks of -progress.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"

namespace {

// These three values carry over from one call to the next and are plain variables without a lock,
// so the reports must all come from one thread. Here -1 means that no call has started the clock
// for the first period yet.
int64_t last_report_us = -1;
// While this is set, the first report waits for the output files to be described and not for the
// period.
int no_report_yet = 1;
// The offset taken off every shown time under copyts. It is fixed once and then kept, so that
// later reports count from the same origin.
int64_t copyts_base_ts = NX_NOPTS_VALUE;

} // namespace

void print_progress_report(int is_last_report, int64_t timer_start, int64_t cur_time,
                           int64_t pts)
{
    const int64_t total_size = nb_output_files > 0 ? output_file_size(output_files[0]) : -1;

    if (!is_last_report) {
        if (!stats && !progress_nxio)
            return;
        if (last_report_us == -1)
            last_report_us = cur_time;
        // The first report waits until every output file has been described, however long that
        // takes. Later ones wait for stats_period since the last report. The final report skips
        // both tests.
        if ((cur_time - last_report_us < stats_period && !no_report_yet) ||
            (no_report_yet && nb_outputs_described.load() < (unsigned)nb_output_files))
            return;
        last_report_us = cur_time;
    }

    const float t = (float)((cur_time - timer_start) / 1000000.0);

    NXBPrint buf, buf_script;
    nx_bprint_init(&buf, 0, NX_BPRINT_SIZE_AUTOMATIC);
    nx_bprint_init(&buf_script, 0, NX_BPRINT_SIZE_AUTOMATIC);

    uint64_t nb_frames_dup = 0, nb_frames_drop = 0;
    bool first_video = true;
    for (OutputStream *ost = output_streams_next(nullptr); ost; ost = output_streams_next(ost)) {
        // A stream without an encoder has no quality to show and gets -1.
        const float q = ost->enc ? (float)(ost->quality.load() / 118.0) : -1.0f;
        if (ost->type != NXMEDIA_TYPE_VIDEO)
            continue;
        // Only the first video stream gives the frame count, the rate and the dup and drop
        // counters. Further ones add just their q value.
        if (!first_video) {
            nx_bprintf(&buf, "q=%2.1f ", (double)q);
            nx_bprintf(&buf_script, "stream_%d_%d_q=%.1f\n", ost->file->index, ost->index,
                       (double)q);
            continue;
        }
        first_video = false;

        const uint64_t frame_number = ost->packets_written.load();
        // The rate stays 0 for the first second, where a tiny divisor would give a wild figure.
        const float fps = t > 1 ? (float)frame_number / t : 0;
        // The comparison yields the number of decimals: 9.94 prints as 9.9, while 9.96 prints as
        // 10, which keeps the field three characters wide.
        nx_bprintf(&buf, "frame=%5" PRIu64 " fps=%3.*f q=%3.1f ", frame_number,
                   fps < 9.95f, (double)fps, (double)q);
        nx_bprintf(&buf_script, "frame=%" PRIu64 "\n", frame_number);
        nx_bprintf(&buf_script, "fps=%.2f\n", (double)fps);
        nx_bprintf(&buf_script, "stream_%d_%d_q=%.1f\n", ost->file->index, ost->index,
                   (double)q);
        if (is_last_report)
            nx_bprintf(&buf, "L");
        if (ost->filter) {
            nb_frames_dup = ost->filter->nb_frames_dup.load();
            nb_frames_drop = ost->filter->nb_frames_drop.load();
        }
    }

    // With copyts the times may start far from zero. The first pts above 1 becomes the base: with
    // a base of 5000000, a pts of 7000000 is shown as two seconds.
    if (copyts && pts != NX_NOPTS_VALUE) {
        if (copyts_base_ts == NX_NOPTS_VALUE && pts > 1)
            copyts_base_ts = pts;
        if (copyts_base_ts != NX_NOPTS_VALUE)
            pts -= copyts_base_ts;
    }

    // The parts are taken from the absolute value and the sign is printed once in front. A pts of
    // -3723450000 gives 1 hour, 2 minutes, 3 seconds and 450000 us, shown as -01:02:03.45.
    const int64_t us = pts == NX_NOPTS_VALUE ? 0 : llabs(pts) % 1000000;
    const int64_t secs = pts == NX_NOPTS_VALUE ? 0 : llabs(pts) / 1000000 % 60;
    const int64_t mins = pts == NX_NOPTS_VALUE ? 0 : llabs(pts) / 1000000 / 60 % 60;
    const int64_t hours = pts == NX_NOPTS_VALUE ? 0 : llabs(pts) / 1000000 / 3600;
    const char *hours_sign = (pts != NX_NOPTS_VALUE && pts < 0) ? "-" : "";

    // Bits divided by milliseconds give kbit/s: 1000000 bytes over 8 seconds are 1000. A pts of 0
    // would divide by zero, so it takes the -1 that prints as N/A.
    const double bitrate = pts != NX_NOPTS_VALUE && pts && total_size >= 0
                               ? (double)total_size * 8 / ((double)pts / 1000.0)
                               : -1;
    // Media seconds per elapsed second: 10 seconds of output after 4 seconds give 2.5.
    const double speed = pts != NX_NOPTS_VALUE && t != 0.0f
                             ? (double)pts / 1000000.0 / (double)t
                             : -1;

    if (total_size < 0)
        nx_bprintf(&buf, "size=N/A time=");
    else
        nx_bprintf(&buf, "size=%8.0fKiB time=", (double)total_size / 1024.0);
    if (pts == NX_NOPTS_VALUE)
        nx_bprintf(&buf, "N/A ");
    else
        nx_bprintf(&buf, "%s%02" PRId64 ":%02d:%02d.%02d ", hours_sign, hours, (int)mins,
                   (int)secs, (int)((100 * us) / 1000000));

    if (bitrate < 0) {
        nx_bprintf(&buf, "bitrate=N/A");
        nx_bprintf(&buf_script, "bitrate=N/A\n");
    } else {
        nx_bprintf(&buf, "bitrate=%6.1fkbits/s", bitrate);
        nx_bprintf(&buf_script, "bitrate=%6.1fkbits/s\n", bitrate);
    }

    if (total_size < 0)
        nx_bprintf(&buf_script, "total_size=N/A\n");
    else
        nx_bprintf(&buf_script, "total_size=%" PRId64 "\n", total_size);
    if (pts == NX_NOPTS_VALUE) {
        nx_bprintf(&buf_script, "out_time_us=N/A\n");
        nx_bprintf(&buf_script, "out_time_ms=N/A\n");
        nx_bprintf(&buf_script, "out_time=N/A\n");
    } else {
        nx_bprintf(&buf_script, "out_time_us=%" PRId64 "\n", pts);
        nx_bprintf(&buf_script, "out_time_ms=%" PRId64 "\n", pts);
        nx_bprintf(&buf_script, "out_time=%s%02" PRId64 ":%02d:%02d.%06d\n", hours_sign, hours,
                   (int)mins, (int)secs, (int)us);
    }

    if (nb_frames_dup || nb_frames_drop)
        nx_bprintf(&buf, " dup=%" PRIu64 " drop=%" PRIu64, nb_frames_dup, nb_frames_drop);
    nx_bprintf(&buf_script, "dup_frames=%" PRIu64 "\n", nb_frames_dup);
    nx_bprintf(&buf_script, "drop_frames=%" PRIu64 "\n", nb_frames_drop);

    if (speed < 0) {
        nx_bprintf(&buf, " speed=N/A");
        nx_bprintf(&buf_script, "speed=N/A\n");
    } else {
        nx_bprintf(&buf, " speed=%4.3gx", speed);
        nx_bprintf(&buf_script, "speed=%4.3gx\n", speed);
    }

    {
        // Whole seconds are split off first and the rest becomes hundredths: 75.5 prints as
        // 0:01:15.50.
        const int64_t elapsed = (int64_t)t;
        nx_bprintf(&buf, " elapsed=%" PRId64 ":%02d:%02d.%02d", elapsed / 3600,
                   (int)(elapsed / 60 % 60), (int)(elapsed % 60),
                   (int)((t - (float)elapsed) * 100));
    }

    if (stats || is_last_report) {
        // The carriage return lets the next report overwrite this line, and the four spaces before
        // it cover the tail of a slightly longer one. The final line is kept by a newline.
        const char end = is_last_report ? '\n' : '\r';
        // Below the info level nx_log would drop the line, so statistics that were asked for go
        // straight to standard error.
        if (stats == 1 && nx_log_get_level() < NX_LOG_INFO)
            fprintf(stderr, "%s    %c", buf.str, end);
        else
            nx_log(nullptr, NX_LOG_INFO, "%s    %c", buf.str, end);
        fflush(stderr);
    }
    nx_bprint_finalize(&buf, nullptr);

    if (progress_nxio) {
        nx_bprintf(&buf_script, "progress=%s\n", is_last_report ? "end" : "continue");
        // The length can exceed what the buffer holds when the text was cut short, so the write
        // stops at size - 1, before the terminator.
        nxio_write(progress_nxio, reinterpret_cast<const uint8_t *>(buf_script.str),
                   (int)(buf_script.len < buf_script.size ? buf_script.len : buf_script.size - 1));
        nxio_flush(progress_nxio);
        if (is_last_report) {
            const int ret = nxio_closep(&progress_nxio);
            if (ret < 0)
                nx_log(nullptr, NX_LOG_ERROR,
                       "Error closing progress log, loss of information possible: %s\n",
                       nx_err2str(ret));
        }
    }
    nx_bprint_finalize(&buf_script, nullptr);

    no_report_yet = 0;
}
