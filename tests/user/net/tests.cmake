# Sockets from user space: socket calls and the multiplexer, options,
# netlink addressing and delivery, routing netlink, the packet filter and
# the /proc/net files.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sock_test net/sock_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sock_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:sock_test> 0755 0 0
")
endif()

drelm_test(NAME user-sock SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sock_test.list
  DEPENDS sock_test ENDING panic
  EXPECT "NET: Registered protocol family 16" "sock tests: 11 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Network devices from user space: routing netlink link messages on eth0
# (cabled to the user-mode back-end).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(netdev_test net/netdev_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/netdev_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:netdev_test> 0755 0 0
")
endif()

drelm_test(NAME user-netdev SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/netdev_test.list
  DEPENDS netdev_test ENDING panic
  EXPECT "qnlemac: registered interface #0 at 0x10080000 as 'eth0'" "netdev tests: 2 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user)
