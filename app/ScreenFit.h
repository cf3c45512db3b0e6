#pragma once
// Keeps a top-level window on its screen: a placement (designed, or stored on a larger screen) that does
// not fit the screen's available area is moved into it and, if still too large, shrunk, but never below
// the layout's minimum. A placement that fits is left exactly as it is.

#include <QRect>
#include <QSize>

class QWidget;

// The frame rectangle `frame` moved and shrunk to lie inside `area`; never smaller than `minimum` (where
// that is larger than the area, the top left corner stays inside it, so the title bar can be reached).
QRect FitRectToArea(const QRect& frame, const QRect& area, const QSize& minimum);

// Fits the window's normal placement, frame included, to the available area of the screen it is on (the
// screen under its centre; the primary screen when none is). A maximised or full-screen window is left
// alone.
void FitWindowToScreen(QWidget* window);
