# Debian's mipsel programs as real clients: the image carries the packages'
# programs, Debian's dynamic loader and libraries (tools/debian-clients.py)
# and the kernel starts them through the loader named in PT_INTERP.  Where
# a program reaches the release 2 floating-point moves, which the kernel
# does not emulate, the test checks that it stops with SIGILL (status 132),
# so that the limit the README states is seen to hold.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_busybox_base.list CONTENT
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
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_busybox.list ${CMAKE_CURRENT_LIST_DIR}/busybox.init ENDING panic CLEAN
  EXPECT "uname: Drelm" "ls: ok" "sleep: exit 132" "awk: exit 132" "printf %f: exit 132" "seq: exit 132"
         "top: exit 132"
         "debian busybox: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic)

# The tool that fetches the packages: its refusals, a rebuild from the
# cache without apt, and the cache's lock.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(debian_cache "$ENV{DRELM_DEB_CACHE}")
  if(NOT debian_cache)
    set(debian_cache ${KERNEL_BUILD_DIR}/debian-cache)
  endif()
  add_test(NAME debian-clients
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/clients_test.py --tool ${CMAKE_SOURCE_DIR}/tools/debian-clients.py
                   --cache ${debian_cache})
endif()

# busybox netstat and iproute2's ip and ss over a loopback connection;
# nstat and ip tcp_metrics print rates and times in floating point and
# stop at the release 2 FP moves.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_net_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /tmp 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/net.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_net.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_net_base.list
    PACKAGES busybox iproute2 PROGRAMS /bin/busybox /bin/ip /bin/ss /bin/nstat)
endif()
drelm_test(NAME user-debian-net SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_net.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_net.list ${CMAKE_CURRENT_LIST_DIR}/net.init ENDING panic CLEAN
  EXPECT "netstat -tln: ok" "netstat -tn: ok" "ip addr: ok" "ip link: ok"
         "ss -tn: ok" "ss -tln: ok" "ip tcp_metrics: exit 132" "nstat: exit 132" "debian net: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic)

# sg3-utils' inquiry, capacity and unit-ready requests on the SATA disk.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  set(debian_sg_disk ${CMAKE_CURRENT_BINARY_DIR}/debian_sg_disk.img)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_sg_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
nod /dev/sg0 0600 0 0 c 21 0
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/sg.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_sg.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_sg_base.list
    PACKAGES busybox sg3-utils PROGRAMS /bin/busybox /usr/bin/sg_inq /usr/bin/sg_readcap /usr/bin/sg_turs)
  add_custom_command(OUTPUT ${debian_sg_disk} COMMAND truncate -s 8M ${debian_sg_disk} VERBATIM)
  add_custom_target(debian-sg-disk DEPENDS ${debian_sg_disk})
endif()
drelm_test(NAME user-debian-sg SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_sg.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_sg.list ${CMAKE_CURRENT_LIST_DIR}/sg.init debian-sg-disk ENDING panic CLEAN
  EXPECT "Peripheral device type: disk" "Product identification: QSIM SATA DISK" "sg_inq: exit 0"
         "readcap: 0x4000 0x200" "sg_readcap: exit 0" "sg_turs: exit 0" "full sg_readcap: exit 132"
         "debian sg: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic --sata0 ${KERNEL_BUILD_DIR}/tests/user/debian_sg_disk.img)

# rfkill, iw and iwconfig against the USB adapter and the software wiphy's
# radios: listing, a scan, joining and leaving an access point, the
# regulatory domain, blocking a radio; iwconfig and iwlist on the adapter
# before any association, and iw list, stop with SIGILL (status 132) at the
# release 2 floating-point moves.
# The firmware goes under /usr/lib: /lib is the merged layout's symlink.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  set(wifi_fw ${CMAKE_CURRENT_BINARY_DIR}/wifi-fw)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_wifi_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /usr 0755 0 0
dir /usr/lib 0755 0 0
dir /usr/lib/firmware 0755 0 0
file /usr/lib/firmware/zd1201.fw ${wifi_fw}/zd1201.fw 0644 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/wifi.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_wifi.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_wifi_base.list
    PACKAGES busybox iw rfkill wireless-tools PROGRAMS /bin/busybox /usr/sbin/iw /usr/sbin/rfkill /usr/sbin/iwconfig /usr/sbin/iwlist)
