# A failed kernel assertion, a kernel-mode trap and an overrun packet buffer
# (whose report names its device) inside a system call end in the oops and
# kill the calling process with signal 11; /init, which raised them through
# a child, goes on and exits with 0.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(syscall_bug_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/syscall_bug_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:syscall_bug_test> 0755 0 0
")
endif()

drelm_test(NAME oops-syscall-bug
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bug_file.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/syscall_bug_test.list
  DEPENDS syscall_bug_test ENDING panic
  EXPECT "Kernel bug detected[#1]:" "Process init" "Call Trace:" "kernel_fault_write"
         "syscall fault 'b': child ended by signal 11"
         "Trap instruction in kernel code[#2]:" "Call Trace:" "kernel_fault_write"
         "syscall fault 't': child ended by signal 11"
         "skb_over_panic: text:" "put:4096" "dev:lo" "Kernel bug detected[#3]:"
         "syscall fault 's': child ended by signal 11"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
