# The kernel kit's template kernel, built with the kit alone as a kernel of one's own would be,
# and packed into an image for the Raspberry Pi boards (QEMU raspi3b boots it in the tests).
KIT_OUT := $(BUILD)/kit/template
# Why each flag: no hosted C library (-ffreestanding -nostdlib); position independent with a
# dynamic segment, so that the loader may move it, and no dynamic linker (-fPIE -static-pie
# -Wl,--no-dynamic-linker); no relocations in the code (-Wl,-z,text); the MMU may be off at
# entry, where every access is Device memory and an unaligned one faults (-mstrict-align);
# FP/SIMD may be trapped (-mgeneral-regs-only); no canary set-up (-fno-stack-protector); 4 KiB
# segment alignment (-z max-page-size=4096: the default 64 KiB would make a 75 KB file of a
# 14 KB kernel); no notes (the script discards them: --build-id=none).  docs/kernel.md ("Writing a
# kernel of your own") shows the same line.
KIT_CFLAGS := -std=c11 -O2 -ffreestanding -nostdlib -fPIE -static-pie -mgeneral-regs-only \
  -mstrict-align -fno-stack-protector -fno-asynchronous-unwind-tables -Wall -Wextra -Ikit -Ikernel_interface
KIT_LDFLAGS := -Wl,--no-dynamic-linker -Wl,-z,text -Wl,-z,norelro -Wl,-z,max-page-size=4096 \
  -Wl,--build-id=none -Lkit
KIT_HEADERS := $(wildcard kit/*.h) kit/wz_kernel.ld kernel_interface/kip.h kernel_interface/kernel_options.h \
  kernel_interface/kernel_uart.h kernel_interface/module_info.h kernel_interface/exception_text.h
# The kit's fault reports, compiled and linked with a kernel (kit/wz_faults.c).
KIT_SOURCES := kit/wz_faults.c

.PHONY: kit
kit: $(KIT_OUT)/template.efi $(KIT_OUT)/virt-a76.efi

# The kit's flags, for the test that holds docs/kernel.md's line to them.
.PHONY: kit-flags
kit-flags:
	@echo $(KIT_CFLAGS) $(KIT_LDFLAGS)

# Linked twice: first without, then with the symbol table of the first link's functions, which
# the fault report names ELR's function from (scripts/symbol-table.py --kernel; the table lies
# behind all code, so the second link moves no function, which --check proves).
KIT_TEMPLATE_SOURCES := kit/template/kernel.c $(KIT_SOURCES)
$(KIT_OUT)/kernel.elf: $(KIT_TEMPLATE_SOURCES) kit/template/kernel.ld $(KIT_HEADERS) scripts/symbol-table.py | setup
	@mkdir -p $(KIT_OUT)
	@echo "  KIT     $@"
	@$(TCC) $(KIT_CFLAGS) $(KIT_LDFLAGS) -T kit/template/kernel.ld -o $(KIT_OUT)/kernel.pre.elf $(KIT_TEMPLATE_SOURCES)
	@python3 scripts/symbol-table.py --kernel $(KIT_OUT)/kernel.pre.elf $(CROSS)nm $(KIT_OUT)/symbols.S
	@$(TCC) $(KIT_CFLAGS) $(KIT_LDFLAGS) -T kit/template/kernel.ld -o $@ $(KIT_TEMPLATE_SOURCES) $(KIT_OUT)/symbols.S
	@python3 scripts/symbol-table.py --kernel --check $@ $(CROSS)nm $(KIT_OUT)/symbols.S

$(KIT_OUT)/%.manifest: kit/template/%.manifest
	@mkdir -p $(KIT_OUT)
	@cp $< $@

$(KIT_OUT)/%.efi: $(KIT_OUT)/%.manifest $(KIT_OUT)/kernel.elf $(BUILD)/bootstrap.efi $(BOOTIMAGE)
	@echo "  IMAGE   $@"
	@$(BUILD)/host/bootimage build $< -o $@ --stub $(BUILD)/bootstrap.efi

.SECONDARY: $(KIT_OUT)/template.manifest $(KIT_OUT)/virt-a76.manifest
