// JPEG encoding and decoding with libjpeg-turbo, linked in (statically where the platform's
// build has the static library).
//
// The encoder takes the picture one row at a time in any of the grab's pixel layouts (the
// library's extended colour spaces read BGRX and the like directly), so neither the grab nor the
// scaler needs to reorder colours or hold a second whole picture. Library errors are caught and
// come back as text; its warnings are not printed.
//
// Any thread; nothing is shared between calls.
#pragma once
#include "worker/screen_grab.hpp"

#include <string>
#include <string_view>

namespace orvalin::worker {

// Decoded pictures beyond these sizes are refused before any pixel memory is taken. The largest
// screens today are 7680 x 4320.
inline constexpr int MAX_DECODED_SIDE = 16384;
inline constexpr long long MAX_DECODED_PIXELS = 64LL * 1024 * 1024;

// Hands the encoder one row after another.
class JpegRows {
 public:
  virtual ~JpegRows() = default;
  // Row `y` of the picture, asked for in order from 0; it must stay valid until the next call.
  virtual const unsigned char* row(int y) = 0;
};

struct JpegSettings {
  int quality = 85;
  bool optimize_coding = true;  // Huffman tables made for the picture: smaller, a little slower
};

// Encodes a `size` picture whose rows are in `layout` as a three-component (YCbCr) JPEG into
// `jpeg`. False with the library's message.
bool encode_jpeg(PixelSize size, PixelLayout layout, JpegRows& rows, const JpegSettings& settings, std::string& jpeg,
                 std::string& error);

// Decodes a JPEG file into packed RGB rows (grey pictures are expanded to RGB). False with a reason
// for anything that is not a readable colour or grey JPEG within the size limits.
bool decode_jpeg(std::string_view file, Picture& out, std::string& error);

}  // namespace orvalin::worker
