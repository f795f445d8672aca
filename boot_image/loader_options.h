#pragma once
// Reading the loader's own command line (stored in the boot image): the option search, number
// reading, and the record of the loader's options read from it once.  Nothing here prints or
// stops: the image builder reads an image's command line with the same code.
#include <stdint.h>

// The white space that separates the options: " \t\n\v\f\r".
bool is_white_space(char c);

// The first match of option that stands at the start of cmdline or right behind white space
// (" \t\n\v\f\r"); null when there is none or cmdline is null.  Only the start of a match is
// tested: "-wait" also matches "-waitx".
const char *check_arg(const char *cmdline, const char *option);

// Unsigned number with automatic base ("0x"/"0X" hexadecimal, leading "0" octal, else
// decimal); leading white space and a sign are allowed; all ones when too large for 64 bits;
// 0 without digits.  *end (if given) points behind the last character read.
uint64_t parse_number(const char *text, const char **end);

// A number as parse_number, optionally followed by one consumed suffix: 'K' or 'k' (2^10),
// 'M' (2^20), 'G' (2^30).  0 on success; 1 when the value is all ones or does not fit in 64
// bits once scaled (value and end are then not meaningful).
int parse_memvalue(const char *text, uint64_t *value, const char **end);

// "-presetmem=VALUE": whether free RAM is preset before the kernel starts, and with which byte.
struct Preset
{
  bool enabled;
  uint8_t byte;
};

// A well-formed "-mem=SIZE@START" (SIZE > 0; both as parse_memvalue reads them).
struct Mem_option
{
  uint64_t size, start;
};

// The loader's options, read from its command line in one pass (read_loader_options); the
// start-up sequence and the copy phase read them from here.  Each option is found as check_arg
// finds it (at the start of the line or behind white space, its name a prefix of the word);
// where an option is given twice, the first counts, except "-mem=", which counts every time.
struct Loader_options
{
  // Room for as many "-mem=" ranges as the RAM list holds.
  static constexpr unsigned max_mem = 32;

  bool noserial = false;   // "-noserial": no console output from the start on
  bool wait = false;       // "-wait": one key before the banner
  bool verify = false;     // "-verify": module digests checked before anything moves
  bool nommu = false;      // "-nommu": the copy phase keeps the MMU off
  bool noscreen = false;   // "-noscreen": the display is left untouched
  // "-maxmem=N" (N decimal, MiB): the RAM list's size limit in bytes; no_maxmem (the RAM
  // list's "no limit") when the option is absent or N MiB exceed the address space.
  static constexpr uint64_t no_maxmem = ~0ull;
  uint64_t maxmem = no_maxmem;
  // "-modaddr" with one separator character and an address (0 without digits, or when the
  // line ends behind the option); checked by modaddr_option.
  bool modaddr_given = false;
  uint64_t modaddr = 0;
  Preset preset = {false, 0};
  // The "-mem=" ranges in the order given; mem_given counts them all, also those past max_mem.
  unsigned mem_given = 0;
  Mem_option mem[max_mem] = {};
  // The "-mem=" options that give no range, in the order given (their words in the command
  // line and why), for add_mem_options to name; mem_unused counts them all.
  struct Unused_mem
  {
    const char *word;
    const char *why;
  };
  static constexpr unsigned max_unused_mem = 8;
  unsigned mem_unused = 0;
  Unused_mem unused_mem[max_unused_mem] = {};
};

// The options of cmdline (null: none).
Loader_options read_loader_options(const char *cmdline);
