#include "ui/widgets.hpp"

#include <QMouseEvent>
#include <QPainter>

#include "ui/bar.hpp"

namespace nordvella {

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void ClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(e);
        return;
    }
    e->accept();
    emit clicked();
}

SeatToggle::SeatToggle(QWidget* parent) : QWidget(parent) {
    setFixedSize(WIDTH, HEIGHT);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoMousePropagation);
}

void SeatToggle::set_seated(bool seated) {
    seated_ = seated;
    update();
}

void SeatToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(FloatingBar::BG));
    const QColor track(seated_ ? FloatingBar::GREEN : FloatingBar::GRAY);
    // Corner coordinates as boxes from (x1, y1) to (x2, y2): two round ends joined by a bar.
    auto box = [](double x1, double y1, double x2, double y2) { return QRectF(x1, y1, x2 - x1, y2 - y1); };
    p.setPen(QPen(track, 1));
    p.setBrush(track);
    p.drawEllipse(box(2, 3, 22, 21));
    p.drawEllipse(box(24, 3, 44, 21));
    p.drawRect(box(12, 3, 34, 21));
    const double x = seated_ ? 26 : 4;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#ffffff"));
    p.drawEllipse(box(x, 5, x + 16, 21));
}

void SeatToggle::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    e->accept();
    emit clicked();
}

}  // namespace nordvella
