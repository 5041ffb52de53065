# qdrm_npm_registry_reachable(REGISTRY FOLDER OUT_VAR)
# Asks the npm registry for its ping document, with a short time-out, so that a machine
# without the registry finds out in seconds instead of waiting out every download.
# FOLDER holds the answer for a moment. OUT_VAR is TRUE when the registry answered (an HTTP error is an answer too).
function(qdrm_npm_registry_reachable registry folder out_var)
  string(RANDOM LENGTH 8 tag)
  set(probe ${folder}/npm-registry-ping-${tag})
  file(DOWNLOAD ${registry}/-/ping ${probe} STATUS status TIMEOUT 15)
  file(REMOVE ${probe})
  list(GET status 0 code)
  if(code EQUAL 0 OR code EQUAL 22)
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    list(GET status 1 reason)
    message(STATUS "The npm registry ${registry} cannot be reached (${reason})")
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()
