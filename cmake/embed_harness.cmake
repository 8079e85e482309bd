# Joins the harness sections into one C++ source holding the module text.
file(GLOB SECTIONS ${SECTIONS_DIR}/*.py)
list(SORT SECTIONS)
set(text "")
foreach(section ${SECTIONS})
  file(READ ${section} part)
  string(APPEND text "${part}")
endforeach()
string(FIND "${text}" ")VLR_HARNESS" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "harness text contains the raw-string delimiter")
endif()
# A raw string literal may be long, but each piece is kept under 60 KB to stay
# within what compilers accept for one literal.
set(body "")
string(LENGTH "${text}" total)
set(offset 0)
while(offset LESS total)
  string(SUBSTRING "${text}" ${offset} 60000 chunk)
  string(APPEND body "R\"VLR_HARNESS(${chunk})VLR_HARNESS\"\n")
  math(EXPR offset "${offset} + 60000")
endwhile()
if(body STREQUAL "")
  set(body "\"\"")
endif()
file(WRITE ${OUT}.tmp
"// Generated from harness/sections at build time. Do not edit.
namespace vellorand::harness {
extern const char kHarnessText[];
const char kHarnessText[] =
${body};
}  // namespace vellorand::harness
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
