/* The floor's LZ4 decodes: the frames the builder writes (version 1, blocks independent, the
 * content size in the header), block by block through liblz4's LZ4_decompress_safe, the decoder
 * the loader links; what liblz4's object needs besides (memcpy, memmove, memset, the stack
 * protector's guard, calloc and free for its stream API, never called here). */
#include <stddef.h>
#include <stdint.h>

#include <lz4.h>

void floor_move(void *dst, const void *src, size_t n);
void floor_zero(void *dst, size_t n);

void *memcpy(void *d, const void *s, size_t n) { floor_move(d, s, n); return d; }
void *memmove(void *d, const void *s, size_t n) { floor_move(d, s, n); return d; }
void *memset(void *d, int c, size_t n)
{
  unsigned char *p = d;
  if (c == 0)
    floor_zero(d, n);
  else
    while (n--)
      *p++ = (unsigned char)c;
  return d;
}
uintptr_t __stack_chk_guard = 0x2f8a5e31c9d47b06UL;
void __stack_chk_fail(void) { for (;;) ; }
void *calloc(size_t n, size_t size) { (void)n; (void)size; return 0; }
void free(void *p) { (void)p; }

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void floor_decode(uint8_t *dst, const uint8_t *src, size_t size)
{
  uint8_t const flg = src[4];
  const uint8_t *p = src + 7 + (flg & 0x08 ? 8 : 0) + (flg & 0x01 ? 4 : 0);
  (void)size;
  for (;;) {
    uint32_t const word = le32(p);
    p += 4;
    if (!word)
      break;
    uint32_t const n = word & 0x7fffffffu;
    if (word & 0x80000000u) {
      floor_move(dst, p, n);
      dst += n;
    } else {
      dst += LZ4_decompress_safe((const char *)p, (char *)dst, (int)n, 4 << 20);
    }
    p += n + (flg & 0x10 ? 4 : 0);
  }
}
