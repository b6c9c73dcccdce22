#pragma once

// Request URLs from the Ordell's base URL: the operation's path replaces the
// base URL's own, GET keys merge into the base URL's query, and only http and
// https pass, since the base URL comes from any local process.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/base/result.h"

namespace tolvar::ordell {

// Query values by key, keys in ascending order (the encoding order).
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Query text as a form decoder reads it: '+' is a space, pairs with a
// malformed escape or a ';' are dropped.
QueryValues parseQuery(std::string_view raw);
// Keys in ascending order, each value percent-encoded (space as '+').
std::string encodeQuery(const QueryValues& values);
std::string queryEscape(std::string_view text);

// The base URL with `path` in place of its path and `set` merged into its
// query (a key of the same name is replaced). Errors: an unparsable URL, a
// scheme other than http or https.
Result<std::string> getUrl(std::string_view baseUrl, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& set);
// The same with the base URL's query left as it came.
Result<std::string> postUrl(std::string_view baseUrl, std::string_view path);

}  // namespace tolvar::ordell
