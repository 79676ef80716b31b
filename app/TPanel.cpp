/*
 * Paints the panel's frame inside its rectangle: the outer bevel, then borderWidth pixels of plain
 * border, then the inner bevel, with each step shrinking the area the next draws in.
 */
#include "app/TPanel.h"

#include <QPainter>
#include <qdrawutil.h>

void TPanel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    QRect area = rect();
    const auto drawBevel = [&](int bevel) {
        if (bevel == bvNone) return;
        qDrawShadePanel(&painter, area, palette(), bevel == bvLowered, bevelWidth_, nullptr);
        area.adjust(bevelWidth_, bevelWidth_, -bevelWidth_, -bevelWidth_);
    };
    drawBevel(outer_);
    area.adjust(borderWidth_, borderWidth_, -borderWidth_, -borderWidth_);
    drawBevel(inner_);
}
