# The network device layer inside the kernel, and eth0 against the
# emulator's user-mode back-end; the recorded frames are checked by tshark.
drelm_test(NAME ktest-netdev KTEST
  SOURCES net/devcore_test.cpp net/devpath_test.cpp
  CMDLINE "console=ttyS0,115200 netdev=5,0x300,0,0,bootx0 netdev=1,0x100,0,0,boot1 ether=1,0x200,0,0,boot2 netdev=1,0x300,0,0,boot3 netdev=1,0x400,0,0,boot4 netdev=1,0x500,0,0,boot5 netdev=1,0x600,0,0,boot6 ether=1,0x700,0,0,boot7 netdev=1,0x800,0,0,boot8"
  EXPECT "qnlemac: Quarnell STB 10/100 EMAC driver v3.0"
         "qnlemac: registered interface #0 at 0x10080000 as 'eth0' (02:00:00:00:00:01)"
         "device adr0 entered promiscuous mode"
         "device adr0 left promiscuous mode"
         "qnlemac: eth0 NIC Link is Up 100 Mbps Full Duplex"
         "Dead loop on virtual device loopy0, fix it urgently!"
         "unregister_netdevice: waiting for held0 to become free. Usage count = 1"
  SIMARGS --net user --pcap ${CMAKE_BINARY_DIR}/ktest-netdev.pcap)
if(NOT PROJECT_NAME STREQUAL "drelm_kernel")
  find_program(TSHARK tshark)
  if(TSHARK)
    add_test(NAME netdev-pcap
             COMMAND sh -c "${TSHARK} -r ${CMAKE_BINARY_DIR}/ktest-netdev.pcap -Y 'arp.opcode == 2 && arp.src.proto_ipv4 == 10.0.2.2 && arp.dst.proto_ipv4 == 10.0.2.15' -T fields -e eth.dst | grep -x 02:00:00:00:00:01 && ${TSHARK} -r ${CMAKE_BINARY_DIR}/ktest-netdev.pcap -Y 'arp.opcode == 1 && eth.src == 02:00:00:00:00:01' | grep -q ARP")
    set_tests_properties(ktest-netdev PROPERTIES FIXTURES_SETUP netdev_pcap)
    set_tests_properties(netdev-pcap PROPERTIES FIXTURES_REQUIRED netdev_pcap)
  endif()
endif()

# The second MAC strapped in with its PHY missing: the probe reads no PHY
# on the bus and leaves that MAC unregistered; eth0 is unaffected.
drelm_test(NAME ktest-netdev-nophy KTEST IMAGE ktest-netdev
  EXPECT "Options: sata=0 enet=1 emac_1=1"
         "qnlemac: registered interface #0 at 0x10080000 as 'eth0'"
         "qnlemac: not registering interface #1 at 0x10090000 (no PHY detected)"
  SIMARGS --net user --net-fault mac1:phy=absent)

# IPv4 inside the kernel: malformed datagrams, overlapping fragments,
# fragment queues restarted and expired, the neighbour resolution queue,
# the transport protocol slots, the modes of reverse-path filtering, UDP
# tables sized from the command line (100 slots asked: the least, 256), and
# routes: their caches in next hops and exceptions, path MTU, identifiers
# and source-routed forwarding.
drelm_test(NAME ktest-ipv4 KTEST CLEAN
  SOURCES net/ipv4_test.cpp net/route_test.cpp
  CMDLINE "console=ttyS0,115200 uhash_entries=100"
  EXPECT "UDP hash table entries: 256 "
         "UDP-Lite hash table entries: 256 "
         "Protocol 200 is not namespace aware, cannot register."
  SIMARGS --net user)
# IPv4's cases again, the port range read against its writer many more
# times.
drelm_test(NAME ktest-ipv4-long KTEST CLEAN LONG
  SOURCES net/ipv4_test.cpp
  CMDLINE "console=ttyS0,115200 uhash_entries=100 ktipv4.port_range_reads=8000000"
  BUDGET 2000000000000 SIMARGS --net user TIMEOUT 1200)

# The waits and checks of stream protocols around their send path, and the
# queues a listener keeps of its connection requests.
drelm_test(NAME ktest-stream KTEST CLEAN
  SOURCES net/stream_test.cpp)

# TCP between kernel sockets over loopback: SACK options sent with a
# D-SACK, TIME-WAIT take-over by connect, the handshake's last segment for
# an owned child, the memory check at close, and ICMP errors for pending
# requests, backed-off timers and path MTU under a stale route; the
# listener a segment finds among sharing listeners, and SYN-table expiry.
# Repaired sockets' queues filled by sends and dumped by peeks.  Segments
# built by hand against closed ports and TIME-WAIT mini-socks, under an
# IPsec input policy too, and the sock and route found before routing.
# Connects to refused addresses and with a range of one local port.
drelm_test(NAME ktest-tcp KTEST CLEAN
  SOURCES net/tcp_test.cpp net/tcp_repair_test.cpp net/tcp_v4_rcv_test.cpp net/tcp_connect_test.cpp)

