# Front door.  `make run` boots the kernel in the emulator; `make test` runs
# every test.  Both set up the machine first (see scripts/setup.sh).

BUILD    ?= build
JOBS     ?= $(shell nproc)
JOBS     := $(JOBS)
SIMFLAGS ?=
NAME     ?= drelm
IMAGE     = $(BUILD)/kernel/images/$(NAME).elf
# The system's interpreter by its path: a version manager's shim found
# first in PATH costs half a second at every start of a tool.
PYTHON   := $(firstword $(wildcard /usr/bin/python3) python3)

# Anything but a whole number from 1 up would reach cmake and ctest as -j.
not_digits = $(subst 9,,$(subst 8,,$(subst 7,,$(subst 6,,$(subst 5,,$(subst 4,,$(subst 3,,$(subst 2,,$(subst \
	1,,$(subst 0,,$1))))))))))
ifneq ($(strip $(call not_digits,$(JOBS))$(filter 0%,$(JOBS))$(word 2,$(JOBS))),)
$(error JOBS=$(JOBS) is not a number of jobs: give a whole number from 1 up, e.g. JOBS=4)
endif
ifeq ($(strip $(JOBS)),)
$(error JOBS= is empty: give a whole number from 1 up, e.g. JOBS=4)
endif

.PHONY: all help setup configure build product product-args run run-args debug nand nand-image nand-image-args reset-nand \
	test retest bench clean image image-args fuzz

# make -s leaves out ninja's own lines too (tools/quiet-build.sh), as it
# leaves out the recipes it runs.
QUIETLY := $(if $(findstring s,$(firstword -$(MAKEFLAGS))),sh tools/quiet-build.sh)

# The targets' prerequisites run in the order written (the arguments are
# checked before anything is built); the builds themselves run in parallel.
.NOTPARALLEL:

all: build

