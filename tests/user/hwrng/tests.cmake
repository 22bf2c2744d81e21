# The hardware random-number device from user space; the image's kernel
# registers the two sources the program expects.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(hwrng_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hwrng_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:hwrng_test> 0755 0 0
")
endif()
drelm_test(NAME user-hwrng SOURCES ${CMAKE_CURRENT_LIST_DIR}/rngtest_dev.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/hwrng_test.list
  DEPENDS hwrng_test ENDING panic CLEAN
  EXPECT "hwrng tests: start" "hwrng tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
