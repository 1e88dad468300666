/*
 * Splits an in-memory multipart/form-data body into parts, each copied out so that the result does
 * not refer to the body. The boundary comes from the Content-Type value, and a cursor then moves
 * from delimiter to delimiter, reading one header block and one content between each pair. The
 * same parameter splitter serves the request's Content-Type and each part's Content-Disposition.
 * The first error ends the parse, and parts already read are dropped with it.
 */
#include "net/multipart.hpp"

#include "net/http_util.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <utility>

namespace orvalin::net {
namespace {

using text::ascii_lower;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "type; a=1; b=\"x;y\"" into the leading value and its parameters (names lower-cased).
// Quoted values keep a backslash unless it escapes '"' or '\', since browsers send Windows
// paths with bare backslashes.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> split_params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> params;
  // Without a ';' this is npos: the whole value becomes the head and the loop is skipped.
  std::size_t i = v.find(';');
  std::string head(trim(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ';'
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    // Stopping at ';' as well keeps a parameter without '=' from swallowing the next one.
    std::size_t eq = i;
    while (eq < v.size() && v[eq] != '=' && v[eq] != ';') ++eq;
    std::string key = ascii_lower(trim(v.substr(i, eq - i)));
    std::string value;
    if (eq < v.size() && v[eq] == '=') {
      i = eq + 1;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          // Skips only the backslash, so the next line stores the escaped character and the loop
          // never takes an escaped quote for the closing one: `a\"b` gives `a"b`, while `C:\x`
          // stays as it is.
          if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
          value.push_back(v[i++]);
        }
        if (i < v.size()) ++i;  // closing quote
        // Anything between the closing quote and the next ';' is ignored. An unterminated quote
        // has taken the rest of the value, so this finds nothing and the loop ends.
        i = v.find(';', i);
      } else {
        std::size_t end = v.find(';', i);
        value = std::string(trim(v.substr(i, end == std::string_view::npos ? end : end - i)));
        i = end;
      }
    } else {
      i = eq < v.size() ? eq : std::string_view::npos;
    }
    // A trailing or doubled ';' yields an empty name, which is dropped; a bare name is kept with
    // an empty value.
    if (!key.empty()) params.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(head), std::move(params)};
}

// The first match wins. The pointer refers into `params` and is valid only as long as that vector;
// `key` must be lower case, as the stored names are.
const std::string* param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// RFC 5987 ext-value: charset'language'percent-encoded. Only UTF-8 (and ASCII) is understood.
std::optional<std::string> decode_ext_value(const std::string& v) {
  // `UTF-8''a%20b.txt` has its quotes at 5 and 6, so the charset is `UTF-8`, the language is empty
  // and `a%20b.txt` is decoded to `a b.txt`.
  std::size_t a = v.find('\'');
  if (a == std::string::npos) return std::nullopt;
  std::size_t b = v.find('\'', a + 1);
  if (b == std::string::npos) return std::nullopt;
  const std::string charset = ascii_lower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percent_decode(std::string_view(v).substr(b + 1));
}

// Always returns false, so a caller returning bool can report and leave in one statement; `error`
// may be null.
bool fail(std::string* error, std::string_view why) {
  if (error) *error = std::string(why);
  return false;
}

bool parse_headers(std::string_view block, MultipartPart& part, std::string* error) {
  bool have_disposition = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t eol = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? block.size() : eol + 2;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(error, "malformed part header");
    const std::string name = ascii_lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      auto [kind, params] = split_params(value);
      if (ascii_lower(kind) != "form-data") return fail(error, "part is not form-data");
      const std::string* n = param(params, "name");
      if (!n) return fail(error, "part without a name");
      part.name = *n;
      // The extended form is preferred wherever it stands in the header. If it cannot be decoded,
      // the plain `filename` below is used; with neither, the part keeps no filename and counts as
      // an ordinary field.
      if (const std::string* ext = param(params, "filename*")) {
        if (auto decoded = decode_ext_value(*ext)) part.filename = std::move(*decoded);
      }
      if (!part.filename) {
        if (const std::string* f = param(params, "filename")) part.filename = *f;
      }
      have_disposition = true;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!have_disposition) return fail(error, "part without Content-Disposition");
  return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto [type, params] = split_params(content_type);
  if (ascii_lower(type) != "multipart/form-data") return std::nullopt;
  const std::string* b = param(params, "boundary");
  // 70 characters is the longest boundary RFC 2046 allows.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  if (b->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return *b;
}

std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body,
                                                          std::string* error, MultipartLimits limits) {
  const auto boundary = multipart_boundary(content_type);
  if (!boundary) {
    fail(error, "not multipart/form-data with a boundary");
    return std::nullopt;
  }
  // For boundary `b` this is `--b`, which opens a body; later delimiters must also start a line,
  // hence the CRLF in front of `next_delim`.
  const std::string delim = "--" + *boundary;
  const std::string next_delim = "\r\n" + delim;

  std::size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    // Text before the first delimiter is a preamble and is skipped. Searching with the CRLF keeps
    // a `--b` in the middle of a preamble line from matching.
    pos = body.find(next_delim);
    if (pos == std::string_view::npos) {
      fail(error, "boundary not found");
      return std::nullopt;
    }
    // Steps over the CRLF so that `pos` stands on the dashes, as the loop expects at the start of
    // each round.
    pos += 2;
  }

  std::vector<MultipartPart> parts;
  for (;;) {
    pos += delim.size();
    // Tested before the part limit, so a body with exactly `max_parts` parts still passes. A body
    // of only the closing delimiter gives an empty list, not nullopt.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      fail(error, "malformed boundary line");
      return std::nullopt;
    }
    pos += 2;
    if (parts.size() >= limits.max_parts) {
      fail(error, "too many parts");
      return std::nullopt;
    }

    MultipartPart part;
    std::size_t content_start;
    // The blank line directly after the delimiter must be caught here: the search below would run
    // past it and take content for headers.
    if (body.substr(pos, 2) == "\r\n") {
      fail(error, "part without Content-Disposition");  // no headers at all
      return std::nullopt;
    }
    {
      const std::size_t header_end = body.find("\r\n\r\n", pos);
      if (header_end == std::string_view::npos || header_end - pos > limits.max_part_header_bytes) {
        fail(error, header_end == std::string_view::npos ? "unterminated part headers" : "part headers too large");
        return std::nullopt;
      }
      if (!parse_headers(body.substr(pos, header_end - pos), part, error)) return std::nullopt;
      content_start = header_end + 4;
    }
    // The CRLF before a delimiter belongs to the delimiter, so content ending in its own line
    // break keeps it, and an empty part has `end == content_start`.
    const std::size_t end = body.find(next_delim, content_start);
    if (end == std::string_view::npos) {
      fail(error, "unterminated part");
      return std::nullopt;
    }
    part.data = std::string(body.substr(content_start, end - content_start));
    parts.push_back(std::move(part));
    pos = end + 2;
  }
}

// The pointer refers into `parts` and lasts only while that vector is unchanged.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace orvalin::net
