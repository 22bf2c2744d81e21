# The sound nodes of the loopback test card from user space.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sound_test sound/sound_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sound_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /dev/snd 0755 0 0
nod /dev/snd/controlC0 0660 0 0 c 116 0
nod /dev/snd/pcmC0D0p 0660 0 0 c 116 16
nod /dev/snd/pcmC0D0c 0660 0 0 c 116 24
nod /dev/snd/timer 0660 0 0 c 116 33
nod /dev/snd/seq 0660 0 0 c 116 1
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:sound_test> 0755 0 0
")
endif()
drelm_test(NAME user-sound SOURCES sound/loopback_card.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sound_test.list
  DEPENDS sound_test ENDING panic CLEAN
  EXPECT "Advanced Drelm Sound Architecture Driver Initialized."
         "ADSA device list:"
         "  #0: Drelm Loopback test card"
         "sound tests: start"
         "sound tests: 15 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The OSS mixer, dsp and status text of the loopback card.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(oss_test sound/oss_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/oss_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/mixer 0660 0 0 c 14 0
nod /dev/dsp 0660 0 0 c 14 3
nod /dev/audio 0660 0 0 c 14 4
dir /dev/snd 0755 0 0
nod /dev/snd/controlC0 0660 0 0 c 116 0
nod /dev/snd/pcmC0D0p 0660 0 0 c 116 16
nod /dev/snd/pcmC0D0c 0660 0 0 c 116 24
dir /proc 0755 0 0
file /init $<TARGET_FILE:oss_test> 0755 0 0
")
endif()
drelm_test(NAME user-sound-oss SOURCES sound/loopback_card.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/oss_test.list
  DEPENDS oss_test ENDING panic CLEAN
  EXPECT "oss tests: start"
         "oss tests: 11 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# The MIDI sequencer node: clients, ports, subscriptions, queues and their
# timer, pools, and hostile events.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(seq_test sound/seq_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/seq_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
dir /dev/snd 0755 0 0
nod /dev/snd/seq 0660 0 0 c 116 1
nod /dev/snd/timer 0660 0 0 c 116 33
dir /proc 0755 0 0
file /init $<TARGET_FILE:seq_test> 0755 0 0
")
endif()
drelm_test(NAME user-sound-seq SOURCES sound/loopback_card.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/seq_test.list
  DEPENDS seq_test ENDING panic CLEAN
  EXPECT "seq tests: start"
         "seq tests: 12 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Preferred-subdevice and shared (append) opens on a direction of three
# substreams, and the card unplugged (its driver unbound) with files open
# and streams running, freed at the last close and bound again.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(sound_unplug_test sound/unplug_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/sound_unplug_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/mixer 0660 0 0 c 14 0
nod /dev/dsp 0660 0 0 c 14 3
dir /dev/snd 0755 0 0
nod /dev/snd/controlC0 0660 0 0 c 116 0
nod /dev/snd/pcmC0D0p 0660 0 0 c 116 16
nod /dev/snd/pcmC0D0c 0660 0 0 c 116 24
nod /dev/snd/timer 0660 0 0 c 116 33
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:sound_unplug_test> 0755 0 0
")
endif()
drelm_test(NAME user-sound-unplug SOURCES sound/loopback_card.cpp
  CMDLINE "${DRELM_TEST_CMDLINE} snd_loopback.substreams=3"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/sound_unplug_test.list
  DEPENDS sound_unplug_test ENDING panic CLEAN
  EXPECT "sound-unplug tests: start"
         "sound-unplug tests: 3 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# Opens of the PCM nodes while and after root workers on both CPUs open,
# read, write, map, splice, send, fork and close them and are killed when
# stuck (tests/user/sound/pcm_open_test.cpp): a non-blocking open returns
# at once, and once the workers are gone every node opens.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(pcm_open_test sound/pcm_open_test.cpp)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pcm_open_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/dsp 0660 0 0 c 14 3
dir /dev/snd 0755 0 0
nod /dev/snd/controlC0 0660 0 0 c 116 0
nod /dev/snd/pcmC0D0p 0660 0 0 c 116 16
nod /dev/snd/pcmC0D0c 0660 0 0 c 116 24
dir /proc 0755 0 0
file /init $<TARGET_FILE:pcm_open_test> 0755 0 0
")
endif()
# Three seeds; the long form twenty.
drelm_test(NAME user-sound-pcm-open SOURCES sound/loopback_card.cpp
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/pcm_open_test.list
  DEPENDS pcm_open_test ENDING panic CLEAN
  EXPECT "seed 3:" "pcm open tests: clean"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic COST 10)
drelm_test(NAME user-sound-pcm-open-long SOURCES sound/loopback_card.cpp CMDLINE "${DRELM_TEST_CMDLINE} long"
  ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/pcm_open_test.list
  DEPENDS pcm_open_test ENDING panic CLEAN LONG TIMEOUT 1800
  EXPECT "seed 20:" "pcm open tests: clean"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
