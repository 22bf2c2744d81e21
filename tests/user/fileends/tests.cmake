# A file's end on every disk filesystem (fileends.py): direct I/O against
# the size and truncations beside fsync's write-out on the other CPU, and
# files unlinked while open, on HFS+, HFS, FAT and ext4
# volumes made by the host's tools, which read the kept files back and
# check each volume afterwards.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(file_ends_test progs/file_ends_test.cpp rt/thread.S)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/file_ends_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
file /init $<TARGET_FILE:file_ends_test> 0755 0 0
")
  drelm_image(NAME user-file-ends CMDLINE "console=ttyS0,115200 qmem=128M"
              ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/file_ends_test.list DEPENDS file_ends_test)
else()
  foreach(suite dio unlinked)
    set(name fs-dio-size)
    set(cost 15)
    if(suite STREQUAL "unlinked")
      set(name fs-unlinked-open)
      set(cost 8)
    endif()
    add_test(NAME ${name}
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fileends.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/user-file-ends.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/${name} ${suite})
    set_tests_properties(${name} PROPERTIES COST ${cost} TIMEOUT 900)
    # The long form: a power cut at every tenth write of the run, each on
    # a fresh volume of every kind.
    set(cuts)
    foreach(n RANGE 10 600 10)
      list(APPEND cuts ${n})
    endforeach()
    add_test(NAME ${name}-power-cut-long
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/fileends.py --qsim $<TARGET_FILE:qsim>
                     --image ${KERNEL_BUILD_DIR}/images/user-file-ends.elf
                     --work ${CMAKE_CURRENT_BINARY_DIR}/${name}-cut --cut ${cuts} -- ${suite})
    set_tests_properties(${name}-power-cut-long PROPERTIES TIMEOUT 3600 SKIP_RETURN_CODE 77)
  endforeach()
endif()
