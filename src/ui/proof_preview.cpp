#include "ui/proof_preview.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/util/logging.hpp"
#include "platform/system.hpp"
#include "ui/bar.hpp"
#include "ui/qt_app.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.bar"); }

constexpr const char* WHITE = "#ffffff";
constexpr const char* MUTED = "#6b7280";

// A button about `chars` average characters wide.
void set_char_width(QPushButton* b, int chars) {
    const QFontMetrics fm(b->font());
    b->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 16);
}

}  // namespace

QSize thumbnail_size(QSize image, int box_w, int box_h) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0) return image;
    if (w <= box_w && h <= box_h) return image;
    const double aspect = static_cast<double>(w) / h;
    // Of the two whole numbers around the exact side, take the one that keeps the proportions best.
    auto nearest = [](double exact, const std::function<double(int)>& error) {
        const int lo = std::max(1, static_cast<int>(std::floor(exact)));
        const int hi = std::max(1, static_cast<int>(std::ceil(exact)));
        return error(lo) <= error(hi) ? lo : hi;
    };
    if (static_cast<double>(box_w) / box_h >= aspect) {
        const int nw =
            nearest(box_h * aspect, [&](int n) { return std::abs(aspect - static_cast<double>(n) / box_h); });
        return {std::min(nw, box_w), box_h};
    }
    const int nh = nearest(box_w / aspect, [&](int n) { return std::abs(aspect - static_cast<double>(box_w) / n); });
    return {box_w, std::min(nh, box_h)};
}

