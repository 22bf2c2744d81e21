# The key service inside the kernel.
drelm_test(NAME ktest-keys KTEST
  SOURCES keys/keys_test.cpp)
