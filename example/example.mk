# The example system: a kernel that checks what the loader left, a root pager, a root task and
# data modules, packed by bootimage into one image for every board (bootstrap.efi) and one for
# the Raspberry Pi 5 path on QEMU virt, whose UART is elsewhere (virt-a76.efi).
EX := $(BUILD)/example
EX_FLAGS := -O2 -ffreestanding -fno-exceptions \
  -mgeneral-regs-only -mstrict-align -fPIE -fno-stack-protector -fno-asynchronous-unwind-tables \
  -fno-unwind-tables -nostdlib -Wall -Wextra -Ikernel_interface -Iexample/kernel -Ikit
# The kernel's report goes on the screen with the loader's screen console and font, the same
# sources (console.h: the sink it implements).
KERNEL_SCREEN := drivers/screen/screen_console.cc $(FONT_SOURCE)
KERNEL_SCREEN_INCLUDES := -Idrivers/screen -idirafter server/src
EX_LINK := -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-z,max-page-size=4096 \
  -Wl,-z,norelro -Wl,--build-id=none -Lkit
KERNEL_LINK_BASE := 0x200000
KERNEL_FLAGS := -DKERNEL_LINK_BASE=$(KERNEL_LINK_BASE) -Wl,--defsym=__kernel_link_base=$(KERNEL_LINK_BASE)
KERNEL_SOURCES := example/kernel/start.S example/kernel/kernel.cc example/kernel/cores.cc \
  example/kernel/board_report.cc example/kernel/libc.cc $(KERNEL_SCREEN) $(KIT_SOURCES)
EX_IMAGES := $(EX)/bootstrap.efi $(EX)/virt-a76.efi
EX_FILES := $(EX)/kernel.elf $(EX)/kernel-hyp.elf $(EX)/tessel.elf $(EX)/roottask.elf \
  $(EX)/data-4k.bin

.PHONY: example
example: $(EX_IMAGES)

# The kernel twice: as it is, and announcing "arm:hyp" (needs EL2).
$(EX)/kernel-hyp.elf: KERNEL_VARIANT := -DKERNEL_NEEDS_EL2
$(EX)/kernel.elf $(EX)/kernel-hyp.elf: $(KERNEL_SOURCES) example/kernel/kernel.ld example/kernel/report.h \
  example/kernel/cores.h example/kernel/board_report.h $(KIT_HEADERS) $(wildcard drivers/screen/*.h) | setup
	@mkdir -p $(EX)
	@echo "  EXAMPLE $@"
	@$(TCXX) $(EX_FLAGS) $(KERNEL_FLAGS) -std=c++17 -fno-rtti -fno-threadsafe-statics $(KERNEL_VARIANT) $(KERNEL_SCREEN_INCLUDES) $(EX_LINK) -T example/kernel/kernel.ld -o $@ $(KERNEL_SOURCES)

# The root pager and the root task: one program, named and linked apart.
$(EX)/tessel.elf: PROGRAM_BASE := 0x400000
$(EX)/roottask.elf: PROGRAM_BASE := 0x600000
$(EX)/tessel.elf $(EX)/roottask.elf: example/programs/program.c example/programs/program.ld | setup
	@mkdir -p $(EX)
	@echo "  EXAMPLE $@"
	@$(TCC) $(EX_FLAGS) -DPROGRAM_NAME='"$(basename $(notdir $@))"' $(EX_LINK) -Wl,--defsym=link_base=$(PROGRAM_BASE) \
	  -T example/programs/program.ld -o $@ $<

$(EX)/data-4k.bin: example/data/make-data.py
	@mkdir -p $(EX)
	@python3 $< $(EX)

$(EX)/%.manifest: example/%.manifest
	@mkdir -p $(EX)
	@cp $< $@

# Each image from its manifest: bootstrap.efi from example.manifest, NAME.efi from NAME.manifest.
define build_example_image
	@echo "  IMAGE   $@"
	@$(BUILD)/host/bootimage build $< -o $@ --stub $(BUILD)/bootstrap.efi
endef
$(EX)/bootstrap.efi: $(EX)/example.manifest $(EX_FILES) $(BUILD)/bootstrap.efi $(BOOTIMAGE)
	$(build_example_image)
$(EX)/%.efi: $(EX)/%.manifest $(EX_FILES) $(BUILD)/bootstrap.efi $(BOOTIMAGE)
	$(build_example_image)

# The copied manifests stay in the build folder beside their images (make would delete them as
# intermediate files).
.SECONDARY: $(EX)/example.manifest $(EX)/virt-a76.manifest
