# Links of a controller whose transport records the commands it is given.
drelm_test(NAME ktest-hci-conn KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/hci_conn_test.cpp)
# L2CAP and the LE Security Manager fed frames through a test link:
# signalling, reassembly, configuration, the enhanced retransmission and
# streaming modes, hostile frames, pairing and its failures.
drelm_test(NAME ktest-bluetooth KTEST
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/l2cap_test.cpp ${CMAKE_CURRENT_LIST_DIR}/smp_test.cpp)
# The AMP manager on the fixed channel 3: discovery, controller
# information, and malformed or unknown commands answered with rejects.
drelm_test(NAME ktest-a2mp CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2mp_test.cpp)
# High speed against a registered AMP controller that records its commands:
# link keys, ASSOC fragments, physical-link handles, and both sides of the
# A2MP exchange with the controller's answers and events.
drelm_test(NAME ktest-amp CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/amp_test.cpp)
# Channel moves between controllers and channels created on AMP
# controllers: move requests, responses and confirmations, collisions,
# the move timers, and the AMP layer's physical and logical link results.
drelm_test(NAME ktest-l2cap-move CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/l2cap_move_test.cpp)
# Races on a link's L2CAP record: a deferred connection's first read
# against the peer's disconnection on the two CPUs, a socket's connect
# against its shutdown, and an LE pairing the peer abandons, ended while
# the link's next frame comes in.  The long run sweeps the racing sides
# across each other in many more rounds.
drelm_test(NAME ktest-l2cap-race CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/l2cap_race_test.cpp)
drelm_test(NAME ktest-l2cap-race-long CLEAN KTEST LONG SOURCES ${CMAKE_CURRENT_LIST_DIR}/l2cap_race_test.cpp
  CMDLINE "console=ttyS0,115200 ktl2race.rounds=2000" TIMEOUT 1200)
# A connected SCO socket's release against the end of its link (the peer's
# disconnection, or the controller's close) on the two CPUs.  The long run
# sweeps the two across each other in many more rounds.
drelm_test(NAME ktest-sco-race CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/sco_race_test.cpp)
drelm_test(NAME ktest-sco-race-long CLEAN KTEST LONG SOURCES ${CMAKE_CURRENT_LIST_DIR}/sco_race_test.cpp
  CMDLINE "console=ttyS0,115200 ktscorace.rounds=3000" TIMEOUT 1200)
