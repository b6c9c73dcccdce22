# Every library comes from Debian 12's packages (scripts/packages.txt).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
if(TOLVAR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVAR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The programs that carry packets (daemon, portal) use jemalloc on Linux:
# packets are allocated on one thread and freed on another, and glibc's
# allocator then contends for its arena locks (about an eighth of the data
# path's CPU in bench/tunnel.sh). Sanitizers bring their own allocator.
set(TOLVAR_JEMALLOC_LIBRARY "")
if(NOT WIN32 AND NOT TOLVAR_SANITIZE AND NOT TOLVAR_FUZZ)
  find_library(TOLVAR_JEMALLOC_LIBRARY_PATH NAMES jemalloc)
  if(TOLVAR_JEMALLOC_LIBRARY_PATH)
    set(TOLVAR_JEMALLOC_LIBRARY ${TOLVAR_JEMALLOC_LIBRARY_PATH})
  else()
    message(STATUS "jemalloc not found: the daemon and the portal use the C library's allocator")
  endif()
endif()
