# ext4's block engine: the journal wrappers and message printers, the extent
# status cache, the system zone, the block allocator, the extent tree, the
# indirect block map, the directory-name hashes, extended attributes with
# inline data and inline directories, and the start-up of ext4's global
# objects.  The hashes stand alone; the rest and the filesystem proper call
# each other and link together.
set(EXT4_ENGINE_COMPLETE ON)
target_sources(kobjs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hash.cpp)
set(ext4_engine_sources
  ${CMAKE_CURRENT_LIST_DIR}/ext4_jbd2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/block_validity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mballoc_buddy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mballoc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mballoc_pa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mballoc_free.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mballoc_init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents_split.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents_remove.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extents_fallocate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/indirect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xattr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xattr_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inline_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/init.cpp)
if(EXT4_ENGINE_COMPLETE AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/super.cpp)
  target_sources(kobjs PRIVATE ${ext4_engine_sources})
else()
  add_library(ext4_engine_unlinked OBJECT ${ext4_engine_sources})
endif()
