# The Zeze Rera plug-in's After Effects side.
add_executable(zeze-rera-peer zeze_rera_peer.cpp)
target_link_libraries(zeze-rera-peer PRIVATE vrn_platform)
target_compile_options(zeze-rera-peer PRIVATE -Wall -Wextra)
add_dependencies(vrn_peers zeze-rera-peer)
