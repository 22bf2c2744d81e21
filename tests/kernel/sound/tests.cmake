# The sound timer core against a fake timer source.
drelm_test(NAME ktest-snd-timer KTEST CLEAN
  SOURCES sound/timer_core_test.cpp)

# The sequencer's priority queues, pools, FIFOs, queue timer, kernel clients
# and device registry (with its requests for back-end modules).
drelm_test(NAME ktest-snd-seq KTEST CLEAN
  SOURCES sound/seq_core_test.cpp)
# Hardware-parameter refinement of a substream built by hand.
drelm_test(NAME ktest-snd-pcm-refine KTEST CLEAN
  SOURCES sound/pcm_refine_test.cpp)
# Legacy units, card indexes and ids, control numeric ids, OSS minors,
# sample formats, the PCM timer's period length and channel-map reads
# during a close on the other CPU.
drelm_test(NAME ktest-snd-core KTEST CLEAN
  SOURCES sound/core_test.cpp)
# The same cases, the channel-map race in many more opens and closes.
drelm_test(NAME ktest-snd-core-long KTEST CLEAN LONG
  SOURCES sound/core_test.cpp
  CMDLINE "console=ttyS0,115200 ktsndcore.chmap_opens=600000" BUDGET 2000000000000 TIMEOUT 1200)
