# The flash filesystem's format, geometry, budgeting and compression pieces
# in the kernel (the filesystem is built when UBI is in the tree).
if(DRELM_HAVE_FLASH)
  drelm_test(NAME ktest-ubifs KTEST SOURCES ubifs/format_test.cpp)
endif()
