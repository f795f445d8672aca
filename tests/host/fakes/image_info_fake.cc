// Host stand-ins for the link-time bounds behind image_info.h.
#include "image_info.h"
#include "image_info_fake.h"

Fake_image_info fake_image_info;

uint64_t loader_base() { return fake_image_info.base; }
uint64_t loader_own_end() { return fake_image_info.own_end; }
uint64_t loader_image_end() { return fake_image_info.image_end; }
