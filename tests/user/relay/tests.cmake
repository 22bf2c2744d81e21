# A relay channel's files from user space, fed by a test device
# (relay/relay_source.cpp, built into the image).  The exit status of /init
# names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(relay_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/relay_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:relay_test> 0755 0 0
")
endif()
drelm_test(NAME user-relay CLEAN SOURCES image.cpp relay/relay_source.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/relay_test.list
  DEPENDS relay_test ENDING panic
  EXPECT "relay tests: start" "relay tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
