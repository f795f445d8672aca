// The image builder's command code for the image fuzz target, with its main renamed so that
// the fuzzer can call the commands as the shell would.
#define main bootimage_main
#include "main.cc"
