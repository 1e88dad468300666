// multipart/form-data parsing (RFC 7578) for uploads held whole in memory.
//
// The HTTP server already bounds the body; the parser bounds what it builds from it (number of
// parts, header bytes per part) and refuses anything malformed with a reason instead of guessing.
// Pure functions; any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::net {

struct MultipartPart {
  std::string name;                         // the form field name
  std::optional<std::string> filename;      // present for file parts
  std::optional<std::string> content_type;  // as declared; absent when the part declares none
  std::string data;
};

struct MultipartLimits {
  std::size_t max_parts = 64;
  std::size_t max_part_header_bytes = 8 * 1024;
};

// The boundary parameter of a multipart Content-Type value, or nullopt when the value is not
// multipart/form-data or its boundary is missing or invalid.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Parses a whole body. nullopt with `error` filled when the body is not well-formed.
std::optional<std::vector<MultipartPart>> parse_multipart(std::string_view content_type, std::string_view body,
                                                          std::string* error = nullptr, MultipartLimits limits = {});

// The first part with this field name, or null.
const MultipartPart* find_part(const std::vector<MultipartPart>& parts, std::string_view name);

}  // namespace orvalin::net
