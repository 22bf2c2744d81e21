# Fast Open from the connecting side over loopback, watched through a raw
# TCP socket.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_fastopen_client_test net/tcp_fastopen_client_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_fastopen_client_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_fastopen_client_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp-fastopen-client SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_fastopen_client_test.list
  DEPENDS tcp_fastopen_client_test ENDING panic CLEAN
  EXPECT "tcp fastopen tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300)
