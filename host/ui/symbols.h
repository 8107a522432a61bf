#pragma once

// The few symbols the window and the tray show, drawn rather than taken from an icon theme,
// which a minimal desktop may lack. Qt thread only.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace velloro::symbols {

inline const QColor kGreen(40, 167, 69);
inline const QColor kOrange(214, 112, 0);

enum class Symbol { checkmarkCircleFill, exclamationCircle, circleDotted, phoneWaves, desktop };

// `size` in device-independent pixels, sharp at `ratio`.
QPixmap pixmap(Symbol symbol, int size, qreal ratio, const QColor& color);
// Several sizes, for the tray.
QIcon icon(Symbol symbol, const QColor& color);

// The application's own icon at every size a panel or a task bar asks for; `connected` adds a
// green badge at its lower right. Coloured, so it stands out on light and dark panels alike.
QIcon appIcon(bool connected = false);

}  // namespace velloro::symbols
