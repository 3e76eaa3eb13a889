#include "core/reports/manual.hpp"

#include <filesystem>
#include <fstream>

#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/opener.hpp"
#include "core/util/textutil.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

const char* const MANUAL_HTML = R"HTML(<!DOCTYPE html>
<html lang="ja">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Nordvella 使い方</title>
<style>
* { box-sizing: border-box; margin: 0; padding: 0; }
body {
  background: #eef1f6; color: #1a1a2e; line-height: 1.85; padding: 24px;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Hiragino Sans", sans-serif;
}
.wrap {
  max-width: 780px; margin: 0 auto; background: #fff; border-radius: 14px;
  padding: 26px 30px; box-shadow: 0 2px 12px rgba(0, 0, 0, .08);
}
h1 { font-size: 1.5rem; color: #2f4bd8; }
.sub { color: #667; font-size: .9rem; margin-bottom: 8px; }
h2 { font-size: 1.12rem; border-left: 5px solid #2fa86a; padding-left: 10px; margin: 22px 0 10px; }
p { margin: 8px 0; }
ul { margin: 8px 0 8px 1.4em; }
.steps { list-style: none; counter-reset: step; margin: 10px 0; }
.steps li {
  position: relative; counter-increment: step; background: #f5fbf7; border: 1px solid #d8efe0;
  border-radius: 10px; padding: 10px 14px 10px 50px; margin: 8px 0;
}
.steps li::before {
  content: counter(step); position: absolute; left: 12px; top: 50%; transform: translateY(-50%);
  width: 26px; height: 26px; line-height: 26px; border-radius: 50%; background: #2fa86a;
  color: #fff; font-weight: bold; text-align: center;
}
.tag {
  display: inline-block; font-weight: bold; background: #dbe7ff; color: #2354c7;
  border-radius: 6px; padding: 1px 9px;
}
.yes { color: #2fa86a; font-weight: bold; }
.no { color: #c0392b; font-weight: bold; }
.note { border-left: 5px solid #4361ee; background: #f3f6ff; padding: 12px 16px; border-radius: 8px; margin: 12px 0; }
.foot { text-align: center; color: #99a; font-size: .78rem; margin-top: 24px; }
</style>
</head>
<body>
<div class="wrap">
<h1>🪑 Nordvella の使い方</h1>
<p class="sub">勤怠・稼働の記録ツール ｜ スタッフ向けかんたんマニュアル</p>

<h2>これは何？</h2>
<p>仕事の稼働時間を記録するツールです。<b>「着席」を押している間だけ</b>、約10分おきにPC画面の写真が自動で撮られます。<b>「退席」を押すと撮影は完全に止まります</b>。</p>
<div class="note">目印：画面の右上に出る細長い<b>バー</b>が Nordvella です。左から <span class="tag">着席</span>・切り替えスイッチ・<span class="tag">退席</span>、⏱ 今日の着席時間、📷 撮影ランプ（撮った直後に光ります）、📊 自分の稼働、✕ 終了が並びます。<b>「着席」が緑＝着席中</b>／<b>「退席」が白＝退席中</b>。マウスを重ねると各ボタンの説明が出ます。バーを右クリックすると ⚙ 設定・ログイン時に起動のメニューが出ます。</div>
<div class="note">バーの代わりに、画面下（タスクバーの通知領域）の<b>丸いアイコン</b>で動いていることもあります。<b>灰色の丸＝退席中</b>／<b>緑の丸＝着席中</b>。クリック（左でも右でも）するとメニューが開きます。</div>

<h2>使い方（3ステップ）</h2>
<ol class="steps">
<li>仕事を始めるとき → バーの <span class="tag">着席</span> かスイッチをクリック（「着席」が<b>緑</b>に変わり、最初の撮影がいつ頃かバーに出ます）。アイコンのときはクリック → <span class="tag">着席</span>（丸が<b>緑</b>に変わります）</li>
<li>離席・終業のとき → <span class="tag">退席</span>（退席中は撮影されません）</li>
<li>終わるとき → バーの <b>✕</b>（着席中なら確認が出ます）。アイコンのときはメニューの <span class="tag">終了</span></li>
</ol>

<h2>撮るもの / 撮らないもの</h2>
<ul>
<li><span class="yes">撮る：</span>着席中のPC画面のスクリーンショット、着席/退席の時刻</li>
<li><span class="no">撮らない：</span>キーボード入力、カメラ・マイク、位置情報（GPS）、退席中・終業後の画面</li>
</ul>

<h2>プライバシー</h2>
<ul>
<li>「退席」でいつでも撮影を止められます。休憩・離席時は退席してください。</li>
<li>記録は一定期間（既定60日）で<b>自動的に消えます</b>。</li>
<li>自分の記録はバーの 📊（アイコンのときはメニューの「📊 自分の稼働を見る」）でいつでも確認できます。</li>
</ul>
<div class="note">不明点は管理者へ。利用にあたっては<b>同意書</b>の内容をご確認ください。</div>

<div class="foot">Nordvella — 運用コスト0円のPC稼働計測ツール</div>
</div>
</body>
</html>
)HTML";

}  // namespace

const std::string& manual_html() {
    static const std::string html = MANUAL_HTML;
    return html;
}

std::string write_manual(const std::string& out_dir) {
    const fs::path dir = u8path(out_dir);
    fs::create_directories(dir);
    const fs::path file = dir / "manual.html";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("マニュアルを書き込めません: " + path_text(file));
    out << manual_html();
    out.close();
    if (!out) throw Error("マニュアルを書き込めません: " + path_text(file));
    return path_text(fs::absolute(file).lexically_normal());
}

std::string open_manual(const std::string& out_dir) {
    const std::string path = write_manual(out_dir);
    try {
        open_path(path);
    } catch (...) {
        get_logger("nordvella.manual")->warn("マニュアルをブラウザで開けませんでした: {}", path);
    }
    return path;
}

}  // namespace nordvella
