# The SCSI midlayer and its disk driver on the RAM test host.
drelm_test(NAME ktest-scsi KTEST
  SOURCES scsi/ramhost.cpp scsi/sd_test.cpp
  EXPECT "SCSI subsystem initialized"
         "scsi0 : ktscsi"
         "[sdc] Attached SCSI removable disk"
         "end_request: critical target error, dev sda, sector 32"
         "end_request: critical target error, dev sda, sector 0"
         "Medium access timeout failure. Offlining disk!"
         "formatted with unsupported protection type 4. Disabling disk!"
         "Very big device. Trying to use READ CAPACITY(16)."
         "Using 0xffffffff as device size")
