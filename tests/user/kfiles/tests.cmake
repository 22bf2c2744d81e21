# The kernel's own files from user space: /sys/kernel, /sys/class/bdi,
# devtmpfs, asynchronous notification and a vmalloc area mapped by
# a test device (kfiles/vmap_dev.cpp, built into the image).  The exit
# status of /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(kfiles_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kfiles_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/urandom 0666 0 0 c 1 9
file /init $<TARGET_FILE:kfiles_test> 0755 0 0
")
endif()
set(kfiles_lines)
if(DRELM_HAVE_TTY)
  set(kfiles_lines "kfiles tests: start" "kfiles tests: 5 passed, 0 failed")
endif()
drelm_test(NAME user-kfiles CLEAN SOURCES image.cpp kfiles/vmap_dev.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/kfiles_test.list
  DEPENDS kfiles_test ENDING panic
  EXPECT ${kfiles_lines} "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
