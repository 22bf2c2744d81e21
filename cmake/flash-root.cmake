# Whether the product boots from flash: UBI, the SoC NAND driver and the
# NAND image pipeline are all in the tree.  Read by the host build and by
# the kernel build, which must agree (the product archive then has no
# /init and the build makes the default NAND image).
if(DEFINED TOP)
  set(_flash_top ${TOP})
else()
  set(_flash_top ${CMAKE_SOURCE_DIR})
endif()
set(DRELM_HAVE_FLASH OFF)
if(EXISTS ${_flash_top}/drivers/mtd/ubi/CMakeLists.txt AND EXISTS ${_flash_top}/drivers/mtd/nand/CMakeLists.txt)
  set(DRELM_HAVE_FLASH ON)
endif()
set(DRELM_FLASH_ROOT OFF)
if(DRELM_HAVE_FLASH AND EXISTS ${_flash_top}/cmake/nand-image.cmake)
  set(DRELM_FLASH_ROOT ON)
endif()
# What a test of the product image that runs its programs hands the
# emulator: the default NAND image, left as the build made it, and the
# keys that leave the shell init starts once its demonstration is done.
set(DRELM_PRODUCT_SIMARGS --script ${_flash_top}/tests/boot/shell-exit.script)
if(DRELM_FLASH_ROOT AND NOT PROJECT_NAME STREQUAL "drelm_kernel")
  list(APPEND DRELM_PRODUCT_SIMARGS --snapshot --nand ${CMAKE_BINARY_DIR}/rootfs.img)
endif()
