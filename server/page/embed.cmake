# Writes IN's bytes into OUT as a C++ array, unchanged, returned by the function NAME.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUT}" "#include \"server/page/page.hpp\"\n"
  "namespace roavik {\nnamespace {\nconst unsigned char bytes[] = {${body}};\n}\n"
  "std::string_view ${NAME}() { return {reinterpret_cast<const char*>(bytes), ${size}}; }\n}\n")
