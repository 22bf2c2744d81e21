# ext4 on a SATA disk: the host partitions a disk image with sfdisk and
# makes ext4 in its first partition with mke2fs; the write test's load runs
# on /dev/sda1, and e2fsck and debugfs check the image file afterwards.  A
# power cut in the middle of fsync'd writes is followed by a boot that
# replays the journal (or, on a volume made without one, reads what fsync
# made durable): the next cut's, with the cut disk on its second port.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ext4_sata_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /bin 0755 0 0
file /bin/id_probe $<TARGET_FILE:id_probe> 0755 0 0
file /bin/suid_print $<TARGET_FILE:suid_print> 04755 0 0
file /init $<TARGET_FILE:ext4_rw_test> 0755 0 0
")
  foreach(mode sata sata-cut sata-replay sata-churn sata-churn-replay)
    drelm_image(NAME user-ext4-${mode} CMDLINE "console=ttyS0,115200 qmem=192M ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ext4_sata_test.list DEPENDS ext4_rw_test id_probe suid_print)
  endforeach()
else()
  foreach(scenario load power-cut)
    add_test(NAME ext4-sata-${scenario}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/satacheck.py --qsim $<TARGET_FILE:qsim>
                     --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-sata
                     ${scenario})
    set_tests_properties(ext4-sata-${scenario} PROPERTIES TIMEOUT 900)
  endforeach()
  set_tests_properties(ext4-sata-power-cut PROPERTIES COST 7)
  # The same cuts on a volume without a journal: fsync alone must make the
  # files durable, the disk's write cache included.
  add_test(NAME ext4-sata-power-cut-nojournal
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/satacheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-sata-nojournal
                   --no-journal power-cut)
  set_tests_properties(ext4-sata-power-cut-nojournal PROPERTIES COST 4 TIMEOUT 900)
  # Seeded random power cuts over a churn of file operations; the long
  # campaign runs with DRELM_LONG_TESTS=1 and is skipped otherwise.
  add_test(NAME ext4-sata-power-cut-campaign
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/satacheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-sata-campaign
                   --cuts 5 --seed 1 churn)
  set_tests_properties(ext4-sata-power-cut-campaign PROPERTIES COST 23 TIMEOUT 900)
  # The churn on a volume without a journal: e2fsck -fy repairs each
  # volume before it is mounted again; what fsync made durable must be there
  # before the repair and after it.
  add_test(NAME ext4-sata-power-cut-campaign-nojournal
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/satacheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-sata-campaign-nojournal
                   --no-journal --cuts 6 --seed 8 churn)
  set_tests_properties(ext4-sata-power-cut-campaign-nojournal PROPERTIES COST 10 TIMEOUT 900)
  add_test(NAME ext4-sata-power-cut-campaign-nojournal-long
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/satacheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-sata-campaign-nojournal-long
                   --no-journal --cuts 60 --seed 2 --long churn)
  set_tests_properties(ext4-sata-power-cut-campaign-nojournal-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 14400)
  add_test(NAME ext4-sata-power-cut-campaign-long
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/satacheck.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/ext4-sata-campaign-long
                   --cuts 120 --seed 2 --long churn)
  set_tests_properties(ext4-sata-power-cut-campaign-long PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 14400)
endif()
