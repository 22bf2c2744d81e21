# Brings the default root tree up to date (cmake -P, from rootfs.cmake):
# each program and file is copied when it differs, and the stamp the NAND
# image depends on is touched only then, so an unchanged tree leaves the
# image alone and a rebuilt program reaches it.
foreach(dir sbin bin dev proc sys tmp etc root)
  file(MAKE_DIRECTORY ${TREE}/${dir})
endforeach()
set(entries
  "${KERNEL}/usr/bin/demo_init|sbin/init"
  "${KERNEL}/usr/bin/demo_child|bin/child"
  "${KERNEL}/tests/user/bin/tsh|bin/tsh"
  "${TOP}/usr/rootfs/motd|etc/motd")
set(changed OFF)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 from)
  list(GET entry 1 to)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "root tree: ${from} is missing")
  endif()
  set(to ${TREE}/${to})
  set(same OFF)
  if(EXISTS ${to})
    file(SHA256 ${from} a)
    file(SHA256 ${to} b)
    if(a STREQUAL b)
      set(same ON)
    endif()
  endif()
  if(NOT same)
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${from} ${to} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "root tree: copying ${from} failed")
    endif()
    set(changed ON)
  endif()
endforeach()
if(changed OR NOT EXISTS ${STAMP})
  file(TOUCH ${STAMP})
endif()
