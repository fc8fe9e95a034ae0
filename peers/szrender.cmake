# The stabilizer's renderer (szrender) and its tool package: a payload folder
# (szrender, the OFX plug-in placeholder and VERSION) that
# VRN_STABILIZER_PAYLOAD can name, and a zip of the program and the plug-in
# made with bsdtar (which keeps the execute bit), published with VERSION as
# "stabilizer" by peers/start-stabilizer.
set(VRN_SZRENDER_VERSION 1.1.0 CACHE INTERNAL "the stabilizer package's version")
add_executable(szrender szrender.cpp szrender_motion.cpp)
target_link_libraries(szrender PRIVATE vrn_peerlib)
target_compile_options(szrender PRIVATE -Wall -Wextra)

set(VRN_STABILIZER_PAYLOAD_DIR ${CMAKE_CURRENT_BINARY_DIR}/stabilizer CACHE INTERNAL "the stabilizer's payload folder")
set(VRN_STABILIZER_ZIP ${CMAKE_CURRENT_BINARY_DIR}/stabilizer-${VRN_SZRENDER_VERSION}.zip CACHE INTERNAL
    "the stabilizer's package zip")
set(_sz_pkg ${VRN_STABILIZER_PAYLOAD_DIR})
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/szrender.VERSION CONTENT "${VRN_SZRENDER_VERSION}\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/Zarazeradu.ofx
     CONTENT "plug-in OFX de teste: Zarazeradu ${VRN_SZRENDER_VERSION}\n")
add_custom_command(
  OUTPUT ${VRN_STABILIZER_ZIP} ${_sz_pkg}/szrender ${_sz_pkg}/VERSION ${_sz_pkg}/Zarazeradu.ofx
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_sz_pkg}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sz_pkg}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:szrender> ${_sz_pkg}/szrender
  COMMAND chmod 0755 ${_sz_pkg}/szrender
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/Zarazeradu.ofx ${_sz_pkg}/Zarazeradu.ofx
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/szrender.VERSION ${_sz_pkg}/VERSION
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VRN_STABILIZER_ZIP}
  COMMAND bsdtar -a -cf ${VRN_STABILIZER_ZIP} -C ${_sz_pkg} szrender Zarazeradu.ofx
  DEPENDS szrender ${CMAKE_CURRENT_BINARY_DIR}/szrender.VERSION ${CMAKE_CURRENT_BINARY_DIR}/Zarazeradu.ofx
  COMMENT "Packing the stabilizer renderer"
  VERBATIM)
add_custom_target(szrender_package ALL DEPENDS ${VRN_STABILIZER_ZIP})
add_dependencies(vrn_peers szrender szrender_package)
