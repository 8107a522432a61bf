velloro_library(velloro_process
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_runner.cpp
  PRIVATE_LIBS Threads::Threads)
