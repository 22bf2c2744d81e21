# SATA disks from user space, booted with disk images made by sfdisk: the
# pattern written over the whole disk and its partitions is checked in the
# image file by the host, and injected faults (an unreadable sector, lost
# interrupts, time-outs, a failing IDENTIFY, a drive pulled out and put
# back, a link that never comes up, refused cache flushes) drive libata's
# error handling.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sata_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sata_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /sys 0755 0 0
file /init $<TARGET_FILE:sata_test> 0755 0 0
")
  foreach(mode integrity unc recover hotplug cdrom power flush)
    drelm_image(NAME user-sata-${mode} CMDLINE "console=ttyS0,115200 ${mode}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sata_test.list DEPENDS sata_test)
  endforeach()
  # The PHYs brought up at 3.0 Gbps with spread-spectrum clocking.
  drelm_image(NAME user-sata-gen2 CMDLINE "console=ttyS0,115200 sata_qrnlstb.s2=1 sata_qrnlstb.ssc=1 recover"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sata_test.list DEPENDS sata_test)
  # The host protected area unlocked at configuration.
  drelm_image(NAME user-sata-hpa CMDLINE "console=ttyS0,115200 libata.ignore_hpa=1 recover"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sata_test.list DEPENDS sata_test)
  return()
endif()

foreach(scenario integrity unc lost-irq timeout identify-fails hotplug no-link atapi gen2 gen2-fallback
                 gen2-fallback-port1 icrc dma-err power power-no-controller hpa hpa-unlock
                 ktest-pm pll-unlocked flush-refused)
  add_test(NAME sata-${scenario}
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/scenarios.py --qsim $<TARGET_FILE:qsim>
                   --images ${KERNEL_BUILD_DIR}/images --work ${CMAKE_CURRENT_BINARY_DIR}/sata-scenarios
                   ${scenario})
  set_tests_properties(sata-${scenario} PROPERTIES TIMEOUT 600)
endforeach()
