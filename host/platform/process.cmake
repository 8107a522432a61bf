velloro_library(velloro_process
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_runner.cpp
  # One Asio configuration for the whole process: the channel's.
  PUBLIC_LIBS velloro_channel
  PRIVATE_LIBS Threads::Threads)