help:
	@echo 'Targets:'
	@echo '  make run           build what it boots (make product), then boot the image NAME in the emulator,'
	@echo '                     console on this terminal'
	@echo '                     (Ctrl-A x quits; leaving the shell ends the run)'
	@echo '  make test          build, then run every test (what CI runs)'
	@echo '  make retest        build, then run again the tests that failed in the last run of ctest (none:'
	@echo '                     it says so and does nothing)'
	@echo '  make build         build the emulator, the tools and every kernel image (the default)'
	@echo '  make product       build only what make run boots: the emulator, the tools, the product image'
	@echo '                     and the NAND image (what make run, debug, nand and nand-image build)'
	@echo '  make debug         as run, waiting for gdb-multiarch on port 1234 (target remote :1234);'
	@echo '                     a panic stops for gdb while it is attached (Ctrl-A x quits)'
	@echo '  make image NAME=<name> ROOT=<dir> | LIST=<list> [CMDLINE="..."]'
	@echo '                     an image of your own whose built-in archive is the tree (or list);'
	@echo '                     boot it with make run NAME=<name>'
	@echo '  make nand-image ROOT=<dir> NAND=<file>'
	@echo '                     a NAND root filesystem image from a tree; boot it with make run NAND=<file>'
	@echo '                     (NAND=$(NAND_COPY): make run boots it until the build makes its image again)'
	@echo '  make reset-nand    drop the working copy $(NAND_COPY); the next run starts from the built image'
	@echo '                     (it says what it removed, and the saved copies it kept)'
	@echo '  make fuzz [FUZZ="fuzz_seed=N ..."]'
	@echo '                     the long system-call fuzzing campaign, or one of your own settings'
	@echo '  make bench [BASELINE=<qsim>]'
	@echo '                     emulator speed, CFQ fairness, TCP throughput and kernel path benchmarks'
	@echo '  make setup         install missing Debian packages and fetch the dependency sources'
	@echo '  make configure     setup, then configure the build tree'
	@echo '  make nand          bring the working copy of the NAND image up to date (made again once'
	@echo '                     the build made its image again; each copy runs wrote is kept under the'
	@echo '                     next free name of $(NAND_COPY).old, .old.1, ..., which it names)'
	@echo '  make clean         remove the build tree whole, with the saved NAND copies and the hand-changed'
	@echo '                     files kept in $(BUILD)/rootfs-tree.edited/ (not while a board runs on an image'
	@echo '                     in it)'
	@echo 'Variables:'
	@echo '  NAME=<name>        the image to run or make (drelm: the product image, which boots the working'
	@echo '                     copy of the NAND image; an image of your own boots no NAND image unless NAND=)'
	@echo '  ROOT=<dir>         the directory tree of make image and make nand-image'
	@echo '  LIST=<file>        an archive list for make image instead of ROOT'
	@echo '  CMDLINE="..."      the kernel command line of make image (console=ttyS0,115200)'
	@echo '  NAND=<file>        the NAND image that make run boots ($(NAND_COPY)), or that make nand-image writes;'
	@echo '                     make run with another touches no image but that one'
	@echo '  SIMFLAGS="..."     more emulator options for run and debug (build/sim/qsim --help, docs/emulator.md)'
	@echo '  GDBPORT=<port>     the port make debug waits on (1234; 0 takes a free one, which it names)'
	@echo '  FUZZ="..."         the settings of make fuzz (tests/user/fuzz/fuzz.cpp)'
	@echo '  BASELINE=<qsim>    make bench also runs the speed figures on this other qsim binary'
	@echo '  JOBS=<n>           parallel build and test jobs (the number of cores)'
	@echo '  BUILD=<dir>        the build tree ($(BUILD))'
	@echo 'Tests:'
	@echo '  make test                                                  every test'
	@echo "  cd $(BUILD) && ctest -R '^boot-shell\$$' --output-on-failure    one test (a regular expression)"
	@echo '  make retest                                                the tests the last run of ctest failed'
	@echo '  (ctest keeps what its last run printed in $(BUILD)/Testing/Temporary/LastTest.log)'
	@echo 'Examples:'
	@echo '  make run NAND=my.img           boot the NAND image my.img (make nand-image makes one from a tree)'
	@echo '  make image NAME=x ROOT=dir     an image whose /init is dir/init; boot it with make run NAME=x'
	@echo 'More: README.md and docs/ (emulator.md, testing.md, status.md, layout.md).'

# The set-up check leaves a stamp in the build tree once it has passed,
# and looks again only once the script, dpkg's record of the packages or
# apt's lists are newer than that (scripts/setup.sh).
SETUP_STAMP = $(BUILD)/.setup-done

setup:
	@rm -f "$(SETUP_STAMP)"
	@./scripts/setup.sh --stamp "$(SETUP_STAMP)"

configure:
	@./scripts/setup.sh --stamp "$(SETUP_STAMP)"
	@[ -f "$(BUILD)/build.ninja" ] || $(QUIETLY) cmake -S . -B "$(BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=Release

# The kernel images are a build of their own inside this one: it takes its
# number of jobs from CMAKE_BUILD_PARALLEL_LEVEL.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

# Builds in one tree take turns (ninja keeps no lock of its own): a command
# run with LOCKED holds the tree's lock, and says so when it has to wait.
LOCKED = flock -n "$(BUILD)/.lock" true || echo "waiting for the other build in $(BUILD) to finish"; \
	flock "$(BUILD)/.lock"

build: configure
	@$(LOCKED) $(QUIETLY) cmake --build "$(BUILD)" -j $(JOBS)

# What a run boots, before (and without) the test images; an image other
# than the product's is built alone, or the run stops saying why there is
# none (tools/run-image.sh).  Ninja is called by itself (the tree is always
# configured for it): cmake --build around it costs a tenth of a second.
product: product-args configure
	@$(LOCKED) $(QUIETLY) ninja -C "$(BUILD)" -j $(JOBS) product
	@[ "$(NAME)" = drelm ] || { $(LOCKED) $(QUIETLY) sh tools/run-image.sh "$(BUILD)" "$(NAME)" $(JOBS); }

