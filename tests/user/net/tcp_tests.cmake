# TCP from user space: loopback connections with the socket calls, their
# options and the /proc/net files.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_test net/tcp_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_test.list
  DEPENDS tcp_test ENDING panic CLEAN
  EXPECT "tcp tests: 20 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300)

# Fast Open on the server side with SYNs made by hand on a raw socket, and
# the key setting.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_fastopen_test net/tcp_fastopen_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_fastopen_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_fastopen_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp-fastopen SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_fastopen_test.list
  DEPENDS tcp_fastopen_test ENDING panic CLEAN
  EXPECT "tcp fastopen tests: 2 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300)

# Splicing between TCP sockets and pipes, and the direct copy into a
# sleeping reader.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_splice_test net/tcp_splice_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_splice_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_splice_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp-splice SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_splice_test.list
  DEPENDS tcp_splice_test ENDING panic CLEAN
  EXPECT "tcp splice tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300)

# Bulk transfers over eth0, 4 MiB each way per congestion control.  One
# program serves as the board behind the user-mode back-end (the host
# program checks what comes back by SHA-256) and as both boards of a pair on
# one segment, where the client board names the congestion control on its
# command line and the other board's MAC loses, duplicates and reorders
# frames at seeded rates.
set(tcp_bulk_ccs reno cubic)
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_bulk_test net/tcp_bulk_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_bulk_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_bulk_test> 0755 0 0
")
  foreach(cc IN LISTS tcp_bulk_ccs)
    add_library(user-tcp-bulk-${cc}_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
    target_compile_options(user-tcp-bulk-${cc}_objs PRIVATE ${DRELM_KERNEL_CHECKS})
    drelm_image(NAME user-tcp-bulk-${cc} CMDLINE "${DRELM_TEST_CMDLINE} ${cc}"
                ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_bulk_test.list OBJECTS user-tcp-bulk-${cc}_objs
                DEPENDS tcp_bulk_test)
  endforeach()
else()
  set(bulk_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim> --ending panic --clean
      --expect "tcp bulk tests: 1 passed, 0 failed"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  # Board and host, Reno then CUBIC, on a clean link and with 1% loss.
  foreach(variant clean loss1)
    if(variant STREQUAL "clean")
      set(fault)
    else()
      set(fault "--net-fault loss=0.01,seed=5")
    endif()
    add_test(NAME user-tcp-host-${variant}
             COMMAND sh -c "\"$@\" --check-built || exit 1; port=$(${DRELM_PYTHON} -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'); \"$@\" -- --stop-at-panic --net user,hostfwd=tcp:127.0.0.1:$port-:5001 ${fault} --pcap ${CMAKE_BINARY_DIR}/user-tcp-host-${variant}.pcap & b=$!; ${DRELM_PYTHON} $0 $port reno cubic; c=$?; wait $b; r=$?; [ $c -eq 0 ] && [ $r -eq 0 ]"
                     ${CMAKE_CURRENT_LIST_DIR}/tcp_bulk_client.py
                     ${bulk_run} --image ${KERNEL_BUILD_DIR}/images/user-tcp-bulk-reno.elf)
    set_tests_properties(user-tcp-host-${variant} PROPERTIES TIMEOUT 900)
  endforeach()
  # What the board sent to the host: every segment within one MSS and with
  # a good checksum.
  find_program(TSHARK tshark)
  if(TSHARK)
    set(pcap ${CMAKE_BINARY_DIR}/user-tcp-host-clean.pcap)
    add_test(NAME tcp-host-pcap
             COMMAND sh -c "${TSHARK} -r ${pcap} -o tcp.check_checksum:TRUE -Y 'ip.src == 10.0.2.15 && tcp.checksum.status == \"Bad\"' | grep -c . | grep -qx 0 && ${TSHARK} -r ${pcap} -Y 'ip.src == 10.0.2.15 && tcp.len > 1460' | grep -c . | grep -qx 0 && ${TSHARK} -r ${pcap} -o tcp.check_checksum:TRUE -Y 'ip.src == 10.0.2.15 && tcp.len == 1460 && tcp.checksum.status == \"Good\"' | grep -q .")
    set_tests_properties(user-tcp-host-clean PROPERTIES FIXTURES_SETUP tcp_host_pcap)
    set_tests_properties(tcp-host-pcap PROPERTIES FIXTURES_REQUIRED tcp_host_pcap)
  endif()
  # Two boards: each congestion control at 1% and 5% loss with
  # duplication and reordering.
  foreach(cc IN LISTS tcp_bulk_ccs)
    foreach(rate 1 5)
      set(name user-tcp-pair-${cc}-loss${rate})
      set(fault "loss=0.0${rate},dup=0.0${rate},reorder=0.0${rate},seed=${rate}7")
      add_test(NAME ${name}
               COMMAND sh -c "rm -f \"$0\"; \"$@\" --image ${KERNEL_BUILD_DIR}/images/user-tcp-bulk-${cc}.elf --check-built || exit 1; \"$@\" --image ${KERNEL_BUILD_DIR}/images/user-tcp-bulk-${cc}.elf -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0a:01 --net-fault ${fault} > $0.log 2>&1 & a=$!; \"$@\" --image ${KERNEL_BUILD_DIR}/images/user-tcp-bulk-${cc}.elf -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0a:02; b=$?; wait $a; ra=$?; cat $0.log; [ $b -eq 0 ] && [ $ra -eq 0 ]"
                       ${CMAKE_BINARY_DIR}/${name}.sock ${bulk_run})
      set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
      if(rate EQUAL 5)
        set_tests_properties(${name} PROPERTIES COST 8)
      endif()
    endforeach()
  endforeach()
  # The TCP throughput benchmark (not a test): `make bench` runs the
  # two-board transfers clean and with 1% loss and prints bytes per emulated
  # second and instructions per byte over the transfers alone; the boot logs
  # go to tcp-bench/.
  add_custom_target(bench-tcp
    COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/run-tcp-bench.py $<TARGET_FILE:qsim> ${KERNEL_BUILD_DIR}/images
            ${CMAKE_BINARY_DIR}/tcp-bench
    DEPENDS qsim kernel
    USES_TERMINAL
    VERBATIM
    COMMENT "TCP bulk throughput between two boards")
  if(TARGET bench)
    add_dependencies(bench bench-tcp)
  endif()
endif()

# Cookie transactions and the IP options a listener echoes, seen on a raw
# socket over loopback.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_cookie_test net/tcp_cookie_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_cookie_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_cookie_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp-cookie SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_cookie_test.list
  DEPENDS tcp_cookie_test ENDING panic CLEAN
  EXPECT "tcp cookie tests: 6 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300)

# TCP through netlink: the metrics family and socket diagnostics, with
# loopback connections to report on.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_nl_test net/tcp_nl_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_nl_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_nl_test> 0755 0 0
")
endif()

drelm_test(NAME user-tcp-nl SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_nl_test.list
  DEPENDS tcp_nl_test ENDING panic CLEAN
  EXPECT "tcp-nl tests: 2 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Path-MTU reduction between two boards: the receiving board answers the
# sender's full-size segments with "fragmentation needed" (next hop MTU
# 1000); the stream completes, and the sender's capture shows it went on in
# segments that fit.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_pmtu_test net/tcp_pmtu_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_pmtu_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_pmtu_test> 0755 0 0
")
  add_library(user-tcp-pmtu_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-tcp-pmtu_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-tcp-pmtu CMDLINE "${DRELM_TEST_CMDLINE}"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_pmtu_test.list OBJECTS user-tcp-pmtu_objs
              DEPENDS tcp_pmtu_test)
else()
  set(pmtu_run ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
      --image ${KERNEL_BUILD_DIR}/images/user-tcp-pmtu.elf --ending panic --clean
      --expect "tcp pmtu tests: 1 passed, 0 failed"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  set(pmtu_a ${CMAKE_BINARY_DIR}/user-tcp-pmtu-a)
  add_test(NAME user-tcp-pmtu
           COMMAND sh -c "rm -f \"$0\"; \"$@\" --check-built || exit 1; \"$@\" -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0a:01 --pcap ${pmtu_a}.pcap > ${pmtu_a}.log 2>&1 & a=$!; \"$@\" -- --stop-at-panic --net socket,path=$0 --env ETH0_HWADDR=02:00:00:00:0a:02; b=$?; wait $a; ra=$?; cat ${pmtu_a}.log; [ $b -eq 0 ] && [ $ra -eq 0 ]"
                   ${CMAKE_BINARY_DIR}/user-tcp-pmtu.sock ${pmtu_run})
  set_tests_properties(user-tcp-pmtu PROPERTIES TIMEOUT 300)
  find_program(TSHARK tshark)
  if(TSHARK)
    # The ICMP reached the sender, and after the last one it sent no
    # oversized segment but went on in full segments that fit.
    add_test(NAME tcp-pmtu-pcap
             COMMAND sh -c "p=${pmtu_a}.pcap; last=$(${TSHARK} -r $p -Y 'icmp.type == 3 && icmp.code == 4 && icmp.mtu == 1000' -T fields -e frame.number | tail -n 1); [ -n \"$last\" ] && ${TSHARK} -r $p -Y \"frame.number > $last && ip.src == 10.0.0.1 && ip.len > 1000\" | grep -c . | grep -qx 0 && [ $(${TSHARK} -r $p -Y \"frame.number > $last && ip.src == 10.0.0.1 && tcp.len > 900 && ip.len <= 1000\" | grep -c .) -gt 100 ]")
    set_tests_properties(user-tcp-pmtu PROPERTIES FIXTURES_SETUP tcp_pmtu_pcap)
    set_tests_properties(tcp-pmtu-pcap PROPERTIES FIXTURES_REQUIRED tcp_pmtu_pcap)
  endif()
endif()

# TCP gives its memory back: after echoes, connections the board closes
# first and write queues purged by resets, every slab cache and MemFree
# return once the sockets are gone; over loopback, and with a program on the
# host through the user-mode back-end (the host's program is given the
# board's process and stops once it has ended).  /proc/net/sockstat's "mem"
# counts a receive queue nobody reads, FINs that cannot leave (loopback
# down), SYNs to a silent peer and Fast Open data in children not yet
# accepted, and is 0 again once they are gone.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tcp_mem_test net/tcp_mem_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tcp_mem_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /proc 0755 0 0
file /init $<TARGET_FILE:tcp_mem_test> 0755 0 0
")
  add_library(user-tcp-mem-host_objs OBJECT ${CMAKE_CURRENT_LIST_DIR}/../image.cpp)
  target_compile_options(user-tcp-mem-host_objs PRIVATE ${DRELM_KERNEL_CHECKS})
  drelm_image(NAME user-tcp-mem-host CMDLINE "${DRELM_TEST_CMDLINE} host"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_mem_test.list OBJECTS user-tcp-mem-host_objs
              DEPENDS tcp_mem_test SLAB_DEBUG)
else()
  set(pcap ${CMAKE_BINARY_DIR}/user-tcp-mem-host.pcap)
  add_test(NAME user-tcp-mem-host
           COMMAND sh -c "\"$@\" --check-built || exit 1; port=$(${DRELM_PYTHON} -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'); \"$@\" -- --stop-at-panic --net user,hostfwd=tcp:127.0.0.1:$port-:7 --pcap ${pcap} & b=$!; ${DRELM_PYTHON} $0 $port $b; c=$?; wait $b; r=$?; [ $c -eq 0 ] && [ $r -eq 0 ]"
                   ${CMAKE_CURRENT_LIST_DIR}/tcp_mem_client.py
                   ${DRELM_PYTHON} ${CMAKE_SOURCE_DIR}/tools/run-test.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-tcp-mem-host.elf --ending panic --clean
                   --expect "tcp mem tests: 1 passed, 0 failed"
                   --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000")
  set_tests_properties(user-tcp-mem-host PROPERTIES TIMEOUT 600)
  # Short frames the board sent (bare ACKs, FINs, ARP replies) are padded
  # to the minimum length with zeros: tshark shows zero padding as
  # eth.padding and anything else as eth.trailer.
  find_program(TSHARK tshark)
  if(TSHARK)
    set(board "eth.src == 02:00:00:00:00:01")
    add_test(NAME tcp-mem-pcap
             COMMAND sh -c "${TSHARK} -r ${pcap} -Y '${board} && eth.trailer' | grep -c . | grep -qx 0 && ${TSHARK} -r ${pcap} -Y '${board} && eth.padding && tcp.flags.fin == 1' | grep -q . && ${TSHARK} -r ${pcap} -Y '${board} && eth.padding && tcp.len == 0 && tcp.flags == 0x010' | grep -q . && ${TSHARK} -r ${pcap} -Y '${board} && eth.padding && arp.opcode == 2' | grep -q .")
    set_tests_properties(user-tcp-mem-host PROPERTIES FIXTURES_SETUP tcp_mem_pcap)
    set_tests_properties(tcp-mem-pcap PROPERTIES FIXTURES_REQUIRED tcp_mem_pcap)
  endif()
endif()

drelm_test(NAME user-tcp-mem SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tcp_mem_test.list
  DEPENDS tcp_mem_test ENDING panic CLEAN
  EXPECT "tcp mem tests: 7 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic TIMEOUT 300 COST 14)
