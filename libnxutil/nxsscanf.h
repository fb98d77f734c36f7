// Formatted scanning from a string, locale-independent and without the
// platform's scanning or number parsers.
#pragma once

// Scans string by format as POSIX sscanf does and returns the number of
// assignments, or -1 when the input ends or the format is invalid before
// the first assignment.
//
// Differences callers rely on: 'L' stores a double; 'l' with c, s and [
// (and C, S) still stores bytes; 'm' is accepted and ignored; a conversion
// may name its argument with one digit and '$' (%1$d).
//
// Bounds: the scanner cannot know the size of a destination array, so
// every %s and %[ that stores must carry a field width of at most the array
// size minus one ("%63[^)]" for char[64]); %c stores exactly its width (1
// without one). The project's callers always give such widths and pass
// the format as a string literal so that this can be checked.
int nx_sscanf(const char *string, const char *format, ...);
