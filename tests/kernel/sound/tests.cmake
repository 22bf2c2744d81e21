# The sound timer core against a fake timer source.
drelm_test(NAME ktest-snd-timer KTEST CLEAN
  SOURCES sound/timer_core_test.cpp)
# Hardware-parameter refinement of a substream built by hand.
drelm_test(NAME ktest-snd-pcm-refine KTEST CLEAN
  SOURCES sound/pcm_refine_test.cpp)
