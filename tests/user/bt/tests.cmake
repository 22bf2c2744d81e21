# The emulator's USB Bluetooth controller as hci0, driven from user space
# through HCI sockets (raw, monitor, control) and the management protocol;
# the script pulls it out and puts it back.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:bt_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_test.list
  DEPENDS bt_test ENDING panic CLEAN
  EXPECT "usbcore: registered new interface driver btusb"
         "new full-speed USB device number 2 using ohci-qrnl"
         "USB disconnect, device number 2"
         "bluetooth tests: 10 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56
          --script ${CMAKE_CURRENT_LIST_DIR}/unplug.script)

# The same controller sending hostile events among its answers.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_fuzz_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_fuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:bt_fuzz_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-fuzz SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_fuzz_test.list
  DEPENDS bt_fuzz_test ENDING panic CLEAN
  EXPECT "bluetooth fuzz: start" "bluetooth fuzz: survived"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,fuzz=2,fuzz-count=300)

# A controller that stops answering after three commands of its set-up:
# a second process bringing it up behind the first one's set-up is killed
# at once, and the script pulls it out with a management command waiting
# on it and again in the middle of its set-up, and puts it back each time.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_timeout_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_timeout_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:bt_timeout_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-timeout SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_timeout_test.list
  DEPENDS bt_timeout_test ENDING panic CLEAN
  EXPECT "hci0 command 0x1009 tx timeout" "bluetooth timeout: up returned -145"
         "bluetooth timeout: pulling the controller" "USB disconnect, device number 2"
         "new full-speed USB device number 3 using ohci-qrnl"
         "bluetooth timeout: pulling it during its set-up" "USB disconnect, device number 3"
         "new full-speed USB device number 4 using ohci-qrnl" "bluetooth timeout: ok"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,mute-after=3 --script ${CMAKE_CURRENT_LIST_DIR}/timeout.script)

# L2CAP sockets against an emulated echo service: the socket rules, data
# echoed in basic mode, a stream socket (enhanced retransmission only)
# refused by the basic-mode service, random calls on every kind of
# L2CAP socket and the HIDP control socket, and a controller set to an ACL
# MTU too small for any frame refusing channels.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(l2cap_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/l2cap_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
nod /dev/input/event1 0600 0 0 c 13 65
nod /dev/input/event2 0600 0 0 c 13 66
nod /dev/input/event3 0600 0 0 c 13 67
file /init $<TARGET_FILE:l2cap_test> 0755 0 0
")
endif()
drelm_test(NAME user-l2cap SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/l2cap_test.list
  DEPENDS l2cap_test ENDING panic CLEAN
  EXPECT "Bluetooth: L2CAP socket layer initialized"
         "l2cap tests: 11 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56
          --bt-peer addr=00:11:22:33:44:55,name=echo)

# Two boards on one radio: board 0A listens, board 0B connects and gets
# its data back over an enhanced-retransmission channel (SDUs of up to 4000
# bytes in segments, and a bulk transfer to a late reader), a basic one and
# a streaming one.  Boards 0C and 0D exchange over
# enhanced retransmission on a radio that loses 3% of the ACL frames each
# way: nothing is lost.  Board 0E plays a Bluetooth keyboard whose key
# presses reach board 0F's input device through a HID-profile session.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(l2pair_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-l2cap.elf --ending panic)
  set(l2pair_end "--expect 'l2cap pair tests: 1 passed, 0 failed' --expect 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000'")
  foreach(pair "l2cap-pair;0A;0B;;l2cap pair: listener done;l2cap pair: basic echoed"
               "l2cap-pair-loss;0C;0D;--bt-loss 3,seed=7;l2cap pair: listener done;l2cap pair: enhanced retransmission echoed"
               "hidp-pair;0E;0F;;hid keyboard: done;Bluetooth: Unknown key (scancode 0x95) pressed.' --expect 'Bluetooth: Unknown key (scancode 0x95) released.' --expect 'hid host: session ended' --expect 'hid host: report mode done' --expect 'hid host: idle session ended")
    list(GET pair 0 name)
    list(GET pair 1 a)
    list(GET pair 2 b)
    list(GET pair 3 loss)
    list(GET pair 4 first)
    list(GET pair 5 last)
    add_test(NAME user-${name}
             COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" --expect '${first}' ${l2pair_end} -- --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:${a} --bt socket,path=$0 ${loss} > $0.log 2>&1 & a=$!; \"$@\" --expect '${last}' ${l2pair_end} -- --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:${b} --bt socket,path=$0 ${loss}; b=$?; wait $a; ra=$?; cat $0.log; [ $b -eq 0 ] && [ $ra -eq 0 ]"
                     ${CMAKE_BINARY_DIR}/${name}.sock ${l2pair_run})
    set_tests_properties(user-${name} PROPERTIES TIMEOUT 300 COST 8)
  endforeach()
