// The identity of this build of the program, generated at build time
// (cmake/build_id.cmake) so a new commit gives a new id.
#pragma once

namespace zelvo {

// 16 lowercase hex digits naming this build of the program.
extern const char* const kBuildId;

}  // namespace zelvo