endif()
drelm_test(NAME user-debian-wifi SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../wifi/soft_wiphy.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_wifi.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_wifi.list ${CMAKE_CURRENT_LIST_DIR}/wifi.init wifi_fw_files
          ENDING panic CLEAN
  EXPECT "0: phy0: Wireless LAN" "1: phy1: Wireless LAN" "rfkill: exit 0"
         "Interface wtest1" "Interface wtest0" "iw dev: exit 0" "wiphy 0" "iw info: exit 0"
         "wtest0    IEEE 802.11b  ESSID:off/any" "Access Point: Not-Associated" "iwconfig: exit 0"
         "iwconfig wlan0: exit 132" "iwlist: exit 132" "iw list: exit 132"
         "iw scan: exit 0" "BSS 02:50:00:00:00:06(on wtest0)" "freq: 2437"
         "iw connect: exit 0" "Connected to 02:50:00:00:00:01 (on wtest0)" "freq: 2412" "signal: -70 dBm"
         "iw link: exit 0" "Station 02:50:00:00:00:01 (on wtest0)" "iw station dump: exit 0"
         "iwconfig associated: exit 132" "iw disconnect: exit 0" "country 00: DFS-UNSET" "(2402 - 2472 @ 40), (6, 20), (N/A)"
         "iw reg get: exit 0" "rfkill block: exit 0" "Soft blocked: yes"
         "wtest0: <BROADCAST,MULTICAST> mtu 1500" "rfkill unblock: exit 0"
         "debian wifi: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic --usb-wifi=port=1)

# mtd-utils' flash_erase, nandwrite and nanddump on the raw NAND chip of the
# test board (the generic NAND layer; the SoC's NAND left out: mtd0).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_mtd_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
nod /dev/zero 0666 0 0 c 1 5
nod /dev/mtd0 0600 0 0 c 90 0
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /tmp 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/mtd.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_mtd.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_mtd_base.list
    PACKAGES busybox mtd-utils PROGRAMS /bin/busybox /usr/sbin/flash_erase /usr/sbin/nandwrite /usr/sbin/nanddump)
endif()
drelm_test(NAME user-debian-mtd SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../kernel/rawnand/rawnand_board.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_mtd.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_mtd.list ENDING panic CLEAN
  CMDLINE "console=ttyS0,115200 noflash"
  EXPECT "flash_erase: exit 0" "nandwrite: exit 0" "nanddump: exit 0" "nanddump: same data"
         "flash_erase over a bad block: exit 0" "Skipping bad block at 000a0000" "debian mtd: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic --raw-nand - --raw-nand-fault bad,block=5)

# e2fsprogs' resize2fs growing a mounted ext4 volume and e4defrag moving a
# fragmented file onto a donor (e2fscheck.py makes the disk with mke2fs and
# runs e2fsck and debugfs on it afterwards).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_e2fs_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
nod /dev/zero 0666 0 0 c 1 5
nod /dev/urandom 0666 0 0 c 1 9
nod /dev/sda 0600 0 0 b 8 0
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /mnt 0755 0 0
dir /etc 0755 0 0
dir /tmp 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/e2fs.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_e2fs.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_e2fs_base.list
    PACKAGES busybox e2fsprogs PROGRAMS /bin/busybox /sbin/resize2fs /usr/sbin/e4defrag)
  drelm_image(NAME user-debian-e2fs CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_e2fs.list
              DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_e2fs.list)
else()
  add_test(NAME user-debian-e2fs
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/e2fscheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-debian-e2fs.elf --work ${CMAKE_CURRENT_BINARY_DIR}/debian-e2fs)
  set_tests_properties(user-debian-e2fs PROPERTIES COST 9 TIMEOUT 300)
endif()

# mtd-utils' volume tools on the UBI device the kernel makes on the blank
# NAND flash: ubinfo, ubimkvol, ubiupdatevol (dynamic and static),
# ubirsvol, ubirename and ubirmvol.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_ubi_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /tmp 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/ubi.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_ubi.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_ubi_base.list
    PACKAGES busybox mtd-utils
    PROGRAMS /bin/busybox /usr/sbin/ubinfo /usr/sbin/ubimkvol /usr/sbin/ubiupdatevol /usr/sbin/ubirsvol
             /usr/sbin/ubirename /usr/sbin/ubirmvol)
