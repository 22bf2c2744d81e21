# An image made from a directory tree as `make image ROOT=` makes it
# (tools/image-list.py --root): the tree is put together at build time with
# an empty /dev of its own, a file with its own mode, an empty private
# directory and a relative link.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(own_tree_test own/own_tree_test.cpp)
  set(own_tree ${CMAKE_CURRENT_BINARY_DIR}/own-tree)
  set(own_list ${CMAKE_CURRENT_BINARY_DIR}/own_tree.list)
  add_custom_command(OUTPUT ${own_list}
    COMMAND rm -rf ${own_tree}
    COMMAND mkdir -p ${own_tree}/dev ${own_tree}/etc ${own_tree}/bin ${own_tree}/empty
    COMMAND cp $<TARGET_FILE:own_tree_test> ${own_tree}/init
    COMMAND sh -c "printf 'hello from the tree\\n' > ${own_tree}/etc/greeting"
    COMMAND ln -s ../init ${own_tree}/bin/start
    COMMAND chmod 0755 ${own_tree} ${own_tree}/etc ${own_tree}/bin ${own_tree}/init
    COMMAND chmod 0750 ${own_tree}/dev
    COMMAND chmod 0700 ${own_tree}/empty
    COMMAND chmod 0640 ${own_tree}/etc/greeting
    COMMAND ${DRELM_PYTHON} ${TOP}/tools/image-list.py --root ${own_tree} --out ${own_list}
    COMMAND touch ${own_list}
    DEPENDS own_tree_test ${TOP}/tools/image-list.py ${TOP}/tools/initprog.py
    VERBATIM)
else()
  # The tool's lists and refusals on trees and lists of every shape.
  add_test(NAME image-list
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/image_list_test.py
                   --tool ${CMAKE_SOURCE_DIR}/tools/image-list.py)
  # Three `make image` runs at once in this build tree all succeed.
  add_test(NAME make-image-concurrent
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_image_test.py --top ${CMAKE_SOURCE_DIR}
                   --build ${CMAKE_BINARY_DIR} --tree ${KERNEL_BUILD_DIR}/tests/user/own-tree --qsim $<TARGET_FILE:qsim>)
  # Both build in this tree and drop their images afterwards: one at a time.
  set_tests_properties(make-image-concurrent PROPERTIES COST 7 TIMEOUT 600 RESOURCE_LOCK build-tree)
  # An image whose tree or list is deleted is left out of the build, which
  # says so, and `make run` does not boot its old file.
  add_test(NAME make-image-gone
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/image_gone_test.py --top ${CMAKE_SOURCE_DIR}
                   --build ${CMAKE_BINARY_DIR} --tree ${KERNEL_BUILD_DIR}/tests/user/own-tree)
  set_tests_properties(make-image-gone PROPERTIES TIMEOUT 600 RESOURCE_LOCK build-tree)
  # The README's worked example of a program of one's own, run as written:
  # compiled with the tests' runtime, made into an image and a NAND root
  # image with `make`, and booted with `make run`.
  if(DRELM_FLASH_ROOT)
    add_test(NAME user-own-program
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/own_program_test.py --top ${CMAKE_SOURCE_DIR}
                     --build ${CMAKE_BINARY_DIR})
    set_tests_properties(user-own-program PROPERTIES TIMEOUT 600 RESOURCE_LOCK build-tree COST 15)
  endif()
  # The README's image of one's own that configures eth0 by DHCP at boot,
  # made and booted by its two lines as written.
  add_test(NAME user-own-dhcp
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/own_dhcp_test.py --top ${CMAKE_SOURCE_DIR}
                   --build ${CMAKE_BINARY_DIR} --program ${KERNEL_BUILD_DIR}/tests/user/bin/ipconfig_test)
  set_tests_properties(user-own-dhcp PROPERTIES TIMEOUT 600 RESOURCE_LOCK build-tree)
  # A fuzzing campaign of one's own settings through `make fuzz FUZZ=...`,
  # which adds its image to this build tree too.
  add_test(NAME make-fuzz-own
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_fuzz_test.py --top ${CMAKE_SOURCE_DIR}
                   --build ${CMAKE_BINARY_DIR})
  set_tests_properties(make-fuzz-own PROPERTIES TIMEOUT 600 RESOURCE_LOCK build-tree)
  # The product's root tree is brought up to date without losing a file
  # changed in it by hand (usr/rootfs-tree.cmake).
  add_test(NAME rootfs-tree-edits
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/rootfs_tree_test.py
                   --script ${CMAKE_SOURCE_DIR}/usr/rootfs-tree.cmake)
  # `make nand` keeps the working copy that `make run` boots while the
  # build's image is the one it was made from and makes it again once it is
  # another, keeping each copy runs wrote under a name of its own and never
  # losing one it cannot replace; `make run NAND=` touches no other image,
  # nor does `make run NAME=` of an image of one's own, in a tree whose name
  # has a blank; `make nand-image` over the copy keeps the copy runs wrote
  # and says so, as do the runs after it; `make reset-nand` drops the copy, but neither it, `make
  # nand-image` nor `make clean` touches a copy a board holds, and `make
  # clean` no other image a board holds in the tree.
  add_test(NAME make-nand-copy COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_nand_test.py --top ${CMAKE_SOURCE_DIR}
                                      --nandimg $<TARGET_FILE:nandimg>)
  # Settings make cannot use are refused in one line before anything is
  # set up or built; make run, debug and nand-image build the product alone.
  add_test(NAME make-arguments COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_args_test.py --top ${CMAKE_SOURCE_DIR}
                                       --build ${CMAKE_BINARY_DIR})
  # The set-up check looks again only once its script, dpkg's record or a
  # fetched source changed.
  add_test(NAME make-setup-stamp COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/setup_stamp_test.py --top ${CMAKE_SOURCE_DIR})
  # make retest runs again, by name, what the last run of ctest failed, and
  # nothing when that run passed or there was none.
  add_test(NAME make-retest COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/retest_test.py --top ${CMAKE_SOURCE_DIR})
  # A NAND root image made from a tree by `make nand-image`'s tool boots.
  if(DRELM_FLASH_ROOT)
    add_test(NAME nand-image-own-tree
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/nand_root_test.py --top ${CMAKE_SOURCE_DIR}
                     --tree ${CMAKE_BINARY_DIR}/rootfs-tree --nandimg $<TARGET_FILE:nandimg>
                     --qsim $<TARGET_FILE:qsim> --image ${KERNEL_BUILD_DIR}/images/drelm.elf)
    # An image and its description named through links: nandimg create,
    # import --chip and make nand-image write where the links lead, and
    # refuse links that lead to different places.
    add_test(NAME nand-image-linked-pair
             COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/linked_pair_test.py --top ${CMAKE_SOURCE_DIR}
                     --nandimg $<TARGET_FILE:nandimg> --tree ${CMAKE_BINARY_DIR}/rootfs-tree)
  endif()
endif()

drelm_test(NAME user-own-tree SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/own_tree.list
  CMDLINE "console=ttyS0,115200 plainword OWNVAR=tree"
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/own_tree.list ENDING panic CLEAN
  EXPECT "own tree tests: start" "own tree tests: 4 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
