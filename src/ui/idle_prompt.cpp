#include "ui/idle_prompt.hpp"

#include <QPushButton>

#include "core/config/brand.hpp"
#include "core/util/logging.hpp"
#include "session/application.hpp"
#include "session/idle_watch.hpp"

namespace nordvella {

QMessageBox* ask_about_idle(QWidget* parent, Application& app, const Status::IdleQuestion& q, Clock clock,
                            std::function<void()> after) {
    const std::optional<DateTime> from = try_parse_iso(q.from);
    const std::optional<DateTime> to = try_parse_iso(q.to);
    if (!from || !to) return nullptr;
    auto* box = new QMessageBox(QMessageBox::Question, QString::fromStdString(product_name()),
                                QString::fromStdString(idle_question_text(*from, *to)), QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setInformativeText(
        QString::fromUtf8("この時間を勤務に含めますか？「離席にする」を選ぶと、"
                          "この時間は稼働時間から外れます。"));
    QPushButton* keep = box->addButton(QString::fromUtf8(IDLE_KEEP_TEXT), QMessageBox::AcceptRole);
    QPushButton* away = box->addButton(QString::fromUtf8(IDLE_AWAY_TEXT), QMessageBox::DestructiveRole);
    keep->setToolTip(QString::fromUtf8("この時間も作業していたものとして記録します"));
    away->setToolTip(QString::fromUtf8("この時間の始めに退席し、戻った時刻に着席し直したものとして記録します"));
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [&app, q, clock, after, away](QAbstractButton* clicked) {
        try {
            if (!answer_idle_question(app, q, clicked == away, clock()))
                get_logger("nordvella.idle")->info("無操作の確認: セッション id={} は既に終了しています", q.session_id);
        } catch (...) {
            log_with_details(get_logger("nordvella.idle"), spdlog::level::err, "無操作の確認: 記録に失敗");
            QMessageBox::warning(nullptr, QString::fromStdString(product_name()),
                                 QString::fromUtf8("記録を更新できませんでした。ログを確認してください。"));
        }
        if (after) after();
    });
    box->open();
    return box;
}

}  // namespace nordvella