endif()
drelm_test(NAME user-debian-ubi SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  CMDLINE "console=ttyS0,115200 ubi.mtd=0"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_ubi.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_ubi.list ${CMAKE_CURRENT_LIST_DIR}/ubi.init ENDING panic CLEAN
  EXPECT "ubinfo: exit 0" "ubimkvol alpha: exit 0" "ubimkvol beta: exit 0"
         "volume \"alpha\" exists (ID 0)" "ubimkvol again: exit 255" "image: 200000 bytes"
         "ubiupdatevol: exit 0" "update: read back" "ubiupdatevol static: exit 0" "static: read back"
         "ubirsvol: exit 0" "17 LEBs (2158592 bytes, 2.0 MiB)" "ubirename: exit 0" "names: gamma delta"
         "ubirmvol: exit 0" "after removal: Volumes count:                           1" "debian ubi: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic)

# e2fsprogs' chattr and lsattr on an ext4 volume made by the host's mke2fs
# (kept unchanged on the host: --snapshot).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  set(debian_attr_disk ${CMAKE_CURRENT_BINARY_DIR}/debian_attr_disk.img)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_attr_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/attr.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_attr.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_attr_base.list
    PACKAGES busybox e2fsprogs PROGRAMS /bin/busybox /usr/bin/chattr /usr/bin/lsattr)
  add_custom_command(OUTPUT ${debian_attr_disk}
    COMMAND rm -f ${debian_attr_disk}
    COMMAND truncate -s 16M ${debian_attr_disk}
    COMMAND mke2fs -q -F -t ext4 ${debian_attr_disk}
    VERBATIM)
  add_custom_target(debian-attr-disk DEPENDS ${debian_attr_disk})
