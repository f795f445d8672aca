#pragma once
// The loader's screen: the screen console as the second output of the log, the frame buffer
// kept out of every placement, and the same frame buffer described for the kernel.
#include "framebuffer.h"
#include "screen_console.h"

struct wzutil_wzmod_info;

extern Screen_console screen_console;

// Draws the log on fb from here on, what it holds so far first; one log line when fb cannot
// be drawn on.  clear: fb shows something already (the firmware's console), made black first.
bool start_screen(Framebuffer const &fb, bool clear = false);
// Whether the log is on a screen.
bool screen_on();
// Whether the display may be touched at all: "-noscreen" (on the loader's or the kernel's
// command line) leaves it as the firmware left it, and the kernel is told of no screen.
void set_screen_wanted(bool wanted);
bool screen_wanted();

// With the screen on: the frame buffer reserved as ".fb" (Arch: the kernel does not get it as
// RAM, and the copy phase maps it as device memory) and the VBE block placed (".vbe").
void reserve_screen();
// With the screen on: the VBE block filled from the frame buffer and mbi pointed at it.
void describe_screen(wzutil_wzmod_info *mbi);