endif()

# Links and pairing with emulated peers in range: discovery, a raw client's
# link and ACL data to an L2CAP echo service, pairing through management
# (simple pairing without input and output, numeric comparison, a PIN),
# connection lists, disconnect and unpair, SCO sockets with audio frames,
# a peer the script takes out of range, and a peer that pages the board.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_link_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_link_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:bt_link_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-link SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_link_test.list
  DEPENDS bt_link_test ENDING panic CLEAN
  EXPECT "bluetooth links tests: 13 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56 --script ${CMAKE_CURRENT_LIST_DIR}/link.script
          --bt-peer addr=00:1A:3F:00:00:02,name=echo-peer
          --bt-peer addr=00:1A:3F:00:00:03,name=pin-peer,pin=1234
          --bt-peer addr=00:1A:3F:00:00:04,name=yesno-peer,io=yesno
          --bt-peer addr=00:1A:3F:00:00:06,name=pager,page-after=20000,hidden
          --bt-peer addr=00:1A:3F:00:00:07,name=shy-pin,pin=0000,hidden)

# Two boards whose controllers share one air through the socket back-end:
# one finds the other, pairs by numeric comparison, exchanges ACL data and
# carries audio over a voice link the other accepts.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_pair_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_pair_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:bt_pair_test> 0755 0 0
")
  add_library(user-bluetooth-pair_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-bluetooth-pair_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-bluetooth-pair CMDLINE "${DRELM_TEST_CMDLINE}"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_pair_test.list OBJECTS user-bluetooth-pair_objs
              DEPENDS bt_pair_test)
else()
  set(bt_pair_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-bluetooth-pair.elf --ending panic
      --expect "bluetooth pair tests: 2 passed, 0 failed"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  add_test(NAME user-bluetooth-pair
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" -- --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:0B --bt socket,path=$0 > $0.b.log 2>&1 & b=$!; \"$@\" -- --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:0A --bt socket,path=$0; a=$?; wait $b; rb=$?; cat $0.b.log; [ $a -eq 0 ] && [ $rb -eq 0 ]"
                   ${CMAKE_BINARY_DIR}/bt-pair.sock ${bt_pair_run})
  set_tests_properties(user-bluetooth-pair PROPERTIES TIMEOUT 300 COST 8)
endif()

# The same peers behind a controller that sends hostile connection and
# pairing events about the links that are up: the kernel stays whole.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_link_fuzz_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_link_fuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:bt_link_fuzz_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-link-fuzz SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_link_fuzz_test.list
  DEPENDS bt_link_fuzz_test ENDING panic CLEAN
  EXPECT "bluetooth link fuzz: start" "bluetooth link fuzz: survived"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56,fuzz=5,fuzz-count=400
          --bt-peer addr=00:1A:3F:00:00:02
          --bt-peer addr=00:1A:3F:00:00:03,pin=1234
          --bt-peer addr=00:1A:3F:00:00:04,io=yesno)

