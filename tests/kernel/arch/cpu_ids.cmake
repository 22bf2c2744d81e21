# Start-up on other processor ids: the identification line and record of
# each (cpu_ids_test.cpp checks the record, then ends the run).
drelm_test(NAME ktest-cpu-ids CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_ids_test.cpp
  EXPECT "CPU revision is: 00000c50 (NEC VR4111)"
  SIMARGS --prid 0x00000c50)
set(cpu_id_runs
  "vr41xx|0x00000c20|0x80000083|Unexpected CPU of NEC VR4100 series,CPU revision is: 00000c20 (NEC Vr41xx)"
  "r4400pc|0x00000440|0x80020083|CPU revision is: 00000440 (R4400PC)"
  "tx3927|0x00002244|0x80000083|CPU revision is: 00002244 (TX3927)"
  "loongson2|0x00006303|0x80000083|CPU revision is: 00006303 (ICT Loongson-2)"
  "loongson1|0x00004220|0x80000083|CPU revision is: 00004220 (Loongson 1B)"
  "24kc|0x00019300|0x80000083|CPU revision is: 00019300 (MIPS 24Kc)")
foreach(run IN LISTS cpu_id_runs)
  string(REPLACE "|" ";" f "${run}")
  list(GET f 0 tag)
  list(GET f 1 prid)
  list(GET f 2 config0)
  list(GET f 3 lines)
  string(REPLACE "," ";" lines "${lines}")
  drelm_test(NAME ktest-cpu-id-${tag} IMAGE ktest-cpu-ids KTEST
    EXPECT ${lines}
    SIMARGS --prid ${prid} --config0 ${config0})
endforeach()
# Processors whose cores the emulated one can stand in for start up whole:
# the product image runs its programs to the end of its /init.
foreach(run "4kc|0x00018000|MIPS 4Kc" "qmips1100|0x00029000|Quarnell QMIPS1100")
  string(REPLACE "|" ";" f "${run}")
  list(GET f 0 tag)
  list(GET f 1 prid)
  list(GET f 2 name)
  string(SUBSTRING ${prid} 2 8 hex)
  drelm_test(NAME boot-cpu-${tag} IMAGE drelm ENDING panic
    EXPECT "CPU revision is: ${hex} (${name})"
           "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
    SIMARGS --stop-at-panic --prid ${prid} ${DRELM_PRODUCT_SIMARGS})
endforeach()
