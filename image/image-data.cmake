# drelm_image_data(OUTPUT <object> CMDLINE <text> ARCHIVE <list> SLAB_DEBUG 0|1 [DEPENDS <files, targets>])
# The object that gives an image its command line and its built-in archive,
# packed from the archive list (tools/mkcpio.cpp tells its format) beside
# the object.  The archive builder names every host file it packed in a
# depfile, so an edit to one of them (a test's init script, a Debian
# program, a disk image) remakes the archive although the list stays the
# same, and nothing is remade when none of them changed.  Included by the
# kernel build and by the test of this rule (tests/image-data/).
function(drelm_image_data)
  cmake_parse_arguments(D "" "OUTPUT;CMDLINE;ARCHIVE;SLAB_DEBUG" "DEPENDS" ${ARGN})
  get_filename_component(dir ${D_OUTPUT} DIRECTORY)
  set(cpio ${dir}/initramfs.cpio)
  # The archive is compressed with xz's fast preset: the images with Debian's
  # programs carry megabytes, which the default preset took four times as long
  # over for an archive a tenth smaller (their boots run 2 % more instructions).
  add_custom_command(
    OUTPUT ${D_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${MKCPIO} --depfile ${cpio}.d --depfile-target ${D_OUTPUT} ${D_ARCHIVE} ${cpio}
    COMMAND xz --check=crc32 --lzma2=preset=1,dict=1MiB -f -k ${cpio}
    COMMAND ${MKIMGDATA} --cmdline=${D_CMDLINE} --slab-debug ${D_SLAB_DEBUG} --archive ${cpio}.xz ${D_OUTPUT}
    DEPENDS ${D_ARCHIVE} ${MKCPIO} ${MKIMGDATA} ${D_DEPENDS}
    DEPFILE ${cpio}.d
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  set_source_files_properties(${D_OUTPUT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
endfunction()
