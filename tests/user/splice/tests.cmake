# Splicing from user space: file to pipe, pipe to file, pipe to pipe, tee,
# vmsplice both ways and sendfile, with their refusals.  The exit status of
# /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(splice_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/splice_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
nod /dev/zero 0666 0 0 c 1 5
dir /tmp 01777 0 0
file /init $<TARGET_FILE:splice_test> 0755 0 0
")
endif()
drelm_test(NAME user-splice CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/splice_test.list
  DEPENDS splice_test ENDING panic
  EXPECT "splice tests: start" "splice tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
