# In-kernel suites of the virtual terminals: the keyboard fed with key
# codes, the screen internals, and the kernel-message console (drawing with
# interrupts off, and against a terminal's writes on the other CPU).
drelm_test(NAME ktest-vt CLEAN KTEST
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyboard_test.cpp ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/selection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/console_race_test.cpp
  EXPECT "Console: colour dummy device 80x25"
         "Console: switching consoles 1-5 to colour test device 80x25"
         "Console: switching consoles 1-5 to colour dummy device 80x25")
