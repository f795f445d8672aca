# The AArch64 loader stub, build/bootstrap.efi: one flat file that is both a PE32+ EFI
# application and a raw image entered at its first byte.
CROSS ?= aarch64-linux-gnu-
TCXX := $(CROSS)g++
TCC := $(CROSS)gcc
TLD := $(CROSS)ld
TOBJCOPY := $(CROSS)objcopy
TREADELF := $(CROSS)readelf
TOBJDUMP := $(CROSS)objdump
SYSROOT := $(BUILD)/sysroot-arm64
TOBJ := $(BUILD)/target

# The loader's source folders, one a line, shared with the host build (CMakeLists.txt).
TARGET_DIRS := $(strip $(file < source-dirs.txt))
# The boot image's format and reading rules (boot_image/, its sources listed once for both
# builds) and the kernel's interface headers (kernel_interface/).
BOOT_IMAGE_SOURCES := $(addprefix boot_image/,$(strip $(file < boot_image/sources.txt)))
TARGET_INCLUDES := $(addprefix -I,$(TARGET_DIRS) boot_image kernel_interface) -I$(SYSROOT)/usr/include \
  -I$(SYSROOT)/usr/include/efi -I$(SYSROOT)/usr/include/efi/aarch64

# Why each flag:
#  -ffreestanding: no hosted C library; the runtime (server/runtime) is our own.  The compiler
#    may still emit calls to memcpy, memmove and memset, which the runtime provides.
#  -fno-threadsafe-statics: guard variables need atomics, which fault with the MMU off.
#  -fno-use-cxa-atexit: static destructors are never run (the boot ends in the kernel or a
#    reset); registrations go to the runtime's atexit, which drops them.
#  -mgeneral-regs-only: FP/SIMD may be trapped at entry, and the kernel expects the FP/SIMD
#    state the entry found, so compiled code uses general registers only; FP/SIMD is used by
#    the copy phase's block loops alone (block_copy_simd.S), with FP/SIMD enabled for that
#    phase and its state restored behind it (check-image.sh checks the objects).
#  -mstrict-align: with the MMU off every access is Device memory, where unaligned ones fault.
#  -fPIE: the image runs wherever firmware put it and relocates itself.
#  -fshort-wchar: UEFI text is UCS-2; gnu-efi expects 16-bit wide literals.
#  -fno-stack-protector: no canary can be set up before relocation.
#  -fno-common: every uninitialised global is defined once, in .bss, which the entry clears.
#  -ffunction-sections -fdata-sections: a section per function and per object, so that the
#    link drops what nothing uses.
#  -fno-asynchronous-unwind-tables -fno-unwind-tables: nothing unwinds.
#  -ffile-prefix-map: the debug information and __FILE__ name the sources from the tree's top,
#    not from the folder it was built in.
# C++ only: -fno-exceptions -fno-rtti: no unwinder or type info in a boot loader.
TARGET_FLAGS := -O2 -g -ffreestanding -fno-threadsafe-statics \
  -fno-use-cxa-atexit -mgeneral-regs-only -mstrict-align -fPIE -fshort-wchar \
  -fno-stack-protector -fno-common -ffunction-sections -fdata-sections \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffile-prefix-map=$(TOP)=. \
  -Wall -Wextra -Wno-unused-parameter
TARGET_CXXFLAGS := -std=c++17 $(TARGET_FLAGS) -fno-exceptions -fno-rtti
TARGET_CFLAGS := -std=c11 $(TARGET_FLAGS)

