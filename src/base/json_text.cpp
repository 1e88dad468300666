#include "base/json_text.hpp"
#include "base/names.hpp"

#include "base/utf8.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvalin::json_text {
namespace {

void write_string(std::string& out, json::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A decimal of `precision` significant digits that reads back as `d` (finite, positive), if there
// is one: "%.*e" gives the nearest of that length. Just above a power of two the interval of
// numbers that read back reaches twice as far up as down, so a nearest decimal that lies below and
// misses may have a neighbour above that hits: it is tried too. `digits` without the point,
// `exponent` the decimal exponent of the first digit.
bool decimal_that_reads_back(double d, int precision, std::string& digits, int& exponent) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, d);
  const char* e = std::strchr(buf, 'e');
  digits.clear();
  for (const char* c = buf; c != e; ++c) {
    if (*c != '.') digits.push_back(*c);
  }
  exponent = std::atoi(e + 1);
  const double back = std::strtod(buf, nullptr);
  if (back == d) return true;
  if (back > d) return false;
  // The neighbour above: the last digit raised by one, carried over nines.
  std::string up = digits;
  int pos = static_cast<int>(up.size()) - 1;
  while (pos >= 0 && up[static_cast<std::size_t>(pos)] == '9') up[static_cast<std::size_t>(pos--)] = '0';
  int up_exponent = exponent;
  if (pos < 0) {
    up.insert(up.begin(), '1');
    up.pop_back();
    ++up_exponent;
  } else {
    ++up[static_cast<std::size_t>(pos)];
  }
  const std::string text = up + "e" + std::to_string(up_exponent - static_cast<int>(up.size()) + 1);
  if (std::strtod(text.c_str(), nullptr) != d) return false;
  digits = std::move(up);
  exponent = up_exponent;
  return true;
}

// The shortest decimal digits that read back as `d` (finite, positive), without trailing zeros,
// and the decimal exponent of the first one. A length that reads back is followed by longer ones
// that do too (17 always does), so the shortest is found by halving: five tries, not seventeen.
std::string shortest_digits(double d, int& exponent) {
  int lo = 1, hi = 17;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    std::string digits;
    int e = 0;
    if (decimal_that_reads_back(d, mid, digits, e)) hi = mid;
    else lo = mid + 1;
  }
  std::string digits;
  decimal_that_reads_back(d, lo, digits, exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// The shortest text that reads back as `d`, in the plain or the exponent form, whichever is shorter
// (the plain one on a tie): what std::to_chars(double) writes, which Apple's C++ library offers only
// from macOS 13.3 on.
std::string shortest_text(double d) {
  if (d == 0.0) return std::signbit(d) ? "-0" : "0";
  std::string sign = d < 0 ? "-" : "";
  int exponent = 0;
  const std::string digits = shortest_digits(std::fabs(d), exponent);
  const int n = static_cast<int>(digits.size());

  std::string scientific = sign + digits.substr(0, 1);
  if (n > 1) scientific += "." + digits.substr(1);
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  scientific += exp_text;

  // The plain form of a whole number is its exact digits ("%.0f"), as std::to_chars writes it:
  // 2^59 is 576460752303423488, not 576460752303423500.
  std::string plain = sign;
  if (exponent >= n - 1) {
    char whole[400];
    std::snprintf(whole, sizeof whole, "%.0f", std::fabs(d));
    plain += whole;
  } else if (exponent >= 0) {
    plain += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." + digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    plain += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return plain.size() <= scientific.size() ? plain : scientific;
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // not valid JSON; keep the text parseable
    out += "null";
    return;
  }
  std::string s = shortest_text(d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  out += s;
}

void write(std::string& out, const json::value& v, const Options& o) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: write_double(out, v.get_double()); break;
    case json::kind::string: write_string(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += o.spaced ? ", " : ",";
        first = false;
        write(out, e, o);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += o.spaced ? ", " : ",";
        first = false;
        write_string(out, kv.key());
        out += o.spaced ? ": " : ":";
        write(out, kv.value(), o);
      }
      out.push_back('}');
      break;
    }
  }
}

void append_u(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}
}  // namespace

std::string escape_non_ascii(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  while (!rest.empty()) {
    const auto d = utf8::decode_front(rest);  // ill-formed bytes come back as U+FFFD
    rest.remove_prefix(d.length);
    char32_t cp = d.code_point;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xD800 + (cp >> 10));
      append_u(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u(out, cp);
    }
  }
  return out;
}

std::string dumps(const json::value& value, Options options) {
  std::string out;
  write(out, value, options);
  return options.ensure_ascii ? escape_non_ascii(out) : out;
}

}  // namespace orvalin::json_text
