# The log file writer: one serial thread appending lines, with one backup on rotation.
find_path(VELLORO_LOG_ASIO_INCLUDE asio.hpp REQUIRED)

velloro_library(velloro_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp
  PUBLIC_LIBS Threads::Threads)
target_include_directories(velloro_log SYSTEM PRIVATE ${VELLORO_LOG_ASIO_INCLUDE})
