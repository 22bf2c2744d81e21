# Disks and partitions from user space on RAM test disks that the image
# makes from the partitioned images of the kernel tests (block/ktdisk.cpp):
# /proc/partitions and /proc/diskstats, /sys/block, scheduler switching,
# media-event files, partition nodes, I/O priorities, partition editing
# through the disk's node, loop devices over the images and scheduler
# switches while two processes write and read back with direct I/O.  The exit status of /init names
# the first failed case.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(block_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/block_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /tmp 0755 0 0
dir /images 0755 0 0
file /images/msdos.img ${DRELM_PART_IMAGES_DIR}/msdos.img 0644 0 0
file /images/gpt.img ${DRELM_PART_IMAGES_DIR}/gpt.img 0644 0 0
file /images/mac.img ${DRELM_PART_IMAGES_DIR}/mac.img 0644 0 0
file /init $<TARGET_FILE:block_test> 0755 0 0
")
endif()
set(block_lines)
if(DRELM_HAVE_TTY)
  set(block_lines "block tests: start" "block tests: 10 passed, 0 failed")
endif()
drelm_test(NAME user-block CLEAN SOURCES block/ktdisk.cpp ../kernel/block/ramdisk.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/block_test.list
  DEPENDS block_test part-images ENDING panic
  EXPECT ${block_lines} "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The CFQ fairness benchmark (not a test): two readers of best-effort
# levels 0 and 7 share the slow test disk (block/slowdisk.cpp) under noop
# and under CFQ; `make bench` boots it and prints the throughputs and
# their ratios against the expected ones.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(cfq_bench)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cfq_bench.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:cfq_bench> 0755 0 0
")
  add_library(bench-cfq_objs OBJECT block/slowdisk.cpp)
  target_compile_options(bench-cfq_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME bench-cfq CMDLINE "console=ttyS0,115200" ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/cfq_bench.list
              OBJECTS bench-cfq_objs DEPENDS cfq_bench)
else()
  # The boot log goes to bench-cfq.log; the figures to the terminal.
  set(bench_log ${CMAKE_CURRENT_BINARY_DIR}/bench-cfq.log)
  add_custom_target(bench-cfq
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run-bench.sh $<TARGET_FILE:qsim> ${KERNEL_BUILD_DIR}/images/bench-cfq.elf
            ${bench_log} "cfq bench"
    DEPENDS qsim kernel
    USES_TERMINAL
    VERBATIM
    COMMENT "CFQ fairness between two readers of different I/O priorities")
  if(TARGET bench)
    add_dependencies(bench bench-cfq)
  endif()
endif()
