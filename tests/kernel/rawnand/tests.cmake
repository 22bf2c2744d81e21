# The generic NAND layer on the emulator's raw NAND chip (--raw-nand): a
# blank chip gets its bad-block tables at the first scan; the cases write,
# read, damage and mark blocks and scan the chip again.  Chips of software
# check the command cycles and identification from ID bytes.
drelm_test(NAME ktest-rawnand CLEAN KTEST
  SOURCES rawnand/rawnand_board.cpp rawnand/ident_test.cpp rawnand/flash_test.cpp
  EXPECT "NAND bus width 8 instead 16 bit"
         "NAND device: Manufacturer ID: 0xec, Chip ID: 0xf1 (Samsung NAND 128MiB 3,3V 8-bit), 128MiB, page size: 2048, OOB size: 64"
         "Bad block table not found for chip 0"
         "Scanning device for bad blocks"
         "Bad eraseblock 5 at 0x0000000a0000"
         "Bad block table written to 0x000007fe0000, version 0x01"
         "Bad block table written to 0x000007fc0000, version 0x01"
         "__nand_correct_data: uncorrectable ECC error"
         "nand_erase_nand: attempt to erase a bad block at page 0x00000140"
         "Bad block table written to 0x000007fe0000, version 0x02"
         "Bad block table written to 0x000007fc0000, version 0x02"
         "Bad block table found at page 65472, version 0x02"
         "Bad block table found at page 65408, version 0x02"
         "nand_read_bbt: bad block at 0x0000000a0000"
         "nand_read_bbt: bad block at 0x000000280000"
         "Bad block table not found for chip 0"
         "Bad block table written to 0x000007fe0000, version 0x02"
         "nand_resume called for a chip which is not in suspended state"
  SIMARGS --raw-nand - --raw-nand-fault bad,block=5 --raw-nand-fault flip,page=768
          --raw-nand-fault flip,page=769,bits=2 --raw-nand-fault erase-fail,block=20)
