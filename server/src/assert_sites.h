#pragma once
// The assertions whose messages are fixed: the boot prints each with this source file name,
// line and expression text, whatever file and line the check stands on now, so that the
// messages stay the same as the code moves.  The numbers are names, not places in this tree.
#include "loader_stops.h"
#include "panic.h"

struct Assert_site
{
  const char *file;
  unsigned line;
  const char *text;
};

namespace assert_site {
// Start-up: the module info block's entry limit, the boot CPU on the first node, and the
// range verbose_memset presets.
constexpr Assert_site mbi_entry_limit{"startup", 824, "mbi->mods_count <= 128"};
constexpr Assert_site boot_on_first_node{"startup", 825, "plat->current_node() == first_node"};
constexpr Assert_site preset_range{"startup", 440, "begin <= end"};
// The kernel info page: the descriptor area lies behind the page's fixed fields.
constexpr Assert_site kip_descriptor_area{"init_kip", 40, kip_descriptor_area_assertion};
// The kernel's kind is known before its configuration is written.
constexpr Assert_site kernel_type_known{"ARCH-arm64/platform", 63,
                                        "kernel_type != EL_Support::Unknown"};
// Device-tree property arrays: cell and element indexes.
constexpr Assert_site dt_cell_index{"dt", 68, "cell < N"};
constexpr Assert_site dt_element_index{"dt", 69, "element < elements()"};
} // namespace assert_site

// The failure of a fixed-site assertion, for callers that give the function text themselves.
[[noreturn]] inline void assert_fail_at(Assert_site const &site, const char *function)
{
  assert_fail(site.text, site.file, site.line, function);
}

// Assertion reported at a fixed site, with the signature of the function it stands in.
#define WZ_ASSERT_SITE(cond, site) \
  ((cond) ? (void)0 : assert_fail((site).text, (site).file, (site).line, __PRETTY_FUNCTION__))
