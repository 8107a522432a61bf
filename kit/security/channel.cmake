# TLS-PSK channel: parameter sets, connections and listeners on standalone Asio + OpenSSL.
find_package(OpenSSL 3 REQUIRED)
find_path(VELLORO_ASIO_INCLUDE asio.hpp REQUIRED)

velloro_library(velloro_channel
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/secure_channel.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tls_connection.cpp
  PUBLIC_LIBS velloro_wire OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_include_directories(velloro_channel SYSTEM PUBLIC ${VELLORO_ASIO_INCLUDE})
# Asio picks its allocator from whichever standard header came first in each file; fixing the
# choice keeps every file of the program on one allocator (mixed ones free with the wrong call).
target_compile_definitions(velloro_channel PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
