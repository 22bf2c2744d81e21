# Debian's mipsel programs as real clients: the image carries the packages'
# programs, Debian's dynamic loader and libraries (tools/debian-clients.py)
# and the kernel starts them through the loader named in PT_INTERP.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian_busybox_base.list
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/busybox.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_busybox.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_busybox_base.list
    PACKAGES busybox PROGRAMS /bin/busybox)
endif()
drelm_test(NAME user-debian-busybox SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_busybox.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_busybox.list ENDING panic CLEAN
  EXPECT "uname: Drelm" "ls: ok" "debian busybox: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic)
