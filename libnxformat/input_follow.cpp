// A file followed as it is written, as its readers see it.
#include "libnxformat/input_follow.h"

#include <cinttypes>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/opt.h"

// Queries and switches off the "follow" option through the I/O context's child objects; an input
// without that option counts as not followed.
bool kr_input_followed(NXIOContext *pb)
{
    int64_t follow = 0;
    return pb && nx_opt_get_int(pb, "follow", NX_OPT_SEARCH_CHILDREN, &follow) >= 0 && follow;
}

void kr_input_finish_following(NXIOContext *pb)
{
    nx_opt_set_int(pb, "follow", 0, NX_OPT_SEARCH_CHILDREN);
    // Only the I/O error is cleared; any other error stays for the reader.
    if (pb->error == NXERROR(EIO))
        pb->error = 0;
}

void kr_input_stopped_growing(void *log_ctx, NXIOContext *pb)
{
    kr_input_finish_following(pb);
    nx_log(log_ctx, NX_LOG_WARNING,
           "The input stopped growing at %" PRId64 " bytes: it is read as a file of that size.\n",
           nxio_size(pb));
}
