# System V IPC from user space.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ipc_test ipc/ipc_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ipc_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:ipc_test> 0755 0 0
")
endif()
drelm_test(NAME user-ipc CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ipc_test.list
  DEPENDS ipc_test ENDING panic
  EXPECT "msgmni has been set to" "ipc tests: start" "ipc tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
