# Root devices that cannot be mounted: an unknown filesystem type names the
# device in its message, and a name that no type takes lists the types
# tried; both end in the root-mount panic.
drelm_test(NAME boot-root-unknown-type ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 root=/dev/ktnone1 rootfstype=ktnofs,ubifs"
  EXPECT "VFS: Cannot open root device \"ktnone1\" or unknown-block(0,0): error -19"
         "Please append a correct \"root=\" boot option; here are the available partitions:"
         "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
  SIMARGS --stop-at-panic)
drelm_test(NAME boot-root-no-type ENDING panic
  SOURCES ../user/image.cpp
  CMDLINE "console=ttyS0,115200 root=/dev/ktnone1 rootfstype=ubifs ro"
  EXPECT "UBIFS error (pid 1): ubifs_mount: cannot open \"/dev/root\", error -22"
         "List of all partitions:"
         "No filesystem could mount root, tried:  ubifs"
         "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
  SIMARGS --stop-at-panic)
