pkg_check_modules(VELLORO_AUDIO_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswresample)

velloro_library(velloro_audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audio_encoder.cpp
  PRIVATE_LIBS PkgConfig::VELLORO_AUDIO_AV)
