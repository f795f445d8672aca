#pragma once
// A frame buffer the firmware made and describes in the device tree: a "simple-framebuffer"
// node (usually under /chosen) with its "reg", "width", "height", "stride" and "format".
#include "dt.h"
#include "framebuffer.h"

// The first enabled simple-framebuffer node of 32-bit pixels; true with fb filled, or false with
// one log line saying why there is no screen.
bool framebuffer_from_dt(Dt const &dt, Framebuffer &fb);
