// The shell and the shared components, offscreen: the painter's arithmetic,
// the rain that only runs on screen, the backdrop blur, the message dialog,
// routing by sign-in state and the app bar.

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUuid>
#include <QScreen>
#include <QVBoxLayout>

#include <memory>

#include "shell_fixture.h"
#include "skiv/app/single_instance.h"
#include "skiv/app/theme.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/backdrop_blur.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/dialog.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/matrix_painter.h"
#include "skiv/components/matrix_rain_background.h"

using namespace skiv;
using skiv::testing::ScriptedRequest;
using skiv::testing::ScriptedResponse;
using skiv::testing::ShellFixture;

namespace {

MessageDialog* openDialog(QWidget* window) { return window->findChild<MessageDialog*>(); }

}  // namespace

class ShellTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void painterAlpha_data() {
    QTest::addColumn<int>("j");
    QTest::addColumn<int>("alpha");
    for (auto [j, a] : {std::pair{0, 64}, {4, 51}, {5, 48}, {12, 26}, {19, 3}}) {
      QTest::addRow("glyph %d", j) << j << a;
    }
  }
  void painterAlpha() {
    QFETCH(int, j);
    QFETCH(int, alpha);
    QCOMPARE(MatrixPainter::alpha(j), alpha);
  }

  // Screen columns drawn, and how often each state moves in one frame.
  void painterColumns_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("drawn");
    QTest::addColumn<int>("movedTwice");  // states 0 .. movedTwice-1
    QTest::newRow("narrower than a cell") << 17 << 0 << 0;
    QTest::newRow("one cell") << 18 << 1 << 0;
    QTest::newRow("1280") << 1280 << 71 << 0;
    QTest::newRow("1818: one more than the states") << 1818 << 101 << 1;
    QTest::newRow("2000") << 2000 << 111 << 11;
  }
  void painterColumns() {
    QFETCH(int, width);
    QFETCH(int, drawn);
    QFETCH(int, movedTwice);
    QCOMPARE(MatrixPainter::columnCount(width), drawn);
    std::vector<MatrixColumn> columns(MatrixPainter::kStates);
    for (const MatrixColumn& c : columns) QVERIFY(c.speed >= 2 && c.speed < 12 && c.y == 0);
    MatrixPainter painter(columns, Qt::cyan, Qt::magenta);
    QImage image(width, 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    painter.paint(p, image.size());
    for (int i = 0; i < MatrixPainter::kStates; ++i) {
      const MatrixColumn& c = columns[static_cast<size_t>(i)];
      const double moves = i < movedTwice ? 2 : (i < drawn ? 1 : 0);
      QCOMPARE(c.y, moves * c.speed);
    }
    if (drawn > 0) {
      // Something was drawn, and only at alpha 64 or below.
      int brightest = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) brightest = std::max(brightest, qAlpha(image.pixel(x, y)));
      }
      QVERIFY(brightest > 0 && brightest <= 64);
    }
  }

  void painterRestartsBelowTheWindow() {
    std::vector<MatrixColumn> columns(MatrixPainter::kStates);
    const int height = 100;
    columns[0].y = height + 360 - columns[0].speed / 2;  // one step passes H + 360
    columns[1].y = height + 360 - columns[1].speed;      // lands on H + 360: stays
    MatrixPainter painter(columns, Qt::cyan, Qt::magenta);
    QImage image(36, height, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    painter.paint(p, image.size());
    QCOMPARE(columns[0].y, 0.0);
    QCOMPARE(columns[1].y, double(height + 360));
  }

  // The blur works on a shrunk copy, but keeps what a blur keeps: the
  // light stays (about) the same and spreads out.
  void backdropBlurSpreadsTheLight() {
    QImage image(400, 400, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter(&image).fillRect(QRect(184, 184, 32, 32), Qt::white);
    const QImage small = blurredBackdrop(image, 100);
    QCOMPARE(small.size(), QSize(400 / kBackdropScale, 400 / kBackdropScale));
    double total = 0;
    int peak = 0;
    for (int y = 0; y < small.height(); ++y) {
      for (int x = 0; x < small.width(); ++x) {
        total += qAlpha(small.pixel(x, y));
        peak = std::max(peak, qAlpha(small.pixel(x, y)));
      }
    }
    const double expected = 32.0 * 32 * 255 / (kBackdropScale * kBackdropScale);
    QVERIFY2(std::abs(total - expected) < expected * 0.15, qPrintable(QString::number(total)));
    QVERIFY(peak < 40);
    QVERIFY(qAlpha(small.pixel(5, 25)) > 0);  // reached far from the square
  }

  // The frame's own glyph copies look as the painter's drawing of the same
  // glyphs does, cut to the rectangle asked for and nothing outside it.
  void blendedGlyphsMatchThePainter() {
    std::vector<MatrixColumn> columns(MatrixPainter::kStates);
    for (size_t i = 0; i < columns.size(); ++i) columns[i].y = 40.0 + 37.0 * static_cast<double>(i % 9);
    MatrixPainter painter(columns, QColor(0x7d, 0xd3, 0xfc), QColor(0xc4, 0xb5, 0xfd));
    const QSize size(400, 300);
    const std::vector<MatrixPainter::Glyph> glyphs = painter.nextFrame(size);
    QVERIFY(glyphs.size() > 100);
    const QColor window(0x0d, 0x11, 0x14);
    QImage drawn(size, QImage::Format_RGB32);
    drawn.fill(window);
    {
      QPainter p(&drawn);
      painter.draw(p, glyphs);
    }
    QImage blended(size, QImage::Format_RGB32);
    blended.fill(window);
    const QRect clip(30, 20, 300, 250);
    painter.blend(blended, glyphs, clip);
    int worst = 0;
    int lit = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        const QRgb b = blended.pixel(x, y);
        if (!clip.contains(x, y)) {
          QCOMPARE(b, window.rgb());
          continue;
        }
        const QRgb d = drawn.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(b) - qRed(d)), std::abs(qGreen(b) - qGreen(d)),
                          std::abs(qBlue(b) - qBlue(d))});
        if (b != window.rgb()) ++lit;
      }
    }
    QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
    QVERIFY(lit > 1000);
  }

  // A tick repaints where the glyphs moved, but nothing an opaque card
  // hides; the card's own repaints come with a new backdrop only.
  void rainLeavesWhatACardHides() {
    QWidget window;
    window.resize(800, 600);
    auto* content = new QWidget;
    auto* card = new GlassCard(new QLabel(QStringLiteral("form")), content);
    card->setGeometry(200, 150, 400, 300);
    auto* rain = new MatrixRainBackground(content, &window);
    rain->resize(window.size());
    rain->setFrameInterval(5);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRegion hides = card->opaqueRegion().translated(card->mapTo(rain, QPoint(0, 0)));
    QVERIFY(hides.boundingRect().width() > 300 && hides.boundingRect().height() > 200);
    const quint64 start = rain->framesPainted();
    int repainted = 0;
    QVERIFY(QTest::qWaitFor([&] {
      if (!rain->lastDirty().isEmpty()) ++repainted;
      if (rain->lastDirty().intersects(hides)) return true;  // fails below
      return rain->framesPainted() > start + 40;
    }, 20000));
    QVERIFY(!rain->lastDirty().intersects(hides));
    QVERIFY(repainted > 0);
  }

  // On screen the rain is blended straight into the window's backing
  // store, tick after tick only where it moved; what shows there is what a
  // complete repaint through a frame of its own draws: every glyph at its
  // place below the window's edge and the card, and nothing left of an
  // earlier frame.
  void rainOnScreenIsTheRainDrawnAnew() {
    QWidget window;
    window.resize(640, 480);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(13, 29, 7, 5);  // the rain starts off the window's origin
    auto* content = new QWidget;
    auto* card = new GlassCard(new QLabel(QStringLiteral("form")), content);
    card->setGeometry(150, 100, 300, 200);
    new QLabel(QStringLiteral("a transparent label over the rain"), content);
    auto* rain = new MatrixRainBackground(content);
    layout->addWidget(rain);
    rain->setFrameInterval(5);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const quint64 start = rain->framesPainted();
    QTRY_VERIFY(rain->framesPainted() > start + 30);
    rain->setFrameInterval(3600 * 1000);
    QTest::qWait(50);  // the last tick's repaint reaches the backing store
    const QImage onScreen = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    // A device the rain does not draw on directly: through its frame.
    QImage anew(window.size(), QImage::Format_ARGB32);
    anew.fill(Qt::black);
    window.render(&anew);
    anew = anew.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(onScreen.size(), anew.size());
    // The card is left out: its face shows a backdrop that may have been
    // refreshed between the two (its own test is above). Text blends onto
    // the two devices with its own rounding, a level at most; a glyph out
    // of place differs by dozens.
    const QRect cardArea(card->mapTo(&window, QPoint(0, 0)), card->size());
    int differing = 0;
    for (int y = 0; y < anew.height(); ++y) {
      for (int x = 0; x < anew.width(); ++x) {
        if (cardArea.contains(x, y)) continue;
        const QRgb a = onScreen.pixel(x, y);
        const QRgb b = anew.pixel(x, y);
        differing += std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                               std::abs(qBlue(a) - qBlue(b))}) > 1;
      }
    }
    QCOMPARE(differing, 0);
    const QRect rainArea(rain->mapTo(&window, QPoint(0, 0)), rain->size());
    const QRgb background = rain->palette().color(QPalette::Window).rgb();
    int lit = 0;
    for (int y = rainArea.top(); y <= rainArea.bottom(); y += 3) {
      for (int x = rainArea.left(); x <= rainArea.right(); x += 3) lit += onScreen.pixel(x, y) != background;
    }
    QVERIFY(lit > 1000);
  }

  void rainRunsOnlyOnScreen() {
    QWidget window;
    window.resize(400, 300);
    auto* rain = new MatrixRainBackground(new QLabel(QStringLiteral("content")), &window);
    rain->resize(window.size());
    rain->setFrameInterval(5);
    QVERIFY(!rain->isAnimating());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(rain->isAnimating());
    const quint64 before = rain->framesPainted();
    QTRY_VERIFY(rain->framesPainted() > before + 2);
    window.hide();
    QVERIFY(!rain->isAnimating());
    window.show();
    QVERIFY(rain->isAnimating());
    window.setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY(!rain->isAnimating());
    window.setWindowState(Qt::WindowNoState);
    QTRY_VERIFY(rain->isAnimating());
  }

  void dialogs_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("closeBy");
    QTest::newRow("info, OK") << int(DialogType::info) << "Info" << "ok";
    QTest::newRow("warning, outside click") << int(DialogType::warning) << "Warning" << "outside";
    QTest::newRow("success, Escape") << int(DialogType::success) << "Success" << "escape";
    QTest::newRow("error, inside click stays") << int(DialogType::error) << "Error" << "inside";
  }
  void dialogs() {
    QFETCH(int, type);
    QFETCH(QString, title);
    QFETCH(QString, closeBy);
    QWidget window;
    window.resize(640, 480);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* child = new QLabel(&window);
    MessageDialog* dialog = DialogManager::showDialog(child, QStringLiteral("Something & <more>"), DialogType(type));
    QVERIFY(dialog && dialog->isVisible());  // open, and returned at once
    QCOMPARE(dialog->title(), title);
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), title);
    QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("dialogMessage"))->text().contains(QStringLiteral("Something &amp; &lt;more&gt;")));
    QSignalSpy closed(dialog, &MessageDialog::closed);
    auto* card = dialog->findChild<QWidget*>(QStringLiteral("messageDialogCard"));
    if (closeBy == QLatin1String("ok")) {
      QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialogOk")), Qt::LeftButton);
    } else if (closeBy == QLatin1String("outside")) {
      QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    } else if (closeBy == QLatin1String("escape")) {
      QTest::keyClick(dialog, Qt::Key_Escape);
    } else {
      QTest::mouseClick(dialog, Qt::LeftButton, {}, card->geometry().center());
      QCOMPARE(closed.count(), 0);
      return;
    }
    QCOMPARE(closed.count(), 1);
    QTRY_VERIFY(!openDialog(&window));
  }

  // Routing: the auth screen without a session, home with one, rebuilt
  // only when the user changes; a pushed screen's guard follows too.
  void routingFollowsTheSignIn() {
    ShellFixture shell;
    shell.window->show();
    QCOMPARE(shell.app->home()->objectName(), QStringLiteral("authScreen"));
    QVERIFY(shell.signIn("alice"));
    QWidget* home = shell.app->home();
    QVERIFY(qobject_cast<AuthGuard*>(home));
    QVERIFY(qobject_cast<AuthGuard*>(home)->showsContent());

    bool refreshed = false;
    shell.backend->auth().refreshSession(shell.window, [&refreshed](Result<SessionPtr>) { refreshed = true; });
    QTRY_VERIFY(refreshed);
    QCOMPARE(shell.app->home(), home);  // not rebuilt for a new token

    auto* bar = home->findChild<CustomAppBar*>();
    QVERIFY(bar);
    QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("daemonButton")), Qt::LeftButton);
    QCOMPARE(shell.window->navigator().depth(), 2);
    auto* daemonGuard = qobject_cast<AuthGuard*>(shell.window->navigator().top());
    QVERIFY(daemonGuard && daemonGuard->showsContent());

    QVERIFY(shell.signOut());
    QCOMPARE(shell.window->navigator().depth(), 2);  // no navigation
    QVERIFY(!daemonGuard->showsContent());
    QVERIFY(daemonGuard->findChild<QWidget*>(QStringLiteral("authScreen")));
    QCOMPARE(shell.app->home()->objectName(), QStringLiteral("authScreen"));

    QVERIFY(shell.signIn("bob"));
    QVERIFY(daemonGuard->showsContent());
  }

  void planChip_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QString>("label");
    QTest::newRow("tier 1") << 200 << QByteArray(R"([{"service_tier":"1"}])") << "Basic";
    QTest::newRow("no subscription") << 200 << QByteArray("[]") << "Free";
    QTest::newRow("tier 4 has no plan") << 200 << QByteArray(R"([{"service_tier":"4"}])") << "";
    QTest::newRow("first load failed") << 500 << QByteArray(R"({"message":"down"})") << "";
  }
  void planChip() {
    QFETCH(int, status);
    QFETCH(QByteArray, rows);
    QFETCH(QString, label);
    ShellFixture shell;
    shell.server.route("GET", QStringLiteral("/rest/v1/subscriptions"),
                       [status, rows](const ScriptedRequest&) { return ScriptedResponse{status, rows}; });
    QVERIFY(shell.signIn("alice"));
    CustomAppBar bar(*shell.context);
    QCOMPARE(bar.planLabel(), QString());  // still loading
    auto& tier = shell.providers->userServiceTierProvider();
    QTRY_VERIFY(!tier.state().isLoading());
    QCOMPARE(bar.planLabel(), label);
  }

  // Pressing the chip says so at once, and the chip keeps the last tier
  // when the reload fails.
  void planChipRefresh() {
    ShellFixture shell;
    int answers = 0;
    shell.server.route("GET", QStringLiteral("/rest/v1/subscriptions"), [&answers](const ScriptedRequest&) {
      return ++answers == 1 ? ScriptedResponse{200, R"([{"service_tier":"2"}])"}
                            : ScriptedResponse{500, R"({"message":"down"})"};
    });
    shell.window->show();
    QVERIFY(shell.signIn("alice"));
    auto* bar = shell.app->home()->findChild<CustomAppBar*>();
    QTRY_COMPARE(bar->planLabel(), QStringLiteral("Pro"));
    QTest::mouseClick(bar->findChild<QPushButton*>(QStringLiteral("planChip")), Qt::LeftButton);
    MessageDialog* dialog = openDialog(shell.window);
    QVERIFY(dialog);
    QCOMPARE(dialog->type(), DialogType::success);
    QCOMPARE(dialog->message(), QStringLiteral("Subscription tier refreshed"));
    auto& tier = shell.providers->userServiceTierProvider();
    QTRY_VERIFY(tier.state().hasError());
    QCOMPARE(bar->planLabel(), QStringLiteral("Pro"));
  }

  void logoutFailureShowsTheServiceMessage() {
    ShellFixture shell;
    shell.server.route("POST", QStringLiteral("/auth/v1/logout"),
                       [](const ScriptedRequest&) { return ScriptedResponse{500, R"({"msg":"logout is down"})"}; });
    shell.window->show();
    QVERIFY(shell.signIn("alice"));
    auto* bar = shell.app->home()->findChild<CustomAppBar*>();
    QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("logoutButton")), Qt::LeftButton);
    QTRY_VERIFY(openDialog(shell.window));
    QCOMPARE(openDialog(shell.window)->type(), DialogType::error);
    QCOMPARE(openDialog(shell.window)->message(), QStringLiteral("logout is down"));
  }

  // A second start asks the first to show its window and steps back; once
  // the first has gone, a start is the first again. Another key (another
  // preferences file) runs side by side.
  void oneInstancePerKey() {
    const QString key = QUuid::createUuid().toString();
    auto first = std::make_unique<SingleInstance>(key);
    QSignalSpy shown(first.get(), &SingleInstance::showRequested);
    QVERIFY(first->claim());
    SingleInstance second(key);
    QVERIFY(!second.claim(std::chrono::seconds(5)));
    QVERIFY(shown.wait(5000));
    SingleInstance other(key + QStringLiteral("-other"));
    QVERIFY(other.claim());
    first.reset();
    SingleInstance next(key);
    QVERIFY(next.claim());
  }

  void windowTitleAndTheme() {
    ShellFixture shell;
    QCOMPARE(shell.window->windowTitle(), QStringLiteral("Tolvar Console"));
    const Theme dark = Theme::fromSeed(QColor(0xFF0EA5E9), QColor(0xFF8B5CF6), true);
    QCOMPARE(Theme::current().primary, dark.primary);
    QVERIFY(dark.surface.lightness() < 40 && dark.onSurface.lightness() > 200);
  }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
