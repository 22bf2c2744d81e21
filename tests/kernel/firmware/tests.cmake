# The firmware loader against files the image carries: the search order,
# the extra directory of firmware_class.path, empty files skipped, shared
# and cached images, a background request, helpers switched off and a
# missing file that nobody serves, and requests served by hand through the
# fallback device's "loading" and "data" files in /sys.
set(fw_files ${CMAKE_CURRENT_LIST_DIR}/files)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/firmware_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /lib 0755 0 0
dir /lib/firmware 0755 0 0
dir /lib/firmware/updates 0755 0 0
dir /fwextra 0755 0 0
dir /sys 0755 0 0
file /lib/firmware/plain.bin ${fw_files}/plain.bin 0644 0 0
file /lib/firmware/both.bin ${fw_files}/lib-both.bin 0644 0 0
file /fwextra/both.bin ${fw_files}/extra-both.bin 0644 0 0
file /fwextra/skip.bin ${fw_files}/empty.bin 0644 0 0
file /lib/firmware/skip.bin ${fw_files}/skip.bin 0644 0 0
file /lib/firmware/order.bin ${fw_files}/plain.bin 0644 0 0
file /lib/firmware/updates/order.bin ${fw_files}/updates-order.bin 0644 0 0
")
endif()
drelm_test(NAME ktest-fw-loader KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_loader_test.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/firmware_test.list
  CMDLINE "console=ttyS0,115200 firmware_class.path=/fwextra"
  EXPECT "firmware_loading_store: unexpected value (0)")
