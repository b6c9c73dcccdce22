#pragma once

// The app's one message dialog, in four kinds. It opens centred over the
// calling screen's window, modal to it; "OK", Escape or a click outside
// closes it. showDialog returns as soon as it is open.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPushButton;

namespace skiv {

enum class DialogType { info = 0, warning = 1, success = 2, error = 3 };

class MessageDialog : public QWidget {
  Q_OBJECT

 public:
  MessageDialog(QWidget* window, const QString& message, DialogType type);

  DialogType type() const { return type_; }
  QString title() const;
  QString message() const { return message_; }

  static QString titleOf(DialogType type);
  // Makes the dialog a question: "OK" becomes `dismissLabel`, and a button
  // `label` left of it closes the dialog and runs `chosen`.
  void addChoice(const QString& label, const QString& dismissLabel, std::function<void()> chosen);
  QPushButton* choiceButton() const { return choice_; }
  // Centres the card; done on every resize of the window.
  void layoutCard();

 signals:
  void closed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class DialogManager;
  void dismiss();

  DialogType type_;
  QString message_;
  QWidget* card_;
  QHBoxLayout* actions_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* choice_ = nullptr;
  // Where the keyboard was before the dialog took it; it goes back there.
  QPointer<QWidget> returnFocus_;
};

class DialogManager {
 public:
  // Opens the dialog over `context`'s window and returns it (owned by the
  // window; deleted when closed).
  static MessageDialog* showDialog(QWidget* context, const QString& message, DialogType type);
};

}  // namespace skiv