# A Bluetooth controller and an AMP controller on one board with high
# speed enabled: the AMP controller is hci1 of device type AMP, set up with
# its own reads, left out of management, and raw once high speed is off.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_amp_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_amp_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:bt_amp_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-amp SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_amp_test.list
  CMDLINE "console=ttyS0,115200 bluetooth.enable_hs=1"
  DEPENDS bt_amp_test ENDING panic CLEAN
  EXPECT "usbcore: registered new interface driver btusb"
         "bluetooth amp tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=1,addr=00:1A:3F:12:34:56 --usb-amp=port=2)

# Low energy through management with emulated LE devices in range of an
# LE controller: LE discovery finds them by name, pairing (just works and
# passkey) announces long-term keys that later prove themselves, and a
# device that refuses to pair gives an authentication failure.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_le_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_le_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:bt_le_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-le SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_le_test.list
  DEPENDS bt_le_test ENDING panic CLEAN
  EXPECT "bluetooth le tests: 6 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56,le=on
          --bt-peer addr=00:1A:3F:00:00:07,name=le-peer,le
          --bt-peer addr=00:1A:3F:00:00:08,name=le-refuser,le,le-pairing=no
          --bt-peer addr=00:1A:3F:00:00:09,name=le-shows,le,io=display,passkey=123456
          --bt-peer addr=00:1A:3F:00:00:02,name=classic)

# The same LE devices behind a controller that mixes hostile events,
# LE events about the LE links among them, into its answers.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_le_fuzz_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_le_fuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:bt_le_fuzz_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-le-fuzz SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_le_fuzz_test.list
  DEPENDS bt_le_fuzz_test ENDING panic CLEAN
  EXPECT "bluetooth le fuzz: start" "bluetooth le fuzz: survived"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56,le=on,fuzz=7,fuzz-count=600
          --bt-peer addr=00:1A:3F:00:00:07,le
          --bt-peer addr=00:1A:3F:00:00:09,le,io=display,passkey=123456)

# Two LE boards on one air: 1B advertises, 1A finds it, pairs with it over
# LE, and both announce long-term keys; then 1A's data on the LE data
# channel, over a new link encrypted with the stored key, comes back.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  set(le_pair_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-bluetooth-le.elf --ending panic)
  set(le_pair_end "--expect 'le pair tests: 2 passed, 0 failed' --expect 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000'")
  add_test(NAME user-bluetooth-le-pair
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" --expect 'le pair: responder has its key' --expect 'le pair: responder echoed over LE' ${le_pair_end} -- --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:1B,le=on --bt socket,path=$0 > $0.b.log 2>&1 & b=$!; \"$@\" --expect 'le pair: initiator has its key' --expect 'le pair: echoed over an encrypted LE link' ${le_pair_end} -- --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:00:00:1A,le=on --bt socket,path=$0; a=$?; wait $b; rb=$?; cat $0.b.log; [ $a -eq 0 ] && [ $rb -eq 0 ]"
                   ${CMAKE_BINARY_DIR}/bt-le-pair.sock ${le_pair_run})
  set_tests_properties(user-bluetooth-le-pair PROPERTIES TIMEOUT 300 COST 8)
endif()

# Two boards, each with a Bluetooth and an AMP controller on one air, high
# speed enabled: 0A pairs with 0B, opens an enhanced-retransmission channel
# preferring AMP whose data then crosses the AMP controllers, echoed whole,
# and moves it back to BR/EDR, where it still carries data.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_amp_pair_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_amp_pair_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:bt_amp_pair_test> 0755 0 0
")
  add_library(user-bluetooth-amp-pair_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-bluetooth-amp-pair_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-bluetooth-amp-pair CMDLINE "${DRELM_TEST_CMDLINE} bluetooth.enable_hs=1"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_amp_pair_test.list OBJECTS user-bluetooth-amp-pair_objs
              DEPENDS bt_amp_pair_test SLAB_DEBUG)
