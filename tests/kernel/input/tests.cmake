# The input core's disposition, keymaps, handlers, texts, multi-touch
# slots and force feedback on devices registered in the kernel.
drelm_test(NAME ktest-input CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp)
