#pragma once

// Driving the screens as a user would: find a widget by name, type into a
// field, press a button, wait for a page to settle or a dialog to open.
// With SKIV_SHOTS_DIR set, shot() saves a picture of the window there.

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "skiv/components/dialog.h"
#include "skiv/components/form_field.h"
#include "skiv/components/paged_view.h"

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
  while (MessageDialog* d = openDialog(window)) QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("dialogOk")), Qt::LeftButton);
}

// Types `text` into the field as keystrokes, after clearing it.
inline void type(FormField* field, const QString& text) {
  field->edit()->selectAll();
  QTest::keyClick(field->edit(), Qt::Key_Delete);
  QTest::keyClicks(field->edit(), text);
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

}  // namespace skiv::testing
