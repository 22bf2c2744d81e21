# Debian's mipsel programs in test images (tools/debian-clients.py), for the
# kernel build.
#
# drelm_debian_list(<out list> BASE <list> PACKAGES <pkg>... [PROGRAMS <path>...] [NEEDED_ONLY]):
# the base list followed by Debian's mipsel packages named, their runtime
# dependencies, the dynamic loader and libraries (NEEDED_ONLY: only the
# libraries the programs load).
# The .debs are fetched once into DRELM_DEB_CACHE (default: the build tree).
set(DRELM_DEB_CACHE "$ENV{DRELM_DEB_CACHE}")
if(NOT DRELM_DEB_CACHE)
  set(DRELM_DEB_CACHE ${CMAKE_BINARY_DIR}/debian-cache)
endif()
set(DRELM_DEBIAN_FETCHED ${CMAKE_BINARY_DIR}/debian-fetch.stamp)

function(drelm_debian_list out)
  cmake_parse_arguments(D "NEEDED_ONLY" "BASE" "PACKAGES;PROGRAMS" ${ARGN})
  get_filename_component(stem ${out} NAME_WE)
  set(progs)
  foreach(p ${D_PROGRAMS})
    list(APPEND progs --prog ${p})
  endforeach()
  if(D_NEEDED_ONLY)
    list(APPEND progs --needed-only)
  endif()
  string(REPLACE ";" "," set "${D_PACKAGES}")
  set_property(GLOBAL APPEND PROPERTY DRELM_DEBIAN_SETS ${set})
  add_custom_command(OUTPUT ${out}
    COMMAND ${DRELM_PYTHON} ${TOP}/tools/debian-clients.py --cache ${DRELM_DEB_CACHE}
            --stage ${CMAKE_CURRENT_BINARY_DIR}/${stem}-root --out ${out} --base ${D_BASE}
            ${progs} ${D_PACKAGES}
    DEPENDS ${TOP}/tools/debian-clients.py ${D_BASE} ${DRELM_DEBIAN_FETCHED}
    COMMENT "Debian mipsel packages for ${stem}: ${D_PACKAGES}" VERBATIM)
endfunction()

# Called once every list is declared: one step resolves and downloads the
# packages of them all.  It is declared in the top directory of the kernel
# build, so that it starts at once and its downloads overlap the compiling
# instead of holding up the images at the end.
function(drelm_debian_fetch)
  get_property(sets GLOBAL PROPERTY DRELM_DEBIAN_SETS)
  if(NOT sets)
    return()
  endif()
  list(REMOVE_DUPLICATES sets)
  add_custom_command(OUTPUT ${DRELM_DEBIAN_FETCHED}
    COMMAND ${DRELM_PYTHON} ${TOP}/tools/debian-clients.py --cache ${DRELM_DEB_CACHE}
            --fetch --stamp ${DRELM_DEBIAN_FETCHED} ${sets}
    DEPENDS ${TOP}/tools/debian-clients.py
    COMMENT "Debian mipsel packages of the test images" VERBATIM)
  add_custom_target(debian-fetch DEPENDS ${DRELM_DEBIAN_FETCHED})
  # The same fetch, for the outer build to start beside the kernel's
  # objects (CMakeLists.txt, debian-prefetch): a download waiting on the
  # network in this build would hold one of its jobs.
  string(REPLACE ";" "\n" lines "--cache;${DRELM_DEB_CACHE};--fetch;${sets}")
  file(WRITE ${CMAKE_BINARY_DIR}/debian-fetch.args "${lines}\n")
endfunction()
