# cmake -DSOURCE=folder -DFOLDER=folder -DREGISTRY=url -P InstallValidator.cmake
# Installs the pinned OpenAPI validator (npm, with its lock file) from the npm registry at
# REGISTRY into FOLDER, never into the system. Without npm or the registry it says so and
# ends well: the tests that need the validator then skip.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/NpmRegistry.cmake)
file(MAKE_DIRECTORY ${FOLDER})
foreach(name package.json package-lock.json validate.js)
  file(COPY_FILE ${SOURCE}/${name} ${FOLDER}/${name} ONLY_IF_DIFFERENT)
endforeach()
set(stamp ${FOLDER}/node_modules/.installed-lock)
if(EXISTS ${stamp} AND EXISTS ${FOLDER}/node_modules/@apidevtools/swagger-parser/package.json)
  file(SHA256 ${FOLDER}/package-lock.json wanted)
  file(READ ${stamp} installed)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()
find_program(NPM npm)
if(NOT NPM)
  message(STATUS "npm is not installed: the OpenAPI documents are not validated")
  return()
endif()
string(REGEX REPLACE "/+$" "" REGISTRY "${REGISTRY}")
qdrm_npm_registry_reachable(${REGISTRY} ${FOLDER} reachable)
if(NOT reachable)
  message(STATUS "The OpenAPI validator could not be installed: the documents are not validated")
  return()
endif()
execute_process(
  COMMAND ${NPM} ci --registry ${REGISTRY}/ --no-audit --no-fund --ignore-scripts --cache ${FOLDER}/.npm-cache
          --fetch-retries=1 --fetch-timeout=30000 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000
  WORKING_DIRECTORY ${FOLDER}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 240)
if(NOT result EQUAL 0)
  message(STATUS "The OpenAPI validator could not be installed (${result}); the documents are not validated:\n${output}")
  file(REMOVE_RECURSE ${FOLDER}/node_modules)
  return()
endif()
file(SHA256 ${FOLDER}/package-lock.json installed)
file(WRITE ${stamp} ${installed})
message(STATUS "OpenAPI validator installed in ${FOLDER}")
