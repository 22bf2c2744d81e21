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
# The tree is brought up to date on every build; the stamp changes only
# when the tree did (a file the build copied, or one put there by hand).
add_custom_target(rootfs-tree
  COMMAND ${CMAKE_COMMAND} -DTREE=${ROOTFS_TREE} -DKERNEL=${KERNEL_BUILD_DIR} -DTOP=${CMAKE_SOURCE_DIR}
          -DSTAMP=${ROOTFS_TREE}.stamp -P ${CMAKE_SOURCE_DIR}/usr/rootfs-tree.cmake
  BYPRODUCTS ${ROOTFS_TREE}.stamp
  COMMENT "Root tree ${ROOTFS_TREE}"
  VERBATIM)
# Its programs come with the product image, before the test images.
add_dependencies(rootfs-tree kernel-product)
drelm_nand_image(NAME rootfs-image OUTPUT ${ROOTFS_IMAGE} ROOT ${ROOTFS_TREE} DEPENDS ${ROOTFS_TREE}.stamp BUILT)
