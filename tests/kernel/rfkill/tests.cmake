# The kill-switch core with the default soft state of both kinds.
drelm_test(NAME ktest-rfkill KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfkill_test.cpp)
drelm_test(NAME ktest-rfkill-blocked KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfkill_test.cpp
  CMDLINE "console=ttyS0,115200 rfkill.default_state=0")
