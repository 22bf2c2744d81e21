# N_TTY's line count under input on one CPU and reads on the other, with the
# emulator's hardware threads switching at two different paces.
drelm_test(NAME ktest-tty-lines CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/n_tty_lines_test.cpp)
drelm_test(NAME ktest-tty-lines-q500 CLEAN IMAGE ktest-tty-lines KTEST SIMARGS --quantum 500)
