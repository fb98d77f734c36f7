// Maps a run-time bit depth to the template instantiation that serves it,
// for the set-ups of the bit-depth DSP families.
#pragma once

// Calls fn.template operator()<D>() for the D among Depths that equals
// bit_depth, or for Fallback when none does (a depth the decoder does not
// admit gets the Fallback set rather than an unfilled table). Returns
// whether one of Depths matched.
template <int Fallback, int... Depths, typename Fn>
bool kr_for_bit_depth(int bit_depth, Fn &&fn)
{
    const bool matched =
        ((bit_depth == Depths ? (fn.template operator()<Depths>(), true) : false) || ...);
    if (!matched)
        fn.template operator()<Fallback>();
    return matched;
}
