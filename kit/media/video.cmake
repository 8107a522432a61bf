pkg_check_modules(VELLORO_VIDEO_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
find_path(VELLORO_YUV_INCLUDE libyuv.h REQUIRED)
find_library(VELLORO_YUV_LIBRARY yuv REQUIRED)

velloro_library(velloro_video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_encoder.cpp
  PUBLIC_LIBS velloro_wire Threads::Threads
  PRIVATE_LIBS PkgConfig::VELLORO_VIDEO_AV ${VELLORO_YUV_LIBRARY})
target_include_directories(velloro_video PRIVATE ${VELLORO_YUV_INCLUDE})
