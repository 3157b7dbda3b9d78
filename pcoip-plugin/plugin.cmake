# The plug-in vqpcoipbr.so: one shared library carrying its own sources, the pools, queues
# and workers, and the core's logging part, needing nothing but the C library at run time.
set(VQPCOIPBR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linger.cpp
  # Shared with the daemon's bridge, which can keep its TRANSIT records the same way.
  ${PROJECT_SOURCE_DIR}/common/idtable.cpp
)
set(VQPCOIPBR_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/vqpcoipbr.map)

# Compiled once: the tests link the same objects statically to reach the plug-in's logger
# and allocation switch, which the library keeps to itself.
add_library(vqpcoipbr_objects OBJECT ${VQPCOIPBR_SOURCES})
target_include_directories(vqpcoipbr_objects PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(vqpcoipbr_objects PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VQ_LIBRARY_CXX_FLAGS}>)
target_link_libraries(vqpcoipbr_objects PUBLIC vqpcoip_threads vqlog vqnlwire)

add_library(vqpcoipbr_engine STATIC $<TARGET_OBJECTS:vqpcoipbr_objects>)
target_link_libraries(vqpcoipbr_engine PUBLIC vqpcoipbr_objects)

add_library(vqpcoipbr SHARED $<TARGET_OBJECTS:vqpcoipbr_objects>)
target_link_libraries(vqpcoipbr PRIVATE vqpcoip_threads vqlog)
set_target_properties(vqpcoipbr PROPERTIES
  PREFIX "" OUTPUT_NAME vqpcoipbr SUFFIX ".so"
  # Linked by the C driver: no C++ runtime is needed, so none is named.
  LINKER_LANGUAGE C
  LINK_DEPENDS ${VQPCOIPBR_EXPORTS_MAP}
  # Exported pool and queue operations the plug-in itself never calls come along too.
  LINK_LIBRARY_OVERRIDE_vqpcoip_threads WHOLE_ARCHIVE
  LINK_LIBRARY_OVERRIDE_vqlog WHOLE_ARCHIVE)
target_link_options(vqpcoipbr PRIVATE
  -static-libgcc -Wl,--as-needed -Wl,-z,defs -Wl,--version-script=${VQPCOIPBR_EXPORTS_MAP})

include(GNUInstallDirs)
install(TARGETS vqpcoipbr LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vqpcoipbr)
