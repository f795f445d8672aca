// The loader's screen.
#include "screen.h"

#include <stdio.h>

#include "boot_log.h"
#include "console.h"
#include "font.h"
#include "region.h"
#include "vbe_info.h"

Screen_console screen_console;

namespace {

uint64_t vbe_block;
bool wanted = true;

} // namespace

bool start_screen(Framebuffer const &fb, bool clear)
{
  if (!screen_console.start(fb, console_font, clear)) {
    puts("  No screen: the frame buffer cannot hold a line of text");
    return false;
  }
  screen_console.put(boot_log.text(), boot_log.size());
  set_console_sink(Sink_slot::Screen, &screen_console);
  return true;
}

bool screen_on() { return screen_console.active(); }
void set_screen_wanted(bool w) { wanted = w; }
bool screen_wanted() { return wanted; }

void reserve_screen()
{
  if (!screen_on())
    return;
  Framebuffer const &fb = screen_console.framebuffer();
  regions_list.add(Region::start_size(fb.base, fb.size, ".fb", Region::Arch));
  vbe_block = place_vbe_block("  WARNING: no RAM for the VBE block: the kernel is not told of the screen");
}

void describe_screen(wzutil_wzmod_info *mbi)
{
  if (screen_on() && vbe_block)
    describe_framebuffer(mbi, vbe_block, screen_console.framebuffer());
}
