# Native asynchronous I/O from user space on a file, a pipe and an eventfd,
# with the ring read by hand, and the ring of an address space that locks
# its mappings.  The exit status of /init names the first
# failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(aio_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/aio_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:aio_test> 0755 0 0
")
endif()
drelm_test(NAME user-aio SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/aio_test.list
  DEPENDS aio_test ENDING panic CLEAN
  EXPECT "aio tests: start" "aio tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
