/*
 * Holds the single definition of each stop text; the header's extern declarations give these const
 * arrays external linkage.
 */
#include "loader_stops.h"

const char stop_no_kernel[] = "No kernel module available";
const char stop_no_kip[] = "No KIP found!";
const char stop_kip_too_old[] = "could not find kernel info page, maybe your kernel is too old";
const char stop_other_kernel[] = "cannot load kernels other than Dromel";
const char stop_region_overlap[] = "region overlap";
