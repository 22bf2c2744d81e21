# ext4's block engine: the journal wrappers and message printers, the extent
# status cache, the system zone, the block allocator, the extent tree, the
# indirect block map and the directory-name hashes.  The hashes stand alone;
# the rest calls into the filesystem proper and links once that is in the
# tree.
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
  ${CMAKE_CURRENT_LIST_DIR}/init.cpp)
# The filesystem and the engine call each other: they link together once
# the engine is whole and sets EXT4_ENGINE_COMPLETE at the top of this file.
if(EXT4_ENGINE_COMPLETE AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/super.cpp)
  target_sources(kobjs PRIVATE ${ext4_engine_sources})
else()
  add_library(ext4_engine_unlinked OBJECT ${ext4_engine_sources})
endif()
