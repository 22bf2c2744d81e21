# The framebuffer core's slots, refusals, colour maps and mode database.
drelm_test(NAME ktest-fb KTEST CLEAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/fb_core_test.cpp
  CMDLINE "console=ttyS0,115200 video=mydrv:off video=other:mode=0 video=other:mode=1 video=800x600")
