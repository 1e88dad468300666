/*
 * Builds a multipart/form-data body in one string together with its matching Content-Type value.
 * Boundary candidates are drawn until one is well-formed and absent from the contents; only then
 * is the buffer sized and written, fields before files. Each call works on its own data, and the
 * default boundary source keeps one generator per thread, so no locking is needed.
 */
#include "net/multipart_encode.hpp"

#include <random>

namespace orvalin::net {
namespace {

// Header parameter values as the HTML form encoder escapes them.
std::string escape_param(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      // Everything else passes unchanged, '%' and UTF-8 bytes included.
      out.push_back(c);
    }
  }
  return out;
}

// Looks for the bare boundary without its leading dashes, which is stricter than a parser needs.
bool occurs_in(std::string_view boundary, const std::vector<MultipartField>& fields,
               const std::vector<MultipartFile>& files) {
  for (const auto& f : fields) {
    if (std::string_view(f.value).find(boundary) != std::string_view::npos) return true;
  }
  for (const auto& f : files) {
    if (f.data.find(boundary) != std::string_view::npos) return true;
  }
  return false;
}

// These characters are all legal in an unquoted header parameter, so the Content-Type below can
// carry the boundary without quotes.
bool valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > 70) return false;
  for (char c : b) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string make_multipart_boundary() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // `sizeof` counts the terminating NUL: 63 - 2 = 61 is the index of the last of the 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::string b = "----OrvalinFormBoundary";
  for (int i = 0; i < 32; ++i) b.push_back(alphabet[pick(rng)]);
  return b;
}

MultipartBody encode_multipart(const std::vector<MultipartField>& fields,
                               const std::vector<MultipartFile>& files,
                               const std::function<std::string()>& next_boundary) {
  // The content type is written unescaped, so a line break in it would start a header line of its
  // own. Checked before any work is done.
  for (const auto& f : files) {
    if (f.content_type.find_first_of("\r\n") != std::string::npos) {
      throw MultipartError("multipart content type contains a line break");
    }
  }

  MultipartBody out;
  // A random 32-character boundary colliding with the content is practically impossible; the
  // bound only keeps a misbehaving supplier from looping for ever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = next_boundary();
    if (valid_boundary(candidate) && !occurs_in(candidate, fields, files)) {
      out.boundary = std::move(candidate);
      break;
    }
  }
  // Empty can only mean that no candidate was accepted, since `valid_boundary` refuses an empty
  // one.
  if (out.boundary.empty()) throw MultipartError("no usable multipart boundary");

  // An estimate that avoids regrowth: a field's fixed text takes 49 bytes of its 64. Escaped names
  // may exceed it, and the string then simply grows.
  std::size_t size = 64;
  for (const auto& f : fields) size += f.name.size() + f.value.size() + out.boundary.size() + 64;
  for (const auto& f : files) {
    size += f.name.size() + f.filename.size() + f.content_type.size() + f.data.size() +
            out.boundary.size() + 128;
  }
  std::string& body = out.body;
  body.reserve(size);

  for (const auto& f : fields) {
    body.append("--").append(out.boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(escape_param(f.name)).append("\"\r\n\r\n");
    // This CRLF is part of the following delimiter, not of the value.
    body.append(f.value).append("\r\n");
  }
  for (const auto& f : files) {
    body.append("--").append(out.boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(escape_param(f.name));
    body.append("\"; filename=\"").append(escape_param(f.filename)).append("\"\r\n");
    body.append("Content-Type: ")
        .append(f.content_type.empty() ? std::string_view("application/octet-stream") : f.content_type)
        .append("\r\n\r\n");
    body.append(f.data).append("\r\n");
  }
  // With no fields and no files this line is the whole body.
  body.append("--").append(out.boundary).append("--\r\n");
  out.content_type = "multipart/form-data; boundary=" + out.boundary;
  return out;
}

}  // namespace orvalin::net
