# Transfers into a page of an ext4 file pinned before the file grew over
# it (pincheck.py): asynchronous direct reads, /proc/self/mem writes and
# direct reads racing truncations on the other CPU, a full volume, and a
# file whose bytes were inline; on volumes of 1 KiB blocks made by mke2fs
# (one with inline data), checked by e2fsck afterwards; then a power cut at
# each write of a journalled fsync after such a transfer.  ext4-pin-power-cut
# (pincutcheck.py, the same program with "pin_cut=1") cuts the power at
# each write after the fsync of the case where the room comes back during
# the write-out, and checks the file and the volume after recovery.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ext4_pin_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_pin_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ext4_pin_test> 0755 0 0
")
  drelm_image(NAME user-ext4-pin CMDLINE "console=ttyS0,115200 qmem=128M pin_grow_rounds=100 pin_flip_rounds=20 pin_fsync_rounds=100"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_pin_test.list DEPENDS ext4_pin_test)
  drelm_image(NAME user-ext4-pin-long CMDLINE "console=ttyS0,115200 qmem=128M pin_grow_rounds=300 pin_flip_rounds=60"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_pin_test.list DEPENDS ext4_pin_test)
  drelm_image(NAME user-ext4-pin-cut CMDLINE "console=ttyS0,115200 qmem=128M pin_cut=1"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_pin_test.list DEPENDS ext4_pin_test)
else()
  add_test(NAME ext4-pin
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/pincheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-pin.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-pin)
  set_tests_properties(ext4-pin PROPERTIES TIMEOUT 600 COST 55)
  # The long form: 300 rounds of the write-out beside a growth and 60 of
  # each journalled-data flag row (100 and 20 above), the fsync and slow
  # read sweeps also losing a seeded half of the write cache.
  add_test(NAME ext4-pin-long
           COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                   ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/pincheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-pin-long.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-pin-long --long)
  set_tests_properties(ext4-pin-long PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77)
  add_test(NAME ext4-pin-power-cut
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/pincutcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-ext4-pin-cut.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-pin-power-cut)
  set_tests_properties(ext4-pin-power-cut PROPERTIES TIMEOUT 1200 COST 19)
endif()
