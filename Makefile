# Front door.  `make run` boots the kernel in the emulator; `make test` runs
# every test.  Both set up the machine first (see scripts/setup.sh).

BUILD    ?= build
JOBS     ?= $(shell nproc)
SIMFLAGS ?=

.PHONY: all setup configure build run debug nand reset-nand test bench clean

all: build

setup:
	@./scripts/setup.sh

configure: setup
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The run ends at the first panic; the demonstration init ends with the
# dying init's panic (emulator exit status 3), which is its normal end.
# The product boots from the NAND flash: a working copy of the build's
# default image ($(NAND)), made when missing or older than the build's, is
# written in place, so files written in one run are there in the next;
# remove it (or `make reset-nand`) to start from the built image again.
NAND     ?= $(BUILD)/nand.img
NANDARGS  = $(if $(wildcard $(BUILD)/rootfs.img),--nand $(NAND))

run: build nand
	@$(BUILD)/sim/qsim --stop-at-panic $(NANDARGS) $(SIMFLAGS) $(BUILD)/kernel/images/drelm.elf || [ $$? -eq 3 ]

debug: build nand
	@echo "waiting for gdb-multiarch on port 1234 (target remote :1234)"
	@$(BUILD)/sim/qsim --gdb 1234 $(NANDARGS) $(SIMFLAGS) $(BUILD)/kernel/images/drelm.elf

nand: build
	@if [ -f $(BUILD)/rootfs.img ] && { [ ! -f $(NAND) ] || [ $(BUILD)/rootfs.img -nt $(NAND) ]; }; then \
		cp $(BUILD)/rootfs.img $(NAND) && cp $(BUILD)/rootfs.img.chip $(NAND).chip && \
		echo "NAND image $(NAND) made from the build's $(BUILD)/rootfs.img"; fi

reset-nand:
	@rm -f $(NAND) $(NAND).chip

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD)
