#pragma once

#include <QColor>
#include <QString>

namespace qx {

// The colour of both windows' backgrounds, whatever the platform's theme.
inline const QColor kSkyBlue(166, 202, 240);

// Widgets sit where the forms have always put them, in pixels, and are found by their names
// (the tests, the accessibility tree).
template <typename Widget>
Widget* place(Widget* widget, const char* name, int x, int y, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, width, height);
    return widget;
}

}  // namespace qx
