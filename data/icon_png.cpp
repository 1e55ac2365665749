// Build tool: writes the program's icon (resource 100) as a PNG file, the
// raster size of the installed icon theme entry.
#include <QImage>

#include <cstdio>

extern const char* const PROGRAM_ICON_XPM[];

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output.png\n", argv[0]);
    return 2;
  }
  QImage icon(PROGRAM_ICON_XPM);
  if (icon.isNull() || !icon.save(argv[1], "PNG")) {
    std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
