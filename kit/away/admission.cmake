velloro_library(velloro_admission
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/admission.cpp
  PUBLIC_LIBS velloro_wire
  PRIVATE_LIBS velloro_security)
