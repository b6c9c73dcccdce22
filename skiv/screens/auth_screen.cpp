// The sign-in screen as the shell needs it: e-mail, password, "Sign in",
// over the falling glyphs. The sign-up, verification and recovery forms
// grow from here.

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/backend/backend_client.h"
#include "skiv/components/dialog.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/matrix_rain_background.h"
#include "skiv/screens/screens.h"

namespace skiv {

QWidget* makeAuthScreen(AppContext& app) {
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("authForm"));
  auto* layout = new QVBoxLayout(form);
  auto* title = new QLabel(QStringLiteral("Sign in to Tolvar"));
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  title->setFont(font);
  layout->addWidget(title);
  auto* fields = new QFormLayout;
  auto* email = new QLineEdit;
  email->setObjectName(QStringLiteral("email"));
  auto* password = new QLineEdit;
  password->setObjectName(QStringLiteral("password"));
  password->setEchoMode(QLineEdit::Password);
  fields->addRow(QStringLiteral("E-mail"), email);
  fields->addRow(QStringLiteral("Password"), password);
  layout->addLayout(fields);
  auto* signIn = new QPushButton(QStringLiteral("Sign in"));
  signIn->setObjectName(QStringLiteral("signIn"));
  layout->addWidget(signIn);

  auto submit = [&app, form, email, password, signIn] {
    signIn->setEnabled(false);
    // Sent as typed; a success replaces this screen before the answer
    // would reach it, which the context takes care of.
    app.backend.auth().signInWithPassword(email->text(), password->text(), form,
                                          [form, signIn](Result<SessionPtr> result) {
                                            signIn->setEnabled(true);
                                            if (!result) {
                                              DialogManager::showDialog(form, result.failure().message,
                                                                        DialogType::error);
                                            }
                                          });
  };
  QObject::connect(signIn, &QPushButton::clicked, form, submit);
  QObject::connect(password, &QLineEdit::returnPressed, form, submit);

  auto* centre = new QWidget;
  auto* centreLayout = new QVBoxLayout(centre);
  centreLayout->addStretch();
  auto* card = new GlassCard(form);
  card->setFixedWidth(440);
  centreLayout->addWidget(card, 0, Qt::AlignHCenter);
  centreLayout->addStretch();
  auto* screen = new MatrixRainBackground(centre);
  screen->setObjectName(QStringLiteral("authScreen"));
  return screen;
}

}  // namespace skiv
