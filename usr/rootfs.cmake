# The default NAND image of the product (host build): a root tree with the
# demonstration programs as /sbin/init and /bin/child, the shell /bin/tsh
# that init starts on the serial console, and the directories
# the system mounts on, made into a UBI image with one "rootfs" volume by
# the NAND image pipeline.  `make run` boots a working copy of it.
if(NOT DRELM_FLASH_ROOT)
  return()
endif()
set(ROOTFS_TREE ${CMAKE_BINARY_DIR}/rootfs-tree)
set(ROOTFS_IMAGE ${CMAKE_BINARY_DIR}/rootfs.img)
add_custom_command(
  OUTPUT ${ROOTFS_TREE}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ROOTFS_TREE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ROOTFS_TREE}/sbin ${ROOTFS_TREE}/bin ${ROOTFS_TREE}/dev
          ${ROOTFS_TREE}/proc ${ROOTFS_TREE}/sys ${ROOTFS_TREE}/tmp ${ROOTFS_TREE}/etc ${ROOTFS_TREE}/root
  COMMAND ${CMAKE_COMMAND} -E copy ${KERNEL_BUILD_DIR}/usr/bin/demo_init ${ROOTFS_TREE}/sbin/init
  COMMAND ${CMAKE_COMMAND} -E copy ${KERNEL_BUILD_DIR}/usr/bin/demo_child ${ROOTFS_TREE}/bin/child
  COMMAND ${CMAKE_COMMAND} -E copy ${KERNEL_BUILD_DIR}/tests/user/bin/tsh ${ROOTFS_TREE}/bin/tsh
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/usr/rootfs/motd ${ROOTFS_TREE}/etc/motd
  COMMAND ${CMAKE_COMMAND} -E touch ${ROOTFS_TREE}.stamp
  DEPENDS kernel ${CMAKE_SOURCE_DIR}/usr/rootfs/motd
  COMMENT "Root tree ${ROOTFS_TREE}"
  VERBATIM)
add_custom_target(rootfs-tree DEPENDS ${ROOTFS_TREE}.stamp)
drelm_nand_image(NAME rootfs-image OUTPUT ${ROOTFS_IMAGE} ROOT ${ROOTFS_TREE} DEPENDS ${ROOTFS_TREE}.stamp)
