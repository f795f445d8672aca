// Reading the loader's command line: the option search and the one pass that reads every option
// into a Loader_options record.  Nothing here prints or stops, so that the image builder reads an
// image's command line with the loader's own reader.
#include "loader_options.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

bool is_white_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *check_arg(const char *cmdline, const char *option)
{
  if (!cmdline)
    return nullptr;
  size_t const len = strlen(option);
  for (const char *s = cmdline; *s; ++s)
    if (strncmp(s, option, len) == 0 && (s == cmdline || is_white_space(s[-1])))
      return s;
  // An empty option matches the empty rest of the line, as it matches every position.
  return len == 0 ? cmdline : nullptr;
}

uint64_t parse_number(const char *text, const char **end)
{
  char *e;
  uint64_t const v = strtoul(text, &e, 0);
  if (end)
    *end = e;
  return v;
}

int parse_memvalue(const char *text, uint64_t *value, const char **end)
{
  const char *e;
  uint64_t v = parse_number(text, &e);
  *value = v;
  *end = e;
  if (v == ~0ull)
    return 1;

  unsigned shift = 0;
  switch (*e) {
  case 'K': case 'k': shift = 10; break;
  case 'M': shift = 20; break;
  case 'G': shift = 30; break;
  default: return 0;
  }
  // A scaled value beyond 64 bits is as unusable as one that was too large to begin with.
  if (v > (~0ull >> shift))
    return 1;
  *value = v << shift;
  *end = e + 1;
  return 0;
}

namespace {

// The text behind option when s starts with it, else null.
template <size_t N>
const char *behind(const char *s, const char (&option)[N])
{
  return strncmp(s, option, N - 1) == 0 ? s + N - 1 : nullptr;
}

uint64_t maxmem_bytes(const char *value)
{
  uint64_t const mib = strtoul(value, nullptr, 10);
  // More MiB than the address space holds limit nothing.
  return mib > (~0ull >> 20) ? Loader_options::no_maxmem : mib << 20;
}

void note_unused_mem(Loader_options &o, const char *word, const char *why)
{
  if (o.mem_unused < Loader_options::max_unused_mem)
    o.unused_mem[o.mem_unused] = Loader_options::Unused_mem{word, why};
  ++o.mem_unused;
}

// word: the option's first character ("-mem=..."), p behind its name.
void read_mem_option(Loader_options &o, const char *word, const char *p)
{
  uint64_t size, start = 0;
  const char *e;
  if (parse_memvalue(p, &size, &e))
    return note_unused_mem(o, word, "its size does not fit 64 bits");
  if (size == 0)
    return note_unused_mem(o, word, "its size is 0");
  if (*e != '@')
    return note_unused_mem(o, word, "no '@' behind its size (the size's suffixes are K, k, M and G)");
  if (parse_memvalue(e + 1, &start, &e))
    return note_unused_mem(o, word, "its start does not fit 64 bits");
  if (o.mem_given < Loader_options::max_mem)
    o.mem[o.mem_given] = Mem_option{size, start};
  ++o.mem_given;
}

// Reads the option that starts at s (the start of a word) into o.
void read_option(Loader_options &o, const char *s, bool &maxmem_seen)
{
  const char *v;
  if (behind(s, "-noserial"))
    o.noserial = true;
  else if (behind(s, "-wait"))
    o.wait = true;
  else if (behind(s, "-verify"))
    o.verify = true;
  else if (behind(s, "-nommu"))
    o.nommu = true;
  else if (behind(s, "-noscreen"))
    o.noscreen = true;
  else if ((v = behind(s, "-mem=")))
    read_mem_option(o, s, v);
  else if ((v = behind(s, "-maxmem="))) {
    if (!maxmem_seen)
      o.maxmem = maxmem_bytes(v);
    maxmem_seen = true;
  } else if ((v = behind(s, "-modaddr"))) {
    // The number stands behind the option and one separator; an option at the very end of
    // the line has no number (and nothing behind the terminating NUL may be read).
    if (!o.modaddr_given)
      o.modaddr = *v ? parse_number(v + 1, nullptr) : 0;
    o.modaddr_given = true;
  } else if ((v = behind(s, "-presetmem="))) {
    if (!o.preset.enabled)
      o.preset = Preset{true, uint8_t(parse_number(v, nullptr) & 0xff)};
  }
}

} // namespace

Loader_options read_loader_options(const char *cmdline)
{
  Loader_options o;
  if (!cmdline)
    return o;
  bool maxmem_seen = false;
  for (const char *s = cmdline; *s; ++s)
    if (*s == '-' && (s == cmdline || is_white_space(s[-1])))
      read_option(o, s, maxmem_seen);
  return o;
}
