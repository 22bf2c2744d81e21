# UBI over RAM-backed test flashes: attach and its scan, the volume table,
# the eraseblock association, wear-levelling and the kernel interface,
# with injected bitflips, failures, bad blocks and power cuts.
drelm_test(NAME ktest-ubi CLEAN KTEST
  SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubi/attach_test.cpp ubi/kapi_test.cpp ubi/faults_test.cpp ubi/scan_test.cpp ubi/powercut_test.cpp ubi/wl_test.cpp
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
                   ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/ktest-ubi-powercut-long.elf --ending restart --ktest
                   --budget 400000000000)
  set_tests_properties(ktest-ubi-powercut-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
endif()

# A write load of atomic LEB changes on UBI over the emulated NAND; alone
# it runs on a blank chip. The power-cut campaign boots it on a saved image
# with the power failing during the Nth NAND program or erase, then again
# without a cut: attach must succeed and every LEB be complete.
drelm_test(NAME ktest-ubi-nand-load CLEAN KTEST
  SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubi/nand_load_test.cpp
  EXPECT "UBI: empty MTD device detected" "UBI: attached mtd0 (name \"rootfs\", size 114 MiB) to ubi0")
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(ubi_nand_load_args --qsim $<TARGET_FILE:qsim> --nandimg $<TARGET_FILE:nandimg>
      --image ${KERNEL_BUILD_DIR}/images/ktest-ubi-nand-load.elf)
  add_test(NAME ubi-nand-powercut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/nand_powercut.py ${ubi_nand_load_args}
                   --work ${CMAKE_BINARY_DIR}/ubi-nand-powercut)
  set_tests_properties(ubi-nand-powercut PROPERTIES COST 16 TIMEOUT 900)
  add_test(NAME ubi-nand-powercut-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/nand_powercut.py ${ubi_nand_load_args}
                   --work ${CMAKE_BINARY_DIR}/ubi-nand-powercut-long --stride 1 --last 100000)
  set_tests_properties(ubi-nand-powercut-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 36000)
endif()

# Start-up on the emulated NAND: the product image formats a blank flash
# as ubi0 and starts its thread.
drelm_test(NAME boot-ubi IMAGE drelm ENDING panic
  EXPECT "UBI: attaching mtd0 to ubi0" "UBI: empty MTD device detected"
         "UBI: attached mtd0 (name \"rootfs\", size 114 MiB) to ubi0"
         "UBI: available PEBs: 908, total reserved PEBs: 4, PEBs reserved for bad PEB handling: 0"
         "UBI: background thread \"ubi_bgt0d\" started"
  SIMARGS --stop-at-panic)
# "ubi.mtd=" entries by number, name and node path, with VID header
# offsets and bad-PEB limits: refused entries are not recorded, a failing
# attach is skipped, and a name that opens nothing ends the start-up.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ubi_nodes.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/mtd5 0600 0 0 c 90 10
nod /dev/mtd5ro 0600 0 0 c 90 11
")
endif()
# A boot option that fails stops the parsing of the options after it, so
# each image ends with one refused entry.
drelm_test(NAME boot-ubi-options SOURCES ubi/boot_options.cpp ENDING panic
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubi_nodes.list
  CMDLINE "console=ttyS0,115200 ubi.mtd=6,,769 ubi.mtd=kernel,2Kx ubi.mtd=nvm,,20 ubi.mtd=7 ubi.mtd=/dev/mtd5 ubi.mtd= ubi.mtd=0,2X"
  EXPECT "UBI warning: empty 'mtd=' parameter - ignored"
         "UBI error: bytes_str_to_int: UBI error: incorrect bytes count: \"2X\""
         "UBI error: ubi_init: cannot attach mtd6"
         "UBI: attached mtd1 (name \"kernel\", size 4 MiB) to ubi0"
         "UBI: VID header offset: 2048 (aligned 2048), data offset: 4096"
         "UBI warning: print_rsvd_warning: cannot reserve enough PEBs for bad PEB handling, reserved 4, need 20"
         "UBI: attached mtd7 (name \"nvm\", size 1 MiB) to ubi1"
         "UBI: available PEBs: 0, total reserved PEBs: 8, PEBs reserved for bad PEB handling: 4"
         "UBI error: ubi_attach_mtd_dev: mtd7 is already attached to ubi1"
         "UBI: attached mtd5 (name \"mac\", size 0 MiB) to ubi2"
  SIMARGS --stop-at-panic)
drelm_test(NAME boot-ubi-bad-node SOURCES ubi/boot_options.cpp ENDING panic
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ubi_nodes.list
  CMDLINE "console=ttyS0,115200 ubi.mtd=kernel ubi.mtd=/dev/mtd5ro ubi.mtd=nvm ubi.mtd=0123456789012345678901234567890123456789012345678901234567890123"
  EXPECT "UBI error: ubi_mtd_param_parse: UBI error: parameter \"0123456789012345678901234567890123456789012345678901234567890123\" is too long, max. is 64"
         "UBI: attached mtd1 (name \"kernel\", size 4 MiB) to ubi0" "UBI: detaching mtd1 from ubi0"
         "UBI error: ubi_init: UBI error: cannot initialize UBI, error -22"
  SIMARGS --stop-at-panic)
drelm_test(NAME boot-ubi-no-device SOURCES ubi/boot_options.cpp ENDING panic
  CMDLINE "console=ttyS0,115200 ubi.mtd=/dev/none ubi.mtd=a,b,c,d"
  EXPECT "UBI error: ubi_mtd_param_parse: UBI error: too many arguments at \"a,b,c,d\""
         "UBI error: ubi_init: UBI error: cannot initialize UBI, error -2"
  SIMARGS --stop-at-panic)
