# cmake -DLIST=file -DOUTPUT=file.cpp -DSYMBOL=name -DWORK=folder -P EmbedDocuments.cmake
# Writes a C++ source with the gzip-compressed bytes of every "request-path=file" line of
# LIST, in a table qdrm::swagger::SYMBOL of EmbeddedDocument and its count SYMBOLCount.
find_program(GZIP gzip REQUIRED)
file(STRINGS ${LIST} entries)
file(MAKE_DIRECTORY ${WORK})

set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^[^=]*" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  set(compressed ${WORK}/${index}.gz)
  execute_process(COMMAND ${GZIP} -9 -n -c ${path} OUTPUT_FILE ${compressed} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${path}")
  endif()
  file(READ ${compressed} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char d${index}[] = {\n${bytes}};\n")
  string(APPEND table "    {\"${name}\", d${index}, sizeof d${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Generated from ${LIST}; do not edit.
#include \"qdrmhttp/swagger/EmbeddedDocuments.h\"

namespace qdrm::swagger {

namespace {
${arrays}}  // namespace

extern const EmbeddedDocument ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Count;
const EmbeddedDocument ${SYMBOL}[] = {
${table}};
const std::size_t ${SYMBOL}Count = ${index};

}  // namespace qdrm::swagger
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