# A NAME no image can have is refused before anything is set up, as make
# image refuses it.
product-args:
	@[ "$(NAME)" = drelm ] || sh tools/make-image.sh --check-name "$(NAME)"

# An empty NAND= is refused before anything is set up or built, as the
# other settings are.
run-args:
	@$(if $(NAND_GIVEN),[ -n "$(NAND)" ] || { echo "NAND= names no image file (without NAND=, the product \
	image boots $(NAND_COPY))" >&2; exit 2; })

# The run ends at the first panic; leaving the shell that init starts ends
# init, and its panic (emulator exit status 3) is the run's normal end, as
# is a quit the user asked for (Ctrl-A x, gdb's kill: status 10).  An init
# that failed, with the shell's last command, ends it with status 11,
# which fails make.  A debug
# run stops for gdb at the panic while gdb is attached, and ends there
# otherwise.
# The product boots from the NAND flash: a working copy of the build's
# default image ($(NAND_COPY)) is written in place, so files written in one
# run are there in the next; it is made again when the build's image is
# another than the one it was made from (tools/nand-copy.py); `make
# reset-nand` starts from the built image again.  The product image boots
# the copy (once the build has made its image); an image of one's own
# boots its built-in archive and no NAND image.  An image named with NAND=
# is booted whatever the NAME, and is the only one the run touches, so a
# second board runs beside one on the copy; the script, not make, tells
# whether that image is the copy, which it then brings up to date.
NAND_COPY = $(BUILD)/nand.img
NAND     ?= $(NAND_COPY)
NAND_GIVEN = $(filter command line environment environment override,$(origin NAND))
NAND_RUN  = $(if $(NAND_GIVEN),n="$(NAND)",$(if $(filter drelm,$(NAME)),n=; [ ! -f "$(BUILD)/rootfs.img" ] || \
	n="$(NAND_COPY)",n=))
QSIM_PREP = $(NAND_RUN); [ -z "$$n" ] || $(PYTHON) tools/nand-copy.py update "$(BUILD)" --for "$$n" || exit
QSIM      = "$(BUILD)/sim/qsim" --stop-at-panic $${n:+--nand "$$n"}
QSIM_RUN  = $(QSIM_PREP); $(QSIM)

NORMAL_END = || { s=$$?; [ $$s -eq 3 ] || [ $$s -eq 10 ]; }
GDBPORT  ?= 1234

# A standard input that is no terminal (a file, a pipe, /dev/null) is
# typed into the console, and its end as Ctrl-D, so the run ends as a shell
# reading it would; not when SIMFLAGS names the console's input itself.
OWN_INPUT = $(filter --script --script=% --uart0-in --uart0-in=%,$(SIMFLAGS))

run: run-args product
	@$(QSIM_PREP); $(QSIM) $(if $(OWN_INPUT),,$$([ -t 0 ] || echo --uart0-in -)) $(SIMFLAGS) "$(IMAGE)" $(NORMAL_END)

# qsim names the port it waits on (the one the system picked for GDBPORT=0).
debug: run-args product
	@$(QSIM_RUN) --gdb $(GDBPORT) $(SIMFLAGS) "$(IMAGE)" $(NORMAL_END)

# The copy is made under the lock the emulator holds on an image it writes,
# so a running board's image is never copied over.
nand: product
	@$(PYTHON) tools/nand-copy.py update "$(BUILD)"

# A NAND image of one's own from a directory tree, booted by make run NAND=<file>
# (README: "Running your own programs"); made over the working copy, it is
# what make run boots until the build makes its image again.
nand-image: nand-image-args product
	@$(PYTHON) tools/nand-root.py --root "$(ROOT)" --out "$(NAND)" --nandimg "$(BUILD)/tools/nandimg" --build "$(BUILD)"

