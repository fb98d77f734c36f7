// ITU-T H.274 film-grain synthesis: not in this build yet. Callers output
// the picture without grain after their warning.
#include "libnxcodec/h274.h"

#include "libnxutil/error.h"

int kr_h274_add_film_grain(NXFrame *, const NXFrame *, const NXFilmGrainParams *)
{
    return NXERROR(ENOSYS);
}
