# Views of the kernel from user space: /proc/timer_list, /proc/kpagecount
# and /proc/kpageflags against the reader's pagemap, and /proc/config.gz,
# which the host unpacks with gzip and compares with the build's text, and
# the platform device's attribute files.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  drelm_user_program(kview_test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kview_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/ttyS1 0600 0 0 c 4 65
dir /proc 0755 0 0
dir /sys 0755 0 0
file /init $<TARGET_FILE:kview_test> 0755 0 0
")
  drelm_image(NAME user-kview CMDLINE "console=ttyS0,115200 qmem=232M"
    ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/kview_test.list DEPENDS kview_test)
else()
  add_test(NAME user-kview
           COMMAND ${DRELM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/kviewcheck.py --qsim $<TARGET_FILE:qsim>
                   --image ${KERNEL_BUILD_DIR}/images/user-kview.elf
                   --config ${CMAKE_SOURCE_DIR}/kernel/configs/build.config
                   --work ${CMAKE_CURRENT_BINARY_DIR}/kview)
  set_tests_properties(user-kview PROPERTIES TIMEOUT 300)
endif()
