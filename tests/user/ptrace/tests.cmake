# Process tracing from a tracer of our own; the watchpoint case runs on a
# board with one watch pair.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ptrace_test ptrace/ptrace_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ptrace_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:ptrace_test> 0755 0 0
")
endif()
set(ptrace_lines "ptrace tests: start" "ptrace tests: 5 passed, 0 failed"
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
drelm_test(NAME user-ptrace CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ptrace_test.list
  DEPENDS ptrace_test ENDING panic EXPECT ${ptrace_lines} SIMARGS --stop-at-panic)
drelm_test(NAME user-ptrace-watch CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ptrace_test.list
  CMDLINE "console=ttyS0,115200 watch" DEPENDS ptrace_test ENDING panic EXPECT ${ptrace_lines}
  SIMARGS --stop-at-panic --config1 0xBEA95488)
