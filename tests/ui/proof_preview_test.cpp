// The proof preview on the offscreen platform: thumbnail sizes, the fallback line, declining, closing and
// confirming.
#include "ui/proof_preview.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "core/delivery/cloud_client.hpp"
#include "core/records/sqlite.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"
#include "support/presence_view.hpp"
#include "support/qt_helpers.hpp"
#include "ui/bar.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

TEST(ThumbnailSize, FitsTheBoxKeepingProportionsAndNeverEnlarges) {
    struct Case {
        QSize image;
        int box_w;
        QSize expected;
    };
    const Case cases[] = {
        {{1280, 720}, 560, {560, 315}},   // one monitor
        {{1280, 720}, 280, {280, 158}},   // one of two: 157.5 rounds to the closer proportion
        {{1080, 1920}, 560, {202, 360}},  // portrait: the height limits (202.5 exactly: the lower)
        {{800, 600}, 560, {480, 360}},   {{400, 300}, 560, {400, 300}},  // small enough already
        {{1000, 100}, 186, {186, 19}},                                   // three monitors
        {{3000, 2}, 560, {560, 1}},                                      // never below one pixel
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thumbnail_size(c.image, c.box_w, 360), c.expected)
            << c.image.width() << "x" << c.image.height() << " in " << c.box_w;
    }
}

class ProofPreviewTest : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        test::ensure_offscreen_app();
        storage = std::make_unique<Storage>("data/nordvella.db");
        BarHooks h;
        h.clock = [] { return parse_iso("2024-05-01T09:30:05"); };
        h.epoch_now = [] { return 1714550400.0; };
        h.take_shots = [this](const Config&) { return next_press; };
        make_bar(h);
    }
    virtual void make_bar(const BarHooks& h) {
        bar = new FloatingBar(app, h);
        bar->start();
    }
    void TearDown() override {
        test::flush_deletions();
        delete bar.data();
        app->lanes.close_all();  // a send or a discard still on its way uses the records
        storage.reset();
        test::InTempDir::TearDown();
    }

    // Writes real JPEG files of the given sizes as one press of the proof button.
    std::vector<ProofShot> write_shots(const std::vector<QSize>& sizes) {
        fs::create_directories("data/screenshots");
        std::vector<ProofShot> shots;
        for (size_t i = 0; i < sizes.size(); ++i) {
            QImage img(sizes[i], QImage::Format_RGB32);
            img.fill(QColor(40 * static_cast<int>(i), 120, 200));
            const std::string path = "data/screenshots/" + proof_file_name("staff01", now, static_cast<int64_t>(i));
            EXPECT_TRUE(img.save(QString::fromStdString(path), "JPEG"));
            shots.push_back({path, static_cast<int64_t>(i), now});
        }
        return shots;
    }

    ProofPreview* open_preview(ProofPress press) {
        next_press = std::move(press);
        const auto before = bar->findChildren<ProofPreview*>().size();
        bar->on_proof();  // the press is taken beside the bar; the preview opens when it is there
        test::wait_until([&] { return bar->findChildren<ProofPreview*>().size() > before; });
        const auto previews = bar->findChildren<ProofPreview*>();
        return previews.size() > before ? previews.back() : nullptr;
    }

    // A press as the grab leaves it: full-size pictures of one colour, the files still to be written.
    ProofPress grabbed_press(const std::vector<QSize>& sizes, const std::string& dir = "data/screenshots") {
        fs::create_directories("data/screenshots");
        ProofPress press;
        for (size_t i = 0; i < sizes.size(); ++i) {
            auto img = std::make_shared<Image>();
            img->width = sizes[i].width();
            img->height = sizes[i].height();
            img->channels = 3;
            img->pixels.resize(img->stride() * img->height);
            for (size_t p = 0; p < img->pixels.size(); p += 3) {
                img->pixels[p] = 200;
                img->pixels[p + 1] = 30;
                img->pixels[p + 2] = 40;
            }
            press.images.push_back(img);
            press.shots.push_back(
                {dir + "/" + proof_file_name("staff01", now, static_cast<int64_t>(i)), static_cast<int64_t>(i), now});
        }
        press.to_write = std::make_shared<std::promise<void>>();
        press.written = press.to_write->get_future().share();
        return press;
    }

    std::shared_ptr<Application> app = std::make_shared<Application>();
    Config& cfg = app->cfg;
    std::unique_ptr<Storage>& storage = app->storage;
    test::SeatedFlag seated{*app};
    Event& stop = app->stop_event;
    test::OpenSessionId holder{*app};
    Status& status = app->status;
    DateTime now = parse_iso("2024-05-01T09:30:05");
    ProofPress next_press;
    QPointer<FloatingBar> bar;
};

