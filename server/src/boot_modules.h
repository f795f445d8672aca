#pragma once
// The module store (modules carried inside the loader's image) and the module info block
// handed to the root task.
#include <stdint.h>
#include "binary_choice.h"
#include "boot_image_format.h"
#include "module.h"
#include "module_info.h"

// A blob the platform hands to the root task as an extra module (for example the device tree).
struct Internal_module
{
  Internal_module *next = nullptr;
  const char *name;
  explicit Internal_module(const char *n) : name(n) {}
  virtual void fill_entry(Module_entry *entry) = 0;
protected:
  ~Internal_module() = default;
};

struct Internal_module_list
{
  Internal_module *head = nullptr;
  unsigned count = 0;
  void push_front(Internal_module *m) { m->next = head; head = m; ++count; }
};

class Boot_modules_image_mode
{
public:
  virtual ~Boot_modules_image_mode() {}
  // Enters the metadata (".modinfo") and every module into the regions list; both must lie in
  // RAM unless image_loaded_by_firmware.
  virtual void reserve();
  virtual Module module(unsigned index, bool uncompress = true) const;
  virtual unsigned num_modules() const;
  // Packs the modules at or above mod_addr (move_modules) and builds the module info block,
  // with the internal modules' entries last, in free RAM it reserves (".mbi_rt"); returns it.
  virtual wzutil_wzmod_info *construct_mbi(uint64_t mod_addr, Internal_module_list const &internal);
  virtual void move_module(unsigned index, uint64_t dest);
  // First module of a kind that belongs to node; -1 when none.
  virtual int find_module(unsigned kind, unsigned node) const;

  // Packs the modules above mod_addr, each taking its RAM size: a compressed module is decoded
  // into its place there (its record says plain from then on).  Stops the boot, naming the
  // module and the reason, before anything moves when a module cannot be decoded.
  void move_modules(uint64_t mod_addr);
  // Whether the module's record does not say plain (its sizes differ): its contents are known
  // only once move_modules decoded it.
  bool compressed(unsigned index) const;
  // Stops the boot, naming the first module and the reason, when a record that does not say
  // plain cannot be decoded: sizes that differ without an LZ4 frame, a RAM size of 0, a frame
  // header the decoder refuses or that states another size, or no copy phase to decode in.
  void refuse_undecodable() const;
  // A record's kind (bits 0-2 of its flags), and whether its "nodes" attribute names the node
  // (without repeating the report of a malformed item that find_module gave).
  unsigned kind(unsigned index) const;
  bool belongs_to(unsigned index, unsigned node) const;
  // Prints the loader's warning for every kernel, root pager and root task record it does not
  // load (unloaded_binary_warnings), given the ones it loads.
  void warn_unloaded(int kernel, unsigned first_node, unsigned nodes, const int *tessels, const int *roottasks) const;
  // A record's command line (the manifest's text behind the file), as the module info block
  // hands it on.
  const char *cmdline(unsigned index) const;
  // Compares every module's contents with the MD5 digest its record carries (the loader's
  // "-verify" option), before anything is moved; stops the boot naming the first module whose
  // bytes differ or whose record holds no digest.  A compressed module's stored bytes are
  // compared with its compressed digest here, its decoded contents with its digest when
  // move_modules decodes it.
  void verify_digests() const;
};

// Set by init_modules_infos.
extern Boot_image::Mod_header *mod_header;

// Relocates and checks the image info block (96 bytes at image_info) for the loader running at
// runtime_base, and locates the module header.  image_end bounds the whole image in memory:
// nothing the records point to may lie outside [appended_start, image_end).  own_end is where
// the loader's own code and data end by its link: the appended area may not start before it
// (nor before the block's loader_end).  A header or record without its magic is taken for
// what is left of an image cut short or overwritten, and stops the boot.
void init_modules_infos(uint8_t *image_info, uint64_t runtime_base, uint64_t image_end,
                        uint64_t own_end = 0);

// True when the firmware loaded the whole image, as UEFI firmware does (it allocates and fills
// SizeOfImage bytes): then the boot image is memory whatever the RAM list says.  Under the raw
// entry only the file was loaded and RAM is known only from the RAM list, so reserve refuses
// module contents and metadata outside every RAM region (device registers, or nothing).
extern bool image_loaded_by_firmware;

// Looks up key (key_len bytes, compared exactly) in the attribute entries starting at attrs
// (a Module's attrs; null means no attributes).  On a hit stores the value and its length.
bool find_attr(const uint8_t *attrs, const char *key, unsigned key_len, const uint8_t **value,
               uint64_t *value_len);

// The loader's own command line (behind the module header).
const char *loader_cmdline();
