// torv_render_icon: renders the application icon's SVG to a square PNG at build time, so the
// installed bitmaps come from the same source as the icon built into the program.
//
//   torv_render_icon INPUT.svg OUTPUT.png SIZE
//
// Exit status: 0 written, 1 failed, 2 wrong command line.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT.svg OUTPUT.png SIZE\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const long size = std::strtol(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || size < 1 || size > 4096) {
    std::fprintf(stderr, "%s: SIZE must be a number of pixels from 1 to 4096, not '%s'\n", argv[0], argv[3]);
    return 2;
  }
  const int pixels = static_cast<int>(size);

  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "%s: cannot read the SVG file '%s'\n", argv[0], argv[1]);
    return 1;
  }
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "%s: cannot write '%s'\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
