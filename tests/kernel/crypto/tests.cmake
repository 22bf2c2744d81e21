# The crypto API and its algorithms by name, with published test values.
drelm_test(NAME ktest-crypto CLEAN KTEST
  SOURCES crypto/compress_test.cpp crypto/hash_test.cpp crypto/cipher_test.cpp crypto/mode_test.cpp
          crypto/registry_test.cpp crypto/ccm_test.cpp crypto/proc_test.cpp)
