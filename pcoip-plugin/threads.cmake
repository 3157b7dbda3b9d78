# The byte pool, job queue and worker threads: a static library that the plug-in and the
# tests link. Library code: only the C library at run time.
add_library(vqpcoip_threads STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vpool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynqueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
)
target_include_directories(vqpcoip_threads PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(vqpcoip_threads PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VQ_LIBRARY_CXX_FLAGS}>)
find_package(Threads REQUIRED)
target_link_libraries(vqpcoip_threads PUBLIC vqlog Threads::Threads)
