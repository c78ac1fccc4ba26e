// Select Graphic Rendition: how CSI ... m changes the pen.
#pragma once

#include "term/cell.h"
#include "term/parser.h"

namespace zelvo::term {

// Applies every parameter of an SGR sequence to `pen`, in order. Unknown
// values are skipped with their sub-values.
void apply_sgr(const Params& params, Pen& pen);

}  // namespace zelvo::term
