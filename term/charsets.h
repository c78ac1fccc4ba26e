// The 94-character sets a terminal can designate into G0..G3 besides
// ASCII: DEC Special Graphics (line drawing) and the British set, with the
// code points libvterm draws them as.
#pragma once

#include "term/state.h"

namespace zelvo::term {

// What `point` (any code point) is drawn as when it comes through `set`:
// only 0x20..0x7E are mapped, and only those the set defines.
char32_t map_94(Charset set, char32_t point);

// The set an SCS final byte names (B, 0, A), or false when none; and back.
bool charset_for(uint8_t final_byte, Charset& set);
char charset_final(Charset set);

}  // namespace zelvo::term
