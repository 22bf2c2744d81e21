# The ATA library's tables and taskfile, transfer-mode, force-parameter,
# sense and descriptor-table code on detached objects.
drelm_test(NAME ktest-ata CLEAN KTEST
  SOURCES ata/lib_test.cpp
  EXPECT "ata: failed to parse force parameter \"x:udma5\" (invalid port/link)"
         "ata: failed to parse force parameter \"1.a:udma5\" (invalid device)"
         "ata: failed to parse force parameter \"udma\" (ambigious value)"
         "ata: failed to parse force parameter \"pio9\" (unknown value)"
         "kt-ata-host: failed to start port 1 (errno=-5)")

# The bound SATA controller slept, woken and switched off and on; booted
# with disks by the sata-ktest-pm scenario (tests/user/sata).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  add_library(ktest-sata-pm_objs OBJECT ata/sata_pm_test.cpp)
  target_compile_options(ktest-sata-pm_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME ktest-sata-pm CMDLINE "console=ttyS0,115200 sata_qrnlstb.ssc=1"
              ARCHIVE ${TOP}/usr/initramfs.list OBJECTS ktest-sata-pm_objs)
endif()

# Port multipliers on a test host whose controller answers as a multiplier
# with disks behind it: attach, chip quirks, garbage answers, a failing
# fan-out link, a replaced multiplier, and command switching.
drelm_test(NAME ktest-ata-pmp KTEST
  SOURCES ata/pmp_host.cpp ata/pmp_test.cpp
  EXPECT ".15: Port Multiplier 1.2, 0x1e9b:0x7c3f r1, 3 ports, feat 0x0/0x0"
         ".00: ATA-7: Drelm fan-out test disk, 1.0, max UDMA/133")
