// Fuzz target: the image builder's manifest reader on arbitrary text.  Every fault must come
// out as the builder's own Error with a message naming the manifest; any other exception, a
// crash or a sanitizer report is a finding.  What it accepts must hold up: every entry has a
// known kind, a path, a command line that starts with its name, and a "nodes" value only when
// the loader can read it.
#include <stddef.h>
#include <stdint.h>
#include <string>

#include "bootimage.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string const text(reinterpret_cast<const char *>(data), size);
  try {
    bootimage::Manifest const m = bootimage::parse_manifest(text, "/fuzz/input.manifest");
    for (bootimage::Manifest_entry const &e : m.entries) {
      fuzz::check(e.kind <= Boot_image::Kind_roottask, "unknown module kind accepted");
      fuzz::check(!e.path.empty(), "entry without a path");
      fuzz::check(e.cmdline.compare(0, e.name.size(), e.name) == 0,
                  "command line does not start with the name");
      for (bootimage::Attribute const &a : e.attrs)
        if (a.key == "nodes")
          fuzz::check(bootimage::check_nodes_value(a.value).empty(),
                      "a nodes value the loader cannot read was accepted");
    }
  } catch (bootimage::Error const &e) {
    std::string const what = e.what();
    fuzz::check(what.compare(0, 20, "/fuzz/input.manifest") == 0,
                "manifest error without the file name");
  }
  // Checking a nodes value never fails, whatever the text.
  (void)bootimage::check_nodes_value(text);
  return 0;
}
