#pragma once

// The backend's tables and views as the REST interface serves them: reads
// with a column list, eq filters and an order, each row visible only to the
// session allowed to see it. Filter values are bound parameters; names in a
// query must be columns of the view, so no text of a request becomes SQL.

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devstack/jwt.h"
#include "devstack/store.h"

namespace tolvar::devstack {

struct RestQuery {
  std::string view;
  std::string bearer;   // the anonymous key, an access token, or empty (anonymous)
  std::string profile;  // Accept-Profile header; empty or "public"
  std::vector<std::pair<std::string, std::string>> params;
};

struct RestAnswer {
  int status = 200;
  std::string body;          // a JSON array of rows, or an error object
  std::string contentRange;  // "0-1/*" for two rows, "*/*" for none
};

class RestViews {
 public:
  // `sessionTtl`: a node's session not renewed for this long is no longer
  // live, even before the sweeper closes it.
  RestViews(Store& store, std::mutex& mutex, const JwtCodec& jwt, std::chrono::milliseconds sessionTtl)
      : store_(store), mutex_(mutex), jwt_(jwt), sessionTtl_(sessionTtl) {}

  RestAnswer read(const RestQuery& query);

 private:
  Store& store_;
  std::mutex& mutex_;
  const JwtCodec& jwt_;
  std::chrono::milliseconds sessionTtl_;
};

}  // namespace tolvar::devstack
