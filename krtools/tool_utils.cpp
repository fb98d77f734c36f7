/*
 * Grows arrays, loads a whole file as a string and turns a display matrix into an angle. The
 * functions share no state; the array helpers work through the addresses of the caller's pointer
 * and count. The option loader adds to the file reader a message naming the option.
 */
#include "krtools/tool_utils.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/bprint.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

int array_grow_zeroed(void *ptr, size_t elem_size, int *nb_elems, int new_nb)
{
    // Dividing the limit keeps the check itself from overflowing; elem_size must not be 0. With
    // 8-byte elements, 268435454 is the largest count accepted.
    if (new_nb < 0 || static_cast<size_t>(new_nb) >= INT_MAX / elem_size) {
        nx_log(nullptr, NX_LOG_ERROR, "Array too big.\n");
        return NXERROR(ERANGE);
    }
    if (new_nb > *nb_elems) {
        void **array = static_cast<void **>(ptr);
        auto *grown = static_cast<uint8_t *>(
            nx_realloc_array(*array, static_cast<size_t>(new_nb), elem_size));
        if (!grown)
            return NXERROR(ENOMEM);
        // Clears only the new tail: growing from 3 to 5 elements of 8 bytes zeroes 16 bytes from
        // offset 24.
        memset(grown + static_cast<size_t>(*nb_elems) * elem_size, 0,
               static_cast<size_t>(new_nb - *nb_elems) * elem_size);
        *array = grown;
        *nb_elems = new_nb;
    }
    return 0;
}

void *array_append_new_element(size_t elem_size, void *ptr, int *nb_elems)
{
    void *elem = nx_mallocz(elem_size);
    if (!elem)
        return nullptr;
    // On success the array and the caller hold the same pointer, so it must not be freed twice.
    if (nx_dynarray_add_nofree(ptr, nb_elems, elem) < 0)
        nx_freep(&elem);
    return elem;
}

char *file_read_all(const char *path)
{
    NXIOContext *pb = nullptr;
    int ret = nxio_open(&pb, path, NXIO_FLAG_READ);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Error opening file %s.\n", path);
        return nullptr;
    }
    NXBPrint bprint;
    nx_bprint_init(&bprint, 0, NX_BPRINT_SIZE_UNLIMITED);
    ret = nxio_read_to_bprint(pb, &bprint, SIZE_MAX);
    nxio_closep(&pb);
    // A read that reports no error may still leave the buffer incomplete, so both are checked.
    if (ret < 0 || !nx_bprint_is_complete(&bprint)) {
        nx_bprint_finalize(&bprint, nullptr);
        return nullptr;
    }
    char *str = nullptr;
    if (nx_bprint_finalize(&bprint, &str) < 0)
        return nullptr;
    return str;
}

char *option_value_from_file(const char *name, const char *path)
{
    char *value = path ? file_read_all(path) : nullptr;
    // This only logs; the caller still has to handle the null.
    if (!value)
        nx_log(nullptr, NX_LOG_FATAL, "Error reading the value for option '%s' from file: %s\n",
               name, path ? path : "");
    return value;
}

double display_matrix_rotation_degrees(const int32_t *display_matrix)
{
    double theta = 0;
    if (display_matrix)
        theta = -std::round(nx_display_rotation_get(display_matrix));

    // Wraps the angle into 0 to 359: -90 gives floor(-0.2475) = -1 and so becomes 270.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);

    // Warns when more than 2 degrees off a quarter turn, as 45 is and 88 is not; the angle is
    // returned either way.
    if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
        nx_log(nullptr, NX_LOG_WARNING,
               "Odd rotation angle.\n"
               "If you want to help, send a sample file with this rotation to the korvid "
               "developers.\n");
    return theta;
}
