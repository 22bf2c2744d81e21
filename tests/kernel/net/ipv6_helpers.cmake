# The IPv6 helpers that the kernel carries without an IPv6 stack.
drelm_test(NAME ktest-ipv6-helpers KTEST CLEAN
  SOURCES net/ipv6_helpers_test.cpp)
