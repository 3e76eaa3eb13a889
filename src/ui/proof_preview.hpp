// The window that shows freshly taken proof shots before anything leaves the machine.
#pragma once

#include <QSize>
#include <QWidget>
#include <future>
#include <memory>
#include <vector>

#include "core/capture/proof.hpp"

class QPushButton;

namespace nordvella {

class FloatingBar;
struct Application;

// The largest size of the same proportions within box_w x box_h; never larger than the image itself.
QSize thumbnail_size(QSize image, int box_w, int box_h);

class ProofPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr int BOX_WIDTH = 560;
    static constexpr int BOX_HEIGHT = 360;

    // A window of its own, owned by the bar's window; it does not block the bar. The thumbnails come from the press's
    // pictures, or from its files when it has none.
    ProofPreview(FloatingBar* bar, ProofPress press);
    // A preview that goes away unanswered (the bar closed under it) deletes its files.
    ~ProofPreview() override;

    // The user's answer: send, or delete the files. Closes the window.
    void decide(bool send);

    // For tests: the thumbnails shown, and the two buttons.
    std::vector<QSize> thumbnail_sizes() const;
    bool shows_fallback() const { return fallback_shown_; }
    QPushButton* discard_button() const { return discard_button_; }
    QPushButton* send_button() const { return send_button_; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    // The press as far as it is still to be decided: its shots and their writing.
    ProofPress pending() const;

    FloatingBar* bar_;
    // Its own hold on the run: a preview still open when the bar goes is destroyed after the bar's members.
    std::shared_ptr<Application> app_;
    std::vector<ProofShot> shots_;
    std::shared_future<void> written_;  // the files' writing, which a send waits for (never the interface thread)
    std::vector<QWidget*> thumbnails_;
    bool fallback_shown_ = false;
    bool decided_ = false;
    QPushButton* discard_button_ = nullptr;
    QPushButton* send_button_ = nullptr;
};

}  // namespace nordvella
