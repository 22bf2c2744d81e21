# Front door.  `make run` boots the kernel in the emulator; `make test` runs
# every test.  Both set up the machine first (see scripts/setup.sh).

BUILD    ?= build
JOBS     ?= $(shell nproc)
SIMFLAGS ?=

.PHONY: all setup configure build run debug test bench clean

all: build

setup:
	@./scripts/setup.sh

configure: setup
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The run ends at the first panic; the demonstration /init ends with the
# dying init's panic (emulator exit status 3), which is its normal end.
run: build
	@$(BUILD)/sim/qsim --stop-at-panic $(SIMFLAGS) $(BUILD)/kernel/images/drelm.elf || [ $$? -eq 3 ]

debug: build
	@echo "waiting for gdb-multiarch on port 1234 (target remote :1234)"
	@$(BUILD)/sim/qsim --gdb 1234 $(SIMFLAGS) $(BUILD)/kernel/images/drelm.elf

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD)
