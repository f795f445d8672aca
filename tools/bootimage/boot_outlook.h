#pragma once
// What the loader would say of an image's records at boot, for "bootimage verify".
#include <string>
#include <vector>

#include "bootimage.h"

namespace bootimage {

struct Boot_outlook
{
  int kernel = -1;                    // the record the loader boots as node 0's kernel; -1: none
                                      // (the one answer to that question, for every check)
  int tessel = -1, roottask = -1;     // the root pager and root task it loads for node 0
  std::vector<std::string> warnings;  // the loader's warnings for the records, in its words
  bool as_built = false;              // a kernel, and no warning: every binary record is loaded
};

// The loader's choice and warnings for the records of an image as the loader reads them (none
// when it stops before it reads a record): a second
// kernel, root pager or root task, one whose "nodes" name no node it boots, a malformed
// "nodes" item.  A node without a root pager or root task is not counted: an image may carry
// a kernel alone.
Boot_outlook boot_outlook(const std::vector<uint8_t> &file);

} // namespace bootimage
