# UBI over RAM-backed test flashes: attach and its scan, the volume table,
# the eraseblock association, wear-levelling and the kernel interface,
# with injected bitflips, failures, bad blocks and power cuts.
drelm_test(NAME ktest-ubi KTEST
  SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubi/attach_test.cpp ubi/kapi_test.cpp ubi/faults_test.cpp ubi/scan_test.cpp ubi/powercut_test.cpp
  EXPECT "UBI: empty MTD device detected")
# The long power-cut campaign, every cut point of the load: run on demand
# with DRELM_LONG_TESTS=1 in the environment of ctest, skipped otherwise.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_test(NAME ktest-ubi-powercut-long KTEST
    SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubi/powercut_test.cpp
    CMDLINE "console=ttyS0,115200 ktubi.cut_stride=1")
else()
  add_test(NAME ktest-ubi-powercut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   python3 ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/ktest-ubi-powercut-long.elf --ending restart --ktest
                   --budget 400000000000)
  set_tests_properties(ktest-ubi-powercut-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
endif()

# A write load of atomic LEB changes on UBI over the emulated NAND; alone
# it runs on a blank chip. The power-cut campaign boots it on a saved image
# with the power failing during the Nth NAND program or erase, then again
# without a cut: attach must succeed and every LEB be complete.
drelm_test(NAME ktest-ubi-nand-load KTEST
  SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubi/nand_load_test.cpp
  EXPECT "UBI: empty MTD device detected" "UBI: attached mtd0 (name \"rootfs\", size 114 MiB) to ubi0")
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(ubi_nand_load_args --qsim $<TARGET_FILE:qsim> --nandimg $<TARGET_FILE:nandimg>
      --image ${KERNEL_BUILD_DIR}/images/ktest-ubi-nand-load.elf)
  add_test(NAME ubi-nand-powercut
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/nand_powercut.py ${ubi_nand_load_args}
                   --work ${CMAKE_BINARY_DIR}/ubi-nand-powercut)
  set_tests_properties(ubi-nand-powercut PROPERTIES TIMEOUT 900)
  add_test(NAME ubi-nand-powercut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   python3 ${CMAKE_CURRENT_LIST_DIR}/nand_powercut.py ${ubi_nand_load_args}
                   --work ${CMAKE_BINARY_DIR}/ubi-nand-powercut-long --stride 1 --last 100000)
  set_tests_properties(ubi-nand-powercut-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 36000)
endif()
