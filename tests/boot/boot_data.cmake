# Boot data that would crash the start-up or mislead it gets a refusal or a
# clear message, and start-up goes on until it looks for the root device
# (the images carry the tests' archive without /init).
set(boot_data_no_init "Kernel panic - not syncing: VFS: Unable to mount root fs")

# The early console runs already: a second one is refused, and so is an
# address of 0, where the exception vectors live.
drelm_test(NAME boot-bad-earlycon ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 earlycon=uart,mmio32,0x0"
  EXPECT "Early serial console already runs; 'mmio32,0x0' ignored"
         "Malformed early option 'earlycon'" ${boot_data_no_init}
  SIMARGS --stop-at-panic)

# "mem=" ranges that wrap, do not fit 32 bits or cover the registers are
# refused; a map without the kernel gets the kernel back.  A RAM disk in a
# hole of the map would free pages nobody has.
drelm_test(NAME boot-bad-mem ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 mem=99999999999999999999 mem=4G@0x1000 mem=1G mem=0 mem=32M@0x2000000 rd_start=0x81000000 rd_size=0x10000"
  EXPECT "mem=99999999999999999999: not a memory range of the 32-bit physical space, ignored"
         "mem=4G@0x1000: not a memory range of the 32-bit physical space, ignored"
         "mem=1G: covers the registers at 0x10000000-0x1fffffff, ignored"
         "mem=0: not a memory range of the 32-bit physical space, ignored"
         "Memory map lacks the kernel at 0x00001000-"
         "User-defined physical RAM map:"
         " memory: 02000000 @ 02000000 (usable)"
         "Initrd at 0x81000000-0x8100ffff is not in usable RAM - disabling initrd"
         ${boot_data_no_init}
  SIMARGS --stop-at-panic)

# A RAM disk over the kernel's own pages would give them away once
# unpacked.
drelm_test(NAME boot-bad-initrd ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 rd_start=0x80000000 rd_size=0x10000"
  EXPECT "Initrd at 0x80000000-0x8000ffff overlaps the kernel - disabling initrd"
         ${boot_data_no_init}
  SIMARGS --stop-at-panic)
# "mem=" maps that start inside the kernel or are smaller than it.
drelm_test(NAME boot-mem-in-kernel ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 mem=16M@0x100000"
  EXPECT "Memory map lacks the kernel at 0x00001000-" ${boot_data_no_init}
  SIMARGS --stop-at-panic)
drelm_test(NAME boot-mem-tiny ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 mem=1M"
  EXPECT "Memory map lacks the kernel at 0x00001000-"
         "The map of mem= leaves 4 kB besides the kernel, less than the 6144 kB needed: using the map above"
         "Memory: " ${boot_data_no_init}
  SIMARGS --stop-at-panic)

# The firmware's DRAM0_SIZE cannot make more memory than the straps show.
drelm_test(NAME boot-dram-over-straps IMAGE drelm ENDING panic
  EXPECT "DRAM0_SIZE of 512 MB is more than the 32 MB the memory straps show; using the straps"
         "Using 32 MB RAM (from straps)"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --dram0-mb 32 --env DRAM0_SIZE=512 ${DRELM_PRODUCT_SIMARGS})

# A firmware DRAM0_SIZE that ends below the kernel image stops start-up on
# the firmware console before anything uses memory; one the image fits in
# but that leaves the allocators too little ends in a panic that says so.
drelm_test(NAME boot-dram-below-image IMAGE drelm ENDING firmware-panic SIDE_OPTION --fwcon-out
  EXPECT_UART2 "PANIC: DRAM0_SIZE of 4 MB ends below the kernel image, which ends at "
  SIMARGS --stop-at-fw-panic --env DRAM0_SIZE=4)
drelm_test(NAME boot-dram-too-small IMAGE drelm ENDING panic
  EXPECT "Using 9 MB + 0 MB RAM (from VLB)"
         "kB besides the kernel, less than the 6144 kB needed"
  SIMARGS --stop-at-panic --env DRAM0_SIZE=9)

# An archive member larger than the memory left stops the unpacking with
# the write error (and the panic that an unusable built-in archive gets)
# instead of writing on, without the CPU ever being given up, into the
# out-of-memory killer.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  set(big_member ${CMAKE_CURRENT_BINARY_DIR}/big-member.bin)
  add_custom_command(OUTPUT ${big_member} COMMAND truncate -s 64M ${big_member} VERBATIM)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/big_member.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /big ${big_member} 0644 0 0
")
endif()
drelm_test(NAME boot-archive-too-big ENDING panic
  SOURCES ../user/image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/big_member.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/big-member.bin
  EXPECT "Initramfs: big needs 65536 kB, more than the " "Kernel panic - not syncing: write error"
  SIMARGS --stop-at-panic --dram0-mb 32)
