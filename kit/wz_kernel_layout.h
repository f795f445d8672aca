/*
 * Where the kit puts things in its kernel info page, for C, C++ and assembly: the loader's
 * fields from 0, the version strings from WZ_KIP_STRINGS, the memory descriptor slots from
 * WZ_KIP_DESCRIPTORS to the end of the page.
 */
#ifndef WZ_KERNEL_LAYOUT_H
#define WZ_KERNEL_LAYOUT_H

#define WZ_KIP_PAGE_SIZE 0x1000
#define WZ_KIP_STRINGS 0x300       /* 16-byte aligned, behind the loader's 0x2F8 bytes */
#define WZ_KIP_DESCRIPTORS 0x400   /* 256 bytes of strings before it */
#define WZ_KIP_SLOTS ((WZ_KIP_PAGE_SIZE - WZ_KIP_DESCRIPTORS) / 16)

#endif
