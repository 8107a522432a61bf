# D-Bus connections on the main loop and the desktop services reached over them.
find_package(sdbus-c++ REQUIRED)

velloro_library(velloro_dbus
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dbus.cpp
  PUBLIC_LIBS SDBusCpp::sdbus-c++ Threads::Threads)
# One Asio configuration for the whole process: the channel's.
if(TARGET velloro_channel)
  target_link_libraries(velloro_dbus PUBLIC velloro_channel)
endif()
