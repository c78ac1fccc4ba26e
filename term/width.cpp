#include "term/width.h"

#include <utf8proc.h>

namespace zelvo::term {

int width_outside_ascii(char32_t point) {
  if (point <= 0x9F) return -1;                      // DEL and C1
  if (point >= 0xD800 && point <= 0xDFFF) return -1;  // surrogates
  if (point > 0x10FFFF) return -1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(point));
}

}  // namespace zelvo::term
