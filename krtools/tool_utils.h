// Small helpers of the command-line tools that need nothing of the option
// parser: counted arrays, whole-file reads and display rotation.
#pragma once

#include <cstddef>
#include <cstdint>

// Grows the counted array *ptr (of *nb_elems elements) to new_nb elements,
// zero-filling the new ones; 0, out-of-memory or out-of-range.
int array_grow_zeroed(void *ptr, size_t elem_size, int *nb_elems, int new_nb);
// Allocates a zeroed element and appends its pointer to the pointer array
// *ptr; the element, or null on failure.
void *array_append_new_element(size_t elem_size, void *ptr, int *nb_elems);
// The whole file as a NUL-terminated string (free with nx_free), or null.
char *file_read_all(const char *path);
// The value of option `name` read whole from the file at `path` (the
// "/name" form); on failure logs which option and file and returns null.
char *option_value_from_file(const char *name, const char *path);
// Rotation in degrees in [0, 360) from a 3x3 display matrix (or none).
double display_matrix_rotation_degrees(const int32_t *display_matrix);
