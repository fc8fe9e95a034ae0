# The light studio's site stand-in: a generated static tree (catalogue,
# panoramas, objects, people, credits) served on loopback.
find_program(VRN_NODE_SITE node)
if(VRN_NODE_SITE)
  set(_vrn_site_tree ${CMAKE_BINARY_DIR}/peers/orlumen-site/tree)
  set(_vrn_site_stamp ${CMAKE_BINARY_DIR}/peers/orlumen-site/tree.stamp)
  add_custom_command(OUTPUT ${_vrn_site_stamp}
    COMMAND ${VRN_NODE_SITE} ${CMAKE_CURRENT_SOURCE_DIR}/orlumen-site/generate.mjs ${_vrn_site_tree}
    COMMAND ${CMAKE_COMMAND} -E touch ${_vrn_site_stamp}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/orlumen-site/generate.mjs ${CMAKE_CURRENT_SOURCE_DIR}/orlumen-site/meshes.mjs
            ${VRN_SOURCE_DIR}/orlumen/src/catalog.js ${CMAKE_CURRENT_SOURCE_DIR}/orlumen-site/package-lock.json
    COMMENT "Making the light studio's site stand-in"
    VERBATIM)
  add_custom_target(orlumen_site_tree ALL DEPENDS ${_vrn_site_stamp})
  add_dependencies(vrn_peers orlumen_site_tree)
  # ctest fixture "orlumen_site": the stand-in on a free port; tests read
  # ${CMAKE_BINARY_DIR}/orlumen-site-test/url and may write scenario.txt there.
  set(_vrn_site_state ${CMAKE_BINARY_DIR}/orlumen-site-test)
  add_test(NAME orlumen_site_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/orlumen-site/fixture.sh start ${_vrn_site_tree} ${_vrn_site_state})
  set_tests_properties(orlumen_site_start PROPERTIES FIXTURES_SETUP orlumen_site TIMEOUT 60)
  add_test(NAME orlumen_site_stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/orlumen-site/fixture.sh stop ${_vrn_site_state})
  set_tests_properties(orlumen_site_stop PROPERTIES FIXTURES_CLEANUP orlumen_site TIMEOUT 60)
endif()
