/*
 * Paints small vector symbols with QPainter and assembles them, or bundled pictures, into icons of
 * several sizes. The shapes are laid out in fractions of the edge length, so one drawing serves
 * whatever size is asked for, and icon() simply calls pixmap() once per size it offers. appIcon()
 * takes another path: it loads a picture for each size, scales the largest where one is lacking,
 * and can paint a badge on top.
 */
#include "host/ui/symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace velloro::symbols {

QPixmap pixmap(Symbol symbol, int size, qreal ratio, const QColor& color) {
  // The ratio is set before the painter opens, so drawing stays in logical units: size 16 at ratio
  // 2 gives 32 by 32 real pixels, still addressed as 0 to 16.
  QPixmap out(QSize(size, size) * ratio);
  out.setDevicePixelRatio(ratio);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // Strokes thin out with the size but stop at 1.2: size 24 gives 2, while size 12 would give 1
  // and gets 1.2. The circle is inset by a whole stroke so that its outline is not cut at the
  // edge.
  const qreal line = std::max<qreal>(1.2, s / 12);
  QPen pen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const QRectF circle(line, line, s - 2 * line, s - 2 * line);
  switch (symbol) {
    case Symbol::checkmarkCircleFill: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(circle);
      QPainterPath check;
      check.moveTo(s * 0.28, s * 0.52);
      check.lineTo(s * 0.44, s * 0.68);
      check.lineTo(s * 0.72, s * 0.36);
      p.setPen(QPen(Qt::white, line * 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPath(check);
      break;
    }
    case Symbol::exclamationCircle:
      p.setPen(pen);
      p.drawEllipse(circle);
      p.drawLine(QPointF(s / 2, s * 0.27), QPointF(s / 2, s * 0.56));
      p.setPen(QPen(color, line * 1.4, Qt::SolidLine, Qt::RoundCap));
      p.drawPoint(QPointF(s / 2, s * 0.72));
      break;
    case Symbol::circleDotted:
      for (int i = 0; i < 12; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const qreal angle = i * M_PI / 6;
        const QPointF at(s / 2 + std::cos(angle) * (s / 2 - 1.5 * line),
                         s / 2 + std::sin(angle) * (s / 2 - 1.5 * line));
        p.drawEllipse(at, line * 0.7, line * 0.7);
      }
      break;
    case Symbol::phoneWaves: {
      p.setPen(pen);
      const QRectF phone(s * 0.36, s * 0.12, s * 0.28, s * 0.76);
      p.drawRoundedRect(phone, s * 0.06, s * 0.06);
      p.drawLine(QPointF(s * 0.46, s * 0.78), QPointF(s * 0.54, s * 0.78));
      for (const qreal r : {s * 0.2, s * 0.32}) {
        const QRectF arc(s / 2 - r - s * 0.16, s / 2 - r, 2 * r, 2 * r);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock:
        // this arc runs from 135 to 225 degrees and bulges left, its partner from -45 to 45 and
        // bulges right.
        p.drawArc(arc, 135 * 16, 90 * 16);
        const QRectF right(s / 2 - r + s * 0.16, s / 2 - r, 2 * r, 2 * r);
        p.drawArc(right, -45 * 16, 90 * 16);
      }
      break;
    }
    case Symbol::desktop: {
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      const QRectF screen(s * 0.1, s * 0.16, s * 0.8, s * 0.52);
      p.drawRoundedRect(screen, s * 0.05, s * 0.05);
      p.drawLine(QPointF(s * 0.5, s * 0.68), QPointF(s * 0.5, s * 0.82));
      p.drawLine(QPointF(s * 0.32, s * 0.84), QPointF(s * 0.68, s * 0.84));
      break;
    }
  }
  return out;
}

QIcon appIcon(bool connected) {
  QIcon out;
  const QImage largest(":/icons/app.velloro.host-256.png");
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    QImage picture(QString(":/icons/app.velloro.host-%1.png").arg(size));
    if (picture.isNull()) {
      // Scaling a null image gives a null image, so a size without any picture is skipped below.
      picture = largest.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (picture.isNull()) continue;
    QPixmap pixmap = QPixmap::fromImage(picture.convertToFormat(QImage::Format_ARGB32));
    if (connected) {
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      const qreal s = size;
      const qreal badge = std::max<qreal>(7, s * 0.46);
      const QRectF dot(s - badge, s - badge, badge, badge);
      p.setPen(QPen(Qt::white, std::max<qreal>(1.5, s / 16)));
      p.setBrush(kGreen);
      p.drawEllipse(dot.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    out.addPixmap(pixmap);
  }
  return out;
}

QIcon icon(Symbol symbol, const QColor& color) {
  QIcon out;
  for (const int size : {16, 22, 24, 32, 48, 64}) out.addPixmap(pixmap(symbol, size, 1, color));
  return out;
}

}  // namespace velloro::symbols
