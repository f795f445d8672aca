// What the loader would say of an image's records at boot: the binaries it chooses and the
// warnings it prints, by the loader's own choice (binary_choice.cc) over the records as the
// loader reads them (Area_records over its checked module area).  The loader boots one node,
// node 0, on every platform it knows.
#include "boot_outlook.h"

#include "binary_choice.h"
#include "boot_image_rules.h"

namespace bootimage {

Boot_outlook boot_outlook(const std::vector<uint8_t> &file)
{
  Boot_outlook o;
  Loader_view lv;
  std::vector<std::string> stops;
  if (!loader_view(file, lv, stops))
    return o;  // the loader stops before it chooses: a refusal, reported with the others
  Area_records const records(
      lv.v, lv.area,
      [](void *context, const char *line) { static_cast<std::vector<std::string> *>(context)->push_back(line); },
      &o.warnings);
  unsigned const node = 0;
  o.kernel = first_module(records, Boot_image::Kind_kernel, node);
  if (o.kernel < 0)
    return o;  // "No kernel module available": a refusal, reported with the others
  o.tessel = first_module(records, Boot_image::Kind_tessel, node);
  o.roottask = first_module(records, Boot_image::Kind_roottask, node);
  unloaded_binary_warnings(
      records, o.kernel, node, 1, &o.tessel, &o.roottask,
      [](void *context, const char *line) { static_cast<Boot_outlook *>(context)->warnings.push_back(line); }, &o);
  o.as_built = o.warnings.empty();
  return o;
}

} // namespace bootimage
