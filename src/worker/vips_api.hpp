// libvips, loaded when the first picture is encoded rather than when the program starts.
//
// libvips brings about a hundred shared libraries with it (codecs, glib, fonts); linked in, they
// would be mapped into every run of the program and add some 18 MB to a screenshot worker that
// mostly sits waiting for a key. Loaded on demand they only cost the process that takes a shot
// (started ahead of its press and loading the library while it waits, see shot_process.hpp).
// Only the functions the encoder uses are looked up. Any thread; loaded once.
#pragma once
#include <vips/vips.h>

#include <string>

namespace orvalin::worker {

struct VipsApi {
  decltype(&::vips_init) init;
  decltype(&::vips_cache_set_max) cache_set_max;
  decltype(&::vips_cache_set_max_mem) cache_set_max_mem;
  decltype(&::vips_error_buffer) error_buffer;
  decltype(&::vips_error_clear) error_clear;
  decltype(&::vips_image_new_from_buffer) image_new_from_buffer;
  decltype(&::vips_image_new_from_memory) image_new_from_memory;
  decltype(&::vips_extract_band) extract_band;
  decltype(&::vips_colourspace) colourspace;
  decltype(&::vips_cast_uchar) cast_uchar;
  decltype(&::vips_copy) copy;
  decltype(&::vips_resize) resize;
  decltype(&::vips_jpegsave_buffer) jpegsave_buffer;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
};

// The loaded and initialised library, or null with `error` (library missing, too old, or
// failing to start). The answer of the first call is kept.
const VipsApi* vips_api(std::string& error);

}  // namespace orvalin::worker
