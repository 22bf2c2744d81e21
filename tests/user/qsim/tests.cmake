# The emulator's host ends with peers that go away while the board is still
# sending (peer_close.py, one test per back-end): the emulator goes on.
set(peer_close_cases uart-stdout uart-file pcap-pipe hostfwd-close hostfwd-reset gdb net-socket bt-socket)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(peer_close_server qsim/peer_close_server.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/peer_close_server.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:peer_close_server> 0755 0 0
")
  drelm_image(NAME peer-close-server
              CMDLINE "console=ttyS0,115200 ip=10.0.2.15::10.0.2.2:255.255.255.0:board:eth0:off"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/peer_close_server.list DEPENDS peer_close_server)
else()
  foreach(case IN LISTS peer_close_cases)
    add_test(NAME peer-close-${case}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/peer_close.py --qsim $<TARGET_FILE:qsim>
                     --images ${KERNEL_BUILD_DIR}/images ${case})
    set_tests_properties(peer-close-${case} PROPERTIES TIMEOUT 300)
    # Those whose peer paces the board mostly wait (tests/tests.cmake, COST).
    if(case MATCHES "pcap|hostfwd|socket")
      set_tests_properties(peer-close-${case} PROPERTIES COST 6)
    endif()
  endforeach()
  # Ctrl-A x on the console's terminal, through `make run`, quits the
  # emulator at the shell's prompt as a normal end and gives the terminal
  # its settings back; idle time with the terminal attached passes at the
  # host's pace.
  if(DRELM_FLASH_ROOT)
    add_test(NAME qsim-console-quit
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/console_quit.py --top ${CMAKE_SOURCE_DIR}
                     --build ${CMAKE_BINARY_DIR})
    set_tests_properties(qsim-console-quit PROPERTIES TIMEOUT 120)
    # The same through `make debug GDBPORT=0`, the port it names its own:
    # Ctrl-A x while it waits for gdb, and while gdb holds the run stopped.
    foreach(case debug-waiting debug-stopped)
      add_test(NAME qsim-console-quit-${case}
               COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/console_quit.py --top ${CMAKE_SOURCE_DIR}
                       --build ${CMAKE_BINARY_DIR} ${case})
      set_tests_properties(qsim-console-quit-${case} PROPERTIES TIMEOUT 120)
    endforeach()
    # A second emulator is refused every image file the first one writes,
    # for a medium or an output, and `make nand`, `make reset-nand`,
    # `make nand-image` and `make clean` the NAND image it runs on; images
    # only read are shared.
    add_test(NAME qsim-image-lock
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/image_lock.py --top ${CMAKE_SOURCE_DIR}
                     --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/drelm.elf --nand ${CMAKE_BINARY_DIR}/rootfs.img)
    set_tests_properties(qsim-image-lock PROPERTIES TIMEOUT 300)
    # Nothing but the build writes the build's NAND image, by any name of
    # it: the emulator, make run and debug, nandimg and make nand-image
    # refuse it, and a run with --snapshot boots it; a missing NAND= image
    # is named as missing.
    add_test(NAME qsim-built-image
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/built_image.py --top ${CMAKE_SOURCE_DIR}
                     --build ${CMAKE_BINARY_DIR} --qsim $<TARGET_FILE:qsim> --nandimg $<TARGET_FILE:nandimg>
                     --test-image ${CMAKE_BINARY_DIR}/tests/kernel/nand-test-rootfs.img)
    set_tests_properties(qsim-built-image PROPERTIES TIMEOUT 300)
    # Images on a small tmpfs: `make nand` copies sparse and a boot keeps
    # the copy so; a full tmpfs stops the emulator, nandimg import and
    # create, with a line naming the image, and the image boots again; an
    # image nandimg or make nand-image cannot make leaves nothing behind,
    # and the image it was to replace as it was.
    add_test(NAME qsim-image-full
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/image_full.py --top ${CMAKE_SOURCE_DIR}
                     --qsim $<TARGET_FILE:qsim> --nandimg $<TARGET_FILE:nandimg>
                     --image ${KERNEL_BUILD_DIR}/images/drelm.elf --nand ${CMAKE_BINARY_DIR}/rootfs.img
                     --tree ${CMAKE_BINARY_DIR}/rootfs-tree)
    set_tests_properties(qsim-image-full PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
    # `make run` with a standard input that is no terminal types it into
    # the console, and its end ends the shell and the run.
    add_test(NAME make-run-input
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/run_input.py --top ${CMAKE_SOURCE_DIR}
                     --build ${CMAKE_BINARY_DIR})
    set_tests_properties(make-run-input PROPERTIES TIMEOUT 300)
    # Media whose files cannot be written back at the run's end (a host
    # disk that fails every fdatasync and msync, through a preloaded
    # library): one line naming the image, no abort.
    add_library(qsim_sync_fails MODULE ${CMAKE_CURRENT_LIST_DIR}/sync_fails.c)
    add_test(NAME qsim-writeback-fails
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/writeback_fails.py --qsim $<TARGET_FILE:qsim>
                     --shim $<TARGET_FILE:qsim_sync_fails> --nandimg $<TARGET_FILE:nandimg>
                     --image ${KERNEL_BUILD_DIR}/images/drelm.elf)
    set_tests_properties(qsim-writeback-fails PROPERTIES TIMEOUT 300)
    # The kernel image missing, a directory, empty, a named pipe, and cut
    # short while it is read (through a preloaded library): a line naming
    # it, or the boot, never a SIGBUS.
    add_library(qsim_image_cut MODULE ${CMAKE_CURRENT_LIST_DIR}/image_cut.c)
    target_link_libraries(qsim_image_cut PRIVATE ${CMAKE_DL_LIBS})
    add_test(NAME qsim-image-input
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/image_input.py --qsim $<TARGET_FILE:qsim>
                     --shim $<TARGET_FILE:qsim_image_cut> --image ${KERNEL_BUILD_DIR}/images/drelm.elf)
    set_tests_properties(qsim-image-input PROPERTIES TIMEOUT 300 COST 2)
    # `make debug` left after the shell exits: the panic ends the run once
    # gdb has gone, and stops it for gdb while gdb is attached.
    foreach(case detached attached)
      add_test(NAME qsim-debug-run-${case}
               COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/debug_run.py --top ${CMAKE_SOURCE_DIR}
                       --build ${CMAKE_BINARY_DIR} ${case})
      set_tests_properties(qsim-debug-run-${case} PROPERTIES TIMEOUT 180)
    endforeach()
    # The same image and script give the same console, cycles and
    # instructions, with translation to host code and without.
    add_test(NAME qsim-deterministic
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/deterministic.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/drelm.elf --nand ${CMAKE_BINARY_DIR}/rootfs.img
                     --script ${CMAKE_SOURCE_DIR}/tests/boot/shell.script)
  endif()
  # The busy-wait fast-forward (the delay loop, a device word polled with
  # interrupts on) changes nothing the board does: boots on both CPUs, a
  # terminal script and a slow serial line give the same consoles, cycles
  # and instructions with it and with --no-fast-forward.  The long form
  # runs the whole table (sim/bench/same_runs.py --list), ext4 on SATA and
  # the race on both CPUs among them.
  set(same_runs ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/sim/bench/same_runs.py --baseline $<TARGET_FILE:qsim>
      --baseline-extra=--no-fast-forward --qsim $<TARGET_FILE:qsim> --build ${CMAKE_BINARY_DIR})
  add_test(NAME qsim-fast-forward
           COMMAND ${same_runs} --only "^(ktest-smp|ktest-tty-lines-q500|ktest-ubi-nand-load|user-futex|user-tty|user-pci-serial)$")
  set_tests_properties(qsim-fast-forward PROPERTIES TIMEOUT 600 COST 10)
  add_test(NAME qsim-fast-forward-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long ${same_runs})
  set_tests_properties(qsim-fast-forward-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600)
endif()
