// Text encodings for URLs: query strings, path segments, and the redacted form of an address
// that error texts may show.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

// Query or form values: each key with its values in the order they are sent. The map keeps
// the keys in ascending byte order, which is the order they are encoded in.
using Values = std::map<std::string, std::vector<std::string>>;

// Escapes one query key or value: a blank becomes "+", every byte outside A-Za-z0-9 and
// "-_.~" becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view text);

// "key=value" pairs joined by "&": keys in ascending byte order, the values of one key in
// list order, both sides escaped with QueryEscape. A key without values gives no pair.
// The same text serves as an application/x-www-form-urlencoded body.
std::string EncodeQuery(const Values& values);

// Escapes text to stand as one segment of a URL path: every byte outside A-Za-z0-9 and
// "-_.~" becomes "%" and two upper-case hex digits, and a segment "." or ".." is escaped
// whole, so no outside value can add a segment, a query or step up a folder. An empty text
// stays empty.
std::string EscapePathSegment(std::string_view text);

// The address without its user information ("user:password@"), for error texts and logs.
// Other parts stay as they are.
std::string RedactUrl(std::string_view url);

}  // namespace httpclient