nand-image-args:
	@[ -n "$(ROOT)" ] && [ "$(origin NAND)" = "command line" ] || \
	  { echo "usage: make nand-image ROOT=<dir> NAND=<image file>"; exit 2; }
	@[ -n "$(NAND)" ] || { echo "make nand-image: NAND= names no image file: name the image to make, NAND=<file>"; exit 2; }

# Under the same lock: a board running on the copy would run on from the
# deleted file, and the next run would start beside it from a fresh copy.
reset-nand:
	@$(PYTHON) tools/nand-copy.py reset "$(BUILD)"

# The tests' images are scratch files: qsim leaves them to the host's page
# cache at a run's end rather than waiting for the disk (QSIM_NO_SYNC).
test: build
	@cd "$(BUILD)" && QSIM_NO_SYNC=1 ctest --output-on-failure -j $(JOBS)

# The tests that failed in the last run of ctest, by their names, once
# built; when none did (no run yet, or the last one passed), it says so and
# neither builds nor runs anything (tools/retest.sh).
retest:
	@sh tools/retest.sh --check "$(BUILD)" || { [ $$? -eq 3 ]; exit; }; \
	$(MAKE) --no-print-directory build && sh tools/retest.sh --run "$(BUILD)" $(JOBS)

# An image of one's own: make image NAME=<name> ROOT=<dir> | LIST=<list> [CMDLINE="..."]
# (README: "Running your own programs"): links that image alone
# (tools/make-image.sh).  It is rebuilt with every build until
# build/kernel/user-images/<name>.cmake is deleted; while its tree or list
# is gone, builds leave it out and say so (image/CMakeLists.txt).
# IMAGE_DEVICES=fuzz links in the test devices of the fuzzing images too
# (make fuzz uses it).
CMDLINE ?= console=ttyS0,115200
IMAGE_DEVICES ?=
image: image-args configure
	@$(LOCKED) $(QUIETLY) sh tools/make-image.sh "$(BUILD)" "$(NAME)" $(if $(ROOT),root "$(ROOT)",list "$(LIST)") \
	  "$(CMDLINE)" $(JOBS) $(IMAGE_DEVICES)

image-args:
	@[ -n "$(ROOT)$(LIST)" ] || \
	  { echo "usage: make image NAME=<name> ROOT=<dir> | LIST=<list> [CMDLINE=\"...\"]"; exit 2; }
	@sh tools/make-image.sh --check-name "$(NAME)"

# The long fuzzing campaign, or with FUZZ="fuzz_seed=N ..." a campaign of
# one's own settings (tests/user/fuzz/fuzz.cpp lists them): a run that
# shows a kernel report or does not finish fails.
FUZZ ?=
fuzz: build
ifeq ($(FUZZ),)
	@cd "$(BUILD)" && DRELM_LONG_TESTS=1 ctest --output-on-failure -R user-fuzz-long
else
	@$(MAKE) --no-print-directory image NAME=fuzz-own LIST="$(BUILD)/kernel/tests/user/fuzz/fuzz.list" \
	  CMDLINE="console=ttyS0,115200 fuzz_log=uart2 $(FUZZ)" IMAGE_DEVICES=fuzz
	@$(PYTHON) tools/run-test.py --qsim "$(BUILD)/sim/qsim" --image "$(BUILD)/kernel/images/fuzz-own.elf" \
	  --ending panic --clean --budget 4000000000000 --stall 600 --show "fuzz: (campaign|seed \d+ done|FAIL)" \
	  --uart2 --expect-uart2 "fuzz: campaign done" --expect "Attempted to kill init! exitcode=0x00000000" \
	  -- --stop-at-panic $(SIMFLAGS)
endif

# BASELINE=<another qsim binary> runs the emulator's speed figures on both.
BASELINE ?=
bench: build
	@QSIM_BASELINE="$(BASELINE)" cmake --build "$(BUILD)" --target bench

# Not while a board runs on an image in the tree: it would run on from
# deleted files.
clean:
	@$(PYTHON) tools/nand-copy.py unused "$(BUILD)"
	rm -rf "$(BUILD)"
