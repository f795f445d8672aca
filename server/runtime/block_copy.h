#pragma once
// The AArch64 block loops of the runtime's memcpy, memmove and memset: 128-byte blocks of
// 64-bit load/store pairs of general registers, the address updates folded into one pair of
// each, 18 instructions a block (the compiler's own loop takes 21; the module moves of a boot
// are nearly all block loop).  The loops name no x18 (under UEFI the platform's register),
// though the compiler may pick it for an operand, as it may anywhere in compiled code.
//
// While the copy phase has FP/SIMD on (simd_block_copies), each hands its whole blocks to the
// LD1/ST1 loops of ARCH-arm64/block_copy_simd.S instead (64 bytes an instruction: 18
// instructions for four blocks).
//
// Each takes n >= block_copy_size and 8-byte aligned pointers (d aligned, s agreeing with it
// modulo 8: pairs of 64-bit accesses are allowed there even with the MMU off), moves whole
// blocks while at least one is left, and advances d, s and n past what it did.
#include <stddef.h>
#include <stdint.h>

constexpr size_t block_copy_size = 128;

// The same loops with LD1/ST1 of four 128-bit registers (block_copy_simd.S), used while
// simd_block_copies is true; blocks > 0.
extern "C" {
extern bool simd_block_copies;
void simd_copy_blocks_up(unsigned char *d, const unsigned char *s, size_t blocks);
void simd_copy_blocks_down(unsigned char *d, const unsigned char *s, size_t blocks);
void simd_fill_blocks(unsigned char *d, uint64_t pattern, size_t blocks);
}

// Whole blocks of n, in bytes.
inline size_t block_bytes(size_t n) { return n & ~(block_copy_size - 1); }

// The end of both copy loops: one block less to go (the loop ends on the borrow), then the
// operands and the sixteen registers a block passes through.
#define BLOCK_COPY_LOOP_END                                                                    \
  "   subs %2, %2, #128\n"                                                                     \
  "   b.hs 1b\n"                                                                               \
  : "+r"(d), "+r"(s), "+r"(n)                                                                  \
  :                                                                                            \
  : "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", \
    "x17", "x19", "cc", "memory"

// Upwards: d and s point at the range and move up.
inline void copy_blocks_up(unsigned char *&d, const unsigned char *&s, size_t &n)
{
  if (simd_block_copies) {
    size_t bytes = block_bytes(n);
    simd_copy_blocks_up(d, s, bytes / block_copy_size);
    d += bytes;
    s += bytes;
    n -= bytes;
    return;
  }
  n -= block_copy_size;  // biased by one block, so that the loop ends on the borrow
  asm volatile("1: ldp x3, x4, [%1], #128\n"
               "   ldp x5, x6, [%1, #-112]\n"
               "   ldp x7, x8, [%1, #-96]\n"
               "   ldp x9, x10, [%1, #-80]\n"
               "   ldp x11, x12, [%1, #-64]\n"
               "   ldp x13, x14, [%1, #-48]\n"
               "   ldp x15, x16, [%1, #-32]\n"
               "   ldp x17, x19, [%1, #-16]\n"
               "   stp x3, x4, [%0], #128\n"
               "   stp x5, x6, [%0, #-112]\n"
               "   stp x7, x8, [%0, #-96]\n"
               "   stp x9, x10, [%0, #-80]\n"
               "   stp x11, x12, [%0, #-64]\n"
               "   stp x13, x14, [%0, #-48]\n"
               "   stp x15, x16, [%0, #-32]\n"
               "   stp x17, x19, [%0, #-16]\n"
               BLOCK_COPY_LOOP_END);
  n += block_copy_size;
}

// Downwards: d and s point behind the range and move down.
inline void copy_blocks_down(unsigned char *&d, const unsigned char *&s, size_t &n)
{
  if (simd_block_copies) {
    size_t bytes = block_bytes(n);
    simd_copy_blocks_down(d, s, bytes / block_copy_size);
    d -= bytes;
    s -= bytes;
    n -= bytes;
    return;
  }
  n -= block_copy_size;
  asm volatile("1: ldp x3, x4, [%1, #-16]\n"
               "   ldp x5, x6, [%1, #-32]\n"
               "   ldp x7, x8, [%1, #-48]\n"
               "   ldp x9, x10, [%1, #-64]\n"
               "   ldp x11, x12, [%1, #-80]\n"
               "   ldp x13, x14, [%1, #-96]\n"
               "   ldp x15, x16, [%1, #-112]\n"
               "   ldp x17, x19, [%1, #-128]!\n"
               "   stp x3, x4, [%0, #-16]\n"
               "   stp x5, x6, [%0, #-32]\n"
               "   stp x7, x8, [%0, #-48]\n"
               "   stp x9, x10, [%0, #-64]\n"
               "   stp x11, x12, [%0, #-80]\n"
               "   stp x13, x14, [%0, #-96]\n"
               "   stp x15, x16, [%0, #-112]\n"
               "   stp x17, x19, [%0, #-128]!\n"
               BLOCK_COPY_LOOP_END);
  n += block_copy_size;
}

#undef BLOCK_COPY_LOOP_END

// Fills with pattern (the fill byte repeated); d moves up.
inline void fill_blocks(unsigned char *&d, uint64_t pattern, size_t &n)
{
  if (simd_block_copies) {
    size_t bytes = block_bytes(n);
    simd_fill_blocks(d, pattern, bytes / block_copy_size);
    d += bytes;
    n -= bytes;
    return;
  }
  n -= block_copy_size;
  asm volatile("1: stp %2, %2, [%0], #128\n"
               "   stp %2, %2, [%0, #-112]\n"
               "   stp %2, %2, [%0, #-96]\n"
               "   stp %2, %2, [%0, #-80]\n"
               "   stp %2, %2, [%0, #-64]\n"
               "   stp %2, %2, [%0, #-48]\n"
               "   stp %2, %2, [%0, #-32]\n"
               "   stp %2, %2, [%0, #-16]\n"
               "   subs %1, %1, #128\n"
               "   b.hs 1b\n"
               : "+r"(d), "+r"(n)
               : "r"(pattern)
               : "cc", "memory");
  n += block_copy_size;
}
