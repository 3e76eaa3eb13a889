// Small widgets of the floating bar: a label that reports clicks and the drawn seat toggle.
#pragma once

#include <QLabel>
#include <QWidget>

namespace nordvella {

// A label that acts on a left press, like a button drawn as text.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString& text, QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* e) override;
};

// The seat switch: a rounded track, green with the knob on the right when seated, grey with it on the left
// when away.
class SeatToggle : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 46;
    static constexpr int HEIGHT = 24;

    explicit SeatToggle(QWidget* parent = nullptr);
    void set_seated(bool seated);
    bool seated() const { return seated_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    bool seated_ = false;
};

}  // namespace nordvella
