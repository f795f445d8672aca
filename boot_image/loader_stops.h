#pragma once
// The loader's stops that the image builder's checks name when they say how a boot would end:
// one text for the loader's panic and the builder's message.
extern const char stop_no_kernel[];          // "No kernel module available"
extern const char stop_no_kip[];             // "No KIP found!"
extern const char stop_kip_too_old[];        // "could not find kernel info page, maybe your kernel is too old"
extern const char stop_other_kernel[];       // "cannot load kernels other than Dromel"
extern const char stop_region_overlap[];     // "region overlap"

// The expression text of the assertion that the kernel info page's descriptor area lies behind
// its fixed fields (the assertion's file and line are fixed too, see server/src/assert_sites.h).
constexpr char kip_descriptor_area_assertion[] = "(unsigned long)md - (unsigned long)wzi >= sizeof(*wzi)";
