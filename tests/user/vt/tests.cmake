# Virtual terminals from user space: escape sequences read back through
# the screen-memory devices, switching with a controlling process, the
# keyboard, map and palette requests and TIOCDRELM.  The exit status of
# /init names the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(vt_test)
  set(vt_nodes "")
  foreach(n RANGE 0 9)
    string(APPEND vt_nodes "nod /dev/tty${n} 0620 0 0 c 4 ${n}\n")
  endforeach()
  foreach(n RANGE 1 9)
    math(EXPR a "${n} + 128")
    string(APPEND vt_nodes "nod /dev/vcs${n} 0620 0 0 c 7 ${n}\nnod /dev/vcsa${n} 0620 0 0 c 7 ${a}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vt_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/vcs 0620 0 0 c 7 0
nod /dev/vcsa 0620 0 0 c 7 128
nod /dev/uinput 0600 0 0 c 10 223
${vt_nodes}dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:vt_test> 0755 0 0
")
endif()
drelm_test(NAME user-vt CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/vt_test.list
  DEPENDS vt_test ENDING panic
  EXPECT "Console: colour dummy device 80x25" "vt tests: start" " passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
