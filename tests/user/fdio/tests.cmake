# Descriptors between processes: pipes, named pipes, select and poll,
# fcntl with signal-driven I/O, and POSIX and flock locks.  The exit status
# of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(fdio_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fdio_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:fdio_test> 0755 0 0
")
endif()
drelm_test(NAME user-fdio CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/fdio_test.list
  DEPENDS fdio_test ENDING panic
  EXPECT "fdio tests: start" "fdio tests: 14 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
