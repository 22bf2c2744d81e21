# The digital-TV nodes of a software test card from user space, fed with
# transport streams made by the host's mkts.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(dvb_test dvb/dvb_test.cpp)
  set(dvb_ts ${CMAKE_CURRENT_BINARY_DIR}/dvb-ts)
  add_custom_command(OUTPUT ${dvb_ts}/psi.ts ${dvb_ts}/mpe.ts ${dvb_ts}/ule.ts
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dvb_ts}
    COMMAND ${MKTS} ${dvb_ts}
    DEPENDS ${MKTS} VERBATIM)
  add_custom_target(dvb_ts_files DEPENDS ${dvb_ts}/psi.ts ${dvb_ts}/mpe.ts ${dvb_ts}/ule.ts)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/dvb_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /dev/dvb 0755 0 0
dir /dev/dvb/adapter0 0755 0 0
nod /dev/dvb/adapter0/demux0 0660 0 0 c 212 0
nod /dev/dvb/adapter0/dvr0 0660 0 0 c 212 1
nod /dev/dvb/adapter0/frontend0 0660 0 0 c 212 2
nod /dev/dvb/adapter0/ca0 0660 0 0 c 212 3
nod /dev/dvb/adapter0/net0 0660 0 0 c 212 4
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /ts 0755 0 0
file /ts/psi.ts ${dvb_ts}/psi.ts 0644 0 0
file /ts/mpe.ts ${dvb_ts}/mpe.ts 0644 0 0
file /ts/ule.ts ${dvb_ts}/ule.ts 0644 0 0
file /init $<TARGET_FILE:dvb_test> 0755 0 0
")
endif()
drelm_test(NAME user-dvb SOURCES dvb/test_adapter.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/dvb_test.list
  DEPENDS dvb_test dvb_ts_files ${CMAKE_CURRENT_BINARY_DIR}/dvb-ts/psi.ts ENDING panic CLEAN
  EXPECT "DVB: registering new adapter (Drelm test adapter)"
         "DVB: registering adapter 0 frontend 0 (Drelm test frontend)..."
         "dvb tests: start"
         "dvb_ca adapter 0: DVB CAM detected and initialised successfully"
         "dvb_net: created network interface dvb0_0"
         "dvb tests: 12 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
