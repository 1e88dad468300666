// multipart/form-data request bodies (RFC 7578) for the program's own uploads: the screenshot
// worker's picture, the meeting answer's WAV and screenshot, transcription uploads.
//
// The encoder writes text fields first and files after them, each part with CRLF line ends, and
// picks a random boundary that does not occur anywhere in the content. Pure functions; any thread.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::net {

struct MultipartField {
  std::string name;
  std::string value;
};

struct MultipartFile {
  std::string name;          // form field name, e.g. "file"
  std::string filename;      // e.g. "screenshot.jpg"
  std::string content_type;  // e.g. "image/jpeg"; empty means "application/octet-stream"
  std::string_view data;     // must stay valid until encode_multipart returns
};

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..." for the request header
  std::string boundary;
  std::string body;
};

// Thrown for a part that cannot be written safely (a content type with a line break).
struct MultipartError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A fresh boundary: a fixed prefix and 32 random letters and digits (well under the 70 allowed).
std::string make_multipart_boundary();

// Encodes the fields, then the files. Field names and file names are written the way browsers
// write them: '"' as %22, CR as %0D, LF as %0A, so a name can never end the header line early.
// `next_boundary` supplies candidates until one occurs in no field or file content.
MultipartBody encode_multipart(const std::vector<MultipartField>& fields,
                               const std::vector<MultipartFile>& files,
                               const std::function<std::string()>& next_boundary = make_multipart_boundary);

}  // namespace orvalin::net
