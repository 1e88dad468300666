// Upload bodies: the first line of the input is the Content-Type header value, the rest the body.
// An input without a line feed is a body under a fixed, valid Content-Type.
#include "net/multipart.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using orvalin::net::MultipartLimits;
using orvalin::net::parse_multipart;

namespace {
constexpr std::string_view FIXED_TYPE = "multipart/form-data; boundary=b0und";

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view body, const std::string& data) {
  return data.empty() || body.find(data) != std::string_view::npos;
}

void parse_with(std::string_view type, std::string_view body, MultipartLimits limits) {
  std::string why;
  auto parts = parse_multipart(type, body, &why, limits);
  if (!parts) {
    check(!why.empty());  // every refusal names its reason
    return;
  }
  check(parts->size() <= limits.max_parts);
  for (const auto& p : *parts) check(inside(body, p.data));
  if (!parts->empty()) check(orvalin::net::find_part(*parts, (*parts)[0].name) == &(*parts)[0]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::string_view type = FIXED_TYPE;
  std::string_view body = input;
  if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
    type = input.substr(0, nl);
    if (!type.empty() && type.back() == '\r') type.remove_suffix(1);
    body = input.substr(nl + 1);
  }
  parse_with(type, body, MultipartLimits{});
  parse_with(type, body, MultipartLimits{.max_parts = 2, .max_part_header_bytes = 64});
  (void)orvalin::net::multipart_boundary(input);
  return 0;
}
