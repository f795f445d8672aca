# Top-level build.  `make` builds the AArch64 loader stub (build/bootstrap.efi), the example
# system and image, and the host programs and tests; `make test` runs every host and QEMU test
# and a short run of every fuzz target; `make run` boots the example image in QEMU.  The set-up
# step installs what is missing first.
.DEFAULT_GOAL := all
TOP := $(abspath .)
BUILD := $(TOP)/build
SETUP_STAMP := $(BUILD)/sysroot-arm64/.done
JOBS ?= $(shell nproc)

.PHONY: all setup host host-asan target test test-host test-asan test-qemu run clean bench \
  fuzz-build fuzz fuzz-smoke

# Runs the set-up script only when the unpacked arm64 libraries, QEMU 10, U-Boot, the boards'
# device trees or a tool are missing.
BOARD_STAMPS := $(BUILD)/qemu10/.done $(BUILD)/uboot/.done $(BUILD)/dtb/.done
setup:
	@if [ ! -f $(SETUP_STAMP) ] $(foreach s,$(BOARD_STAMPS),|| [ ! -f $(s) ]) || ! command -v aarch64-linux-gnu-g++ >/dev/null \
	    || ! command -v qemu-system-aarch64 >/dev/null || ! command -v dtc >/dev/null \
	    || ! command -v mcopy >/dev/null || ! command -v cmake >/dev/null \
	    || [ ! -f /usr/share/AAVMF/AAVMF_CODE.fd ] || [ ! -f /usr/include/gtest/gtest.h ]; then \
	  scripts/setup.sh; fi

include target.mk
include kit/kit.mk
include example/example.mk

host: setup
	@cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)
	@ln -sf host/bootimage $(BUILD)/bootimage

host-asan: setup
	@cmake -S . -B $(BUILD)/host-asan -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build $(BUILD)/host-asan -j $(JOBS)

all: target host example kit

test-host: host
	@cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

test-asan: host-asan
	@cd $(BUILD)/host-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

test-qemu: target host
	@tests/qemu/run_all.sh

test: all
	@$(MAKE) --no-print-directory test-host
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz-smoke
	@$(MAKE) --no-print-directory test-qemu

# Fuzzing (tests/fuzz): `make fuzz` runs every target for FUZZ_SECONDS seconds from the seeds
# and the corpus earlier runs grew; `make fuzz-smoke` runs each for a fixed number of inputs with
# a fixed seed from the seeds alone, so that its result does not depend on the machine's speed.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_RUNS ?= 2000
fuzz-build: setup
	@cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers
	@tests/fuzz/make-corpus.sh $(BUILD)/fuzz/seeds $(BUILD)/fuzz/fixtures $(BUILD)/host/bootimage \
	  $(BUILD)/example $(BUILD)/fuzz/fuzz_write_stub

fuzz: all fuzz-build
	@tests/fuzz/run-fuzzers.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

fuzz-smoke: all fuzz-build
	@tests/fuzz/run-fuzzers.sh $(BUILD)/fuzz runs=$(FUZZ_SMOKE_RUNS)

# Boot cost in guest instructions (loader against a floor of its unavoidable copies) and the
# image builder's throughput; not part of `make test`.  Figures: README.md, "Boot cost".
bench: target host example
	@python3 bench/bench.py $(BUILD)/bench --stub $(BUILD)/bootstrap.efi \
	  --bootimage $(BUILD)/host/bootimage --example $(BUILD)/example --build $(BUILD) \
	  --cross $(CROSS) --readme README.md

# `make run RUN_IMAGE=path.efi` boots any image; RUN_WAIT=1 keeps the loader's key prompt
# waiting, RUN_TIMEOUT=SECONDS bounds the run (scripts/run-qemu.sh).
MACHINE ?= raspi3b
run: all
	@RUN_WAIT=$(RUN_WAIT) RUN_TIMEOUT=$(RUN_TIMEOUT) scripts/run-qemu.sh $(MACHINE) $(RUN_IMAGE)

clean:
	rm -rf $(BUILD)/host $(BUILD)/host-asan $(BUILD)/fuzz $(BUILD)/target $(BUILD)/*.efi $(BUILD)/example
