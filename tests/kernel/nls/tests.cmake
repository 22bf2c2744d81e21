# The character-set registry, the Unicode conversions and the built-in
# code pages.
drelm_test(NAME ktest-nls KTEST CLEAN
  SOURCES nls/nls_test.cpp)
