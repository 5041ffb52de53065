# Documents compressed into a program, and files of npm packages fetched for it.

# qdrm_fetch_npm_package(NAME VERSION SHA512 OUT_DIR_VAR FILES ...)
# Downloads the package's tarball from the npm registry into the build folder, checks it
# against the pinned SHA-512 and unpacks the named files (paths inside "package/").
# OUT_DIR_VAR is set to the folder that holds them, or to "" when they could not be had
# (no network, a changed tarball): the build goes on without them.
function(qdrm_fetch_npm_package name version sha512 out_dir_var)
  set(files ${ARGN})
  string(REPLACE "/" "-" flat ${name})
  set(folder ${CMAKE_BINARY_DIR}/vendor/${flat}-${version})
  set(tarball ${CMAKE_BINARY_DIR}/vendor/${flat}-${version}.tgz)
  set(${out_dir_var} "" PARENT_SCOPE)
  if(NOT QDRM_FETCH_NPM_PACKAGES)
    return()
  endif()

  set(have_all TRUE)
  foreach(file IN LISTS files)
    if(NOT EXISTS ${folder}/package/${file})
      set(have_all FALSE)
    endif()
  endforeach()
  if(have_all AND EXISTS ${tarball})
    file(SHA512 ${tarball} present)
    if(present STREQUAL sha512)
      set(${out_dir_var} ${folder}/package PARENT_SCOPE)
      return()
    endif()
  endif()

  string(REGEX REPLACE "^@[^/]+/" "" base ${name})
  set(url "https://registry.npmjs.org/${name}/-/${base}-${version}.tgz")
  message(STATUS "Fetching ${name} ${version} from the npm registry")
  file(DOWNLOAD ${url} ${tarball}.part STATUS status TIMEOUT 120 INACTIVITY_TIMEOUT 30 EXPECTED_HASH SHA512=${sha512})
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    list(GET status 1 reason)
    message(STATUS "Could not fetch ${name} ${version} (${reason}); the program is built without it")
    file(REMOVE ${tarball}.part)
    return()
  endif()
  file(RENAME ${tarball}.part ${tarball})
  file(REMOVE_RECURSE ${folder})
  set(patterns)
  foreach(file IN LISTS files)
    list(APPEND patterns package/${file})
  endforeach()
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${folder} PATTERNS ${patterns})
  foreach(file IN LISTS files)
    if(NOT EXISTS ${folder}/package/${file})
      message(STATUS "${name} ${version} lacks ${file}; the program is built without it")
      return()
    endif()
  endforeach()
  set(${out_dir_var} ${folder}/package PARENT_SCOPE)
endfunction()

# qdrm_embed_documents(TARGET SYMBOL ROOT [EXTRA request-path=file ...])
# Compresses every file under ROOT (gzip -n, so the bytes depend on the contents alone)
# into a generated source of TARGET that defines qdrm::swagger::SYMBOL[] and
# SYMBOL + "Count": each file's request path is "/" followed by its path under ROOT.
# EXTRA adds files from elsewhere under the request paths given.
function(qdrm_embed_documents target symbol root)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT files)
  set(entries)
  set(depends)
  foreach(file IN LISTS files)
    list(APPEND entries "/${file}=${root}/${file}")
    list(APPEND depends ${root}/${file})
  endforeach()
  foreach(extra IN LISTS ARG_EXTRA)
    list(APPEND entries ${extra})
    string(REGEX REPLACE "^[^=]*=" "" path ${extra})
    list(APPEND depends ${path})
  endforeach()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.list)
  string(REPLACE ";" "\n" lines "${entries}")
  file(WRITE ${list_file}.new "${lines}\n")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${symbol}.gz -P ${PROJECT_SOURCE_DIR}/cmake/EmbedDocuments.cmake
    DEPENDS ${depends} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/EmbedDocuments.cmake
    COMMENT "Compressing the documents of ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
