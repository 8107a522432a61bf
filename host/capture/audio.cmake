pkg_check_modules(VELLORO_PULSE REQUIRED IMPORTED_TARGET libpulse)

velloro_library(velloro_audio_capture
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_capture_pulse.cpp
  PUBLIC_LIBS velloro_audio
  PRIVATE_LIBS PkgConfig::VELLORO_PULSE)
