# Namespaces, personalities, host names and reboot from user space.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ns_test ns/ns_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ns_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:ns_test> 0755 0 0
")
endif()
drelm_test(NAME user-ns CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ns_test.list
  DEPENDS ns_test ENDING restart
  EXPECT "ns tests: 5 passed, 0 failed"
         "Restarting system with command \'rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr\'.")
