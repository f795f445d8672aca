/*
 * The text of an exception report: the kind line with the exception class and fault status by
 * name, and the register line.  One formatter for the loader's raw-path report
 * (server/src/ARCH-arm64/exception_report.target.cc) and the kernel kit's fault reports (kit/wz_faults.c),
 * so that both read the same.  C and C++, nothing but <stdint.h>; the names are packed into
 * string literals (no table of pointers), so that a kernel built with it keeps a dynamic
 * segment without relocations.
 */
#ifndef EXCEPTION_TEXT_H
#define EXCEPTION_TEXT_H

#include <stdint.h>

/* A line built in a caller's buffer; text past its size is dropped. */
typedef struct
{
  char *buf;
  unsigned size, used;
} Exception_text;

static inline void exception_text_add(Exception_text *t, const char *s)
{
  while (*s && t->used < t->size)
    t->buf[t->used++] = *s++;
}

/* digits hex digits, leading zeros kept. */
static inline void exception_text_hex(Exception_text *t, uint64_t v, unsigned digits)
{
  for (unsigned i = digits; i-- > 0 && t->used < t->size;)
    t->buf[t->used++] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
}

/* "0x" and hex without leading zeros. */
static inline void exception_text_number(Exception_text *t, uint64_t v)
{
  unsigned digits = 1;
  while (digits < 16 && v >> (4 * digits))
    ++digits;
  exception_text_add(t, "0x");
  exception_text_hex(t, v, digits);
}

/* A list of names: each entry one code byte and its NUL-terminated name, the list ends with
 * the byte 0xff. */
static inline const char *exception_name_in(const char *list, unsigned code)
{
  const char *p = list;
  while ((unsigned char)*p != 0xff) {
    unsigned c = (unsigned char)*p++;
    if (c == code)
      return p;
    while (*p++)
      ;
  }
  return 0;
}

/* Exception classes (ESR bits 31-26), as the architecture defines them. */
static inline const char *exception_class_name(unsigned ec)
{
  return exception_name_in(
    "\x00" "undefined instruction (unknown reason)\0"
    "\x01" "trapped WFI or WFE\0"
    "\x07" "trapped FP/SIMD access\0"
    "\x0e" "illegal execution state\0"
    "\x15" "SVC\0"
    "\x16" "HVC\0"
    "\x17" "SMC\0"
    "\x18" "trapped system register access or instruction\0"
    "\x20" "instruction abort from a lower level\0"
    "\x21" "instruction abort\0"
    "\x22" "PC alignment fault\0"
    "\x24" "data abort from a lower level\0"
    "\x25" "data abort\0"
    "\x26" "SP alignment fault\0"
    "\x2c" "floating-point exception\0"
    "\x2f" "SError\0"
    "\x30" "breakpoint from a lower level\0"
    "\x31" "breakpoint\0"
    "\x32" "software step from a lower level\0"
    "\x33" "software step\0"
    "\x34" "watchpoint from a lower level\0"
    "\x35" "watchpoint\0"
    "\x3c" "BRK instruction\0"
    "\xff", ec);
}

/* Fault status codes of instruction and data aborts (ESR bits 5-0). */
static inline const char *exception_fault_status_name(unsigned fsc)
{
  return exception_name_in(
    "\x00" "address size fault, level 0\0" "\x01" "address size fault, level 1\0"
    "\x02" "address size fault, level 2\0" "\x03" "address size fault, level 3\0"
    "\x04" "translation fault, level 0\0" "\x05" "translation fault, level 1\0"
    "\x06" "translation fault, level 2\0" "\x07" "translation fault, level 3\0"
    "\x09" "access flag fault, level 1\0" "\x0a" "access flag fault, level 2\0"
    "\x0b" "access flag fault, level 3\0" "\x0d" "permission fault, level 1\0"
    "\x0e" "permission fault, level 2\0" "\x0f" "permission fault, level 3\0"
    "\x10" "external abort\0" "\x14" "external abort on a table walk, level 0\0"
    "\x15" "external abort on a table walk, level 1\0"
    "\x16" "external abort on a table walk, level 2\0"
    "\x17" "external abort on a table walk, level 3\0"
    "\x21" "alignment fault\0" "\x30" "TLB conflict abort\0"
    "\xff", fsc);
}

/* "name (LABEL 0xcode)", with unknown in place of a name the list lacks. */
static inline void exception_text_named(Exception_text *t, const char *name, const char *unknown,
                                        const char *label, unsigned code)
{
  exception_text_add(t, name ? name : unknown);
  exception_text_add(t, label);
  exception_text_number(t, code);
  exception_text_add(t, ")");
}

/* The kind line of the vector taken (kind: the vector's offset / 0x80): "Exception at EL2
 * (synchronous, current level, SP_ELx): data abort (EC 0x25), external abort (FSC 0x10)\n".
 * Interrupts leave ESR as it was, so only synchronous exceptions and SErrors name a class. */
static inline void exception_text_kind(Exception_text *t, unsigned kind, unsigned el, uint64_t esr)
{
  exception_text_add(t, "\nException at EL");
  exception_text_hex(t, el, 1);
  exception_text_add(t, " (");
  exception_text_add(t, exception_name_in("\x00" "synchronous\0" "\x01" "IRQ\0" "\x02" "FIQ\0"
                                          "\x03" "SError\0" "\xff", kind & 3));
  exception_text_add(t, ", ");
  exception_text_add(t, exception_name_in("\x00" "current level, SP_EL0\0"
                                          "\x01" "current level, SP_ELx\0"
                                          "\x02" "lower level, AArch64\0"
                                          "\x03" "lower level, AArch32\0" "\xff", (kind >> 2) & 3));
  exception_text_add(t, ")");
  if ((kind & 3) == 0 || (kind & 3) == 3) {
    unsigned ec = (unsigned)(esr >> 26) & 0x3f;
    exception_text_add(t, ": ");
    exception_text_named(t, exception_class_name(ec), "exception class", " (EC ", ec);
    if (ec == 0x20 || ec == 0x21 || ec == 0x24 || ec == 0x25) {
      unsigned fsc = (unsigned)esr & 0x3f;
      exception_text_add(t, ", ");
      exception_text_named(t, exception_fault_status_name(fsc), "fault", " (FSC ", fsc);
    }
  }
  exception_text_add(t, "\n");
}

/* "  ESR 0000000096000050  ELR ...  FAR ...  SPSR ...\n", each register in 16 digits. */
static inline void exception_text_registers(Exception_text *t, uint64_t esr, uint64_t elr, uint64_t far,
                                            uint64_t spsr)
{
  exception_text_add(t, "  ESR ");
  exception_text_hex(t, esr, 16);
  exception_text_add(t, "  ELR ");
  exception_text_hex(t, elr, 16);
  exception_text_add(t, "  FAR ");
  exception_text_hex(t, far, 16);
  exception_text_add(t, "  SPSR ");
  exception_text_hex(t, spsr, 16);
  exception_text_add(t, "\n");
}

#endif
