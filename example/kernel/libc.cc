// The few C library functions the compiler may call in the example programs.
#include <stddef.h>

extern "C" {
// Copies upward byte by byte, so when d lies inside the source region, bytes already overwritten
// are copied again.
void *memcpy(void *d, const void *s, size_t n)
{
  auto *dp = static_cast<unsigned char *>(d);
  auto *sp = static_cast<const unsigned char *>(s);
  while (n--) *dp++ = *sp++;
  return d;
}
void *memset(void *d, int c, size_t n)
{
  auto *dp = static_cast<unsigned char *>(d);
  while (n--) *dp++ = static_cast<unsigned char>(c);
  return d;
}
int memcmp(const void *a, const void *b, size_t n)
{
  // Bytes compare as unsigned, so 0x80 ranks above 0x7f; with n 0 the result is 0.
  auto *ap = static_cast<const unsigned char *>(a), *bp = static_cast<const unsigned char *>(b);
  for (; n; --n, ++ap, ++bp)
    if (*ap != *bp) return *ap - *bp;
  return 0;
}
size_t strlen(const char *s)
{
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
}
