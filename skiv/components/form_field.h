#pragma once

// One labelled text field of a form: an outlined box with a leading icon,
// an optional eye button for secrets, and room for a message under it. The
// field checks itself only when its form asks (validate()), never while
// the user types.

#include <QIcon>
#include <QString>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QLineEdit;

namespace skiv {

class FormField : public QWidget {
  Q_OBJECT

 public:
  using Validator = std::function<QString(const QString&)>;

  FormField(const QString& label, const QIcon& icon, QWidget* parent = nullptr);

  QLineEdit* edit() const { return edit_; }
  QString text() const;
  QString label() const { return label_; }

  void setValidator(Validator validator) { validator_ = std::move(validator); }
  // Runs the validator and shows its message (or clears it); true when valid.
  bool validate();
  QString errorText() const;

  // A secret field: hidden while `obscured`, with an eye button that calls
  // `toggle` (the form owns the flag, which may serve several fields).
  void addVisibilityToggle(std::function<void()> toggle);
  void setObscured(bool obscured);
  bool isObscured() const;
  QAction* visibilityToggle() const { return eye_; }

 signals:
  // Enter in the field: the form's main action.
  void submitted();

 private:
  QString label_;
  QLineEdit* edit_;
  QLabel* error_;
  QAction* eye_ = nullptr;
  Validator validator_;
};

// True when every field passed; all of them are checked so that every
// message shows at once.
bool validateAll(std::initializer_list<FormField*> fields);

}  // namespace skiv
