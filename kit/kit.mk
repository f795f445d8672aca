# The kernel kit's template kernel, built with the kit alone as a kernel of one's own would be,
# and packed into an image for the Raspberry Pi boards (QEMU raspi3b boots it in the tests).
KIT_OUT := $(BUILD)/kit/template
# Why each flag: no hosted C library (-ffreestanding -nostdlib); linked at its place, not
# position independent (-fno-pie -no-pie -static); the MMU may be off at entry, where every
# access is Device memory and an unaligned one faults (-mstrict-align); FP/SIMD may be trapped
# (-mgeneral-regs-only); no canary set-up (-fno-stack-protector).
KIT_CFLAGS := -std=c11 -O2 -ffreestanding -nostdlib -fno-pie -no-pie -static -mgeneral-regs-only \
  -mstrict-align -fno-stack-protector -fno-asynchronous-unwind-tables -Wall -Wextra -Ikit -Iserver/src
KIT_LDFLAGS := -Wl,-z,max-page-size=4096 -Wl,--build-id=none -Lkit
KIT_HEADERS := $(wildcard kit/*.h) kit/wz_kernel.ld server/src/kip.h server/src/kernel_options.h \
  server/src/kernel_uart.h server/src/module_info.h

.PHONY: kit
kit: $(KIT_OUT)/template.efi

$(KIT_OUT)/kernel.elf: kit/template/kernel.c kit/template/kernel.ld $(KIT_HEADERS) | setup
	@mkdir -p $(KIT_OUT)
	@echo "  KIT     $@"
	@$(TCC) $(KIT_CFLAGS) $(KIT_LDFLAGS) -T kit/template/kernel.ld -o $@ kit/template/kernel.c

$(KIT_OUT)/template.manifest: kit/template/template.manifest
	@mkdir -p $(KIT_OUT)
	@cp $< $@

$(KIT_OUT)/template.efi: $(KIT_OUT)/template.manifest $(KIT_OUT)/kernel.elf $(BUILD)/bootstrap.efi $(BOOTIMAGE)
	@echo "  IMAGE   $@"
	@$(BUILD)/host/bootimage build $< -o $@ --stub $(BUILD)/bootstrap.efi
