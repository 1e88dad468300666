// JSON text in the two forms the program writes.
//
// Pages, the answer server and the pid file read both forms the same; they differ only in how
// non-ASCII text is written (plain UTF-8 vs \uXXXX escapes) and in the blank after ',' and ':'.
#pragma once
#include <boost/json/value.hpp>
#include <string>

namespace orvalin::json_text {

struct Options {
  bool ensure_ascii = false;  // write every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
  bool spaced = true;         // ", " and ": " between members, as in {"pid": 4242, "port": 8000}
};

std::string dumps(const boost::json::value& value, Options options = {});

// Compact form: no blanks, UTF-8 kept (HTTP JSON answers).
inline std::string compact(const boost::json::value& value) {
  return dumps(value, Options{.ensure_ascii = false, .spaced = false});
}

// Escapes every non-ASCII code point as \uXXXX; each ill-formed UTF-8 subpart becomes \ufffd.
std::string escape_non_ascii(const std::string& utf8_json);

}  // namespace orvalin::json_text
