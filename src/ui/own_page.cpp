#include "ui/own_page.hpp"

#include <filesystem>
#include <optional>

#include "core/reports/dashboard.hpp"
#include "core/util/logging.hpp"
#include "core/util/timeutil.hpp"
#include "ui/background.hpp"

namespace nordvella {

std::string write_own_page(const Config& cfg, Storage& storage) {
    const std::string out_dir = "data/dashboard";
    std::filesystem::create_directories(out_dir);
    // The staff member's own page: no navigation to the administrator's views.
    return generate_dashboard(storage.summarize_sessions(), out_dir, storage.get_screenshots(date_str(now_local())),
                              cfg.no_change_threshold, storage.all_sessions(), cfg.work_start, cfg.work_end,
                              cfg.standard_workday_sec, false);
}

void open_own_page(Application& app, QObject* context, std::function<void(const std::string&)> open,
                   std::function<void(const QString&)> failed, const std::string& logger) {
    get_logger(logger)->info("自分の稼働ダッシュボードを生成");
    // A long history takes a while: the page is built beside the interface.
    const bool posted = run_then_callback(
        app.lanes.work, context,
        [&app, open, logger]() -> std::optional<QString> {
            try {
                const std::string path = write_own_page(app.cfg, *app.storage);
                get_logger(logger)->info("自分の稼働ダッシュボード生成完了: {}", path);
                open(path);
                return std::nullopt;
            } catch (const std::exception& e) {
                get_logger(logger)->warn("ダッシュボード生成に失敗: {}", e.what());
            } catch (...) {
                log_with_details(get_logger(logger), spdlog::level::warn, "ダッシュボード生成に失敗");
            }
            return QString::fromUtf8("稼働ページを作れませんでした（ログをご確認ください）");
        },
        [failed](std::optional<QString> failure) {
            if (failure) failed(*failure);
        });
    if (!posted) failed(QString::fromUtf8("終了処理中のため稼働ページを開けません"));
}

}  // namespace nordvella
