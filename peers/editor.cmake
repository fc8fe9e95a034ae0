# The editing engine (edrender) and the model hub, and the editor's package
# "cortilo" (a folder with the engine and VERSION, and its zip).
add_executable(edrender edrender_peer.cpp)
target_link_libraries(edrender PRIVATE vrn_peerlib)
target_compile_options(edrender PRIVATE -Wall -Wextra)

pkg_check_modules(VRN_PEER_MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
add_executable(model-hub-peer model_hub_peer.cpp)
target_link_libraries(model-hub-peer PRIVATE vrn_peerlib PkgConfig::VRN_PEER_MHD)
target_compile_options(model-hub-peer PRIVATE -Wall -Wextra)

set(VRN_EDITOR_PACKAGE_VERSION 1.0.0 CACHE INTERNAL "the version of the editor's package")
set(VRN_EDITOR_PACKAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/editor/cortilo CACHE INTERNAL "the editor's package folder")
set(_ed_zip ${CMAKE_CURRENT_BINARY_DIR}/editor/cortilo-${VRN_EDITOR_PACKAGE_VERSION}.zip)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/editor/VERSION "${VRN_EDITOR_PACKAGE_VERSION}\n")
add_custom_command(
  OUTPUT ${_ed_zip} ${VRN_EDITOR_PACKAGE_DIR}/edrender
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VRN_EDITOR_PACKAGE_DIR} ${_ed_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VRN_EDITOR_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:edrender> ${VRN_EDITOR_PACKAGE_DIR}/edrender
  COMMAND chmod 755 ${VRN_EDITOR_PACKAGE_DIR}/edrender
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/editor/VERSION ${VRN_EDITOR_PACKAGE_DIR}/VERSION
  COMMAND bsdtar -a -cf ${_ed_zip} -C ${VRN_EDITOR_PACKAGE_DIR} edrender VERSION
  DEPENDS edrender
  COMMENT "Editor package"
  VERBATIM)
add_custom_target(editor_package ALL DEPENDS ${_ed_zip})
add_dependencies(vrn_peers edrender model-hub-peer editor_package)