endif()
drelm_test(NAME user-debian-attr SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_attr.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_attr.list ${CMAKE_CURRENT_LIST_DIR}/attr.init debian-attr-disk ENDING panic CLEAN
  EXPECT "mount: exit 0" "chattr +i: exit 0" "lsattr: ----i---------e------- /mnt/file" "append refused"
         "unlink refused" "chattr -i +a: exit 0" "append allowed" "overwrite refused"
         "chattr -a +d +A: exit 0" "lsattr: ------dA------e------- /mnt/file" "chattr dir: exit 0"
         "lsattr -d: ---D---------Te------- /mnt/dir" "chattr -e: exit 1"
         "Setting inode version is not supported with metadata_csum enabled." "chattr -v: exit 1"
         "unlinked" "umount: exit 0" "debian attr: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic --snapshot --sata0 ${KERNEL_BUILD_DIR}/tests/user/debian_attr_disk.img)

# Debian's hciconfig, btmgmt, l2test and l2ping against the USB controller
# and the emulated peers in range: the controller's settings through the raw
# socket and management, discovery, simple pairing and unpairing, a legacy
# peer's PIN request, L2CAP channels to the echo service and their errors.
# l2ping gets its echo back and stops printing the round trip in floating
# point (SIGILL at the release 2 FP moves).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian_bt_base.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/null 0666 0 0 c 1 3
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /tmp 0755 0 0
file /init ${CMAKE_CURRENT_LIST_DIR}/bt.init 0755 0 0
")
  drelm_debian_list(${CMAKE_CURRENT_BINARY_DIR}/debian_bt.list
    BASE ${CMAKE_CURRENT_BINARY_DIR}/debian_bt_base.list
    PACKAGES busybox bluetooth NEEDED_ONLY
    PROGRAMS /bin/busybox /bin/hciconfig /usr/bin/btmgmt /usr/bin/l2ping /usr/bin/l2test)
endif()
drelm_test(NAME user-debian-bluetooth SOURCES ${CMAKE_CURRENT_LIST_DIR}/../image.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/debian_bt.list
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian_bt.list ENDING panic CLEAN
  EXPECT "btmgmt power off: exit 0" "hci0 Set Secure Simple Pairing complete, settings: ssp br/edr"
         "hci0 Set Bondable complete, settings: bondable ssp br/edr"
         "hci0 Set Powered complete, settings: powered bondable ssp br/edr" "Simple Pairing mode: Enabled"
         "hciconfig up: exit 0" "BD Address: 00:1A:3F:00:00:01  ACL MTU: 1021:8  SCO MTU: 64:8" "UP RUNNING"
         "Features: 0xff 0xfe 0x0d 0xfe 0x98 0x19 0x09 0x83" "Name: 'qsim'" "HCI Version: 2.1 (0x4)"
         "hciconfig -a: exit 0" "hciconfig down: exit 0" "DOWN" "hciconfig up: exit 0"
         "hciconfig name: exit 0" "Name: 'drelm-box'" "hciconfig inqmode: exit 0" "Inquiry mode: Inquiry with RSSI"
         "hciconfig piscan: exit 0"
         "addr 00:1A:3F:00:00:01 version 4 manufacturer 63 class 0x000000"
         "current settings: powered connectable discoverable bondable ssp br/edr" "name drelm-box" "btmgmt info: exit 0"
         "hci0 Set Powered complete, settings: connectable discoverable bondable ssp br/edr" "btmgmt power off: exit 0"
         "btmgmt power on: exit 0" "btmgmt name: exit 0" "Name: 'set-top'"
         "Set Dev Class succeeded. Class 0x000404" "btmgmt class: exit 0" "Class: 0x000404"
         "Device Class: Audio/Video, Device conforms to the Headset profile"
         "hci0 type 1 discovering on" "hci0 dev_found: 00:1A:3F:00:00:02 type BR/EDR" "name echo"
         "hci0 dev_found: 00:1A:3F:00:00:03 type BR/EDR" "name headset"
         "hci0 dev_found: 00:1A:3F:00:00:04 type BR/EDR" "name pin-peer" "hci0 type 1 discovering off"
         "btmgmt find: exit 0"
         "hci0 new_link_key 00:1A:3F:00:00:03 type 0x04" "Paired with 00:1A:3F:00:00:03 (BR/EDR)"
         "btmgmt pair: exit 0" "00:1A:3F:00:00:03 unpaired" "btmgmt unpair: exit 0"
         "Unpairing 00:1A:3F:00:00:03 failed. status 0x06 (Not Paired)"
         "hci0 00:1A:3F:00:00:04 request PIN" "Pairing Cancelled with 00:1A:3F:00:00:04" "btmgmt cancelpair: exit 0"
         "imtu 672, omtu 672, flush_to 65535, mode 0" "00:1A:3F:00:00:02 type BR/EDR" "btmgmt con: exit 0"
         "00:1a:3f:00:00:01 00:1a:3f:00:00:02"
         "Sending ..." "l2test send: exit 0"
         "00000000: 00 00 00 00 64 00 7f 7f" "00000000: 01 00 00 00 64 00 7f 7f" "00000000: 02 00 00 00 64 00 7f 7f"
         "Extended feature mask is 0x0000" "l2test info: exit 0"
         "Can't connect: Connection refused (146)" "l2test bad psm: exit 1"
         "Can't connect: Host is down (147)" "l2test nobody: exit 1"
         "Can't set L2CAP options: Invalid argument (22)" "l2test ertm: exit 1"
         "Ping: 00:1A:3F:00:00:02 from 00:1A:3F:00:00:01 (data size 44) ..." "l2ping: exit 132"
         "Can't connect: Host is down" "l2ping nobody: exit 1" "hciconfig down: exit 0"
         "debian bluetooth: done"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --r2 --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:01
          --bt-peer addr=00:1A:3F:00:00:02,name=echo
          --bt-peer addr=00:1A:3F:00:00:03,name=headset,class=0x240404
          --bt-peer addr=00:1A:3F:00:00:04,name=pin-peer,pin=1234)

# Two boards on one radio running the same image pair and connect in
# thirteen cases (bt.init): with each of the four IO capabilities on both
# boards, with keyboard and display against itself, display yes/no and no
# input or output, and with a board that has a PIN only, each started once
# by either board; the
# pairing is asked for by btmgmt pair or by the l2test channel's link. The
# scripts answer the questions a person would on each board's console.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(debian_bt_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-debian-bluetooth.elf --ending panic --clean)
  set(debian_bt_cases "")
  foreach(i RANGE 1 13)
    string(APPEND debian_bt_cases " --expect 'case ${i}: ok'")
  endforeach()
  set(debian_bt_end "--expect 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000'")
  set(debian_bt_board "--r2 --stop-at-panic --bt socket,path=$0 --script ${CMAKE_CURRENT_LIST_DIR}/bt-pair")
  add_test(NAME user-debian-bluetooth-pair
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" ${debian_bt_cases} --expect 'board 10 done' ${debian_bt_end} -- ${debian_bt_board}-10.script --usb-bt=port=2,addr=00:1A:3F:00:00:10 > $0.log 2>&1 & a=$!; \"$@\" ${debian_bt_cases} --expect 'board 11 done' ${debian_bt_end} -- ${debian_bt_board}-11.script --usb-bt=port=2,addr=00:1A:3F:00:00:11; b=$?; wait $a; ra=$?; cat $0.log; [ $b -eq 0 ] && [ $ra -eq 0 ]"
                   ${CMAKE_BINARY_DIR}/debian-bt-pair.sock ${debian_bt_run})
  set_tests_properties(user-debian-bluetooth-pair PROPERTIES COST 10 TIMEOUT 300)
endif()