else()
  set(bt_amp_pair_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-bluetooth-amp-pair.elf --ending panic --clean)
  set(bt_amp_pair_end "--expect 'bluetooth amp pair tests: 2 passed, 0 failed' --expect 'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000'")
  add_test(NAME user-bluetooth-amp-pair
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" --expect 'bluetooth amp pair: echoed' ${bt_amp_pair_end} -- --stop-at-panic --usb-bt=port=1,addr=00:1A:3F:00:00:0B --usb-amp=port=2,addr=00:1A:3F:00:01:0B,assoc=400 --bt socket,path=$0 > $0.b.log 2>&1 & b=$!; \"$@\" --expect 'bluetooth amp pair: data over AMP' --expect 'bluetooth amp pair: data over BR/EDR' ${bt_amp_pair_end} -- --stop-at-panic --usb-bt=port=1,addr=00:1A:3F:00:00:0A --usb-amp=port=2,addr=00:1A:3F:00:01:0A --bt socket,path=$0; a=$?; wait $b; rb=$?; cat $0.b.log; [ $a -eq 0 ] && [ $rb -eq 0 ]"
                   ${CMAKE_BINARY_DIR}/bt-amp-pair.sock ${bt_amp_pair_run})
  set_tests_properties(user-bluetooth-amp-pair PROPERTIES TIMEOUT 300 COST 8)
endif()

# A Bluetooth keyboard among the emulated peers: the program finds it (its
# name, the HID service, a keyboard's class of device), pairs with it,
# opens its HID channels and hands them to the kernel as a boot-protocol
# session and as a HID device with a boot keyboard's report descriptor;
# what the script types arrives on the input device key by key; the first
# session ends when the keyboard pulls its virtual cable, the second when
# it leaves.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_hid_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_hid_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
nod /dev/input/event1 0600 0 0 c 13 65
nod /dev/input/event2 0600 0 0 c 13 66
nod /dev/input/event3 0600 0 0 c 13 67
file /init $<TARGET_FILE:bt_hid_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-hid SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_hid_test.list
  DEPENDS bt_hid_test ENDING panic CLEAN
  EXPECT "bluetooth hid: keys arrived, keyboard leaving"
         "bluetooth hid tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56 --script ${CMAKE_CURRENT_LIST_DIR}/hid.script
          --bt-peer addr=00:1A:3F:00:00:07,hid-keyboard)

# A hostile peer: a keyboard with an echo service in every L2CAP mode that
# mixes bad signalling, A2MP, ERTM, HID and ACL-framing frames into its
# traffic while the program runs channels and a HID session with it.  High
# speed is on, so that the AMP manager takes the frames on channel 3.  A run
# takes under a billion instructions: the budget ends one that waits forever.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(bt_peer_fuzz_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bt_peer_fuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /dev/input 0755 0 0
nod /dev/input/event0 0600 0 0 c 13 64
file /init $<TARGET_FILE:bt_peer_fuzz_test> 0755 0 0
")
endif()
drelm_test(NAME user-bluetooth-peer-fuzz SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/bt_peer_fuzz_test.list
  CMDLINE "${DRELM_TEST_CMDLINE} bluetooth.enable_hs=1"
  DEPENDS bt_peer_fuzz_test ENDING panic CLEAN BUDGET 4000000000
  EXPECT "bluetooth peer fuzz: start" "bluetooth peer fuzz: survived"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56
          --bt-peer addr=00:1A:3F:00:00:08,hid-keyboard,ertm,fuzz=3,fuzz-count=400)
# A seed whose run, with the kernel of this change but without its fix,
# leaves a stream socket's reader waiting forever on an empty SDU that poll
# had reported as data.
drelm_test(NAME user-bluetooth-peer-fuzz-42 IMAGE user-bluetooth-peer-fuzz ENDING panic CLEAN BUDGET 4000000000
  EXPECT "bluetooth peer fuzz: start" "bluetooth peer fuzz: survived"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --usb-bt=port=2,addr=00:1A:3F:12:34:56
          --bt-peer addr=00:1A:3F:00:00:08,hid-keyboard,ertm,fuzz=42,fuzz-count=5000)
