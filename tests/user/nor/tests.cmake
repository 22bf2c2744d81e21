# NOR flash from user space: /proc/mtd, /sys/class/mtd and the character
# devices of a 0002 bank (mtd8) and a bottom-boot 0001 bank (mtd9); then
# the same image booted four times with an image file behind mtd8.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(nor_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/nor_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:nor_test> 0755 0 0
")
endif()
drelm_test(NAME user-nor CLEAN SOURCES image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/nor_test.list
  DEPENDS nor_test ENDING panic
  EXPECT "nor tests: start" "nor: boot 1 of this bank" "nor tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --nor-chip cs2:cfi-0001,boot=bottom)
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  add_test(NAME nor-image-persists
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/persist.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-nor.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/nor-persist -- --nor-chip cs2:cfi-0001,boot=bottom)
  set_tests_properties(nor-image-persists PROPERTIES TIMEOUT 300)
endif()
