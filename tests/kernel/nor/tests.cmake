# NOR flash on the external bus: the physmap driver, the CFI and JEDEC
# probes and command sets 0001 and 0002 on five chip selects of different
# layouts, with stuck and failing operations armed at the top of two.
drelm_test(NAME ktest-nor CLEAN KTEST
  SOURCES nor/nor_util.cpp nor/nor_layouts_test.cpp
  EXPECT "EBI CS1: setting up NOR flash"
         "physmap platform flash device: 00800000 at 14000000"
         "physmap-flash.0: Found 1 x16 devices at 0x0 in 16-bit bank. Manufacturer ID 0x000001 Chip ID 0x002101"
         "  Amd/Fujitsu Extended Query version 1.3."
         "number of CFI chips: 1"
         "physmap-flash.1: Found 2 x16 devices at 0x0 in 16-bit bank."
         "physmap-flash.2: Found 1 x16 devices at 0x0 in 8-bit bank."
         "physmap-flash.2: Swapping erase regions for top-boot CFI table."
         "Intel/Sharp Extended Query Table at 0x0040"
         "Using buffer write method"
         "Using auto-unlock on power-up/resume"
         "cfi_cmdset_0001: Erase suspend on write enabled"
         "Found: AMD AM29LV160DB"
         "physmap-flash.4: Found 1 x16 devices at 0x0 in 16-bit bank"
         "number of JEDEC chips: 1"
         "MTD do_write_oneword(): software timeout"
         "MTD do_write_buffer(): software timeout"
         "MTD do_erase_oneblock(): software timeout"
         "physmap-flash.3: block erase error: (status timeout)"
         "physmap-flash.3: buffer write error (status 0x90)"
         "physmap-flash.3: block erase failed at 0x007a0000 (status 0xa0)"
         "physmap-flash.3: buffer write error (bad VPP)"
         "physmap-flash.3: Error: unpoint called on non pointed region"
  SIMARGS --nor-chip cs2:cfi-0002,interleave=2 --nor-chip cs3:cfi-0002,bus=8,boot=top
          --nor-chip cs4:cfi-0001 --nor-chip cs5:jedec
          --nor-fault stuck,op=program,addr=0x7F0000,count=0
          --nor-fault stuck,op=program,addr=0x7F1000,count=0
          --nor-fault stuck,op=erase,addr=0x7E0000
          --nor-fault stuck,op=erase,addr=0x7E0000,time=300ms,cs=4
          --nor-fault program-fail,addr=0x7C0000,cs=4
          --nor-fault erase-fail,addr=0x7A0000,count=0,cs=4
          --nor-fault vpp,op=program,addr=0x780000,cs=4
          --script ${CMAKE_CURRENT_LIST_DIR}/power.script)
# Windows of other shapes: chips seen twice, a chip of one block, two chip
# sets with their SecSi areas, a window that answers nothing (map_rom), a
# bottom-boot 0001 chip; direct probes by name; physmap devices made,
# failing, joined and removed.
drelm_test(NAME ktest-nor-windows CLEAN KTEST
  SOURCES nor/nor_util.cpp nor/nor_windows_test.cpp
  EXPECT "physmap platform flash device: 01000000 at 14000000"
         "physmap-flash.0: Found 1 x16 devices at 0x0 in 16-bit bank."
         "physmap platform flash device: 01000000 at 15000000"
         "physmap-flash.1: Found 1 x16 devices at 0x800000 in 16-bit bank"
         "number of CFI chips: 2"
         "physmap platform flash device: 00800000 at 16000000"
         "physmap-flash.3: Found 1 x16 devices at 0x0 in 16-bit bank."
         "NOR chip too large to fit in mapping. Attempting to cope..."
         "Reducing visibility of 8192KiB chip to 4096KiB"
         "physmap-flash.8: Found 1 x16 devices at 0x0 in 16-bit bank"
         "physmap-flash physmap-flash.10: Could not reserve memory region"
         "physmap-flash: probe of physmap-flash.10 failed with error -12"
         "Concatenating MTD devices:"
         "into device \"physmap-flash.9\""
  SIMARGS --nor-chip cs1:cfi-0002,window=16M,blocks=1 --nor-chip cs2:cfi-0002,sets=2,id=0x0050
          --nor-chip cs3:rom --nor-chip cs4:cfi-0001,boot=bottom --nor-chip cs5:jedec,window=4M)
# Command set 0001 set-up on chips with shaped extended tables: unknown
# versions, a tail read again, a table too large, hardware partitions (and
# too many of them), the 1.3-for-1.1 chip, typical times of 0,
# manufacturer 0x001F, a JEDEC firmware hub and two chips side by side.
drelm_test(NAME ktest-nor-cfi CLEAN KTEST
  SOURCES nor/nor_util.cpp nor/nor_cfi_test.cpp
  CMDLINE "console=ttyS0,115200 norcfi=1"
  EXPECT "  Unknown Intel/Sharp Extended Query version 1.6."
         "physmap-flash.3: Found 1 x16 devices"
         "Intel/Sharp Extended Query Table at 0x0040"
         "Intel/Sharp Extended Query Table at 0x0040"
         "physmap-flash.4: Found 1 x16 devices"
         "atmel Features: 67"
  SIMARGS --nor-chip cs1:cfi-0001,pri=1.6 --nor-chip cs2:cfi-0001,pri=1.4,parts=4
          --nor-chip cs3:cfi-0001,pri=1.3,parts=4,id=0x881c --nor-chip cs4:cfi-0001,burst=60,timeouts=0
          --nor-chip cs5:cfi-0001,mfr=0x1f)
drelm_test(NAME ktest-nor-cfi-refused CLEAN KTEST
  SOURCES nor/nor_util.cpp nor/nor_cfi_test.cpp
  CMDLINE "console=ttyS0,115200 norcfi=2"
  EXPECT "  Unknown Intel/Sharp Extended Query version 2.0."
         "read_pri_intelext: cfi_pri_intelext is too fat"
         "cfi_intelext_partition_fixup: bad number of hw partitions (128)"
         "physmap-flash.3: Found 2 x16 devices at 0x0 in 16-bit bank"
  SIMARGS --nor-chip cs1:cfi-0001,pri=2.0 --nor-chip cs2:cfi-0001,protfields=255,regions=255
          --nor-chip cs3:cfi-0001,pri=1.4,parts=128 --nor-chip cs4:cfi-0001,interleave=2,x8=1,boot=bottom)
