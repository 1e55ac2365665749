# Formats the manual page for a terminal, without bold or underlining, and
# writes it as a C++ array: the text of the program's Help window.
#   cmake -DGROFF=... -DPAGE=docs/tarn.1 -DOUT=manual_text.cpp -P manual_text.cmake
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${PAGE}
  OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "groff could not format ${PAGE}: ${errors}")
endif()
string(HEX "${text}" hex)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.new" "// Generated from ${PAGE} by cmake/manual_text.cmake; do not edit.\n"
  "extern const char MANUAL_TEXT[];\n"
  "const char MANUAL_TEXT[] = {\n  ${bytes}'\\0'};\n")
file(RENAME "${OUT}.new" "${OUT}")
