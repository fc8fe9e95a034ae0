# The five effect renderers, played by one peer that takes its tool from its
# own file name, and their tool packages (folders and zips, version 1.0.0).
add_executable(fx-render-peer fx_render_peer.cpp fx_clips.cpp fx_specs.cpp fx_graph.cpp fx_effects.cpp fx_blobs.cpp fx_mosh.cpp)
target_link_libraries(fx-render-peer PRIVATE vrn_peerlib)
target_compile_options(fx-render-peer PRIVATE -Wall -Wextra)

set(VRN_FX_PACKAGES_DIR ${CMAKE_CURRENT_BINARY_DIR}/fx CACHE INTERNAL "the effect tools' packages")
set(VRN_FX_PACKAGE_VERSION 1.0.0 CACHE INTERNAL "the version of the effect tools' packages")
set(_fx_zips)
foreach(_slug datamosh kinetto tessaro glomara striamo)
  list(APPEND _fx_zips ${VRN_FX_PACKAGES_DIR}/${_slug}-${VRN_FX_PACKAGE_VERSION}.zip)
endforeach()
add_custom_command(
  OUTPUT ${_fx_zips}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fx-package $<TARGET_FILE:fx-render-peer> ${VRN_FX_PACKAGES_DIR}
          ${VRN_FX_PACKAGE_VERSION}
  DEPENDS fx-render-peer ${CMAKE_CURRENT_SOURCE_DIR}/fx-package
  COMMENT "Effect tool packages"
  VERBATIM)
add_custom_target(fx_packages ALL DEPENDS ${_fx_zips})
add_dependencies(vrn_peers fx-render-peer fx_packages)
