# The flash filesystem's format, geometry, budgeting and compression pieces
# in the kernel (the filesystem is built when UBI is in the tree).
if(DRELM_HAVE_FLASH)
  drelm_test(NAME ktest-ubifs CLEAN KTEST SOURCES ubifs/format_test.cpp)
endif()
# The filesystem on a UBI volume of a RAM-backed test flash, mounted as a
# user mounts it: names, options, geometry, versions, recovery, remounts,
# freezing, write-buffer timers and the index shrinker.
if(DRELM_HAVE_FLASH)
  drelm_test(NAME ktest-ubifs-volume KTEST COST 21
    SOURCES mtd/ramflash.cpp block/ramdisk.cpp ubi/ubi_fixture.cpp ubifs/ubifs_fixture.cpp ubifs/mount_test.cpp
            ubifs/state_test.cpp ubifs/recovery_test.cpp ubifs/powercut_test.cpp)
endif()
# The power-cut campaign at every program and erase of the load: run on
# demand with DRELM_LONG_TESTS=1 in the environment of ctest.
if(DRELM_HAVE_FLASH)
  if(PROJECT_NAME STREQUAL "drelm_kernel")
    drelm_test(NAME ktest-ubifs-powercut-long KTEST
      SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubifs/ubifs_fixture.cpp ubifs/powercut_test.cpp
      CMDLINE "console=ttyS0,115200 ktubifs.cut_stride=1")
  else()
    add_test(NAME ktest-ubifs-powercut-long
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/ktest-ubifs-powercut-long.elf --ending restart --ktest
                     --budget 4000000000000)
    set_tests_properties(ktest-ubifs-powercut-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 3600)
  endif()
endif()