TEST_F(ProofPreviewTest, OneMonitorShowsOneThumbnailOf560By315) {
    ProofPreview* p = open_preview(write_shots({{1280, 720}}));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->windowTitle().toStdString(), "作業証明 — 送信前の確認");
    EXPECT_TRUE(p->isWindow());
    EXPECT_TRUE(p->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(p->isModal());
    ASSERT_EQ(p->thumbnail_sizes().size(), 1u);
    EXPECT_EQ(p->thumbnail_sizes()[0], QSize(560, 315));
    EXPECT_FALSE(p->shows_fallback());
    EXPECT_EQ(p->discard_button()->text().toStdString(), "やめる(送らない)");
    EXPECT_EQ(p->send_button()->text().toStdString(), "この画面を送信する");
}

TEST_F(ProofPreviewTest, TwoMonitorsSideBySideWithin280By360) {
    ProofPreview* p = open_preview(write_shots({{1280, 720}, {1080, 1920}}));
    ASSERT_NE(p, nullptr);
    p->show();
    const auto sizes = p->thumbnail_sizes();
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], QSize(280, 158));
    EXPECT_EQ(sizes[1], QSize(202, 360));
    const auto labels = p->findChildren<QLabel*>();
    std::vector<int> xs;
    for (QLabel* l : labels)
        if (!l->pixmap().isNull()) xs.push_back(l->mapTo(p, QPoint(0, 0)).x());
    ASSERT_EQ(xs.size(), 2u);
    EXPECT_LT(xs[0], xs[1]);
}

TEST_F(ProofPreviewTest, UnreadableImageGivesTheFallbackLine) {
    auto shots = write_shots({{1280, 720}, {640, 480}});
    test::write_text(shots[1].path, "not a jpeg");
    ProofPreview* p = open_preview(shots);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->shows_fallback());
    EXPECT_EQ(p->thumbnail_sizes().size(), 1u);  // the one shown before the failure stays
    bool found = false;
    for (QLabel* l : p->findChildren<QLabel*>())
        found = found || l->text().toStdString() == "(2 画面を撮影しました。プレビューを表示できない環境です)";
    EXPECT_TRUE(found);
}

TEST_F(ProofPreviewTest, DecliningDeletesTheFilesAndSendsNothing) {
    const auto shots = write_shots({{1280, 720}, {1280, 720}});
    QPointer<ProofPreview> p = open_preview(shots);
    ASSERT_TRUE(p);
    test::left_click(p->discard_button());
    test::flush_deletions();
    EXPECT_TRUE(p.isNull());
    ASSERT_TRUE(app->lanes.work.wait_idle(30));
    for (const auto& s : shots) EXPECT_FALSE(fs::exists(s.path)) << s.path;
    EXPECT_TRUE(storage->all_screenshots().empty());
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "送信せずに破棄しました");
    EXPECT_EQ(bar->notice_label()->palette().color(QPalette::WindowText), QColor(FloatingBar::GRAY));
}

TEST_F(ProofPreviewTest, ClosingTheWindowCountsAsDeclining) {
    const auto shots = write_shots({{1280, 720}});
    QPointer<ProofPreview> p = open_preview(shots);
    ASSERT_TRUE(p);
    p->show();
    p->close();
    test::flush_deletions();
    EXPECT_TRUE(p.isNull());
    ASSERT_TRUE(app->lanes.work.wait_idle(30));
    EXPECT_FALSE(fs::exists(shots[0].path));
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "送信せずに破棄しました");
}

