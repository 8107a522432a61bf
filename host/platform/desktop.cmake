# A private X desktop for machines without one.
pkg_check_modules(VELLORO_DESKTOP_XCB REQUIRED IMPORTED_TARGET xcb)

velloro_library(velloro_private_desktop
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/private_desktop.cpp
  PUBLIC_LIBS velloro_log
  PRIVATE_LIBS PkgConfig::VELLORO_DESKTOP_XCB)
