# TCP from user space: loopback connections with the socket calls, their
# options and the /proc/net files.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_test net/tcp_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_test.list
  DEPENDS tcp_test ENDING panic CLEAN
  EXPECT "tcp tests: 9 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300)
