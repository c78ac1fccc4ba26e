/*
 * Program entry: passes the command line unchanged to shim_main and exits with its return value.
 */
#include "shim/entry.h"

int main(int argc, char** argv) { return zelvo::shim_main(argc, argv); }
