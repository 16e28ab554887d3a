#pragma once
// Addresses of the HTTP peers: a base URL as configured, and queries in the standard form (the
// form of Go's url.Values: keys sorted, values percent-encoded).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorant::core {

// The base URL with surrounding white space and then exactly one trailing "/" removed.
std::string PrepareBaseURL(std::string_view base);

// An address cut around its query: what comes before the first "?" or "#", the raw query (between
// "?" and "#"), and the fragment with its "#". front + ("?" + query) + fragment gives the address back.
struct URLParts {
  std::string front;
  std::string query;
  std::string fragment;
  bool cut = false;  // the address had a "?" or a "#"
};
URLParts SplitURL(std::string_view url);

// Query parameters by name, each name's values in the order they came.
using QueryParams = std::map<std::string, std::vector<std::string>>;

// Parameters of a raw query in form encoding ("+" is a space); pairs with a broken escape or a ";"
// are dropped, as a form parser does.
QueryParams ParseQuery(std::string_view raw);

// The query in the standard form: names sorted, values in order, both QueryEscape'd.
std::string EncodeQuery(const QueryParams& params);

}  // namespace zelvorant::core
