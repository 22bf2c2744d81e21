# The flash root filesystem: a product-like image whose archive has no
# /init, booted from NAND images that the real tools make from trees with
# the test program as /sbin/init.  Needs UBI and the NAND driver.
if(NOT DRELM_HAVE_FLASH)
  return()
endif()

if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ubifs_test ubifs/ubifs_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ubifs_root.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /root 0700 0 0
")
  # The slab allocator checks red zones and poison, as in every test image:
  # damaged images must not make the kernel write past an object.
  drelm_image(NAME ubifs-root
    CMDLINE "console=ttyS0,115200 qmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs rw rootflags=sync"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubifs_root.list SLAB_DEBUG)
  # The same with the root mounted read-only with bulk reads and data CRC
  # checks, waiting for its device after a delay, and an init= program that
  # does not exist.
  drelm_image(NAME ubifs-root-ro
    CMDLINE "console=ttyS0,115200 qmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs ro rootwait rootdelay=1 init=/nonexistent rootflags=bulk_read,chk_data_crc"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubifs_root.list)
  # The read-write root without the slab checks, for the mount benchmark.
  drelm_image(NAME bench-ubifs-root
    CMDLINE "console=ttyS0,115200 qmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs rw rootflags=sync"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubifs_root.list)
  return()
endif()

# The mount after a power cut on a root of 20,000 names, with and without a
# file left open while unlinked (a benchmark, not a test): `make bench`
# prints the emulated time of each mount.
if(TARGET bench)
  add_custom_target(bench-ubifs-mount
    COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/mount_bench.py --qsim $<TARGET_FILE:qsim>
            --nandimg $<TARGET_FILE:nandimg> --image ${KERNEL_BUILD_DIR}/images/bench-ubifs-root.elf
            --program ${KERNEL_BUILD_DIR}/tests/user/bin/ubifs_test --work ${CMAKE_CURRENT_BINARY_DIR}/ubifs-bench
    DEPENDS qsim nandimg kernel
    USES_TERMINAL
    VERBATIM
    COMMENT "UBIFS mounts after a power cut on a root of many names")
  add_dependencies(bench bench-ubifs-mount)
endif()

foreach(scenario tree-lzo tree-zlib tree-none persist big-lpt read-only grow ops default-fs no-root corrupt powercut
                 collisions collisions-split inode-checks xattr index-damage dir-alias
                 link-alias nlink-zero media-offsets orphan-damage pin)
  add_test(NAME ubifs-${scenario}
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/scenarios.py --qsim $<TARGET_FILE:qsim>
                   --nandimg $<TARGET_FILE:nandimg> --image ${KERNEL_BUILD_DIR}/images/ubifs-root.elf
                   --image-ro ${KERNEL_BUILD_DIR}/images/ubifs-root-ro.elf
                   --program ${KERNEL_BUILD_DIR}/tests/user/bin/ubifs_test
                   --probe ${KERNEL_BUILD_DIR}/tests/user/bin/id_probe
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ubifs-scenarios ${scenario})
  set_tests_properties(ubifs-${scenario} PROPERTIES TIMEOUT 600)
endforeach()
set_tests_properties(ubifs-powercut PROPERTIES COST 26)
set_tests_properties(ubifs-orphan-damage PROPERTIES COST 16)
set_tests_properties(ubifs-index-damage PROPERTIES COST 12)
# The power-cut campaign over many more cut points: run on demand with
# DRELM_LONG_TESTS=1 in the environment of ctest, skipped otherwise.  The
# short form cuts at every other of its seed's 24 points; this runs all 24,
# then 400 of another seed.
add_test(NAME ubifs-powercut-long
         COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; \"$@\" --cuts 24 --every 1 powercut && exec \"$@\" --cuts 400 --every 1 powercut" long
                 ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/scenarios.py --qsim $<TARGET_FILE:qsim>
                 --nandimg $<TARGET_FILE:nandimg> --image ${KERNEL_BUILD_DIR}/images/ubifs-root.elf
                 --image-ro ${KERNEL_BUILD_DIR}/images/ubifs-root-ro.elf
                 --program ${KERNEL_BUILD_DIR}/tests/user/bin/ubifs_test
                 --work ${CMAKE_CURRENT_BINARY_DIR}/ubifs-scenarios-long)
set_tests_properties(ubifs-powercut-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 7200)
# Damaged directories (dirfuzz.py): seeded damage to the entry nodes and
# directory inodes of a tree that is then walked whole; a short run in
# every suite, hundreds of images with DRELM_LONG_TESTS=1.
set(ubifs_fuzz_args --qsim $<TARGET_FILE:qsim> --nandimg $<TARGET_FILE:nandimg>
    --image ${KERNEL_BUILD_DIR}/images/ubifs-root.elf --program ${KERNEL_BUILD_DIR}/tests/user/bin/ubifs_test)
add_test(NAME ubifs-dir-fuzz
         COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/dirfuzz.py ${ubifs_fuzz_args}
                 --work ${CMAKE_CURRENT_BINARY_DIR}/ubifs-dir-fuzz --count 16 --seed 1)
set_tests_properties(ubifs-dir-fuzz PROPERTIES COST 13 TIMEOUT 900)
# The seeds after the short form's, then 400 more.
add_test(NAME ubifs-dir-fuzz-long
         COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/ubifs-dir-fuzz-long-17 --count 16 --seed 17 && exec \"$@\" --work ${CMAKE_CURRENT_BINARY_DIR}/ubifs-dir-fuzz-long --count 400 --seed 1000" long
                 ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/dirfuzz.py ${ubifs_fuzz_args})
set_tests_properties(ubifs-dir-fuzz-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 14400)