# The objects are linked in the order of their sources' file names, whatever folder holds
# them, so that moving a source between folders does not change the image.
TARGET_SOURCES := $(foreach d,$(TARGET_DIRS),$(wildcard $(d)/*.cc) $(wildcard $(d)/*.S)) $(BOOT_IMAGE_SOURCES)
by_file_name = $(foreach k,$(sort $(foreach f,$(1),$(notdir $(f))@$(f))),$(lastword $(subst @, ,$(k))))
# The screen console's font, made from the font package set-up unpacked (build/font), is linked
# last.
FONT_PSF := $(BUILD)/font/Lat15-Terminus16.psf.gz
FONT_SOURCE := $(TOBJ)/gen/console_font.cc
TARGET_OBJS := $(addprefix $(TOBJ)/,$(addsuffix .o,$(basename $(call by_file_name,$(TARGET_SOURCES))))) \
  $(TOBJ)/gen/console_font.o
# gnu-efi's libefi carries byte-loop memset and memcpy of its own; they are weakened so that
# the runtime's word-copying versions are the ones linked.
EFI_LIB := $(TOBJ)/libefi-weak.a
TARGET_LIBS := $(SYSROOT)/usr/lib/aarch64-linux-gnu/libfdt.a $(SYSROOT)/usr/lib/aarch64-linux-gnu/liblz4.a $(EFI_LIB) \
               $(SYSROOT)/usr/lib/libgnuefi.a $(shell $(TCC) -print-libgcc-file-name)
LINKER_SCRIPT := server/src/ARCH-arm64/bootstrap.ld

BUILD_NUMBER := $(shell git -C $(TOP) rev-list --count HEAD 2>/dev/null || echo 0)
# The banner names the build number and time (SOURCE_DATE_EPOCH, Makefile): a stamp that changes
# with them rebuilds the start-up code, so that a tree brought to another commit prints that
# commit's, as a fresh clone does.
BUILD_STAMP := $(TOBJ)/build-stamp
ifeq ($(filter clean distclean,$(MAKECMDGOALS)),)
$(shell mkdir -p $(TOBJ) && [ "$$(cat $(BUILD_STAMP) 2>/dev/null)" = "$(BUILD_NUMBER) $(SOURCE_DATE_EPOCH)" ] \
  || echo "$(BUILD_NUMBER) $(SOURCE_DATE_EPOCH)" >$(BUILD_STAMP))
endif
$(TOBJ)/server/src/startup.o: $(BUILD_STAMP)

.PHONY: target
target: setup $(BUILD)/bootstrap.efi

$(TOBJ)/%.o: %.cc | setup
	@mkdir -p $(dir $@)
	@echo "  CXX     $<"
	@$(TCXX) $(TARGET_CXXFLAGS) $(TARGET_INCLUDES) -DBUILD_NUMBER=$(BUILD_NUMBER) -MMD -MP -c $< -o $@

$(FONT_SOURCE): tools/font/psf-font.py | setup
	@mkdir -p $(dir $@)
	@python3 tools/font/psf-font.py $(FONT_PSF) $@

$(TOBJ)/gen/console_font.o: $(FONT_SOURCE)
	@echo "  CXX     $<"
	@$(TCXX) $(TARGET_CXXFLAGS) $(TARGET_INCLUDES) -c $< -o $@

$(TOBJ)/%.o: %.S | setup
	@mkdir -p $(dir $@)
	@echo "  AS      $<"
	@$(TCC) $(TARGET_CFLAGS) $(TARGET_INCLUDES) -MMD -MP -c $< -o $@

-include $(TARGET_OBJS:.o=.d)

$(EFI_LIB): $(SETUP_STAMP)
	@mkdir -p $(dir $@)
	@$(TOBJCOPY) --weaken-symbol=memset --weaken-symbol=memcpy $(SYSROOT)/usr/lib/libefi.a $@

# The loader is linked twice: first with an empty symbol table, then with the table of the
# first link's functions (scripts/symbol-table.py), which lies behind all code and so moves
# none of them; the check proves that on the final ELF.  $(call link_loader,ELF,TABLE-OBJECT)
link_loader = $(TLD) -pie --no-dynamic-linker -nostdlib -z max-page-size=4096 -z norelro -z notext \
  --gc-sections --no-undefined -T $(LINKER_SCRIPT) -Map $(1:.elf=.map) \
  -o $(1) $(TARGET_OBJS) $(2) --start-group $(TARGET_LIBS) --end-group
SYMBOL_TABLE := python3 scripts/symbol-table.py
# A recipe that fails (a link, a check of the linked loader) leaves no target behind that a
# later make would take as up to date.
.DELETE_ON_ERROR:

$(TOBJ)/no_symbols.S: scripts/symbol-table.py | setup
	@mkdir -p $(dir $@)
	@$(SYMBOL_TABLE) --empty $@

$(TOBJ)/bootstrap.pre.elf: $(TARGET_OBJS) $(TOBJ)/no_symbols.o $(LINKER_SCRIPT) $(EFI_LIB)
	@echo "  LD      $@"
	@$(call link_loader,$@,$(TOBJ)/no_symbols.o)

$(TOBJ)/loader_symbols.S: $(TOBJ)/bootstrap.pre.elf scripts/symbol-table.py
	@$(SYMBOL_TABLE) $< $(CROSS)nm $@

$(TOBJ)/no_symbols.o $(TOBJ)/loader_symbols.o: %.o: %.S
	@$(TCC) $(TARGET_CFLAGS) -c $< -o $@

$(TOBJ)/bootstrap.elf: $(TOBJ)/bootstrap.pre.elf $(TOBJ)/loader_symbols.o
	@echo "  LD      $@"
	@$(call link_loader,$@,$(TOBJ)/loader_symbols.o)
	@$(SYMBOL_TABLE) --check $@ $(CROSS)nm $(TOBJ)/loader_symbols.S
	@scripts/check-image.sh $@ $(CROSS) $(TARGET_OBJS)

$(BUILD)/bootstrap.efi: $(TOBJ)/bootstrap.elf
	@echo "  OBJCOPY $@"
	@$(TOBJCOPY) -O binary $< $@
	@truncate -s %4096 $@   # the last PE section ends on a page boundary: pad the file to it
