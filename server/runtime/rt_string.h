#pragma once
// The memory and string functions of the freestanding runtime, under names of their own so that
// the host build can test them next to the host C library.  On the target, string.target.cc
// exports them under the C library's names (memcpy, strlen, ...), which the loader, libfdt and
// the compiler's own generated calls use.
#include <stddef.h>

extern "C" {

// memcpy, memmove (either direction, overlapping or not) and memset move 128-byte blocks of
// 64-bit load/store pairs, then 16-byte pairs and a word, where both sides agree modulo 8, and
// single bytes otherwise and at the edges; every access is naturally aligned (no unaligned
// accesses, which fault with the MMU off).
void *rt_memcpy(void *dst, const void *src, size_t n);
void *rt_memmove(void *dst, const void *src, size_t n);
void *rt_memset(void *dst, int c, size_t n);
int rt_memcmp(const void *a, const void *b, size_t n);
void *rt_memchr(const void *s, int c, size_t n);

size_t rt_strlen(const char *s);
size_t rt_strnlen(const char *s, size_t max);
int rt_strcmp(const char *a, const char *b);
int rt_strncmp(const char *a, const char *b, size_t n);
char *rt_strchr(const char *s, int c);
char *rt_strrchr(const char *s, int c);
// The first occurrence of needle in haystack; haystack itself for an empty needle.
char *rt_strstr(const char *haystack, const char *needle);

// C library semantics: leading white space, optional sign, base 0 picks 16 ("0x"/"0X"), 8
// (leading 0) or 10; on overflow ULONG_MAX, LONG_MAX or LONG_MIN; *end behind the last digit
// used, or at s when there is no number.  Out-of-range bases give 0 with *end at s.  (errno is
// not set: nothing in the loader reads it after a conversion.)
unsigned long rt_strtoul(const char *s, char **end, int base);
long rt_strtol(const char *s, char **end, int base);

}
