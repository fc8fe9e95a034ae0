# The light studio's web app (orlumen/, a Vite project) is built into the
# build folder and embedded under /orlumen/ beside the main page's files. The
# build reruns only when the app's own sources change.
set(_vrn_app_src ${VRN_SOURCE_DIR}/orlumen)
set(_vrn_app_out ${CMAKE_BINARY_DIR}/orlumen/dist)
set(_vrn_app_stamp ${CMAKE_BINARY_DIR}/orlumen/build.stamp)
set(VRN_ORLUMEN_CATALOG_BASE "" CACHE STRING "The light studio's catalogue base address (default: the site origin + /orlumen/)")
if(VRN_ORLUMEN_CATALOG_BASE STREQUAL "")
  set(_vrn_catalog "${VRN_SITE_ORIGIN}/orlumen/")
else()
  set(_vrn_catalog "${VRN_ORLUMEN_CATALOG_BASE}")
endif()
find_program(VRN_NODE_FOR_APP node REQUIRED)
vrn_glob(_vrn_app_inputs ${_vrn_app_src} RECURSE CONFIGURE_DEPENDS src/* public/*)
list(APPEND _vrn_app_inputs
  ${_vrn_app_src}/index.html ${_vrn_app_src}/vite.config.js ${_vrn_app_src}/package-lock.json
  ${VRN_SOURCE_DIR}/ui/fonts/Geist.woff2 ${VRN_SOURCE_DIR}/ui/fonts/GeistMono.woff2
  ${VRN_SOURCE_DIR}/ui/assets/logo-mark.png)
add_custom_command(
  OUTPUT ${_vrn_app_stamp}
  COMMAND ${CMAKE_COMMAND} -E env ORLUMEN_OUT_DIR=${_vrn_app_out} ORLUMEN_CATALOG_BASE=${_vrn_catalog}
          ${VRN_NODE_FOR_APP} ${_vrn_app_src}/node_modules/vite/bin/vite.js build --logLevel error
  COMMAND ${CMAKE_COMMAND} -E touch ${_vrn_app_stamp}
  WORKING_DIRECTORY ${_vrn_app_src}
  DEPENDS ${_vrn_app_inputs}
  COMMENT "Building the light studio app"
  VERBATIM)
add_custom_target(vrn_orlumen_app DEPENDS ${_vrn_app_stamp})
set_property(GLOBAL APPEND PROPERTY VRN_EMBED_DIRS "${_vrn_app_out}=orlumen")
set_property(GLOBAL APPEND PROPERTY VRN_EMBED_DEPENDS ${_vrn_app_stamp})
set_property(GLOBAL APPEND PROPERTY VRN_EMBED_TARGETS vrn_orlumen_app)
