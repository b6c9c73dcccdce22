#pragma once

// A filled button with an icon and a label, in the theme's primary colour.
// While loading it shows a small white progress indicator in place of its
// label; whether it stays pressable meanwhile is the caller's choice.

#include <QIcon>
#include <QPushButton>

namespace skiv {

class ProgressSpinner;

class ActionButton : public QPushButton {
  Q_OBJECT

 public:
  ActionButton(const QIcon& icon, const QString& label, QWidget* parent = nullptr);

  void setLoading(bool loading);
  bool isLoading() const { return loading_; }
  QString label() const { return label_; }
  ProgressSpinner* spinner() const { return spinner_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QIcon icon_;
  QString label_;
  ProgressSpinner* spinner_;
  bool loading_ = false;
};

// A flat button of text in the primary colour, as under a form.
QPushButton* textButton(const QString& label, QWidget* parent = nullptr);

}  // namespace skiv
