#include "app/ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// One dimension: the length capped by the area (not below the minimum), then the start moved inside.
void fitSpan(int start, int length, int areaStart, int areaLength, int minimum, int& outStart,
             int& outLength) {
    outLength = std::max(std::min(length, areaLength), minimum);
    outStart = std::max(std::min(start, areaStart + areaLength - outLength), areaStart);
}

QScreen* screenOf(const QRect& frame, const QWidget* window) {
    if (QScreen* under = QGuiApplication::screenAt(frame.center())) return under;
    // Stored for a screen that is no longer there: the one it overlaps most, else the primary one.
    QScreen* best = nullptr;
    long bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(frame);
        const long area = common.isEmpty() ? 0 : long(common.width()) * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    if (best) return best;
    return QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen() : window->screen();
}

} // namespace

QRect FitRectToArea(const QRect& frame, const QRect& area, const QSize& minimum) {
    int x = 0, y = 0, width = 0, height = 0;
    fitSpan(frame.x(), frame.width(), area.x(), area.width(), minimum.width(), x, width);
    fitSpan(frame.y(), frame.height(), area.y(), area.height(), minimum.height(), y, height);
    return QRect(x, y, width, height);
}

void FitWindowToScreen(QWidget* window) {
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    // The frame the window system draws around the window counts; before it is known, none.
    const QMargins margins = window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    const QRect frame = window->geometry().marginsAdded(margins);
    QScreen* screen = screenOf(frame, window);
    if (!screen) return;
    const QSize minimum = window->minimumSizeHint().expandedTo(window->minimumSize()).grownBy(margins);
    const QRect fitted = FitRectToArea(frame, screen->availableGeometry(), minimum);
    if (fitted != frame) window->setGeometry(fitted.marginsRemoved(margins));
}
