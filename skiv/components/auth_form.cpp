/*
 * Lays out the shared frame of an authentication form: a column for fields inside a card, centred
 * on a page inside a scroll area. A derived form fills the column, can bind an email field to the
 * shared text, and tells progress and failures through the helpers here. The context holds
 * references, so the app, text controller and paged view must outlive the form.
 */
#include "skiv/components/auth_form.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "skiv/app/theme.h"
#include "skiv/components/dialog.h"
#include "skiv/components/form_field.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/icons.h"
#include "skiv/components/paged_view.h"
#include "skiv/components/text_controller.h"
#include "skiv/components/validators.h"

namespace skiv {

AuthForm::AuthForm(AuthFormContext context, const char* name, QWidget* parent)
    : QWidget(parent), context_(context), column_(new QVBoxLayout) {
  setObjectName(QLatin1String(name));
  auto* inner = new QWidget;
  inner->setLayout(column_);
  column_->setSpacing(12);
  column_->setContentsMargins(4, 4, 4, 4);

  // The card keeps the height of its fields, centred in the page; a page
  // lower than that scrolls.
  auto* page = new QWidget;
  page->setAttribute(Qt::WA_TranslucentBackground);
  auto* centred = new QVBoxLayout(page);
  centred->setContentsMargins(0, 0, 0, 0);
  centred->addStretch();
  centred->addWidget(new GlassCard(inner));
  centred->addStretch();

  auto* scroll = new QScrollArea;
  scroll->setWidget(page);
  // Lets the page grow to the viewport, which gives the two stretches room to centre the card.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
}

FormField* AuthForm::addEmailField(bool validated) {
  auto* field = new FormField(QStringLiteral("Email"), emailIcon(Theme::current().onSurface));
  field->setObjectName(QStringLiteral("email"));
  context_.email.bind(field->edit());
  if (validated) field->setValidator(validateEmail);
  column_->addWidget(field);
  return field;
}

// The AuthPage values serve as page indexes, so the paged view must hold its pages in the enum's
// order.
void AuthForm::switchTo(AuthPage page) { context_.pages.animateToPage(static_cast<int>(page)); }

void AuthForm::setLoading(bool loading) {
  // Set before the hook runs, so that an override reading isLoading() sees the new value.
  isLoading_ = loading;
  loadingChanged();
}

void AuthForm::showFailure(const Failure& failure) {
  // A status above 0 means the service answered. Without one, a message "Connection refused" is
  // shown as "Exception: Connection refused".
  DialogManager::showDialog(this, failure.status > 0 ? failure.message : failure.text(), DialogType::error);
}

}  // namespace skiv
