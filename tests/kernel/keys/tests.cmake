# The key service inside the kernel.
drelm_test(NAME ktest-keys CLEAN KTEST
  SOURCES keys/keys_test.cpp keys/dns_test.cpp)