# TCP input: the receiver's out-of-order arrivals against its queue and
# SACK blocks with ACKs between them, compaction and pruning of its queues;
# the sender's SACK scoreboard.
drelm_test(NAME ktest-tcpinput KTEST CLEAN
  SOURCES net/tcp_rcv_test.cpp net/tcp_sack_test.cpp net/tcp_recovery_test.cpp)

# TCP timers fired by hand: give-up times, RTO growth and its exceptions,
# delayed-ACK adaptation and keepalive; what fast retransmit and an MTU drop
# mark lost and resend; timestamps, ECN and the input route in the states
# off the fast path; the congestion-control registry, Reno and CUBIC.
drelm_test(NAME ktest-tcpedge KTEST CLEAN
  SOURCES net/tcp_timer_test.cpp net/tcp_lossmark_test.cpp net/tcp_states_test.cpp net/tcp_cong_test.cpp
          net/tcp_options_test.cpp
  EXPECT "TCP: tcpedge does not implement required ops"
         "TCP: reno already registered"
         "TCP: tcpedge registered")

# TCP congestion marks and buffer sizing: the receiver's answer to the ECN
# field of arriving data, the receive MSS from short segments, the first
# buffer sizes and their autotuning, and a CE mark on loopback echoed as
# ECE and answered by a window reduction and CWR.
drelm_test(NAME ktest-tcpecn KTEST CLEAN
  SOURCES net/tcp_ecn_test.cpp)

# Packet buffers copied with new room, padded and split, and the warning
# about offloaded packets that cannot be forwarded.
drelm_test(NAME ktest-skbmerge KTEST CLEAN
  SOURCES net/skbuff_merge_test.cpp
  EXPECT "skbuff: lro0: received packets cannot be forwarded while LRO is enabled")

# Routing tables: longest-prefix lookups, route types, the balance of the
# trie's nodes, a random table against a plain scan, the checks of route
# records, and the choice among default routes by their gateways' state.
drelm_test(NAME ktest-fibtrie KTEST CLEAN
  SOURCES net/fib_trie_test.cpp
  SIMARGS --net user)

# Packet data walked across fragments and fragment lists, checksum helpers,
# merging by moving fragments, flow hashing, address and checksum utilities,
# and object statistics with their rate estimator.
drelm_test(NAME ktest-skbwalk KTEST CLEAN
  SOURCES net/skbuff_walk_test.cpp net/flow_dissector_test.cpp net/net_utils_test.cpp
          net/gen_stats_test.cpp)

# IPsec: the policy and state databases, the anti-replay windows, and
# policies applied to datagrams over the loopback device.
drelm_test(NAME ktest-xfrm KTEST CLEAN
  SOURCES net/xfrm_db_test.cpp net/xfrm_replay_test.cpp net/xfrm_traffic_test.cpp
          net/xfrm_engine_test.cpp)
# Large packets cut into segments and merged back on receive, receive
# merging through polled contexts, transmit queue counts and steering, and
# the store of remote hosts, IGMP answering queriers of each version,
# virtual links of a registered kind made and removed by routing netlink,
# ethtool requests against a full driver table, the multiqueue root
# discipline with rate records and transmit times, and the multicast link
# addresses of ARP.
drelm_test(NAME ktest-netcore KTEST CLEAN
  SOURCES net/gro_test.cpp net/inetpeer_test.cpp net/igmp_test.cpp net/rtnl_link_test.cpp
          net/ethtool_test.cpp net/qdisc_test.cpp net/arp_test.cpp net/netlink_test.cpp)

# The send side of TCP on loopback connections: MSS and size-goal bounds,
# and the small-queue limit, where a sender stopped by packets still in a
# device resumes from the tasklet when they are freed, or at the owner's
# release.
drelm_test(NAME ktest-tcp-out KTEST CLEAN
  SOURCES net/tcp_out_test.cpp)

# Path-MTU probing over a loopback device that drops large packets or one
# connection's data: probes climb, stop below the size lost, and a lost
# probe is resent in pieces without a window cut; a black hole turns
# probing on; Recovery resends the holes below the highest SACK.
drelm_test(NAME ktest-tcp-mtu KTEST CLEAN
  SOURCES net/tcp_mtu_test.cpp)

