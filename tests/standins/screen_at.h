// Which screen a stand-in window fills, named by a point of the layout.
#pragma once

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

// The screen that shows `point` ("X,Y", the layout's points), or nothing.
inline QScreen* screenShowing(const QString& point) {
    const QStringList xy = point.split(',');
    if (xy.size() != 2) return nullptr;
    const QPoint at(xy[0].toInt(), xy[1].toInt());
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(at)) return screen;
    return nullptr;
}
