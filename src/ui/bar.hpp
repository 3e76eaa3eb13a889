// The floating bar: a borderless always-on-top strip with the seat toggle, today's time, the capture indicator,
// the proof button (cloud mode), the dashboard button and the close button.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/proof.hpp"
#include "core/util/lanes.hpp"
#include "core/util/timeutil.hpp"
#include "session/application.hpp"
#include "ui/widgets.hpp"

class QFrame;
class QMenu;
class QMessageBox;
class QScreen;
class QLabel;
class QTimer;

namespace nordvella {

// What the bar reaches outside itself; tests replace these.
struct BarHooks {
    std::function<void(const std::string&)> open_url;   // the default web browser
    std::function<void(const std::string&)> open_file;  // the desktop's opener
    // Grabs a press of the proof button (its files may still be unwritten); runs beside the bar.
    std::function<ProofPress(const Config&)> take_shots;
    Clock clock;                          // local wall-clock time
    std::function<double()> epoch_now;    // seconds since the epoch
    std::function<void()> open_settings;  // the settings window

    // Missing members are filled with the real ones.
    // `work`: the lane of the settings window's connection test.
    BarHooks with_defaults(Lane& work) const;
};

// How long after start the bar first asks the service for its state, and how often after that.
inline constexpr int FIRST_POLL_MS = 3000;
inline constexpr int POLL_INTERVAL_MS = 15000;

// Whether the service's version text is newer than ours; false when either is not made of integers and dots.
bool version_newer(const std::string& server, const std::string& local);

class FloatingBar : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* BG = "#1f2937";
    static constexpr const char* FG = "#f9fafb";
    static constexpr const char* GREEN = "#22c55e";
    static constexpr const char* GRAY = "#6b7280";
    static constexpr const char* AMBER = "#f59e0b";

    // `first_poll_ms`: the wait before the first poll (tests shorten it).
    explicit FloatingBar(std::shared_ptr<Application> app, BarHooks hooks = {}, int first_poll_ms = FIRST_POLL_MS);
    ~FloatingBar() override;

    // Places the window, draws the toggle, runs the first tick and schedules the first poll.
    void start();

    void draw_toggle();
    void do_sit(bool sync_cloud = true);
    void do_leave(bool sync_cloud = true);
    void on_toggle();
    // ✕: quits at once while away; while seated it asks first (quit_question) and quits on 「退席して終了」.
    void on_close();
    void tick_ui();
    void flash(const QString& text, const QString& colour = GREEN, int duration_ms = 3000);
    // 「着席しました。最初の撮影は HH:MM 頃です」 while seated, when the capture loop's next pass will take a shot
    // (capture allowed, inside working hours); else nothing.
    std::optional<QString> first_shot_text() const;
    // From any thread: the bar's notice that a proof shot could not be taken, if the bar still lives by then.
    static void notify_proof_failed(const QPointer<FloatingBar>& bar);
    // The person's own page: the service's in cloud mode, else this machine's records written on the work lane; a
    // failure is shown on the bar.
    void open_dashboard();
    void open_download();
    // Asks the service for its state beside the bar; the answer is applied when it arrives.
    void poll_server();
    void on_proof();
    // Whether no punch, poll or records copy is still on its way (tests wait for this).
    bool background_idle() const;

    int64_t today_total_sec();
    // "H:MM": hours neither zero-filled nor capped.
    static std::string fmt(int64_t seconds);

    // The pieces, for the proof preview and for tests.
    QLabel* seated_label() const { return seated_label_; }
    QLabel* away_label() const { return away_label_; }
    SeatToggle* toggle() const { return toggle_; }
    QLabel* timer_label() const { return timer_label_; }
    QLabel* camera_label() const { return camera_label_; }
    QLabel* proof_button() const { return proof_button_; }
    QLabel* dashboard_button() const { return dashboard_button_; }
    QLabel* close_button() const { return close_button_; }
    QLabel* practice_badge() const { return practice_badge_; }
    QLabel* delivery_warning() const { return delivery_warning_; }
    QLabel* notice_label() const { return notice_label_; }
    // The open question of ✕ while seated, else nullptr.
    QMessageBox* quit_question() const;
    // The open question about time without input (idle_prompt.hpp), else nullptr.
    QMessageBox* idle_question() const;
    QMenu* menu() const { return menu_; }
    bool notice_visible() const;
    // Whether the one-second refresh is still running.
    bool ticking() const;
    QWidget* content() const;

    // The run's shared state, also kept alive for work that outlives the window (punches, the proof sender).
    const std::shared_ptr<Application> app;
    const BarHooks hooks;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A notice makes the bar wider to the left; its right end stays.
    void resizeEvent(QResizeEvent* e) override;

private:
    void build();
    void show_notice(const QString& text, const QString& colour);
    void clear_notice();
    void schedule_poll(int delay_ms);
    // x = screen width - 400, y = 8 on the primary screen.
    void place_default();
    // Moves the window to where it was put, less the width the notice adds on the left.
    void follow_anchor();
    int notice_extra_width() const;
    void watch_screen(QScreen* s);
    void check_reachable_soon();
    // Whether the middle of the bar lies on some screen's usable area.
    bool reachable() const;
    // A bar left outside every screen goes back to its first place.
    void keep_reachable();
    // Follows a state reply; the seat only when no punch of this device may be newer than it.
    void apply_state(const std::optional<nlohmann::json>& state, bool follow_seat);
    // Runs a user action; a failure is logged and shown briefly instead of reaching the event loop.
    void guarded(const char* what, const std::function<void()>& action);
    // Leaves, ends the run and closes the window.
    void quit_now();

    // A press of ✋ between its grab and its preview (see on_proof).
    struct ProofInFlight {
        std::mutex mu;
        ProofPress press;
        bool written = false;  // its files are on disk
        bool shown = false;    // its preview took it
        bool dropped = false;  // the bar went first: its files are removed
    };
    // The bar's end: presses whose preview never opened remove their files.
    void drop_proofs_in_flight();
    std::vector<std::shared_ptr<ProofInFlight>> proofs_in_flight_;

    QFrame* content_ = nullptr;
    ClickLabel* seated_label_ = nullptr;
    SeatToggle* toggle_ = nullptr;
    ClickLabel* away_label_ = nullptr;
    QLabel* clock_label_ = nullptr;
    QLabel* timer_label_ = nullptr;
    QLabel* camera_label_ = nullptr;
    ClickLabel* proof_button_ = nullptr;
    ClickLabel* dashboard_button_ = nullptr;
    ClickLabel* close_button_ = nullptr;
    QLabel* practice_badge_ = nullptr;
    QLabel* delivery_warning_ = nullptr;  // ⚠ while the records copy keeps failing, the reason in its tooltip
    QWidget* notice_box_ = nullptr;
    ClickLabel* notice_label_ = nullptr;
    QTimer* tick_timer_ = nullptr;
    QTimer* notice_clear_ = nullptr;  // the pending clear job of the notice label
    QMenu* menu_ = nullptr;
    QPointer<QMessageBox> quit_question_;
    QPointer<QMessageBox> idle_question_;
    QPoint drag_offset_{0, 0};
    QPoint anchor_{0, 0};         // where the bar was put, at start or by dragging (without a notice)
    bool total_failing_ = false;  // the day total could not be read at the last tick
    bool closing_ = false;
    const int first_poll_ms_;
    bool poll_in_flight_ = false;
};

}  // namespace nordvella
