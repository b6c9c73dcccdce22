/*
 * Shows the sign-in state and the public domain count, and turns button clicks into auth calls.
 * Control runs in a loop: a click starts a backend call, and the labels and buttons follow when
 * the user notifier or the domain value emits changed(). The show methods take no arguments and
 * read the whole current state again, so they can run at any time and in any order.
 */
#include "skiv/main_window.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "skiv/backend/backend_client.h"
#include "skiv/providers/providers.h"

namespace skiv {

MainWindow::MainWindow(BackendClient& backend, Providers& providers, QWidget* parent)
    : QMainWindow(parent),
      backend_(backend),
      providers_(providers),
      user_(new QLabel),
      domains_(new QLabel),
      message_(new QLabel),
      email_(new QLineEdit),
      password_(new QLineEdit),
      signIn_(new QPushButton(tr("Sign in"))),
      signOut_(new QPushButton(tr("Sign out"))) {
  setWindowTitle(QStringLiteral("Tolvar Console"));
  password_->setEchoMode(QLineEdit::Password);
  // The widgets made in the initializer list have no parent yet; the layouts hand them to central,
  // and setCentralWidget() gives central to the window, which then frees them all.
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(user_);
  layout->addWidget(domains_);
  auto* form = new QFormLayout;
  form->addRow(tr("E-mail"), email_);
  form->addRow(tr("Password"), password_);
  layout->addLayout(form);
  layout->addWidget(signIn_);
  layout->addWidget(signOut_);
  layout->addWidget(message_);
  layout->addStretch();
  setCentralWidget(central);
  resize(420, 260);

  connect(signIn_, &QPushButton::clicked, this, &MainWindow::signIn);
  connect(password_, &QLineEdit::returnPressed, this, &MainWindow::signIn);
  connect(signOut_, &QPushButton::clicked, this, &MainWindow::signOut);
  // Providers connected to this signal in its own constructor, so its caches have already been
  // reset or invalidated when this slot runs.
  connect(&providers_.userProvider(), &UserNotifier::changed, this, [this] {
    showUser();
    // Which domains a session sees is the backend's decision.
    providers_.domainProvider(true).invalidate();
  });
  // Connected before showDomains() below, whose watch() starts the first load: a load may answer
  // at once, and its changed() would otherwise be missed.
  connect(&providers_.domainProvider(true), &CachedValueBase::changed, this, &MainWindow::showDomains);
  showUser();
  showDomains();
}

void MainWindow::showUser() {
  const UserState& state = providers_.userProvider().state();
  // The session alone decides; a session without a user record still counts as signed in, with an
  // empty address.
  const bool signedIn = state.session != nullptr;
  user_->setText(signedIn ? tr("Signed in as %1").arg(state.user ? state.user->email : QString())
                          : tr("Not signed in"));
  email_->setEnabled(!signedIn);
  password_->setEnabled(!signedIn);
  signIn_->setEnabled(!signedIn);
  signOut_->setEnabled(signedIn);
}

void MainWindow::showDomains() {
  const auto& value = providers_.domainProvider(true).watch();
  // The order matters: a failed reload may still carry the old list, but the error is shown. A
  // reload after 3 domains is loading with a value, so it falls through and keeps showing 3. The
  // last branch therefore has a value to read.
  if (value.hasError()) {
    domains_->setText(tr("Public domains: failed (%1)").arg(value.error()->text()));
  } else if (value.isLoading() && !value.hasValue()) {
    domains_->setText(tr("Public domains: loading"));
  } else {
    domains_->setText(tr("Public domains: %1").arg(value.value().size()));
  }
}

void MainWindow::signIn() {
  message_->clear();
  // Disabled while the request runs. Only a failure enables it again here; after a success
  // showUser() sets it from the new state.
  signIn_->setEnabled(false);
  backend_.auth().signInWithPassword(email_->text().trimmed(), password_->text(), [this](Result<SessionPtr> result) {
    password_->clear();
    if (!result) {
      message_->setText(result.failure().message);
      signIn_->setEnabled(true);
    }
  });
}

void MainWindow::signOut() {
  backend_.auth().signOut([this](Result<Done> result) {
    // Success needs nothing here, since showUser() follows the notifier.
    if (!result) message_->setText(result.failure().message);
  });
}

}  // namespace skiv