ProofPreview::ProofPreview(FloatingBar* bar, ProofPress press)
    : QWidget(bar, Qt::Window | Qt::WindowStaysOnTopHint),
      bar_(bar),
      app_(bar->app),
      shots_(std::move(press.shots)),
      written_(std::move(press.written)) {
    setWindowTitle(QString::fromUtf8("作業証明 — 送信前の確認"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    set_colours(this, QColor("#000000"), QColor(WHITE));

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->setSizeConstraint(QLayout::SetFixedSize);

    auto* heading = new QLabel(QString::fromUtf8("この画面を「作業証明」として送信しますか？"));
    heading->setFont(ui_font("Hiragino Kaku Gothic ProN", 13, true));
    set_colours(heading, QColor("#000000"), QColor(WHITE));
    col->addSpacing(14);
    col->addWidget(heading, 0, Qt::AlignHCenter);
    col->addSpacing(2);

    auto* explanation = new QLabel(QString::fromUtf8(
        "送信するのは今表示している画像だけです。内容を確認し、送りたくなければ「やめる」を押してください。"));
    explanation->setWordWrap(true);
    // Lines break at 560 px; the label is as wide as its longest line and as tall as its lines need.
    const int text_width = QFontMetrics(explanation->font()).horizontalAdvance(explanation->text());
    const int wrap_width = std::min(BOX_WIDTH, text_width + 1);
    explanation->setFixedSize(wrap_width, explanation->heightForWidth(wrap_width));
    set_colours(explanation, QColor(MUTED), QColor(WHITE));
    col->addWidget(explanation, 0, Qt::AlignHCenter);
    col->addSpacing(8);

    auto* thumbs = new QWidget;
    set_colours(thumbs, QColor("#000000"), QColor(WHITE));
    auto* trow = new QHBoxLayout(thumbs);
    trow->setContentsMargins(14, 4, 14, 4);
    trow->setSpacing(0);
    col->addWidget(thumbs, 0, Qt::AlignHCenter);
    try {
        const int n = shots_.empty() ? 1 : static_cast<int>(shots_.size());
        const int box_w = BOX_WIDTH / n;
        for (size_t i = 0; i < shots_.size(); ++i) {
            QImage img;
            if (i < press.images.size() && press.images[i] && press.images[i]->channels == 3) {
                // The picture the file is being made from, as it is (a view of its pixels, copied by the scaling).
                const Image& pic = *press.images[i];
                img = QImage(pic.pixels.data(), pic.width, pic.height, static_cast<qsizetype>(pic.stride()),
                             QImage::Format_RGB888);
            } else if (!img.load(QString::fromStdString(shots_[i].path))) {
                throw std::runtime_error("cannot read " + shots_[i].path);
            }
            const QSize size = thumbnail_size(img.size(), box_w, BOX_HEIGHT);
            img = size != img.size() ? img.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation) : img.copy();
            auto* label = new QLabel;
            label->setPixmap(QPixmap::fromImage(img));
            label->setStyleSheet("QLabel { border: 1px solid black; background: white; }");
            label->setFixedSize(size + QSize(2, 2));
            trow->addSpacing(4);
            trow->addWidget(label);
            trow->addSpacing(4);
            thumbnails_.push_back(label);
        }
    } catch (...) {
        log_with_details(log(), spdlog::level::debug, "作業証明のプレビューを表示できません");
        auto* line = new QLabel(QString::fromUtf8("(%1 画面を撮影しました。プレビューを表示できない環境です)")
                                    .arg(static_cast<qulonglong>(shots_.size())));
        set_colours(line, QColor(MUTED), QColor(WHITE));
        col->addWidget(line, 0, Qt::AlignHCenter);
        fallback_shown_ = true;
    }

    auto* buttons = new QWidget;
    set_colours(buttons, QColor("#000000"), QColor(WHITE));
    auto* brow = new QHBoxLayout(buttons);
    brow->setContentsMargins(0, 0, 0, 0);
    brow->setSpacing(0);
    discard_button_ = new QPushButton(QString::fromUtf8("やめる(送らない)"));
    set_char_width(discard_button_, 16);
    send_button_ = new QPushButton(QString::fromUtf8("この画面を送信する"));
    set_char_width(send_button_, 18);
    for (QPushButton* b : {discard_button_, send_button_}) {
        brow->addSpacing(6);
        brow->addWidget(b);
        brow->addSpacing(6);
    }
    col->addSpacing(14);
    col->addWidget(buttons, 0, Qt::AlignHCenter);
    col->addSpacing(14);

    connect(discard_button_, &QPushButton::clicked, this, [this] { decide(false); });
    connect(send_button_, &QPushButton::clicked, this, [this] { decide(true); });
}

ProofPreview::~ProofPreview() {
    // Closed unanswered (the program ends): the files go, as after 「送信しない」.
    if (!decided_) app_->lanes.work.post([press = pending()] { discard_proof_press(press); });
}

ProofPress ProofPreview::pending() const {
    ProofPress p;
    p.shots = shots_;
    p.written = written_;
    return p;
}

std::vector<QSize> ProofPreview::thumbnail_sizes() const {
    std::vector<QSize> sizes;
    for (QWidget* t : thumbnails_) {
        const auto* l = static_cast<const QLabel*>(t);
        sizes.push_back(l->pixmap().size());
    }
    return sizes;
}

void ProofPreview::closeEvent(QCloseEvent* e) {
    e->accept();
    // The window manager's close control counts as "do not send".
    if (!decided_) decide(false);
}

void ProofPreview::decide(bool send) {
    if (decided_) return;
    decided_ = true;
    hide();
    deleteLater();
    if (!send) {
        app_->lanes.work.post([press = pending()] { discard_proof_press(press); });
        bar_->flash(QString::fromUtf8("送信せずに破棄しました"), FloatingBar::GRAY, 3000);
        return;
    }
    const std::optional<int64_t> session_id = app_->presence.snapshot().session_id;
    Application& app = *app_;
    const auto epoch_now = bar_->hooks.epoch_now;
    QPointer<FloatingBar> bar(bar_);
    // The network work runs beside the bar; only the message comes back to the interface thread.
    app.lanes.work.post([&app, session_id, shots = shots_, written = written_, epoch_now, bar] {
        // The files are usually written by now; a press whose files could not be written sends nothing.
        try {
            if (written.valid()) written.get();
        } catch (const std::exception& e) {
            log()->warn("作業証明の撮影に失敗: {}", e.what());
            FloatingBar::notify_proof_failed(bar);
            return;
        }
        int accepted = 0;
        try {
            accepted = send_proof_shots(app.cloud.get(), *app.storage, session_id, shots);
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "作業証明の送信に失敗");
        }
        app.status.set_last_capture(epoch_now());
        QMetaObject::invokeMethod(
            qApp,
            [bar, accepted] {
                if (!bar) return;
                if (accepted > 0) bar->flash(QString::fromUtf8("✅ 作業証明を送信しました"), FloatingBar::GREEN, 3000);
                else bar->flash(QString::fromUtf8("送信待ち(回線復帰後に送ります)"), FloatingBar::AMBER, 3000);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace nordvella
