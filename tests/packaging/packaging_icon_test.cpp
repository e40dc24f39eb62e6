// The icon bitmaps installed for the desktop are rendered at build time from the same SVG as the
// window's icon (icon 128): each has its size, a transparent corner, and the pixels of the window
// icon at that size.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdlib>
#include <string>

#include "ui/torv_write_eeprom_mp_dlg.h"

namespace {

// Mean absolute difference per channel, 0..255.
double MeanDifference(const QImage& a, const QImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) +
             std::abs(qAlpha(p) - qAlpha(q));
    }
  }
  return sum / (4.0 * a.width() * a.height());
}

TEST(PackagingIcon, BitmapsAreTheWindowIconAtTheirSize) {
  const QIcon windowIcon = torv::ApplicationIcon();
  ASSERT_FALSE(windowIcon.isNull());
  for (const int size : {48, 128, 256}) {
    const std::string path = std::string(TORV_ICON_DIR) + "/" + std::to_string(size) + "x" + std::to_string(size) +
                             "/torv-updater.png";
    const QImage png = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(png.isNull()) << path;
    EXPECT_EQ(png.width(), size) << path;
    EXPECT_EQ(png.height(), size) << path;
    EXPECT_EQ(qAlpha(png.pixel(0, 0)), 0) << path;
    EXPECT_EQ(qAlpha(png.pixel(size / 2, size / 2)), 255) << path;
    // The window icon is the SVG itself: drawn at every size asked, none scaled from another.
    const QPixmap pixmap = windowIcon.pixmap(size, size);
    EXPECT_EQ(pixmap.size(), QSize(size, size)) << path;
    const QImage window = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_LT(MeanDifference(png, window), 0.5) << path;
  }
}

}  // namespace
