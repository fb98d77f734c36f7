// A file followed as it is written (the file protocol's "follow" option):
// its end of file is a wait for more bytes, bounded by -rw_timeout, until
// the reader judges it finished.
#pragma once

#include "libnxformat/nxio.h"

// Whether the input read through pb is followed.
bool kr_input_followed(NXIOContext *pb);
// From here on the followed input is read as a finished one: a read at its
// end is its end, with no wait, and a wait that expired is no error of the
// read that met it.
void kr_input_finish_following(NXIOContext *pb);
// The same, when the wait expired: the input stopped growing, which a line
// says (logged for log_ctx).
void kr_input_stopped_growing(void *log_ctx, NXIOContext *pb);
