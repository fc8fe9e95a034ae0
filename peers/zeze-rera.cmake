# The Zeze Rera plug-in's After Effects side.
add_executable(zeze-rera-peer zeze_rera_peer.cpp)
target_link_libraries(zeze-rera-peer PRIVATE vrn_platform)
target_compile_options(zeze-rera-peer PRIVATE -Wall -Wextra)
add_dependencies(vrn_peers zeze-rera-peer)

# The "zeze-rera" package that the local session publishes (peers/start-zeze-rera):
# the two plug-ins, the After Effects status panel and VERSION, in one zip.
# The local After Effects plays the plug-in while it finds ZezeRera.aex installed.
set(VRN_ZEZE_RERA_VERSION 1.4.0)
set(_zr_src ${CMAKE_CURRENT_SOURCE_DIR}/zeze-rera-package)
set(_zr_stage ${CMAKE_CURRENT_BINARY_DIR}/zeze-rera-package)
set(_zr_zip ${CMAKE_CURRENT_BINARY_DIR}/packages/zeze-rera-linux.zip)
configure_file(${_zr_src}/ZezeRera.aex.in ${_zr_stage}/ZezeRera.aex @ONLY)
configure_file(${_zr_src}/ZezeRera.ofx.in ${_zr_stage}/ZezeRera.ofx @ONLY)
configure_file("${_zr_src}/OVL Zeze Rera Status.jsx" "${_zr_stage}/OVL Zeze Rera Status.jsx" COPYONLY)
file(CONFIGURE OUTPUT ${_zr_stage}/VERSION CONTENT "${VRN_ZEZE_RERA_VERSION}\n")
find_program(VRN_BSDTAR bsdtar REQUIRED)
add_custom_command(OUTPUT ${_zr_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packages
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_zr_zip}
  COMMAND ${VRN_BSDTAR} --format zip -cf ${_zr_zip} -C ${_zr_stage}
          ZezeRera.aex ZezeRera.ofx "OVL Zeze Rera Status.jsx" VERSION
  DEPENDS ${_zr_stage}/ZezeRera.aex ${_zr_stage}/ZezeRera.ofx "${_zr_stage}/OVL Zeze Rera Status.jsx" ${_zr_stage}/VERSION
  COMMENT "Packing zeze-rera ${VRN_ZEZE_RERA_VERSION}"
  VERBATIM)
add_custom_target(zeze-rera-package DEPENDS ${_zr_zip})
add_dependencies(vrn_peers zeze-rera-package)
