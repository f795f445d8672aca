/*
 * Holds the saved entry registers in zero-initialised static storage, so unwritten slots read 0.
 */
#include "boot_args.h"

uint64_t boot_args[4];
