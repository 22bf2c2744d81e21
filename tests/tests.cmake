# One declaration per test that boots the kernel, read by both builds: the
# kernel build links the test's image, the host build registers the test.
#
# drelm_test(NAME <name>
#            [IMAGE <existing image> | SOURCES <files> [CMDLINE <text>] [ARCHIVE <list>]]
#            [KTEST] [CLEAN] [ENDING restart|panic|firmware-exit|halt|power-off|...]
#            [EXPECT <text>...] [EXPECT_RAW <text>...] [EXPECT_UART2 <text>...]
#            [SIDE_OPTION <qsim option>] [SIMARGS <qsim options>...] [TIMEOUT <seconds>] [BUDGET <instructions>] [STALL <seconds>]
#            [COST <seconds>] [LONG] [PLAIN_SLAB])
#
# KTEST: the image runs in-kernel test cases and must report "N passed, 0 failed".
# CLEAN: any kernel report on the console (oops, BUG, WARNING, stall, bad page
#        state) fails the test.
# EXPECT: console lines (substrings) that must appear on UART 0 in this order;
#         carriage returns before new lines are folded away first.
# EXPECT_UART2: lines that must appear on UART 2, in this order (a channel a
#         test program keeps apart from the console).
# SIDE_OPTION: the qsim output option whose file EXPECT_UART2 checks instead
#         of UART 2's (--pci-serial-out: the PCI serial card's line).
# STALL: seconds of host time UART 2 may stay silent before the run is
#        stopped as making no progress.
# EXPECT_RAW: byte strings with C escapes ("\\r\\n") that must appear on UART 0
#         exactly, in this order.
# COST: about how many seconds of host CPU time the test takes, for a test
#       that takes many: ctest starts tests in descending order of COST, so
#       that in a fresh build tree, which has no timings of its own yet, the
#       long tests start first instead of ending the run on one core.  A
#       test whose boards are paced by a host peer or by each other (the
#       Bluetooth pairs, Wi-Fi, the emulator's peer tests) mostly waits: its
#       COST is the seconds it holds its job, so that it starts early,
#       beside the long campaigns, which boot two boards at once and so fill
#       its waits, and not in a tail of waiting tests at the end.  Tests
#       declared with add_test get the property with set_tests_properties.
# LONG: the test runs only with DRELM_LONG_TESTS=1 in ctest's environment and
#       is skipped otherwise.
# Test images check every slab object (red zones and poison), which changes
# the caches' layouts; PLAIN_SLAB: the image keeps the product's layouts
# (for the allocator's own tests of them).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/flash-root.cmake)
set(DRELM_TEST_CMDLINE "console=ttyS0,115200" CACHE INTERNAL "")

# The object libraries of test sources, one per source file: a source that
# several images link (fixtures, the user tests' image.cpp) is compiled once.
function(drelm_test_objects out)
  set(libs)
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    file(RELATIVE_PATH key ${TOP} ${path})
    string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" key "${key}")
    string(MD5 hash "${path}")
    string(SUBSTRING "${hash}" 0 8 hash)
    set(lib tobj_${key}_${hash})
    if(NOT TARGET ${lib})
      add_library(${lib} OBJECT ${path})
      target_compile_options(${lib} PRIVATE ${DRELM_KERNEL_CHECKS})
      set_property(GLOBAL APPEND PROPERTY DRELM_TEST_OBJECT_LIBS ${lib})
    endif()
    list(APPEND libs ${lib})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

function(drelm_test)
  cmake_parse_arguments(T "KTEST;CLEAN;LONG;PLAIN_SLAB" "NAME;IMAGE;CMDLINE;ARCHIVE;ENDING;TIMEOUT;BUDGET;STALL;SIDE_OPTION;COST"
                        "SOURCES;EXPECT;EXPECT_RAW;EXPECT_UART2;SIMARGS;DEPENDS" ${ARGN})
  if(PROJECT_NAME STREQUAL "drelm_kernel")
    if(T_SOURCES)
      if(NOT T_CMDLINE)
        set(T_CMDLINE "${DRELM_TEST_CMDLINE}")
      endif()
      if(NOT T_ARCHIVE)
        set(T_ARCHIVE ${TOP}/usr/initramfs.list)
      endif()
      drelm_test_objects(objs ${T_SOURCES})
      if(T_PLAIN_SLAB)
        set(slab_debug)
      else()
        set(slab_debug SLAB_DEBUG)
      endif()
      drelm_image(NAME ${T_NAME} CMDLINE "${T_CMDLINE}" ARCHIVE ${T_ARCHIVE}
                  OBJECTS ${objs} DEPENDS ${T_DEPENDS} ${slab_debug})
    endif()
    return()
  endif()

  if(T_IMAGE)
    set(image ${KERNEL_BUILD_DIR}/images/${T_IMAGE}.elf)
  else()
    set(image ${KERNEL_BUILD_DIR}/images/${T_NAME}.elf)
  endif()
  if(NOT T_ENDING)
    set(T_ENDING restart)
  endif()
  set(args --qsim $<TARGET_FILE:qsim> --image ${image} --ending ${T_ENDING})
  if(T_KTEST)
    list(APPEND args --ktest)
  endif()
  if(T_CLEAN)
    list(APPEND args --clean)
  endif()
  if(T_BUDGET)
    list(APPEND args --budget ${T_BUDGET})
  endif()
  if(T_STALL)
    list(APPEND args --stall ${T_STALL})
  endif()
  foreach(line IN LISTS T_EXPECT)
    list(APPEND args --expect "${line}")
  endforeach()
  foreach(bytes IN LISTS T_EXPECT_RAW)
    list(APPEND args --expect-raw "${bytes}")
  endforeach()
  if(T_EXPECT_UART2)
    list(APPEND args --uart2)
  endif()
  if(T_SIDE_OPTION)
    list(APPEND args --side-option=${T_SIDE_OPTION})
  endif()
  foreach(line IN LISTS T_EXPECT_UART2)
    list(APPEND args --expect-uart2 "${line}")
  endforeach()
  # The command is written out in each branch: a list holding it would
  # split the shell script at its ";" and join texts after an unmatched "[".
  # The runner needs nothing outside the standard library: -S spares each
  # test the site set-up (some 7 ms a start).
  if(T_LONG)
    add_test(NAME ${T_NAME}
             COMMAND sh -c "[ -n \"$DRELM_LONG_TESTS\" ] || exit 77; exec \"$@\"" long
                     ${DRELM_PYTHON} -S ${CMAKE_SOURCE_DIR}/tools/run-test.py ${args} -- ${T_SIMARGS})
  else()
    add_test(NAME ${T_NAME}
             COMMAND ${DRELM_PYTHON} -S ${CMAKE_SOURCE_DIR}/tools/run-test.py ${args} -- ${T_SIMARGS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    set_tests_properties(${T_NAME} PROPERTIES COST ${T_COST})
  endif()
  if(T_LONG)
    set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
