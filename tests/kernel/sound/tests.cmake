# The sound timer core against a fake timer source.
drelm_test(NAME ktest-snd-timer KTEST CLEAN
  SOURCES sound/timer_core_test.cpp)
