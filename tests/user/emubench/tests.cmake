# The emulator's speed inside the booted kernel (not a test): `make bench`
# times a CPU-bound and a memory-bound user program and a boot of the
# product image to its shell, with translation and with the interpreter
# alone, side by side with the qsim binary named by QSIM_BASELINE when set.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  # bench-cpuloop and bench-memloop, each with its program as /init.
  foreach(prog cpu_loop mem_loop)
    drelm_user_program(${prog} emubench/${prog}.cpp)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${prog}.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:${prog}> 0755 0 0
")
    string(REPLACE "_" "" image ${prog})
    drelm_image(NAME bench-${image} CMDLINE "console=ttyS0,115200" ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/${prog}.list
                DEPENDS ${prog})
  endforeach()
elseif(TARGET bench)
  set(emubench_args --qsim $<TARGET_FILE:qsim> --cpuloop ${KERNEL_BUILD_DIR}/images/bench-cpuloop.elf
      --memloop ${KERNEL_BUILD_DIR}/images/bench-memloop.elf --quiet-header)
  set(emubench_deps qsim kernel)
  if(DRELM_FLASH_ROOT)
    list(APPEND emubench_args --boot ${KERNEL_BUILD_DIR}/images/drelm.elf --nand ${CMAKE_BINARY_DIR}/rootfs.img
         --script ${CMAKE_SOURCE_DIR}/tests/boot/shell-exit.script)
    list(APPEND emubench_deps rootfs-image)
  endif()
  add_custom_target(bench-emu
    COMMAND ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/sim/bench/compare.py ${emubench_args}
    DEPENDS ${emubench_deps}
    USES_TERMINAL
    VERBATIM
    COMMENT "Emulator speed in the booted kernel")
  add_dependencies(bench bench-emu)
endif()
