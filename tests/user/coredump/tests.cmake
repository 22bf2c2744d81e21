# Core dumps: crashing children of /init leave core files (and pipe one to
# a helper); the host reads the cores sent over the second serial port
# and checks their registers, notes and memory, and that readelf reads
# them.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(coredump_test progs/coredump_test.cpp rt/thread.S)
  drelm_user_program(corehelper)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/coredump_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ttyS1 0600 0 0 c 4 65
dir /proc 0755 0 0
dir /bin 0755 0 0
file /bin/corehelper $<TARGET_FILE:corehelper> 0755 0 0
file /init $<TARGET_FILE:coredump_test> 0755 0 0
")
  drelm_image(NAME user-coredump CMDLINE "console=ttyS0,115200"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/coredump_test.list DEPENDS coredump_test corehelper)
else()
  add_test(NAME user-coredump
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/corecheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-coredump.elf
                   --work ${CMAKE_CURRENT_BINARY_DIR}/coredump)
  set_tests_properties(user-coredump PROPERTIES TIMEOUT 300)
endif()
