/*
 * Centres a widget over a window, shifted to respect the screen's edges, and tests whether a
 * position lies on a screen.
 */
#include "windowplacement.h"

QPoint centeredPosition(const QRect &window, const QRect &widget, const QRect &screen)
{
    // A window at x 100 and 800 wide with a widget 400 wide gives 300.
    int x = window.x() + (window.width() - widget.width()) / 2;
    int y = window.y() + (window.height() - widget.height()) / 2;
    if (x < screen.left())
        x = screen.left();
    else if (x + widget.width() > screen.right())
        x = screen.right() - widget.width();
    if (y < screen.top())
        y = screen.top();
    else if (y + widget.height() > screen.bottom())
        y = screen.bottom() - widget.height();
    return QPoint(x, y);
}

bool isUsableWindowPosition(const QPoint &position, const QRect &screen)
{
    // Tests the point alone, whatever the window's size.
    return position.x() >= 0 && position.x() <= screen.right() && position.y() >= 0
        && position.y() <= screen.bottom();
}
