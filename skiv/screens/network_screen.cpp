/*
 * Turns the daemon's status replies into a page of own address, peers and throughput. While the
 * screen is shown, a timer drives poll(), which asks for one status at a time and hands the reply
 * to showStatus() or, on failure, to showFailure(). showStatus() fills the labels, rebuilds the
 * peer rows and sums the byte counters of the tethers. The counters are running totals, so a plot
 * sample is the difference to the totals kept in last_, and a first reply only sets that baseline.
 * Showing the screen again drops the baseline and the plotted samples.
 */
#include "skiv/screens/network_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "skiv/app/app_context.h"
#include "skiv/app/navigator.h"
#include "skiv/app/theme.h"
#include "skiv/components/auth_guard.h"
#include "skiv/components/custom_appbar.h"
#include "skiv/components/floating_back_button.h"
#include "skiv/components/glass_card.h"
#include "skiv/components/throughput_plot.h"
#include "skiv/daemon/tolvar_notifier.h"

namespace skiv {
namespace {

QLabel* textLabel(const char* name, const QString& style) {
  auto* label = new QLabel;
  label->setObjectName(QLatin1String(name));
  label->setStyleSheet(style);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// A peer's signature is a UUID: its first group tells peers apart on screen,
// the whole one is in the tooltip.
QString shortSignature(const std::string& signature) {
  // Takes the text before the first dash: "1b4e28ba-2fa1-11d2" gives "1b4e28ba". A text without a
  // dash comes back whole, an empty one stays empty.
  const QString text = QString::fromStdString(signature);
  return text.section(QLatin1Char('-'), 0, 0);
}

// Builds one row from a snapshot of the tether and keeps no link to it, so a changed state needs a
// new row. rebuildPeers() makes them afresh for each reply.
QWidget* peerRow(const tolvar::TetherState& tether) {
  const Theme& theme = Theme::current();
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("peerRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(4, 2, 4, 2);
  const bool up = tether.channel_open();
  auto* dot = new QWidget;
  dot->setFixedSize(10, 10);
  // The radius is half of the fixed 10 pixels, which makes the square a circle; a change to one
  // needs the other.
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg((up ? kStateGreen : kStateAmber).name()));
  layout->addWidget(dot);
  auto* name = new QLabel(shortSignature(tether.peer_signature()));
  name->setObjectName(QStringLiteral("peerName"));
  name->setToolTip(QString::fromStdString(tether.peer_signature()));
  name->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(theme.onSurface.name()));
  layout->addWidget(name);
  auto* state = new QLabel(QString::fromStdString(tether.ice_state()));
  state->setObjectName(QStringLiteral("peerState"));
  state->setStyleSheet(QStringLiteral("color: %1;").arg(theme.onSurface.name()));
  layout->addWidget(state);
  layout->addStretch();
  // An empty local candidate means no path has been settled. It is tested ahead of relayed(),
  // which would otherwise label such a peer "direct".
  const bool known = !tether.local_candidate().empty();
  auto* badge = new QLabel(!known ? QStringLiteral("no path yet")
                           : tether.relayed() ? QStringLiteral("relayed")
                                              : QStringLiteral("direct"));
  badge->setObjectName(QStringLiteral("pathBadge"));
  // The four-argument arg() fills the places in one pass, so a percent sign inside a candidate is
  // not taken for a placeholder, as chained calls could do.
  badge->setToolTip(known ? QStringLiteral("%1 (%2) \u2192 %3 (%4)")
                                .arg(QString::fromStdString(tether.local_candidate()),
                                     QString::fromStdString(tether.local_type()),
                                     QString::fromStdString(tether.remote_candidate()),
                                     QString::fromStdString(tether.remote_type()))
                          : QString());
  const QColor badgeColor = tether.relayed() ? kStateAmber : kStateGreen;
  // One arg() replaces both places of %1, so text and border share the colour. Without a known
  // path it is the neutral text colour, not green or amber.
  badge->setStyleSheet(QStringLiteral("color: %1; border: 1px solid %1; border-radius: 8px; padding: 1px 8px;")
                           .arg((known ? badgeColor : theme.onSurface).name()));
  layout->addWidget(badge);
  // Zero is a valid round trip and reads "0 ms"; a negative value stands for no measurement and
  // shows a dash.
  auto* rtt = new QLabel(tether.rtt_ms() >= 0 ? QStringLiteral("%1 ms").arg(tether.rtt_ms()) : QStringLiteral("\u2014"));
  rtt->setObjectName(QStringLiteral("peerRtt"));
  rtt->setMinimumWidth(60);
  rtt->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  rtt->setStyleSheet(QStringLiteral("color: %1;").arg(theme.onSurface.name()));
  layout->addWidget(rtt);
  return row;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list: peers_ has to stay
// declared ahead of peerRows_, whose layout is installed on it. The labels start without a parent
// and get one when their layouts are attached to a widget.
NetworkScreen::NetworkScreen(AppContext& app, QWidget* parent, std::chrono::milliseconds refresh)
    : QWidget(parent), app_(app), title_(textLabel("networkTitle", QStringLiteral("font-size: 18px; font-weight: 600;"))),
      address_(textLabel("ownAddress", QStringLiteral("font-size: 15px;"))),
      domain_(textLabel("ownDomain", QStringLiteral("font-size: 15px;"))),
      notice_(textLabel("networkNotice", QStringLiteral("font-size: 13px;"))), peers_(new QWidget),
      peerRows_(new QVBoxLayout(peers_)), plot_(new ThroughputPlot) {
  const Theme& theme = Theme::current();
  setObjectName(QStringLiteral("networkScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new CustomAppBar(app));

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 12, 16, 16);
  title_->setText(QStringLiteral("Network"));
  // setStyleSheet() replaces the whole sheet, so the colour is appended to the font rules that
  // textLabel() set.
  title_->setStyleSheet(title_->styleSheet() + QStringLiteral(" color: %1;").arg(theme.onSurface.name()));
  body->addWidget(title_);

  auto* own = new QWidget;
  auto* ownColumn = new QVBoxLayout(own);
  for (QLabel* label : {address_, domain_, notice_}) {
    label->setStyleSheet(label->styleSheet() + QStringLiteral(" color: %1;").arg(theme.onSurface.name()));
    ownColumn->addWidget(label);
  }
  body->addWidget(new GlassCard(own, 8));

  peerRows_->setContentsMargins(4, 4, 4, 4);
  peerRows_->setSpacing(2);
  peers_->setObjectName(QStringLiteral("peerList"));
  body->addWidget(new GlassCard(peers_, 8));
  body->addWidget(new GlassCard(plot_, 8), 1);
  // The back button below is put into no layout; this keeps a strip of its size free under the
  // plot.
  body->addSpacing(FloatingBackButton::kSize);
  layout->addLayout(body, 1);

  auto* back = new FloatingBackButton(this);
  connect(back, &QToolButton::clicked, this, [&app] { app.navigator.pop(); });

  timer_.setInterval(refresh);
  connect(&timer_, &QTimer::timeout, this, &NetworkScreen::poll);
  // The notice label also serves as the waiting text until a first reply replaces or hides it.
  showFailure(QStringLiteral("Asking the daemon\u2026"));
}

void NetworkScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A gap in the samples would read as a drop in throughput: the plot
  // starts again.
  last_.reset();
  plot_->clear();
  timer_.start();
  // Asks at once, since the timer's first tick comes only after a full interval. If an earlier
  // request is still open, poll() returns and that reply serves instead.
  poll();
}

void NetworkScreen::hideEvent(QHideEvent* event) {
  // Stops further requests but does not call back one already sent.
  timer_.stop();
  QWidget::hideEvent(event);
}

void NetworkScreen::poll() {
  if (polling_) return;  // one request at a time, however slow the daemon
  polling_ = true;
  app_.tolvar.requestStatus(this, [this](Result<tolvar::IpcStatus> status) {
    // Cleared ahead of the branch, so that a failed request also lets the next tick ask again.
    // Left set, it would end polling for good.
    polling_ = false;
    if (!status) {
      showFailure(status.failure().text());
      return;
    }
    showStatus(status.value());
  });
}

// An empty text hides the notice, which is how showStatus() clears an earlier message once the
// broker is connected.
void NetworkScreen::showFailure(const QString& text) {
  notice_->setText(text);
  notice_->setVisible(!text.isEmpty());
}

void NetworkScreen::showStatus(const tolvar::IpcStatus& status, std::chrono::steady_clock::time_point at) {
  // Protobuf returns a default instance for an unset message field, so this reference is valid
  // even without an anchor. It then has no tethers: the peer list shows its placeholder and both
  // sums are zero.
  const tolvar::AnchorState& anchor = status.anchor();
  if (!status.has_anchor()) {
    address_->setText(QStringLiteral("Not connected"));
    domain_->clear();
    domain_->hide();
    showFailure(QStringLiteral("The daemon says: %1").arg(QString::fromStdString(status.state())));
  } else {
    address_->setText(QStringLiteral("Address: %1").arg(QString::fromStdString(anchor.overlay_address())));
    domain_->setText(QStringLiteral("Domain: %1").arg(QString::fromStdString(anchor.domain())));
    domain_->show();
    showFailure(anchor.broker_connected() ? QString() : QStringLiteral("The mesh's broker is out of reach"));
  }
  rebuildPeers(anchor);

  uint64_t in = 0;
  uint64_t out = 0;
  for (const auto& tether : anchor.tethers()) {
    in += tether.bytes_in();
    out += tether.bytes_out();
  }
  if (last_) {
    const double seconds = std::chrono::duration<double>(at - last_->at).count();
    // A tether that ended takes its bytes along: the sums may fall.
    if (seconds > 0) {
      // Bytes per second over the measured gap, not the nominal interval: 1000 bytes in, then 3000
      // two seconds later, plots 1000. The sums are unsigned, so a fallen one must be caught
      // before the subtraction, which would wrap to a huge number; it counts as zero.
      plot_->addSample(in >= last_->in ? double(in - last_->in) / seconds : 0.0,
                       out >= last_->out ? double(out - last_->out) / seconds : 0.0);
    }
  }
  // Stored even when no sample was plotted, so the next reply is measured against this one.
  last_ = Totals{at, in, out};
}

void NetworkScreen::rebuildPeers(const tolvar::AnchorState& anchor) {
  // takeAt() hands over the item but deleting a layout item leaves its widget alive, so both are
  // deleted. On an empty layout it returns null, which ends the loop.
  while (QLayoutItem* item = peerRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (anchor.tethers_size() == 0) {
    auto* none = new QLabel(QStringLiteral("No peers yet: a peer appears once traffic goes to it."));
    none->setObjectName(QStringLiteral("noPeers"));
    none->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::current().onSurface.name()));
    peerRows_->addWidget(none);
    return;
  }
  for (const auto& tether : anchor.tethers()) peerRows_->addWidget(peerRow(tether));
}

QWidget* makeNetworkScreen(AppContext& app) { return new AuthGuard(app, new NetworkScreen(app)); }

}  // namespace skiv
