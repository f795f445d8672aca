// What the loader would say of an image's records at boot: the binaries it chooses and the
// warnings it prints, by the loader's own choice (binary_choice.cc) over the records as read
// from the file.  The loader boots one node, node 0, on every platform it knows.
#include "boot_outlook.h"

#include "binary_choice.h"
#include "boot_image_rules.h"

namespace bootimage {

namespace {

class File_records : public Module_records
{
public:
  File_records(const Image_view &v, std::vector<std::string> &warnings) : v_(v), warnings_(warnings) {}
  unsigned count() const override { return unsigned(v_.records.size()); }
  unsigned kind(unsigned i) const override { return unsigned(v_.records[i].flags & Boot_image::kind_mask); }
  const char *name(unsigned i) const override { return v_.records[i].name.c_str(); }
  bool names_node(unsigned i, unsigned node, bool quiet) const override
  {
    // The first "nodes" entry counts, as the loader's lookup takes the first.
    for (const Attribute &a : v_.records[i].attrs) {
      if (a.key != Boot_image::attr_key_nodes)
        continue;
      Nodes_verdict const n = nodes_name_node(reinterpret_cast<const uint8_t *>(a.value.data()), a.value.size(), node);
      if (n.what == Nodes_verdict::malformed && !quiet)
        warnings_.push_back("Invalid 'nodes' range: " + a.value.substr(n.item, n.item_len));
      return n.what == Nodes_verdict::named;
    }
    return true;
  }

private:
  const Image_view &v_;
  std::vector<std::string> &warnings_;
};

} // namespace

Boot_outlook boot_outlook(const Image_view &v)
{
  Boot_outlook o;
  File_records const records(v, o.warnings);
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
