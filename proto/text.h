// Text that comes from outside the program (the environment, /proc, file
// names, client requests, the command line) on its way into the session
// record or into a system call.
//
// Strings on the wire must be UTF-8, so outside text is either checked with
// `valid_utf8` or made valid with `utf8_lossy` before it enters a record;
// the program itself keeps acting on the real bytes. Text that becomes a C
// string must hold no NUL byte, which would end the C string early and make
// the call act on something else: `check_c_string` refuses it.
#pragma once

#include <string>
#include <string_view>

#include "proto/error.h"

namespace zelvo {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// `bytes` as valid UTF-8: every well-formed character is kept and every
// maximal ill-formed subpart becomes one U+FFFD. A maximal subpart is the
// longest start of a well-formed character that the bytes hold before they
// go wrong, or else one byte: "\xE2\x82" followed by "x" gives one U+FFFD
// and the x; "\xC0\xAF" (an overlong form) gives two.
std::string utf8_lossy(std::string_view bytes);

// The errors of text that holds a NUL byte: for data (programs, arguments,
// environment) and for file names.
inline constexpr const char* kErrNul = "nul byte found in provided data";
inline constexpr const char* kErrNulInPath = "file name contained an unexpected NUL byte";

// Fails with `message` (invalid data) when `text` holds a NUL byte.
Status check_c_string(std::string_view text, const char* message = kErrNul);

}  // namespace zelvo
