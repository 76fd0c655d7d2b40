// The label's icon strip: two 12x12 pictures side by side (plain, pointer over it);
// magenta is the transparent colour.
#pragma once

namespace sidlet {

inline const char* const kIconStrip[] = {
    "24 12 5 1",
    ". c #FF00FF",
    "b c #2F5FB3",
    "w c #FFFFFF",
    "o c #E8891D",
    "d c #1D3C73",
    "........................",
    ".bbbbb.bbbb..ooooo.oooo.",
    "bwwwwwbwwwwbowwwwwowwwwo",
    "bwbbbwbwbbwbowooowowoowo",
    "bwwwwwbwwwwbowwwwwowwwwo",
    "bwbbbwbwbbwbowooowowoowo",
    "bwwwwwbwwwwbowwwwwowwwwo",
    "bwbbbwbwbbwbowooowowoowo",
    "bwwwwwbwwwwbowwwwwowwwwo",
    "bbbbbbdbbbbboooooodooooo",
    "......d...........d.....",
    "........................",
};

}  // namespace sidlet
