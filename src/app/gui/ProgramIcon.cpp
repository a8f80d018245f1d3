/*
 * Paints the program icon with QPainter on a transparent square pixmap, every coordinate a
 * fraction of the side so one drawing serves any size: a rounded blue card, a gold chip and a
 * white strip with three dots. ProgramIcon gathers seven sizes into one QIcon, from which Qt picks
 * the size nearest to each use.
 */
#include "ProgramIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tarvik {

QPixmap ProgramIconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    // The card body: landscape, rounded, a blue gradient.
    const QRectF card(s * 0.04, s * 0.18, s * 0.92, s * 0.64);
    QLinearGradient body(card.topLeft(), card.bottomRight());
    body.setColorAt(0.0, QColor(40, 110, 190));
    body.setColorAt(1.0, QColor(15, 55, 120));
    // The outline width is a 48th of the side but never under 1 px: size 16 gives 0.33, raised to
    // 1; size 256 gives 5.33.
    p.setPen(QPen(QColor(10, 35, 80), qMax<qreal>(1.0, s / 48)));
    p.setBrush(body);
    p.drawRoundedRect(card, s * 0.08, s * 0.08);

    // The contact chip: gold, with the contact lines.
    const QRectF chip(s * 0.14, s * 0.30, s * 0.24, s * 0.19);
    QLinearGradient gold(chip.topLeft(), chip.bottomRight());
    gold.setColorAt(0.0, QColor(250, 220, 120));
    gold.setColorAt(1.0, QColor(200, 150, 40));
    p.setPen(QPen(QColor(120, 85, 20), qMax<qreal>(0.5, s / 96)));
    p.setBrush(gold);
    p.drawRoundedRect(chip, s * 0.03, s * 0.03);
    // The chip's cross lines are drawn only from 32 px up; at 24 px the chip is just 5.76 px wide
    // (0.24 × 24).
    if (size >= 32) {
        p.drawLine(QPointF(chip.left(), chip.center().y()),
                   QPointF(chip.right(), chip.center().y()));
        p.drawLine(QPointF(chip.center().x(), chip.top()),
                   QPointF(chip.center().x(), chip.bottom()));
    }

    // The PIN field: a white strip with three masked digits.
    const QRectF field(s * 0.14, s * 0.57, s * 0.72, s * 0.16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(245, 248, 252));
    p.drawRoundedRect(field, s * 0.03, s * 0.03);
    p.setBrush(QColor(20, 40, 70));
    // The dot radius is 0.28 of the strip height, so each dot spans 56% of the strip.
    const qreal r = field.height() * 0.28;
    for (int i = 0; i < 3; ++i) {
        // The dots sit at 20%, 50% and 80% of the strip width, evenly spaced and centred on the
        // strip.
        const QPointF c(field.left() + field.width() * (0.2 + 0.3 * i), field.center().y());
        p.drawEllipse(c, r, r);
    }
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    // Each size is painted afresh rather than scaled from one bitmap.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(ProgramIconPixmap(size));
    return icon;
}

}  // namespace tarvik
