#pragma once
// Where the running loader finds itself: its base, the image info block in its data, and the
// end of the whole image (PE SizeOfImage, which the image builder grows over the boot image).
#include <stdint.h>

#include "pe_end.h"

extern uint8_t image_info[];

uint64_t loader_base();
uint64_t loader_image_end();
// The end of the image at base by its PE headers: one past the last section, which the image
// builder grows over the boot image to the file's end.  Stops the boot when the headers
// disagree on it (SizeOfImage against the last section, the section's file size against its
// memory size): then the evidence is a damaged image, and no bound for reading it is left.
uint64_t pe_image_end(const uint8_t *base);
// End of the loader's own code and data (the link-time value, valid before the image info
// block is processed).
uint64_t loader_own_end();
