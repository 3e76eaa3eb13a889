// The question shown when the person comes back after time without input: 「14:02〜14:31 (29分)
// 操作がありませんでした」 with 「勤務に含める」 and 「離席にする」. The bar and the tray both show it.
#pragma once

#include <QMessageBox>
#include <functional>

#include "core/util/runtime.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

struct Application;

inline constexpr const char* IDLE_KEEP_TEXT = "勤務に含める";
inline constexpr const char* IDLE_AWAY_TEXT = "離席にする";

// Opens the question (not modal, on top, deleted when closed) about `q`. The answer is applied on the UI thread at
// `clock()`; `after` runs then (the bar redraws its toggle). A failure of the records is logged and shown.
QMessageBox* ask_about_idle(QWidget* parent, Application& app, const Status::IdleQuestion& q, Clock clock,
                            std::function<void()> after = {});

}  // namespace nordvella
