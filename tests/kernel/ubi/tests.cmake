# UBI over RAM-backed test flashes: attach and its scan, the volume table,
# the eraseblock association, wear-levelling and the kernel interface,
# with injected bitflips, failures, bad blocks and power cuts.
drelm_test(NAME ktest-ubi KTEST
  SOURCES mtd/ramflash.cpp ubi/ubi_fixture.cpp ubi/attach_test.cpp ubi/kapi_test.cpp ubi/faults_test.cpp ubi/scan_test.cpp
  EXPECT "UBI: empty MTD device detected")
