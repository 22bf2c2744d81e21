# Sockets from user space: socket calls and the multiplexer, options,
# netlink addressing and delivery, routing netlink, the packet filter and
# the /proc/net files.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sock_test net/sock_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sock_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:sock_test> 0755 0 0
")
endif()

drelm_test(NAME user-sock SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sock_test.list
  DEPENDS sock_test ENDING panic
  EXPECT "NET: Registered protocol family 16"
         "A link change request failed with some changes committed already. Interface lo may have been left with an inconsistent configuration, please check."
         "sock tests: 15 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Network devices from user space: routing netlink link messages on eth0
# (cabled to the user-mode back-end).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(netdev_test net/netdev_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/netdev_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:netdev_test> 0755 0 0
")
endif()

drelm_test(NAME user-netdev SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/netdev_test.list
  DEPENDS netdev_test ENDING panic
  EXPECT "qnlemac: registered interface #0 at 0x10080000 as 'eth0'" "PF_BRIDGE: RTM_NEWNEIGH with invalid ifindex"
         "PF_BRIDGE: RTM_NEWNEIGH with unknown ifindex" "PF_BRIDGE: RTM_NEWNEIGH with invalid address"
         "PF_BRIDGE: RTM_NEWNEIGH with invalid ether address" "PF_BRIDGE: RTM_DELNEIGH with invalid ifindex"
         "PF_BRIDGE: RTM_SETLINK with unknown ifindex" "netdev tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user)

# IPv4 on eth0 against the user-mode back-end: configuration, ping of the
# gateway, UDP over loopback with fragmentation, options and /proc/net;
# the recorded frames are checked by tshark.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(inet_test net/inet_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/inet_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:inet_test> 0755 0 0
")
endif()

drelm_test(NAME user-inet SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/inet_test.list
  DEPENDS inet_test ENDING panic
  EXPECT "inet tests: 24 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user --pcap ${CMAKE_BINARY_DIR}/user-inet.pcap)
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  find_program(TSHARK tshark)
  if(TSHARK)
    add_test(NAME inet-pcap
             COMMAND sh -c "${TSHARK} -r ${CMAKE_BINARY_DIR}/user-inet.pcap -Y 'icmp.type == 0 && ip.src == 10.0.2.2 && ip.dst == 10.0.2.15 && icmp.ident == 0x1234' | grep -c . | grep -qx 3 && ${TSHARK} -r ${CMAKE_BINARY_DIR}/user-inet.pcap -o ip.check_checksum:TRUE -Y 'icmp.type == 8 && icmp.ident == 0x1234 && ip.src == 10.0.2.15 && ip.checksum.status == \"Good\" && icmp.checksum.status == \"Good\"' | grep -c . | grep -qx 3 && ${TSHARK} -r ${CMAKE_BINARY_DIR}/user-inet.pcap -Y 'igmp.type == 0x16 && ip.src == 10.0.2.15 && ip.dst == 239.1.2.3 && igmp.maddr == 239.1.2.3' | grep -q IGMP && ${TSHARK} -r ${CMAKE_BINARY_DIR}/user-inet.pcap -o ip.check_checksum:TRUE -Y 'igmp.type == 0x22 && ip.dst == 224.0.0.22 && igmp.checksum.status == \"Good\" && igmp.maddr == 239.1.2.4 && igmp.record_type == 5 && igmp.saddr == 10.0.2.2' | grep -q IGMP && ${TSHARK} -r ${CMAKE_BINARY_DIR}/user-inet.pcap -Y 'igmp.type == 0x22 && igmp.maddr == 239.1.2.4 && igmp.record_type == 4 && igmp.saddr == 10.0.2.7' | grep -q IGMP && ${TSHARK} -r ${CMAKE_BINARY_DIR}/user-inet.pcap -Y 'igmp.type == 0x22 && igmp.maddr == 239.1.2.4 && igmp.record_type == 3 && igmp.num_src == 0' | grep -q IGMP")
    set_tests_properties(user-inet PROPERTIES FIXTURES_SETUP inet_pcap)
    set_tests_properties(inet-pcap PROPERTIES FIXTURES_REQUIRED inet_pcap)
  endif()
endif()

# Two boards on one segment through the socket back-end: ARP, ping and
# UDP echo with datagrams up to 65507 bytes in fragments; both frame
# records are checked by tshark.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(inet_pair_test net/inet_pair_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/inet_pair_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:inet_pair_test> 0755 0 0
")
  add_library(user-inet-pair_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-inet-pair_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-inet-pair CMDLINE "${DRELM_TEST_CMDLINE}"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/inet_pair_test.list OBJECTS user-inet-pair_objs
              DEPENDS inet_pair_test)
else()
  set(pair_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-inet-pair.elf --ending panic
      --expect "pair tests: 1 passed, 0 failed"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  set(pair_sock ${CMAKE_BINARY_DIR}/inet-pair.sock)
  add_test(NAME user-inet-pair
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0a:01 --pcap ${CMAKE_BINARY_DIR}/inet-pair-a.pcap > ${CMAKE_BINARY_DIR}/inet-pair-a.log 2>&1 & a=$!; \"$@\" -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0a:02 --pcap ${CMAKE_BINARY_DIR}/inet-pair-b.pcap; b=$?; wait $a; ra=$?; cat ${CMAKE_BINARY_DIR}/inet-pair-a.log; [ $b -eq 0 ] && [ $ra -eq 0 ]"
                   ${pair_sock} ${pair_run})
  set_tests_properties(user-inet-pair PROPERTIES TIMEOUT 300)
  find_program(TSHARK tshark)
  if(TSHARK)
    add_test(NAME inet-pair-pcap
             COMMAND sh -c "${TSHARK} -r ${CMAKE_BINARY_DIR}/inet-pair-b.pcap -o ip.check_checksum:TRUE -Y 'ip.flags.mf == 1 && ip.src == 10.0.0.2 && ip.checksum.status == \"Good\"' | grep -q . && ${TSHARK} -r ${CMAKE_BINARY_DIR}/inet-pair-b.pcap -Y 'arp.opcode == 2 && arp.src.proto_ipv4 == 10.0.0.1' | grep -q . && ${TSHARK} -r ${CMAKE_BINARY_DIR}/inet-pair-b.pcap -o udp.check_checksum:TRUE -Y 'udp.srcport == 7000 && udp.checksum.status == \"Bad\"' | grep -c . | grep -qx 0 && ${TSHARK} -r ${CMAKE_BINARY_DIR}/inet-pair-a.pcap -Y 'igmp.maddr == 239.9.9.9' | grep -q IGMP")
    set_tests_properties(user-inet-pair PROPERTIES FIXTURES_SETUP inet_pair_pcap)
    set_tests_properties(inet-pair-pcap PROPERTIES FIXTURES_REQUIRED inet_pair_pcap)
  endif()
endif()

# A UDP echo server on the board answers a host program through a port the
# user-mode back-end forwards to port 7: datagrams from one byte to the
# largest, in fragments both ways, come back intact.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(udp_echo_test net/udp_echo_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/udp_echo_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:udp_echo_test> 0755 0 0
")
  add_library(user-hostfwd_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-hostfwd_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-hostfwd CMDLINE "${DRELM_TEST_CMDLINE}"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/udp_echo_test.list OBJECTS user-hostfwd_objs
              DEPENDS udp_echo_test)
else()
  # The host port is chosen free at run time: parallel runs of the suite
  # share the machine.
  add_test(NAME user-hostfwd
           COMMAND sh -c "\"$@\" --check-built || exit 1; port=$(${DRELM_PYTHON} -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'); \"$@\" -- --stop-at-panic --net user,hostfwd=udp::$port-:7 & b=$!; ${DRELM_PYTHON} $0 $port; c=$?; wait $b; r=$?; [ $c -eq 0 ] && [ $r -eq 0 ]"
                   ${CMAKE_CURRENT_LIST_DIR}/udp_echo_client.py
                   ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-hostfwd.elf --ending panic
                   --expect "udp echo tests: 1 passed, 0 failed"
                   --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  set_tests_properties(user-hostfwd PROPERTIES TIMEOUT 300)
endif()

# Policy rules, get-route requests, tables by id and the routing /proc
# files, on loopback alone.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(route_test net/route_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/route_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:route_test> 0755 0 0
")
endif()

drelm_test(NAME user-route SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/route_test.list
  DEPENDS route_test ENDING panic
  EXPECT "route tests: 10 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Malformed frames from a hostile peer on eth0's segment (the emulator's
# fuzzing back-end): dropped and counted, never an oops; afterwards the
# stack still works.  A few thousand frames here; the long run sends three
# hundred thousand.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(netfuzz_test net/netfuzz_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/netfuzz_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:netfuzz_test> 0755 0 0
")
endif()

# The software wiphy gives the random wireless configuration requests an
# interface to act on.
drelm_test(NAME user-netfuzz SOURCES image.cpp ${CMAKE_CURRENT_LIST_DIR}/../wifi/soft_wiphy.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/netfuzz_test.list
  DEPENDS netfuzz_test ENDING panic CLEAN
  EXPECT "netfuzz: survived 4000 frames" "netfuzz: survived 6000 netlink requests"
         "netfuzz tests: 3 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net fuzz,seed=1,count=4000,gap=150)

drelm_test(NAME user-netfuzz-long IMAGE user-netfuzz ENDING panic CLEAN LONG TIMEOUT 7200 BUDGET 4000000000000
  EXPECT "netfuzz: survived 300000 frames" "netfuzz tests: 3 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net fuzz,seed=2,count=300000,gap=150)

# Unix-domain sockets: names, the three socket types, passed descriptors
# and credentials, the in-flight collector and /proc/net/unix.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(unix_test net/unix_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/unix_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:unix_test> 0755 0 0
")
endif()

drelm_test(NAME user-unix SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/unix_test.list
  DEPENDS unix_test ENDING panic CLEAN
  EXPECT "unix tests: 10 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Packet sockets on loopback and eth0: the three types, options, filters,
# statistics, rings of the three formats, transmit rings and fanout; the
# frames sent on eth0 are found in the pcap by tshark.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(packet_test net/packet_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packet_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:packet_test> 0755 0 0
")
endif()

drelm_test(NAME user-packet SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/packet_test.list
  DEPENDS packet_test ENDING panic CLEAN
  EXPECT "packet tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user --pcap ${CMAKE_BINARY_DIR}/user-packet.pcap)
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  find_program(TSHARK tshark)
  if(TSHARK)
    add_test(NAME packet-pcap
             COMMAND sh -c "f=${CMAKE_BINARY_DIR}/user-packet.pcap; for m in raw-frame-marker vlan-frame-marker dgram-frame-marker spkt-frame-marker ring-frame-marker; do grep -aq $m $f || { echo missing $m; exit 1; }; done; ${TSHARK} -r $f -Y 'vlan.id == 5 && vlan.etype == 0x88b5 && frame.len == 1518' | grep -c . | grep -qx 1 && ${TSHARK} -r $f -Y 'eth.dst == ff:ff:ff:ff:ff:ff && (eth.type == 0x88b5 || vlan.etype == 0x88b5)' | grep -c . | grep -qx 5 && ${TSHARK} -r $f -Y 'eth.type == 0x88b5 && frame.len == 60 && eth.src == 02:00:00:00:00:01' | grep -c . | grep -qx 3")
    set_tests_properties(user-packet PROPERTIES FIXTURES_SETUP packet_pcap)
    set_tests_properties(packet-pcap PROPERTIES FIXTURES_REQUIRED packet_pcap)
  endif()
endif()

# IPsec from user space: its sysctls, the per-socket policy option without
# a key manager and with one loaded as a module (tests/user/modules), ESP
# in UDP on encapsulating sockets, and loopback traffic with IPsec on.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(xfrm_test net/xfrm_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/xfrm_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /lib 0755 0 0
dir /lib/modules 0755 0 0
file /lib/modules/xfrm_testkm.ko ${CMAKE_CURRENT_BINARY_DIR}/modules/xfrm_testkm.ko 0644 0 0
file /init $<TARGET_FILE:xfrm_test> 0755 0 0
")
endif()

drelm_test(NAME user-xfrm SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/xfrm_test.list
  DEPENDS xfrm_test xfrm_testkm_ko ENDING panic CLEAN
  EXPECT "xfrm tests: 5 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
# Packet sockets of every kind on one board receive the frames a second
# board sends on the shared segment; the receiving board's pcap holds the
# same frames.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(packet_pair_test net/packet_pair_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packet_pair_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:packet_pair_test> 0755 0 0
")
  add_library(user-packet-pair_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-packet-pair_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-packet-pair CMDLINE "${DRELM_TEST_CMDLINE}"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/packet_pair_test.list OBJECTS user-packet-pair_objs
              DEPENDS packet_pair_test)
else()
  set(ppair_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-packet-pair.elf --ending panic
      --expect "packet pair tests: 1 passed, 0 failed"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  set(ppair_sock ${CMAKE_BINARY_DIR}/packet-pair.sock)
  add_test(NAME user-packet-pair
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0b:01 --pcap ${CMAKE_BINARY_DIR}/packet-pair-a.pcap > ${CMAKE_BINARY_DIR}/packet-pair-a.log 2>&1 & a=$!; \"$@\" -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0b:02 --pcap ${CMAKE_BINARY_DIR}/packet-pair-b.pcap; b=$?; wait $a; ra=$?; cat ${CMAKE_BINARY_DIR}/packet-pair-a.log; [ $b -eq 0 ] && [ $ra -eq 0 ]"
                   ${ppair_sock} ${ppair_run})
  set_tests_properties(user-packet-pair PROPERTIES TIMEOUT 300)
  find_program(TSHARK tshark)
  if(TSHARK)
    add_test(NAME packet-pair-pcap
             COMMAND sh -c "${TSHARK} -r ${CMAKE_BINARY_DIR}/packet-pair-b.pcap -Y 'eth.src == 02:00:00:00:0b:01 && eth.type == 0x88b5' | grep -c . | grep -qx 13 && ${TSHARK} -r ${CMAKE_BINARY_DIR}/packet-pair-b.pcap -Y 'eth.dst == 02:00:00:00:0b:99 && frame.len == 80' | grep -c . | grep -qx 1 && ${TSHARK} -r ${CMAKE_BINARY_DIR}/packet-pair-b.pcap -Y 'eth.src == 02:00:00:00:0b:01 && frame.len == 1514' | grep -c . | grep -qx 1")
    set_tests_properties(user-packet-pair PROPERTIES FIXTURES_SETUP packet_pair_pcap)
    set_tests_properties(packet-pair-pcap PROPERTIES FIXTURES_REQUIRED packet_pair_pcap)
  endif()
endif()

# Configuration at boot from "ip=": DHCP against the user-mode back-end's
# server, and a static line; a program checks what was set.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(ipconfig_test net/ipconfig_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ipconfig_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:ipconfig_test> 0755 0 0
")
endif()

drelm_test(NAME boot-ipconfig-dhcp SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ipconfig_test.list
  CMDLINE "console=ttyS0,115200 ip=dhcp"
  DEPENDS ipconfig_test ENDING panic CLEAN
  EXPECT "Sending DHCP requests ."
         "IP-Config: Got DHCP answer from 10.0.2.2, my address is 10.0.2.15"
         "IP-Config: Complete:"
         "     device=eth0, hwaddr=02:00:00:00:00:01, ipaddr=10.0.2.15, mask=255.255.255.0, gw=10.0.2.2"
         "     host=qsim, domain=, nis-domain=(none)"
         "     bootserver=10.0.2.2, rootserver=10.0.2.2, rootpath="
         "     nameserver0=10.0.2.3"
         "ipconfig tests: 2 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user)

drelm_test(NAME boot-ipconfig-static SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ipconfig_test.list
  CMDLINE "console=ttyS0,115200 ip=10.0.2.15::10.0.2.2:255.255.255.0:box.lan:eth0:off:10.0.2.3 static"
  DEPENDS ipconfig_test ENDING panic CLEAN
  EXPECT "IP-Config: Complete:"
         "     device=eth0, hwaddr=02:00:00:00:00:01, ipaddr=10.0.2.15, mask=255.255.255.0, gw=10.0.2.2"
         "     host=box, domain=, nis-domain=lan"
         "ipconfig tests: 2 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user)

# A DHCP server that offers MTU 65535 and a host name of 63 characters, to
# a board whose class identifier takes 250: eth0 keeps the 1500 its frames
# carry, the boot's configuration goes on, and the request's options stop
# at the end of their area with the end option (the class identifier left
# out); tshark reads the frames.
string(REPEAT "c" 250 dhcp_class)
string(REPEAT "h" 63 dhcp_host)
drelm_test(NAME boot-ipconfig-dhcp-options SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/ipconfig_test.list
  CMDLINE "console=ttyS0,115200 ip=dhcp dhcpclass=${dhcp_class} mtu"
  DEPENDS ipconfig_test ENDING panic CLEAN
  EXPECT "IP-Config: Got DHCP answer from 10.0.2.2, my address is 10.0.2.15"
         "IP-Config: Unable to set interface mtu to 65535 (-22)"
         "IP-Config: Complete:"
         "ipconfig tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic --net user,dhcp-mtu=65535,dhcp-hostname=${dhcp_host}
          --pcap ${CMAKE_BINARY_DIR}/ipconfig-options.pcap)
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  find_program(TSHARK tshark)
  if(TSHARK)
    add_test(NAME ipconfig-options-pcap
             COMMAND sh -c "f=${CMAKE_BINARY_DIR}/ipconfig-options.pcap; ${TSHARK} -r $f -Y 'dhcp.option.interface_mtu == 65535 && dhcp.option.dhcp == 2' | grep -q . && ${TSHARK} -r $f -Y 'frame.len > 1514' | grep -c . | grep -qx 0 && ${TSHARK} -r $f -Y 'ip.src == 10.0.2.15 && ip.flags.mf == 1' | grep -q . && ${TSHARK} -r $f -Y 'dhcp.option.dhcp == 3 && dhcp.option.hostname == \"${dhcp_host}\" && dhcp.option.end == 255 && ip.len == 576 && !dhcp.option.vendor_class_id && !_ws.malformed' | grep -c . | grep -qx 1 && ${TSHARK} -r $f -Y 'dhcp.option.dhcp == 1 && dhcp.option.vendor_class_id == \"${dhcp_class}\" && dhcp.option.end == 255' | grep -q .")
    set_tests_properties(boot-ipconfig-dhcp-options PROPERTIES FIXTURES_SETUP ipconfig_options_pcap)
    set_tests_properties(ipconfig-options-pcap PROPERTIES FIXTURES_REQUIRED ipconfig_options_pcap)
  endif()
endif()

# Control records on sendmsg, by root and by uid 65534: chains whose
# lengths wrap, step back or pad to nothing are refused on UDP, raw, ping,
# Unix and netlink sockets and packet sockets ignore them; no call may
# stay in the kernel (tests/user/progs/cmsg_test.cpp).
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(cmsg_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cmsg_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:cmsg_test> 0755 0 0
")
endif()

drelm_test(NAME user-cmsg SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/cmsg_test.list
  DEPENDS cmsg_test ENDING panic CLEAN
  EXPECT "cmsg root: 0 failed" "cmsg nobody: 0 failed" "cmsg tests: all passed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