TEST_F(ProofPreviewTest, ConfirmingRecordsWithTheSessionOpenAtThatMoment) {
    const auto shots = write_shots({{1280, 720}, {1280, 720}});
    ProofPreview* p = open_preview(shots);
    ASSERT_NE(p, nullptr);
    // Seated after the shots were taken, before confirming: the rows belong to this session.
    ASSERT_TRUE(app->presence.seat(now, {}));
    const int64_t sid = *holder.get();
    test::left_click(p->send_button());
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }));
    // Without a client nothing is accepted now.
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "送信待ち(回線復帰後に送ります)");
    EXPECT_EQ(bar->notice_label()->palette().color(QPalette::WindowText), QColor("#f59e0b"));
    EXPECT_EQ(status.last_capture(), 1714550400.0);
    const auto rows = storage->all_screenshots();
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].session_id, sid);
        EXPECT_EQ(rows[i].drive_url, "cloud");
        EXPECT_EQ(rows[i].diff_score, 0.0);
        EXPECT_EQ(rows[i].monitor, static_cast<int64_t>(i));
        EXPECT_TRUE(fs::exists(rows[i].path));  // sent shots stay until the retention purge
    }
}

TEST_F(ProofPreviewTest, SeveralPreviewsAreDecidedEachOnItsOwn) {
    const auto first = write_shots({{640, 480}});
    QPointer<ProofPreview> a = open_preview(first);
    now = parse_iso("2024-05-01T09:31:00");
    const auto second = write_shots({{640, 480}});
    QPointer<ProofPreview> b = open_preview(second);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a.data(), b.data());
    a->decide(false);
    ASSERT_TRUE(app->lanes.work.wait_idle(30));  // the files go beside the bar
    EXPECT_FALSE(fs::exists(first[0].path));
    EXPECT_TRUE(fs::exists(second[0].path));
    EXPECT_TRUE(b);
}

TEST_F(ProofPreviewTest, UnansweredPreviewGoneWithTheBarDeletesItsFiles) {
    const auto shots = write_shots({{640, 480}});
    ASSERT_NE(open_preview(shots), nullptr);
    delete bar.data();
    ASSERT_TRUE(app->lanes.work.wait_idle(30));
    EXPECT_FALSE(fs::exists(shots[0].path));
}

// The preview shows the grabbed pictures themselves; the bar writes the files beside it, and a send takes them.
// The bar closes while ✋'s grab still runs: the preview never opens, and the files, written after the bar went, are
// removed all the same (not left for the retention purge).
TEST_F(ProofPreviewTest, APressStillGrabbingWhenTheBarClosesLeavesNoFiles) {
    std::promise<void> bar_gone;
    std::shared_future<void> gone = bar_gone.get_future().share();
    const ProofPress press = grabbed_press({{320, 200}, {320, 200}});
    BarHooks h;
    h.clock = [] { return parse_iso("2024-05-01T09:30:05"); };
    h.epoch_now = [] { return 1714550400.0; };
    h.take_shots = [press, gone](const Config&) {
        gone.wait();  // the grab outlasts the bar
        return press;
    };
    delete bar.data();
    make_bar(h);
    bar->on_proof();
    delete bar.data();
    bar_gone.set_value();
    // No event is handled meanwhile, as after the program's event loop has ended.
    ASSERT_TRUE(app->lanes.work.wait_idle(30));
    for (const ProofShot& shot : press.shots) EXPECT_FALSE(fs::exists(shot.path)) << shot.path;
    EXPECT_EQ(press.written.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(ProofPreviewTest, ThePreviewShowsThePicturesAndTheFilesAreWrittenBesideIt) {
    const ProofPress press = grabbed_press({{1920, 1080}, {1920, 1080}});
    ProofPreview* p = open_preview(press);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->shows_fallback());
    ASSERT_EQ(p->thumbnail_sizes().size(), 2u);
    EXPECT_EQ(p->thumbnail_sizes()[0], QSize(280, 158));
    for (auto* l : p->findChildren<QLabel*>()) {
        if (l->pixmap().isNull()) continue;
        const QColor c = l->pixmap().toImage().pixelColor(10, 10);
        EXPECT_EQ(c, QColor(200, 30, 40));  // the picture's own pixels, not a JPEG's
    }
    ASSERT_EQ(press.written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NO_THROW(press.written.get());
    test::left_click(p->send_button());
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }));
    const auto rows = storage->all_screenshots();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        QImage jpeg;
        ASSERT_TRUE(jpeg.load(QString::fromStdString(row.path))) << row.path;
        EXPECT_EQ(jpeg.size(), QSize(1280, 720));
    }
}

