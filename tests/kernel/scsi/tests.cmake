# The SCSI midlayer with its disk and CD-ROM drivers on the RAM test host.
# The command line gives one test model a quirk, as an administrator would,
# between two malformed entries that are reported and skipped.
drelm_test(NAME ktest-scsi CLEAN KTEST
  SOURCES scsi/ramhost.cpp scsi/eh_test.cpp scsi/sd_test.cpp scsi/sr_test.cpp scsi/transport_test.cpp
          scsi/core_test.cpp scsi/scan_test.cpp scsi/cdrom_ioctl_test.cpp
  CMDLINE "${DRELM_TEST_CMDLINE} scsi_mod.dev_flags=BAD:ENTRY,KTEST:QUIRKY:0x400,X:Y:0x4zz"
  EXPECT "scsi: ignoring bad entry 'BAD:ENTRY' of scsi_mod.dev_flags"
         "scsi: ignoring bad entry 'X:Y:0x4zz' of scsi_mod.dev_flags"
         "SCSI subsystem initialized"
         "scsi0 : ktscsi"
         "[sdc] Attached SCSI removable disk"
         "end_request: critical target error, dev sda, sector 32"
         "end_request: critical target error, dev sda, sector 0"
         "Medium access timeout failure. Offlining disk!"
         "formatted with unsupported protection type 4. Disabling disk!"
         "Very big device. Trying to use READ CAPACITY(16)."
         "Using 0xffffffff as device size"
         "Device offlined - not ready after error recovery"
         "sr0: scsi3-mmc drive: 8x/24x cdda tray"
         "sr1: scsi-1 drive"
         "[sr0] unaligned transfer"
         "end_request: critical target error, dev sr0, sector 240"
         "sr0: CDROM not ready.  Make sure there is a disc in the drive."
         "sr0: CDROM (ioctl) error, command: "
         "sr0: disc change detected."
         "[sr0] bad sector size 2340"
         "sr1: unsupported sector size 65536."
  # The CD-ROM layer's banner races the disks' asynchronous attach messages.
  EXPECT_RAW "Uniform CD-ROM driver Revision: 3.20")
