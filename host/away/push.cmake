# The push sender's interface; the relay client implements it.
add_library(velloro_push_port INTERFACE)
target_include_directories(velloro_push_port INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(velloro_push_port INTERFACE velloro_wire)
