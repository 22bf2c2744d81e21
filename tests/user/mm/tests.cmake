# Changing existing mappings from user space.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(mm_test mm/mm_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mm_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:mm_test> 0755 0 0
")
endif()
drelm_test(NAME user-mm CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/mm_test.list
  DEPENDS mm_test ENDING panic
  EXPECT "mm tests: start" "mm tests: 11 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
