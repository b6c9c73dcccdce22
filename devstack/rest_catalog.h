#pragma once

// Which tables and views the REST interface serves, their columns, and the
// SQL that yields exactly the rows a caller may see. Each view's SQL reads
// the caller from "me" (user_id, NULL when anonymous) and the oldest
// renewal time of a live node session (cut), and yields a hidden "_ord"
// column that gives rows a stable order.

#include <string_view>
#include <vector>

namespace tolvar::devstack {

enum class ColumnKind { text, integer, boolean, time };

struct ViewColumn {
  const char* name;
  ColumnKind kind;
};

struct ViewDef {
  const char* name;
  std::string_view sql;
  std::vector<ViewColumn> columns;
};

// The view called `name`, or nullptr.
const ViewDef* findView(std::string_view name);

}  // namespace tolvar::devstack
