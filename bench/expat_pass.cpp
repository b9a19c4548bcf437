// The floor of the XML import: one expat pass over a file with no handlers, in the import's
// chunk size. Usage: expat_pass FILE; prints nothing, exits 1 on a parse error.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: expat_pass FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  XML_Parser p = XML_ParserCreate("UTF-8");
  constexpr int chunk = 1 << 18;
  int status = 0;
  for (;;) {
    void* buf = XML_GetBuffer(p, chunk);
    const ssize_t n = buf == nullptr ? -1 : ::read(fd, buf, chunk);
    if (n < 0 || XML_ParseBuffer(p, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
      std::fprintf(stderr, "%s: %s\n", argv[1], XML_ErrorString(XML_GetErrorCode(p)));
      status = 1;
      break;
    }
    if (n == 0) break;
  }
  XML_ParserFree(p);
  ::close(fd);
  return status;
}
