# System calls at their edges from user space (tests/user/progs/edge_test.cpp):
# long path names, shared file mappings, signal records, special
# nodes, wait channels, the root mount, restarted indirect calls and
# refused programs and offsets.  /init exits with 0 when every case passed.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(edge_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/edge_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/kmsg 0644 0 0 c 1 11
dir /proc 0755 0 0
file /init $<TARGET_FILE:edge_test> 0755 0 0
")
endif()

drelm_test(NAME user-edges SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/edge_test.list
  DEPENDS edge_test ENDING panic CLEAN
  EXPECT "edge tests: start" "edge tests: 10 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
