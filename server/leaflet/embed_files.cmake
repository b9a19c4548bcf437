# Writes the files of FILES ("|"-separated) into OUT as byte arrays, unchanged, under the names of
# NAMES, as the table leafletFiles() returns.
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" names "${NAMES}")
set(arrays "")
set(rows "")
set(i 0)
foreach(f ${files})
  list(GET names ${i} name)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(APPEND arrays "const unsigned char file${i}[] = {${body}};\n")
  string(APPEND rows "    {\"${name}\", {reinterpret_cast<const char*>(file${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}" "#include \"server/leaflet/leaflet.hpp\"\n"
  "namespace roavik {\nnamespace {\n${arrays}const leafletFile table[] = {\n${rows}"
  "    {{}, {}}};\n}\n"
  "std::span<const leafletFile> leafletFiles() { return {table, ${i}}; }\n}\n")
