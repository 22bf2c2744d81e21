# System files and task placement seen from user space: /proc/interrupts,
# /proc/irq, /sys/module, the clock-source device, the latency request
# devices, and forked children on the idle CPU, woken ones off a busy CPU.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sys_test sys/sys_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sys_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/kmsg 0644 0 0 c 1 11
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /sbin 0755 0 0
file /init $<TARGET_FILE:sys_test> 0755 0 0
file /sbin/modprobe $<TARGET_FILE:sys_test> 0755 0 0
")
endif()

# The I/O scheduler named on the command line is not built in, so start-up
# asks for its module once the files are there.  The parameters show in
# /sys/module.  The board has no NOR bank here: the module requests of its
# partition parsers would open the console, and drop the input waiting in
# the UART, before init runs.
drelm_test(NAME user-sys CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sys_test.list
  CMDLINE "console=ttyS0,115200 elevator=nosuch printk.time=1 printk.console_suspend=0 panic=7 pause_on_oops=3 spurious.noirqdebug=1"
  DEPENDS sys_test ENDING panic
  EXPECT "modprobe: -q -- nosuch-iosched" "sys tests: start"
         "Override clocksource jiffies is not HRT compatible. Cannot switch while in HRT/NOHZ mode"
         "sys tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --nor-chip none --uart0-in ${CMAKE_CURRENT_LIST_DIR}/console_input.txt)
