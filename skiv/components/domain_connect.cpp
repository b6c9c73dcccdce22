#include "skiv/components/domain_connect.h"

#include <QPointer>
#include <QUuid>

#include "skiv/app/app_context.h"
#include "skiv/backend/api_client.h"
#include "skiv/daemon/tolvar_notifier.h"
#include "skiv/providers/providers.h"

namespace skiv {

void connectToDomain(AppContext& app, const QString& name, const QString& region, bool isPublic, QObject* context,
                     Callback<Done> done) {
  // Read once: a sign-in change while this runs does not redirect it.
  const std::shared_ptr<const ApiClient> api = app.providers.apiProvider();
  api->fetchAnchorToken(context, [&app, name, region, isPublic, context, done](Result<QString> token) {
    if (!token) {
      done(token.failure());
      return;
    }
    // A new name for every connect: the backend lists this machine under it.
    const QString anchorName = QUuid::createUuid().toString(QUuid::WithoutBraces);
    app.tolvar.connect(*token, anchorName, name, region, isPublic, context, done);
  });
}

}  // namespace skiv
