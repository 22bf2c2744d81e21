# The tsh shell at a pseudo-terminal: pipelines, redirections,
# here-documents, listings, job control with Ctrl-C and Ctrl-Z typed into
# the terminal, kill with signals by name (noterm: a job SIGTERM does not
# end), errors in words, and Ctrl-C at the prompt.  The exit status of
# /init is the line of the first failed step.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(tsh)
  drelm_user_program(tsh_test)
  drelm_user_program(noterm)
  set(tsh_src ${CMAKE_CURRENT_LIST_DIR})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tsh_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ptmx 0666 0 0 c 5 2
dir /dev/pts 0755 0 0
dir /proc 0755 0 0
dir /tmp 1777 0 0
dir /bin 0755 0 0
file /bin/tsh $<TARGET_FILE:tsh> 0755 0 0
file /bin/noterm $<TARGET_FILE:noterm> 0755 0 0
dir /lsdir 0755 0 0
file /lsdir/gamma ${tsh_src}/inner 0644 0 0
file /lsdir/alpha ${tsh_src}/inner 0644 0 0
file /lsdir/beta ${tsh_src}/inner 0644 0 0
dir /lsdir/sub 0755 0 0
file /lsdir/sub/inner ${tsh_src}/inner 0644 0 0
file /init $<TARGET_FILE:tsh_test> 0755 0 0
")
endif()
drelm_test(NAME user-tsh CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/tsh_test.list
  DEPENDS tsh tsh_test noterm ENDING panic
  EXPECT "tsh session: start" "tsh session: passed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)

# tsh as the interactive shell of the serial console, typed into by the
# emulator's script: a listing, Ctrl-C ending a foreground job, Ctrl-Z
# stopping one that fg brings back, a background job, the product's child
# program in the background printing its line and ending, one killed that
# jobs lists once as killed, a line dropped by Ctrl-C at the prompt, and
# exit.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(serial_shell_init)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/serial_shell.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/tty 0666 0 0 c 5 0
nod /dev/ttyS0 0600 0 0 c 4 64
dir /proc 0755 0 0
dir /bin 0755 0 0
file /bin/tsh $<TARGET_FILE:tsh> 0755 0 0
file /bin/child $<TARGET_FILE:demo_child> 0755 0 0
dir /lsdir 0755 0 0
file /lsdir/gamma ${tsh_src}/inner 0644 0 0
file /lsdir/alpha ${tsh_src}/inner 0644 0 0
file /init $<TARGET_FILE:serial_shell_init> 0755 0 0
")
endif()
drelm_test(NAME user-tsh-serial CLEAN SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/serial_shell.list
  DEPENDS tsh serial_shell_init demo_child ENDING panic
  EXPECT "serial shell: start" "tsh$ " "alpha" "gamma" "i^An" "status 130" "s^At"
         "Stopped                 grep -v zzz" "c^Ao" "2 arguments: child bg" "Exit 42" "exit"
         "serial shell: tsh ended with status 0x0"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  EXPECT_RAW "jobs\\r\\n[1]+  Killed                  sleep 30\\r\\ntsh$ jobs; echo listed\\r\\nlisted\\r\\ntsh$ "
             "echo dropped^C\\r\\ntsh$ exit\\r\\n"
  SIMARGS --stop-at-panic --script ${CMAKE_CURRENT_LIST_DIR}/serial.script)

# The keys at the console shell's prompt through `make run` on a terminal:
# Ctrl-D in the middle of a line and at a here-document's prompt, Ctrl-C
# in a here-document and after Ctrl-D, a line too long to take (its
# here-documents read and dropped), and Ctrl-D
# at an empty prompt ending the run.
if(NOT PROJECT_NAME STREQUAL "drelm_kernel" AND DRELM_FLASH_ROOT)
  add_test(NAME tsh-console-keys
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/console_keys.py --top ${CMAKE_SOURCE_DIR}
                   --build ${CMAKE_BINARY_DIR})
  set_tests_properties(tsh-console-keys PROPERTIES TIMEOUT 120)
endif()
