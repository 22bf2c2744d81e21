# Reclaim and swap on a small board with a SATA disk: the host partitions
# the disk image with sfdisk, makes the swap partition and a swap file with
# mkswap and the ext4 volume that holds the file with mke2fs; the guest
# program switches areas on and off, runs more than memory, and meets the
# out-of-memory killer.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(swap_test swap/swap_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/swap_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:swap_test> 0755 0 0
")
  drelm_image(NAME user-swap CMDLINE "console=ttyS0,115200"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/swap_test.list DEPENDS swap_test)
else()
  add_test(NAME user-swap
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/swapcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-swap.elf --work ${CMAKE_CURRENT_BINARY_DIR}/swap)
  set_tests_properties(user-swap PROPERTIES COST 6 TIMEOUT 900)
endif()
