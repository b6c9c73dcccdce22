#pragma once

// What every screen reaches: the settings, the backend client, the cached
// values, the daemon controller and the navigation stack. One per run,
// made in main() before the first screen.

#include "skiv/settings.h"

namespace skiv {

class BackendClient;
class Providers;
class TolvarNotifier;
class Navigator;

struct AppContext {
  const Settings& settings;
  BackendClient& backend;
  Providers& providers;
  TolvarNotifier& tolvar;  // tolvarNotifierProvider
  Navigator& navigator;
};

}  // namespace skiv
