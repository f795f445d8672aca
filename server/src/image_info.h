#pragma once
// Where the running loader finds itself: its base, the image info block in its data, and the
// end of the whole image (PE SizeOfImage, which the image builder grows over the boot image).
#include <stdint.h>

extern uint8_t image_info[];

uint64_t loader_base();
uint64_t loader_image_end();
// End of the loader's own code and data (the link-time value, valid before the image info
// block is processed).
uint64_t loader_own_end();
