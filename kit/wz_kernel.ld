/*
 * The kernel kit's linker-script fragment: INCLUDE it inside SECTIONS, in a writable part of
 * the image, with -L kit on the link line.  The script's PHDRS must name a loadable segment
 * `data` and the segments `kip` (type 0x10) and `kopts` (type 0x11):
 *
 *   PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); kip 0x10 FLAGS(6); kopts 0x11 FLAGS(6); }
 *
 * The kernel info page lies inside `data` and `kip`, the options record inside `data` and
 * `kopts`; the loader finds both through those program headers and writes into them.  The
 * next output section must name its segment again (": data"), or it would join `kopts`.
 */
.wz.kip ALIGN(0x1000) : { KEEP(*(.wz.kip)) } :data :kip
.wz.kopts : { KEEP(*(.wz.kopts)) } :data :kopts
ASSERT(SIZEOF(.wz.kip) >= 0x1000, "kernel kit: no kernel info page (WZ_KERNEL_INFO_PAGE or WZ_KIP_BEGIN)")
ASSERT(SIZEOF(.wz.kopts) >= 0xC0, "kernel kit: no kernel options record (WZ_KERNEL_OPTIONS)")
