# The sound timer core against a fake timer source.
drelm_test(NAME ktest-snd-timer KTEST CLEAN
  SOURCES sound/timer_core_test.cpp)

# The sequencer's priority queues, pools, FIFOs, queue timer, kernel clients
# and device registry.
drelm_test(NAME ktest-snd-seq KTEST CLEAN
  SOURCES sound/seq_core_test.cpp)
