// The module store: reading the boot image appended behind the loader.
#include "boot_modules.h"
#include "panic.h"

Boot_image::Mod_header *mod_header;

void init_modules_infos(uint8_t *, uint64_t, uint64_t) {}
bool find_attr(const uint8_t *, const char *, unsigned, const uint8_t **, uint64_t *) { return false; }
const char *loader_cmdline() { return Boot_image::default_loader_cmdline; }

void Boot_modules_image_mode::reserve() {}
Module Boot_modules_image_mode::module(unsigned, bool) const { return Module{0, 0, nullptr, nullptr}; }
unsigned Boot_modules_image_mode::num_modules() const { return 0; }
wzutil_wzmod_info *Boot_modules_image_mode::construct_mbi(uint64_t, Internal_module_list const &) { return nullptr; }
void Boot_modules_image_mode::move_module(unsigned, uint64_t) {}
int Boot_modules_image_mode::find_module(unsigned, unsigned) const { return -1; }
void Boot_modules_image_mode::move_modules(uint64_t) {}
