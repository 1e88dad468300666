#include "worker/jpeg_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo's extended colour spaces are needed (JCS_EXTENSIONS)"
#endif

namespace orvalin::worker {
namespace {

// libjpeg reports a fatal error by calling error_exit, which by default ends the process. Here it
// jumps back to the call that set `jump`, with the message kept. Only the library's own C frames
// lie between, so no C++ object is skipped.
struct ErrorTrap {
  jpeg_error_mgr mgr;  // first, so the library's pointer to it is a pointer to the trap
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jump_out(j_common_ptr common) {
  auto* trap = reinterpret_cast<ErrorTrap*>(common->err);
  (*common->err->format_message)(common, trap->message);
  std::longjmp(trap->jump, 1);
}

void stay_silent(j_common_ptr) {}

void install(ErrorTrap& trap) {
  jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = jump_out;
  trap.mgr.output_message = stay_silent;
  trap.message[0] = '\0';
}

J_COLOR_SPACE colour_space(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::rgbx: return JCS_EXT_RGBX;
    case PixelLayout::bgrx: return JCS_EXT_BGRX;
    case PixelLayout::xrgb: return JCS_EXT_XRGB;
    case PixelLayout::rgb: break;
  }
  return JCS_RGB;
}

// The compressed bytes go to a buffer of ours that doubles when full (realloc, no exceptions
// inside the library's calls); it is freed however the encoding ends.
struct Destination {
  jpeg_destination_mgr mgr;  // first, so the library's pointer to it is a pointer to this
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
};

void start_destination(j_compress_ptr) {}

boolean grow_destination(j_compress_ptr c) {
  auto* dest = reinterpret_cast<Destination*>(c->dest);
  const std::size_t bigger = dest->capacity * 2;
  auto* data = static_cast<unsigned char*>(std::realloc(dest->data, bigger));
  if (!data) ERREXIT1(c, JERR_OUT_OF_MEMORY, 1);
  dest->data = data;
  dest->mgr.next_output_byte = data + dest->capacity;
  dest->mgr.free_in_buffer = bigger - dest->capacity;
  dest->capacity = bigger;
  return TRUE;
}

void end_destination(j_compress_ptr) {}

// The library's state lives on the heap and is only reached through a pointer that does not
// change after setjmp, so nothing of it is lost in a jump; the destructor cleans up either way.
struct Compressor {
  jpeg_compress_struct c{};
  ErrorTrap trap{};
  Destination dest{};
  ~Compressor() {
    jpeg_destroy_compress(&c);
    std::free(dest.data);
  }
};

struct Decompressor {
  jpeg_decompress_struct d{};
  ErrorTrap trap{};
  ~Decompressor() { jpeg_destroy_decompress(&d); }
};

}  // namespace

bool encode_jpeg(PixelSize size, PixelLayout layout, JpegRows& rows, const JpegSettings& settings, std::string& jpeg,
                 std::string& error) {
  if (size.width <= 0 || size.height <= 0 || size.width > JPEG_MAX_DIMENSION || size.height > JPEG_MAX_DIMENSION) {
    error = "picture size not encodable as JPEG";
    return false;
  }
  const auto state = std::make_unique<Compressor>();
  install(state->trap);
  state->c.err = &state->trap.mgr;
  if (setjmp(state->trap.jump)) {
    error = state->trap.message;
    return false;
  }
  jpeg_create_compress(&state->c);
  // A busy screen compresses to about a fifth of a byte a pixel at quality 85.
  Destination& dest = state->dest;
  dest.capacity = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) / 4 + 65536;
  dest.data = static_cast<unsigned char*>(std::malloc(dest.capacity));
  if (!dest.data) ERREXIT1(&state->c, JERR_OUT_OF_MEMORY, 0);
  dest.mgr.init_destination = start_destination;
  dest.mgr.empty_output_buffer = grow_destination;
  dest.mgr.term_destination = end_destination;
  dest.mgr.next_output_byte = dest.data;
  dest.mgr.free_in_buffer = dest.capacity;
  state->c.dest = &dest.mgr;
  state->c.image_width = static_cast<JDIMENSION>(size.width);
  state->c.image_height = static_cast<JDIMENSION>(size.height);
  state->c.input_components = bytes_per_pixel(layout);
  state->c.in_color_space = colour_space(layout);
  jpeg_set_defaults(&state->c);  // YCbCr, chroma halved both ways, Huffman coded
  jpeg_set_quality(&state->c, settings.quality, TRUE);
  state->c.optimize_coding = settings.optimize_coding ? TRUE : FALSE;
  jpeg_start_compress(&state->c, TRUE);
  while (state->c.next_scanline < state->c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.row(static_cast<int>(state->c.next_scanline)));
    jpeg_write_scanlines(&state->c, &row, 1);
  }
  jpeg_finish_compress(&state->c);
  jpeg.assign(reinterpret_cast<const char*>(dest.data), dest.capacity - dest.mgr.free_in_buffer);
  return true;
}

bool decode_jpeg(std::string_view file, Picture& out, std::string& error) {
  const auto state = std::make_unique<Decompressor>();
  install(state->trap);
  state->d.err = &state->trap.mgr;
  if (setjmp(state->trap.jump)) {
    error = std::string("cannot read the JPEG file: ") + state->trap.message;
    out.pixels.reset();
    return false;
  }
  jpeg_create_decompress(&state->d);
  jpeg_mem_src(&state->d, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&state->d, TRUE);
  const long long w = state->d.image_width, h = state->d.image_height;
  if (w > MAX_DECODED_SIDE || h > MAX_DECODED_SIDE || w * h > MAX_DECODED_PIXELS) {
    error = "the JPEG file's picture is too large (" + std::to_string(w) + "x" + std::to_string(h) + ")";
    return false;
  }
  if (state->d.jpeg_color_space == JCS_CMYK || state->d.jpeg_color_space == JCS_YCCK) {
    error = "CMYK JPEG files are not supported";
    return false;
  }
  state->d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&state->d);
  const std::size_t stride = static_cast<std::size_t>(state->d.output_width) * 3;
  out.pixels = allocate_pixels(stride * state->d.output_height);
  if (!out.pixels) {
    error = "out of memory for the decoded picture";
    return false;
  }
  while (state->d.output_scanline < state->d.output_height) {
    JSAMPROW row = out.pixels.get() + stride * state->d.output_scanline;
    jpeg_read_scanlines(&state->d, &row, 1);
  }
  jpeg_finish_decompress(&state->d);
  out.size = {static_cast<int>(state->d.output_width), static_cast<int>(state->d.output_height)};
  out.layout = PixelLayout::rgb;
  out.stride = stride;
  out.encoded.clear();
  return true;
}

}  // namespace orvalin::worker
