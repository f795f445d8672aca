# Top-level build.  `make` builds the AArch64 loader stub (build/bootstrap.efi), the example
# system and image, and the host programs and tests; `make test` runs every host and QEMU test
# and a short run of every fuzz target; `make run` boots the example image in QEMU.  The set-up
# step installs what is missing first.
.DEFAULT_GOAL := all
TOP := $(abspath .)
BUILD := $(TOP)/build
SETUP_STAMP := $(BUILD)/sysroot-arm64/.done
BOOTIMAGE := $(BUILD)/host/bootimage
JOBS ?= $(shell nproc)
# The time the build stands for: SOURCE_DATE_EPOCH when set, else the commit's time, else (outside
# a git tree) a fixed one.  Exported, so that the compiler's __DATE__ and __TIME__ (in UTC) and
# every image bootimage writes or signs carry it: the same commit gives the same bytes on any
# machine, at any hour, for any user.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(or $(shell git -C $(TOP) log -1 --format=%ct 2>/dev/null),0)
endif
export SOURCE_DATE_EPOCH

.PHONY: all setup boards distclean host host-asan target test test-host test-asan test-qemu run debug picture clean bench \
  test-reproducible sdcard mutants \
  fuzz-build fuzz fuzz-smoke screenshots

# The set-up script installs the host tools and unpacks the arm64 libraries into
# build/sysroot-arm64 (its stamp is the file everything that needs them waits for, so that
# `make -jN` runs it once and first); `setup` runs it again when a tool has gone missing.
$(SETUP_STAMP):
	@scripts/setup.sh
setup: $(SETUP_STAMP)
	@if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-system-aarch64 >/dev/null \
	    || ! command -v dtc >/dev/null || ! command -v mcopy >/dev/null || ! command -v cmake >/dev/null \
	    || ! command -v gdb-multiarch >/dev/null \
	    || [ ! -f /usr/share/AAVMF/AAVMF_CODE.fd ] || [ ! -f /usr/include/gtest/gtest.h ] \
	    || [ ! -f $(BUILD)/font/.done ] \
	    || [ ! -f /usr/include/lz4frame.h ] || [ ! -f $(SYSROOT)/usr/lib/aarch64-linux-gnu/liblz4.a ]; then \
	  scripts/setup.sh; fi

# What the board tests run on (QEMU 10, Debian's U-Boot builds, the boards' real device trees):
# fetched by scripts/setup-boards.sh only for what needs it (the QEMU tests and the bench here;
# scripts/run-qemu.sh fetches QEMU 10 for a machine that runs on it); each part is fetched once.
boards: setup
	@scripts/setup-boards.sh

include target.mk
include kit/kit.mk
include example/example.mk

# cmake is configured once; its own build step reconfigures when a CMakeLists.txt changes and
# runs no compiler when nothing did.  The images depend on the bootimage file, which changes
# only when it is relinked, so that an unchanged tree rebuilds no image.
host: setup
	@[ -f $(BUILD)/host/CMakeCache.txt ] || cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD)/host -j $(JOBS)
	@ln -sfn host/bootimage $(BUILD)/bootimage
$(BOOTIMAGE): host
	@true

host-asan: setup
	@[ -f $(BUILD)/host-asan/CMakeCache.txt ] || cmake -S . -B $(BUILD)/host-asan -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD)/host-asan -j $(JOBS)

all: target host example kit

test-host: host
	@cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

test-asan: host-asan
	@cd $(BUILD)/host-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# The loader (its ELF files too), the example images, the kit's template, a bench image and the
# example's SD card, built in two clones in other folders, time zones, umasks and users, without
# SOURCE_DATE_EPOCH, must be byte for byte the same (the card needs the boards' parts).
test-reproducible: all
	@scripts/setup-boards.sh dtb firmware
	@env -u SOURCE_DATE_EPOCH tests/reproducible.sh $(BUILD)

test-qemu: all boards
	@tests/qemu/run_all.sh

test: all
	@$(MAKE) --no-print-directory test-host
	@$(MAKE) --no-print-directory test-reproducible
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz-smoke
	@$(MAKE) --no-print-directory test-qemu

# Fuzzing (tests/fuzz): `make fuzz` runs every target for FUZZ_SECONDS seconds from the seeds
# and the corpus earlier runs grew; `make fuzz-smoke` runs each for a fixed number of inputs with
# a fixed seed from the seeds alone, so that its result does not depend on the machine's speed.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_RUNS ?= 2000
fuzz-build: setup
	@[ -f $(BUILD)/fuzz/CMakeCache.txt ] || cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers
	@tests/fuzz/make-corpus.sh $(BUILD)/fuzz/seeds $(BUILD)/fuzz/fixtures $(BUILD)/host/bootimage \
	  $(BUILD)/example $(BUILD)/fuzz/fuzz_write_stub

