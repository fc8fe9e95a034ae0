# The decupador's analyser and its package: dcanalyze (0755), scene.bin (the
# analyser's own scene table, written by the analyser) and VERSION, zipped as
# the local backend serves it.
set(VRN_DCANALYZE_VERSION 1.0.0)
add_executable(dcanalyze dcanalyze.cpp dcanalyze_measure.cpp dcanalyze_scene.cpp)
target_link_libraries(dcanalyze PRIVATE vrn_peerlib)
target_compile_options(dcanalyze PRIVATE -Wall -Wextra)

set(_dc_pkg ${CMAKE_CURRENT_BINARY_DIR}/decupador-package)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/dcanalyze.VERSION CONTENT "${VRN_DCANALYZE_VERSION}")
set(VRN_DCANALYZE_ZIP ${CMAKE_CURRENT_BINARY_DIR}/decupador.zip)
add_custom_command(
  OUTPUT ${VRN_DCANALYZE_ZIP} ${_dc_pkg}/scene.bin
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_dc_pkg}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_dc_pkg}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:dcanalyze> ${_dc_pkg}/dcanalyze
  COMMAND chmod 0755 ${_dc_pkg}/dcanalyze
  COMMAND $<TARGET_FILE:dcanalyze> scene-table ${_dc_pkg}/scene.bin
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/dcanalyze.VERSION ${_dc_pkg}/VERSION
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VRN_DCANALYZE_ZIP}
  COMMAND bsdtar -a -cf ${VRN_DCANALYZE_ZIP} -C ${_dc_pkg} dcanalyze scene.bin VERSION
  DEPENDS dcanalyze ${CMAKE_CURRENT_BINARY_DIR}/dcanalyze.VERSION
  COMMENT "Packing the decupador analyser"
  VERBATIM)
add_custom_target(dcanalyze_package ALL DEPENDS ${VRN_DCANALYZE_ZIP})
add_dependencies(vrn_peers dcanalyze dcanalyze_package)
