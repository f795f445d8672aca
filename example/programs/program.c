/* An example root pager or root task.  The example kernel never runs it; it checks that the
 * loader placed its segments: code, initialised data with a recognisable pattern, a pointer
 * that needs relocation, and zero-initialised data that the loader must clear. */
#include <stdint.h>

const char program_name[] = PROGRAM_NAME;
uint32_t pattern[256] = { 0x01234567, 0x89abcdef, 0xdeadbeef, 0x0badf00d, 1, 2, 3, 4 };
const char *name_pointer = program_name;
uint8_t zeroed[20000];

void _start(void)
{
  for (;;)
    __asm__ volatile("wfe" ::: "memory");
}