# Lock-free lookups of TCP's connection tables while the other CPU hashes,
# unhashes, frees and remakes socks and TIME-WAIT mini-socks of the same
# four-tuples in the same memory, or moves socks between chains.  The
# default slices hold a lookup on a sock while it moves to another chain;
# long slices let the writer free and remake a sock while a lookup is held
# between its key test and its reference.
drelm_test(NAME ktest-tcp-nulls KTEST CLEAN
  SOURCES net/tcp_nulls_test.cpp)
drelm_test(NAME ktest-tcp-nulls-q10000 KTEST CLEAN IMAGE ktest-tcp-nulls
  SIMARGS --quantum 10000)

# Cookie transactions: the option's encoding for every cookie size read
# back by the parser, a SYN's cookie fitted into the room left, its size
# from the system setting, and the rotating secret.
drelm_test(NAME ktest-tcp-cookie KTEST CLEAN
  SOURCES net/tcp_cookie_test.cpp)

# The metrics cache's Fast Open fields: stored and read back, forgotten
# when an entry goes stale, and read whole while another CPU writes them.
drelm_test(NAME ktest-tcp-metrics KTEST CLEAN
  SOURCES net/tcp_metrics_test.cpp)

# Fast Open: cookies under the boot key and its replacements (a key of a
# length AES refuses is logged), the cookie option of SYN-ACKs and its
# parsing in SYNs.
drelm_test(NAME ktest-tcp-fastopen KTEST CLEAN
  SOURCES net/tcp_fastopen_test.cpp
  EXPECT "TCP: TFO cipher key error: -22")

# The sender's bookkeeping around each transmission on loopback connections
# whose client data a recording device drops: the window restart after
# idle, the timer and F-RTO step after new data, the queue choice flag,
# the window probe that sends no queued data, the write-queue hints after
# a retransmission merged segments, the options of SYNs and SACKing ACKs,
# the backoff of zero-window probes, the first and later receive
# windows, and which multi-packet segments are held back and where they
# are cut.
# The deferral cases count ticks across a transmit pass: the image keeps
# the product's slab layouts, whose checks would make the pass span a tick.
drelm_test(NAME ktest-tcp-xmit KTEST CLEAN PLAIN_SLAB
  SOURCES net/tcp_xmit_test.cpp)

# The per-peer metrics cache in a table of one bucket (the least the boot
# option can ask for), where every peer shares a chain: the oldest entry
# taken over, RTTs forgotten after a backoff, the first window and RTO, and
# PAWS against remembered timestamps.
drelm_test(NAME ktest-tcp-metrics-chain KTEST CLEAN
  SOURCES net/tcp_metrics_chain_test.cpp
  CMDLINE "console=ttyS0,115200 tcpmhash_entries=1")

# SYN cookies: the MSS a cookie carries, the options in the SYN-ACK's
# timestamp, the ACKs a listener refuses, and connections made by cookies
# on loopback while a listener's SYN queue is held full.
drelm_test(NAME ktest-tcp-syncookie KTEST CLEAN
  SOURCES net/tcp_syncookie_test.cpp
  EXPECT_RAW "\\nTCP: Possible SYN flooding on port 40800. Sending cookies.  Check SNMP counters.\\r\\n")

# Polled device access on a test Ethernet device: option parsing, the UDP
# datagrams built, a busy driver polled between tries and then the transmit
# work, the receive filter with lying lengths and checksums, and ARP
# answers while only polled I/O may run.
drelm_test(NAME ktest-netpoll KTEST CLEAN
  SOURCES net/netpoll_test.cpp
  EXPECT "netpoll: kt: remote ethernet address 00:11:22:33:44:55"
         "netpoll: kt: couldn't parse config at '70000'!"
         "netpoll: kt: warning: whitespace is not allowed"
         "netpoll: npt: nosuchdev0 doesn't exist, aborting"
         "netpoll: npt: device lo not up yet, forcing it"
         "netpoll: npt: lo doesn't support polling, aborting")

# The per-CPU flow cache: hits, generations, resolver errors, uncached
# families, the shrink at the high watermark and concurrent flushes.
drelm_test(NAME ktest-flowcache KTEST CLEAN
  SOURCES net/flow_cache_test.cpp)

# The netfilter core: hook order and verdicts, queueing and reinjection,
# loggers, socket-option ranges and the IPv4 hook points on loopback.
drelm_test(NAME ktest-netfilter KTEST CLEAN
  SOURCES net/netfilter_test.cpp)

# IPv6 offloads: TCP segmented behind extension headers, UDP fragments of
# one datagram, refused types and receive merging by flow.
drelm_test(NAME ktest-ipv6-offload KTEST CLEAN
  SOURCES net/ipv6_offload_test.cpp)
