# Address-space views from user space: maps, smaps, pagemap and clear_refs
# of the reader itself and of others.  The exit status of /init names the
# first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(mmview_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/mmview_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/mem 0640 0 0 c 1 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:mmview_test> 0755 0 0
")
endif()
drelm_test(NAME user-mmview CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/mmview_test.list
  DEPENDS mmview_test ENDING panic
  EXPECT "mmview tests: start" "mmview tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