// Files that cannot be written: the send sends nothing, records nothing and says the shot failed.
TEST_F(ProofPreviewTest, APressWhoseFilesCannotBeWrittenSendsNothing) {
    test::write_text("data/in-the-way", "a file where the folder should be");
    ProofPreview* p = open_preview(grabbed_press({{640, 480}}, "data/in-the-way"));
    ASSERT_NE(p, nullptr);
    test::left_click(p->send_button());
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }));
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "撮影できません(画面収録の許可を確認)");
    EXPECT_TRUE(storage->all_screenshots().empty());
}

// Confirming in cloud mode: each shot goes up with kind "proof".
class CloudProofTest : public ProofPreviewTest {
protected:
    void make_bar(const BarHooks& h) override {
        client = std::make_unique<CloudClient>(server.base_url(), "device-token", "data/cloud_queue.db");
        bar = new FloatingBar(app, h);
        bar->start();
    }
    void TearDown() override {
        ProofPreviewTest::TearDown();
        client->close();
    }
    test::CloudTestServer server;
    std::unique_ptr<CloudClient>& client = app->cloud;
};

TEST_F(CloudProofTest, AcceptedShotsShowTheSentMessage) {
    ProofPreview* p = open_preview(write_shots({{1280, 720}, {1280, 720}}));
    ASSERT_NE(p, nullptr);
    test::left_click(p->send_button());
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }));
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "✅ 作業証明を送信しました");
    EXPECT_EQ(bar->notice_label()->palette().color(QPalette::WindowText), QColor(FloatingBar::GREEN));
    const auto uploads = server.requests_to("/api/screenshot");
    ASSERT_EQ(uploads.size(), 2u);
    for (size_t i = 0; i < uploads.size(); ++i) {
        EXPECT_NE(uploads[i].query.find("monitor=" + std::to_string(i)), std::string::npos) << uploads[i].query;
        EXPECT_NE(uploads[i].query.find("kind=proof"), std::string::npos) << uploads[i].query;
    }
    EXPECT_EQ(storage->all_screenshots().size(), 2u);
}

TEST_F(CloudProofTest, UnreachableServiceQueuesTheShotsAndSaysSo) {
    server.stop();
    ProofPreview* p = open_preview(write_shots({{1280, 720}, {1280, 720}}));
    ASSERT_NE(p, nullptr);
    test::left_click(p->send_button());
    ASSERT_TRUE(test::wait_until([&] { return bar->notice_visible(); }, 20000));
    EXPECT_EQ(bar->notice_label()->text().toStdString(), "送信待ち(回線復帰後に送ります)");
    EXPECT_EQ(client->queue_size(), 2);
    sql::Db queue("data/cloud_queue.db");
    sql::Stmt rows(queue, "SELECT kind, payload FROM queue ORDER BY id");
    int n = 0;
    while (rows.step()) {
        EXPECT_EQ(rows.get_text(0), "shot");
        const auto payload = nlohmann::json::parse(rows.get_text(1));
        EXPECT_EQ(payload["kind"], "proof");
        EXPECT_EQ(payload["monitor"], n++);
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(storage->all_screenshots().size(), 2u);
}

}  // namespace
}  // namespace nordvella
