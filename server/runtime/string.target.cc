// The C library's memory and string functions on the target: the loader, libfdt and the
// compiler's generated calls (structure copies, zeroing) all end up here.  The algorithms live
// in rt_string.cc, where the host tests reach them.  <string.h> is left out on purpose: its C++
// overloads of strchr and friends do not match these C definitions.
#include <stddef.h>

#include "rt_string.h"

extern "C" {

void *memcpy(void *dst, const void *src, size_t n) { return rt_memcpy(dst, src, n); }
void *memmove(void *dst, const void *src, size_t n) { return rt_memmove(dst, src, n); }
void *memset(void *dst, int c, size_t n) { return rt_memset(dst, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return rt_memcmp(a, b, n); }
void *memchr(const void *s, int c, size_t n) { return rt_memchr(s, c, n); }
size_t strlen(const char *s) { return rt_strlen(s); }
size_t strnlen(const char *s, size_t max) { return rt_strnlen(s, max); }
int strcmp(const char *a, const char *b) { return rt_strcmp(a, b); }
int strncmp(const char *a, const char *b, size_t n) { return rt_strncmp(a, b, n); }
char *strchr(const char *s, int c) { return rt_strchr(s, c); }
char *strrchr(const char *s, int c) { return rt_strrchr(s, c); }
char *strstr(const char *haystack, const char *needle) { return rt_strstr(haystack, needle); }
unsigned long strtoul(const char *s, char **end, int base) { return rt_strtoul(s, end, base); }
long strtol(const char *s, char **end, int base) { return rt_strtol(s, end, base); }

}
