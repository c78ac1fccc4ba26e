// The program's entry: process set-up, the hand-over probe, closing of
// inherited descriptors, the log, the command line and the fatal path.
// `shim_main` is all that bin/main.cpp calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelvo {

// The exit status answering the probe, given every argument after the
// program name (the first being `option::kAcceptsHandoff`): 0 for the
// formats this program reads (`handoff::reads_format`), else 1, also for a
// missing or unreadable number.
int answer_probe(std::span<const std::string> args);

// The descriptors a predecessor handed over and that must survive the
// closing of inherited descriptors: the value after each of
// `option::kHandedOverFds` that reads as a number, in argument order. Works
// on any argument list, also one the parser will reject.
std::vector<int32_t> handed_over_fds(std::span<const std::string> args);

// Runs the whole program and returns its exit status (0 or 1); once the
// session has run it ends the process itself.
int shim_main(int argc, char** argv);

}  // namespace zelvo
