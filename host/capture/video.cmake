# Screen capture from the X server and the screen streamer built on it. hostLog comes
# from the executable's log library (tests bring their own).
pkg_check_modules(VELLORO_CAPTURE_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-damage xcb-xfixes xcb-randr)
find_path(VELLORO_CAPTURE_YUV_INCLUDE libyuv.h REQUIRED)
find_library(VELLORO_CAPTURE_YUV_LIBRARY yuv REQUIRED)

velloro_library(velloro_capture
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_source_x11.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_streamer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/display_list_x11.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/x11_monitors.cpp
  PUBLIC_LIBS velloro_capture_ports velloro_video velloro_audio_capture Threads::Threads
  PRIVATE_LIBS PkgConfig::VELLORO_CAPTURE_XCB ${VELLORO_CAPTURE_YUV_LIBRARY})
target_include_directories(velloro_capture PRIVATE ${VELLORO_CAPTURE_YUV_INCLUDE})
