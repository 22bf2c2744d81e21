# The USB 802.11b adapter through the wireless-extension ioctls against the
# emulator's adapter and access points: the firmware refused and the
# adapter plugged in again, settings, scan, joining with and without the
# WEP key, DHCP, ping in fragments and a TCP echo with a host program
# through the user-mode back-end, malformed and missing answers, an access
# point going away and the adapter pulled out.  A second image runs the
# access-point firmware.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(wifi_test wifi/wifi_test.cpp)
  set(wifi_fw ${CMAKE_CURRENT_BINARY_DIR}/wifi-fw)
  add_custom_command(OUTPUT ${wifi_fw}/zd1201.fw ${wifi_fw}/zd1201-ap.fw
    COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_fw.py ${wifi_fw}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_fw.py VERBATIM)
  add_custom_target(wifi_fw_files DEPENDS ${wifi_fw}/zd1201.fw ${wifi_fw}/zd1201-ap.fw)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/wifi_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /lib 0755 0 0
dir /lib/firmware 0755 0 0
file /lib/firmware/zd1201.fw ${wifi_fw}/zd1201.fw 0644 0 0
file /lib/firmware/zd1201-ap.fw ${wifi_fw}/zd1201-ap.fw 0644 0 0
file /init $<TARGET_FILE:wifi_test> 0755 0 0
")
  foreach(variant station ap)
    if(variant STREQUAL "ap")
      set(extra "zd1201.ap=1 ap")
    else()
      set(extra)
    endif()
    add_library(user-wifi-${variant}_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
    drelm_image(NAME user-wifi-${variant} CMDLINE "${DRELM_TEST_CMDLINE} ${extra}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/wifi_test.list OBJECTS user-wifi-${variant}_objs
                DEPENDS wifi_test wifi_fw_files ${wifi_fw}/zd1201.fw SLAB_DEBUG)
  endforeach()
else()
  # The host port is chosen free at run time: parallel runs of the suite
  # share the machine.
  add_test(NAME user-wifi
           COMMAND sh -c "\"$@\" --check-built || exit 1; port=$(${DRELM_PYTHON} -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'); \"$@\" -- --stop-at-panic --usb-wifi=port=1,ap=cafe:1::60,ap=home:11:0102030405:90 --usb-fault fw-refuse,port=1 --net wifi:user,hostfwd=tcp:127.0.0.1:$port-:5001 --script ${CMAKE_CURRENT_LIST_DIR}/station.script & b=$!; ${DRELM_PYTHON} $0 $port; c=$?; wait $b; r=$?; [ $c -eq 0 ] && [ $r -eq 0 ]"
                   ${CMAKE_CURRENT_LIST_DIR}/echo_client.py
                   ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-wifi-station.elf --ending panic --clean
                   --expect "zd1201 firmware upload failed: -5"
                   --expect "wlan0: ZD1201 USB Wireless interface"
                   --expect "wifi: tcp echo ok"
                   --expect "wifi tests: 11 passed, 0 failed"
                   --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  set_tests_properties(user-wifi PROPERTIES TIMEOUT 600 COST 10)
  drelm_test(NAME user-wifi-ap IMAGE user-wifi-ap ENDING panic CLEAN
    EXPECT "wlan0: ZD1201 USB Wireless interface" "wifi ap tests: 1 passed, 0 failed"
           "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
    SIMARGS --stop-at-panic --usb-wifi=port=2)
endif()

# The wireless configuration family and the wireless extensions of a
# cfg80211 device, on the software wiphy of soft_wiphy.cpp.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(nl80211_test wifi/nl80211_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/nl80211_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:nl80211_test> 0755 0 0
")
endif()
drelm_test(NAME user-nl80211 SOURCES ${CMAKE_CURRENT_LIST_DIR}/soft_wiphy.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/nl80211_test.list DEPENDS nl80211_test ENDING panic CLEAN
  EXPECT "nl80211 tests: 19 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