fuzz: all fuzz-build
	@tests/fuzz/run-fuzzers.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

fuzz-smoke: all fuzz-build
	@tests/fuzz/run-fuzzers.sh $(BUILD)/fuzz runs=$(FUZZ_SMOKE_RUNS)

# Deliberate one-line faults (tests/mutants/*.mutants), each made in a scratch copy of the tree
# (build/mutants) with the tests that cover it run; prints the survivors and fails when any
# survives or no longer applies.  MUTANTS=WORD runs the faults whose name or file holds WORD.
# Not part of `make test`.
mutants: setup boards
	@python3 tests/mutants/mutants.py $(if $(MUTANTS),--only '$(MUTANTS)') tests/mutants/*.mutants

# Boot cost in guest instructions (loader against a floor of its unavoidable copies) and the
# image builder's throughput; not part of `make test`.  Figures: docs/boot-cost.md.
bench: all boards
	@scripts/setup-boards.sh linux
	@python3 bench/bench.py $(BUILD)/bench --stub $(BUILD)/bootstrap.efi \
	  --bootimage $(BUILD)/host/bootimage --example $(BUILD)/example --build $(BUILD) \
	  --cross $(CROSS) --tables docs/boot-cost.md

# `make run RUN_IMAGE=path.efi` boots any image; RUN_WAIT=1 keeps the loader's key prompt
# waiting, RUN_TIMEOUT=SECONDS bounds the run, RUN_LOG=FILE keeps the serial line, RUN_VARS=FILE
# gives the UEFI firmware's variables, RUN_EL=1|2 the exception level the image is entered at on
# the machines that have the choice (scripts/run-qemu.sh; docs/kernel.md's table of machines).
MACHINE ?= raspi3b
run: all
	@RUN_WAIT=$(RUN_WAIT) RUN_TIMEOUT=$(RUN_TIMEOUT) RUN_LOG=$(RUN_LOG) RUN_VARS=$(RUN_VARS) RUN_EL=$(RUN_EL) \
	  scripts/run-qemu.sh $(MACHINE) $(RUN_IMAGE)

# `make sdcard` writes build/sdcard.img, a card for the Raspberry Pi 3, 4 and 5 and for UEFI
# firmware and U-Boot (tools/sdcard.py), with the example image or SDCARD_IMAGE=path.efi; the
# boards' firmware and device trees are fetched by scripts/setup-boards.sh.
SDCARD_IMAGE ?= $(EX)/bootstrap.efi
sdcard: $(EX)/bootstrap.efi $(BOOTIMAGE)
	@scripts/setup-boards.sh dtb firmware
	@python3 tools/sdcard.py --image $(SDCARD_IMAGE) --firmware $(BUILD)/firmware --dtb $(BUILD)/dtb \
	  --bootimage $(BOOTIMAGE) -o $(BUILD)/sdcard.img

# `make clean` removes what the build and the tests made: everything under build/ but what
# set-up fetched and unpacked; `make distclean` removes build/ as a whole (the next build
# fetches again).
FETCHED := sysroot-arm64 font qemu10 uboot dtb firmware apt
# `make picture`: boots the example on QEMU's Raspberry Pi 3 and draws its memory from the boot's
# log (docs/example-memory.svg, shown in docs/kernel.md) and the example image's linked places
# (build/example/memory-image.svg), with tools/memory-picture.py; `make picture RUN_IMAGE=...
# [MACHINE=...]` draws that image's boot on that machine into build/picture/ (scripts/picture.sh).
picture: all
	@scripts/picture.sh $(MACHINE) $(RUN_IMAGE)

# `make screenshots`: the screen of a real QEMU boot of the example on the Raspberry Pi 3 model
# and of a stop there (an image without a kernel), as PNG files in docs/, which docs/boards.md
# and the README show (tools/screen/screenshots.py).
screenshots: all
	@python3 tools/screen/screenshots.py --build $(BUILD) --boot docs/screen-boot.png --stop docs/screen-stop.png

# `make debug [MACHINE=...] [RUN_IMAGE=...]`: QEMU stopped at its first instruction and gdb with
# the loader's and the kernel's symbols where this boot puts them (scripts/debug-qemu.py).
debug: all
	@python3 scripts/debug-qemu.py $(if $(RUN_EL),--el $(RUN_EL)) $(MACHINE) $(RUN_IMAGE)

clean:
	@[ ! -d $(BUILD) ] || find $(BUILD) -mindepth 1 -maxdepth 1 $(foreach f,$(FETCHED),! -name $(f)) \
	  -exec rm -rf {} +
distclean:
	rm -rf $(BUILD)
