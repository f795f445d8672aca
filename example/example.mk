# The example system: a kernel that checks what the loader left, a root pager, a root task and
# data modules, packed by bootimage into one image for every board (bootstrap.efi) and one for
# the Raspberry Pi 5 path on QEMU virt, whose UART is elsewhere (virt-a76.efi).
EX := $(BUILD)/example
EX_FLAGS := -O2 -ffreestanding -fno-exceptions \
  -mgeneral-regs-only -mstrict-align -fPIE -fno-stack-protector -fno-asynchronous-unwind-tables \
  -fno-unwind-tables -nostdlib -Wall -Wextra -Ikernel_interface -Iexample/kernel -Ikit
EX_LINK := -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-z,max-page-size=4096 \
  -Wl,-z,norelro -Wl,--build-id=none -Lkit
KERNEL_LINK_BASE := 0x200000
KERNEL_FLAGS := -DKERNEL_LINK_BASE=$(KERNEL_LINK_BASE) -Wl,--defsym=__kernel_link_base=$(KERNEL_LINK_BASE)
KERNEL_SOURCES := example/kernel/start.S example/kernel/kernel.cc example/kernel/cores.cc \
  example/kernel/board_report.cc example/kernel/libc.cc $(KIT_SOURCES)
EX_IMAGES := $(EX)/bootstrap.efi $(EX)/virt-a76.efi
EX_FILES := $(EX)/kernel.elf $(EX)/kernel-hyp.elf $(EX)/tessel.elf $(EX)/roottask.elf \
  $(EX)/data-4k.bin

.PHONY: example
example: $(EX_IMAGES)

$(EX)/kernel.elf: $(KERNEL_SOURCES) example/kernel/kernel.ld example/kernel/report.h example/kernel/cores.h example/kernel/board_report.h $(KIT_HEADERS) | setup
	@mkdir -p $(EX)
	@echo "  EXAMPLE $@"
	@$(TCXX) $(EX_FLAGS) $(KERNEL_FLAGS) -std=c++17 -fno-rtti -fno-threadsafe-statics $(EX_LINK) -T example/kernel/kernel.ld -o $@ $(KERNEL_SOURCES)

$(EX)/kernel-hyp.elf: $(KERNEL_SOURCES) example/kernel/kernel.ld example/kernel/report.h example/kernel/cores.h example/kernel/board_report.h $(KIT_HEADERS) | setup
	@mkdir -p $(EX)
	@echo "  EXAMPLE $@"
	@$(TCXX) $(EX_FLAGS) $(KERNEL_FLAGS) -std=c++17 -fno-rtti -fno-threadsafe-statics -DKERNEL_NEEDS_EL2 $(EX_LINK) -T example/kernel/kernel.ld -o $@ $(KERNEL_SOURCES)

$(EX)/tessel.elf: example/programs/program.c example/programs/program.ld | setup
	@mkdir -p $(EX)
	@echo "  EXAMPLE $@"
	@$(TCC) $(EX_FLAGS) -DPROGRAM_NAME='"tessel"' $(EX_LINK) -Wl,--defsym=link_base=0x400000 \
	  -T example/programs/program.ld -o $@ $<

$(EX)/roottask.elf: example/programs/program.c example/programs/program.ld | setup
	@mkdir -p $(EX)
	@echo "  EXAMPLE $@"
	@$(TCC) $(EX_FLAGS) -DPROGRAM_NAME='"roottask"' $(EX_LINK) -Wl,--defsym=link_base=0x600000 \
	  -T example/programs/program.ld -o $@ $<

$(EX)/data-4k.bin: example/data/make-data.py
	@mkdir -p $(EX)
	@python3 $< $(EX)

$(EX)/%.manifest: example/%.manifest
	@mkdir -p $(EX)
	@cp $< $@

$(EX)/bootstrap.efi: $(EX)/example.manifest $(EX_FILES) $(BUILD)/bootstrap.efi $(BOOTIMAGE)
	@echo "  IMAGE   $@"
	@$(BUILD)/host/bootimage build $< -o $@ --stub $(BUILD)/bootstrap.efi

$(EX)/%.efi: $(EX)/%.manifest $(EX_FILES) $(BUILD)/bootstrap.efi $(BOOTIMAGE)
	@echo "  IMAGE   $@"
	@$(BUILD)/host/bootimage build $< -o $@ --stub $(BUILD)/bootstrap.efi

# The copied manifests stay in the build folder beside their images (make would delete them as
# intermediate files).
.SECONDARY: $(EX)/example.manifest $(EX)/virt-a76.manifest
