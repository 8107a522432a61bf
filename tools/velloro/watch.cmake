# `velloro watch`: the stream's figures, and recording through libavformat.
pkg_check_modules(VELLORO_WATCH_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
target_sources(velloro PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/watch.cpp)
target_compile_definitions(velloro PRIVATE VELLORO_HAS_WATCH)
target_link_libraries(velloro PRIVATE PkgConfig::VELLORO_WATCH_AV)
