// The multipart/form-data parser: what browsers and HTTP clients send, and what it refuses.
#include "net/multipart.hpp"

#include <gtest/gtest.h>

namespace {
using orvalin::net::parse_multipart;

// The bodies below delimit parts with this value behind two hyphens: --b0und starts a part and
// --b0und-- ends the list.
const std::string CT = "multipart/form-data; boundary=b0und";

TEST(Multipart, ReadsFieldsAndFilesAsSent) {
  const std::string body =
      "preamble is ignored\r\n"
      "--b0und\r\n"
      "content-disposition: form-data; name=\"meeting_id\"\r\n\r\n"
      "m-1\r\n"
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--b0un not a boundary\r\n"
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"x.txt\"; filename*=UTF-8''%E5%9B%BE.jpg\r\n\r\n"
      "\r\n"
      "--b0und--\r\nepilogue";
  std::string error;
  auto parts = parse_multipart(CT, body, &error);
  ASSERT_TRUE(parts) << error;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "meeting_id");
  EXPECT_EQ((*parts)[0].data, "m-1");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_FALSE((*parts)[0].content_type);
  EXPECT_EQ((*parts)[1].filename, "a \"b\".png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  // The CRLF before a delimiter line belongs to the delimiter and is dropped, while the one inside
  // the data stays because --b0un lacks the last letter of the boundary.
  EXPECT_EQ((*parts)[1].data, "\x89PNG\r\n--b0un not a boundary");
  // The encoded filename* wins over the plain x.txt, and its three percent escapes decode to the
  // UTF-8 bytes of one character.
  EXPECT_EQ((*parts)[2].filename, "图.jpg");
  EXPECT_EQ((*parts)[2].data, "");
  // Comparing addresses shows that the result points into the caller's vector and is no copy, so
  // it is usable only while that vector lives unchanged.
  EXPECT_EQ(orvalin::net::find_part(*parts, "file"), &(*parts)[1]);
}

TEST(Multipart, BoundaryFromTheContentType) {
  const std::pair<const char*, const char*> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/json", nullptr},
      {"multipart/form-data; boundary=", nullptr},
  };
  for (const auto& [ct, expected] : cases) {
    auto b = orvalin::net::multipart_boundary(ct);
    // A null expected value marks a content type that must yield no boundary; it is tested first
    // because a std::string cannot be built from null.
    if (expected) EXPECT_EQ(b, std::optional<std::string>(expected)) << ct;
    else EXPECT_FALSE(b) << ct;
  }
  // MIME allows a boundary of at most 70 characters, so 71 is the shortest that is too long.
  EXPECT_FALSE(orvalin::net::multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')));
}

TEST(Multipart, RefusesMalformedOrOversizedBodies) {
  const std::string part = "--b0und\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  std::string many;
  // Each of the 65 parts is well formed, so their number is the only ground for refusing the body.
  for (int i = 0; i < 65; ++i) many += part;
  const std::pair<std::string, const char*> cases[] = {
      {"no boundary at all", "boundary not found"},
      {part, "unterminated part"},  // closing delimiter missing
      {"--b0und\r\nContent-Disposition: form-data; name=\"f\"\r\nx", "unterminated part headers"},
      {"--b0und\r\nContent-Type: image/png\r\n\r\nx\r\n--b0und--", "part without Content-Disposition"},
      {"--b0und\r\n\r\nx\r\n--b0und--", "part without Content-Disposition"},
      {"--b0und\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--b0und--", "part is not form-data"},
      {"--b0und\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b0und--", "part without a name"},
      {"--b0und\r\nContent-Disposition: form-data; name=\"f\"\r\nX-" + std::string(9000, 'a') + "\r\n\r\nx\r\n--b0und--",
       "part headers too large"},
      {many + "--b0und--", "too many parts"},
      {"--b0undjunk\r\n", "malformed boundary line"},
  };
  for (const auto& [body, why] : cases) {
    std::string error;
    EXPECT_FALSE(parse_multipart(CT, body, &error)) << why;
    // The text is compared exactly, so rewording a parser message means changing this table too.
    EXPECT_EQ(error, why);
  }
  std::string error;
  EXPECT_FALSE(parse_multipart("application/json", "{}", &error));
}

}  // namespace
