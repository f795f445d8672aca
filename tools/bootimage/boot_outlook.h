#pragma once
// What the loader would say of an image's records at boot, for "bootimage verify".
#include <string>
#include <vector>

#include "bootimage.h"

namespace bootimage {

struct Boot_outlook
{
  int kernel = -1;                    // the record the loader boots as node 0's kernel; -1: none
  int tessel = -1, roottask = -1;     // the root pager and root task it loads for node 0
  std::vector<std::string> warnings;  // the loader's warnings for the records, in its words
  bool as_built = false;              // a kernel, and no warning: every binary record is loaded
};

// The loader's choice and warnings for the records of an image read by read_image: a second
// kernel, root pager or root task, one whose "nodes" name no node it boots, a malformed
// "nodes" item.  A node without a root pager or root task is not counted: an image may carry
// a kernel alone.
Boot_outlook boot_outlook(const Image_view &v);

} // namespace bootimage
