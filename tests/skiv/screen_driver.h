#pragma once

// Driving the screens as a user would: find a widget by name, type into a
// field, press a button, wait for a page to settle or a dialog to open.
// With SKIV_SHOTS_DIR set, shot() saves a picture of the window there.

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "shell_fixture.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/dialog.h"
#include "skiv/components/form_field.h"
#include "skiv/components/paged_view.h"
#include "skiv/screens/auth_screen.h"
#include "skiv/screens/home_screen.h"

namespace skiv::testing {

template <typename T = QWidget>
T* named(const QObject* root, const QString& name) {
  // The visible one first: pages and guards keep hidden copies around.
  const QList<T*> all = root->findChildren<T*>(name);
  for (T* w : all) {
    if (w->isVisible()) return w;
  }
  return all.isEmpty() ? nullptr : all.first();
}

inline MessageDialog* openDialog(QWidget* window) {
  for (MessageDialog* d : window->findChildren<MessageDialog*>()) {
    if (d->isVisible()) return d;
  }
  return nullptr;
}

// Waits (bounded) for a dialog and returns it; null if none came.
inline MessageDialog* waitForDialog(QWidget* window, int ms = 20000) {
  return QTest::qWaitFor([window] { return openDialog(window) != nullptr; }, ms) ? openDialog(window) : nullptr;
}

inline void closeDialogs(QWidget* window) {
  while (MessageDialog* d = openDialog(window))
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("dialogOk")), Qt::LeftButton);
}

// Types `text` into the field as keystrokes, after clearing it.
inline void type(FormField* field, const QString& text) {
  field->edit()->selectAll();
  QTest::keyClick(field->edit(), Qt::Key_Delete);
  QTest::keyClicks(field->edit(), text);
}

// Fills a form's fields from "field=text;field=text"; "terms" ticks the
// terms of service.
inline void fill(QWidget* form, const QString& spec) {
  for (const QString& pair : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const QString name = pair.section(QLatin1Char('='), 0, 0);
    if (name == QLatin1String("terms")) {
      named<QCheckBox>(form, QStringLiteral("termsAccepted"))->setChecked(true);
    } else {
      type(named<FormField>(form, name), pair.section(QLatin1Char('='), 1));
    }
  }
}

inline bool settled(const PagedView& pages, int index) {
  return QTest::qWaitFor([&pages, index] { return pages.currentIndex() == index && !pages.isSliding(); }, 5000);
}

inline void shot(QWidget* window, const QString& name) {
  const QString dir = qEnvironmentVariable("SKIV_SHOTS_DIR");
  if (dir.isEmpty()) return;
  QTest::qWait(600);  // let the rain and the frosted panels fill in
  window->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")), "PNG");
}

inline bool showWindow(ShellFixture& shell) {
  shell.window->resize(1280, 800);
  shell.window->show();
  return QTest::qWaitForWindowExposed(shell.window);
}

// The root's screens, when they are the ones shown.
inline AuthScreen* rootAuthScreen(ShellFixture& shell) {
  QWidget* root = shell.app->home();
  return root ? named<AuthScreen>(root, QStringLiteral("authContent")) : nullptr;
}
inline HomeScreen* rootHomeScreen(ShellFixture& shell) {
  auto* guard = qobject_cast<AuthGuard*>(shell.app->home());
  return guard && guard->showsContent() ? qobject_cast<HomeScreen*>(guard->content()) : nullptr;
}

}  // namespace skiv::testing
