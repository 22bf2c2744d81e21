# The ATA library's tables and taskfile, transfer-mode, force-parameter,
# sense and descriptor-table code on detached objects.
drelm_test(NAME ktest-ata KTEST
  SOURCES ata/lib_test.cpp
  EXPECT "ata: failed to parse force parameter \"x:udma5\" (invalid port/link)"
         "ata: failed to parse force parameter \"1.a:udma5\" (invalid device)"
         "ata: failed to parse force parameter \"udma\" (ambigious value)"
         "ata: failed to parse force parameter \"pio9\" (unknown value)")
