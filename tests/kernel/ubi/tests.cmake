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
