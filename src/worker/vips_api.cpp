#include "worker/vips_api.hpp"
#include "worker/vips_library.hpp"

#include "base/env.hpp"

#include <mutex>

namespace orvalin::worker {
namespace {

template <class F>
bool bind(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(find_vips_symbol(lib, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

}  // namespace

const VipsApi* vips_api(std::string& error) {
  static std::once_flag once;
  static VipsApi api{};
  static const VipsApi* loaded = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = open_vips_library(failure);
    if (!lib) return;
    std::string missing;
    bind(lib, "vips_init", api.init, missing);
    bind(lib, "vips_cache_set_max", api.cache_set_max, missing);
    bind(lib, "vips_cache_set_max_mem", api.cache_set_max_mem, missing);
    bind(lib, "vips_error_buffer", api.error_buffer, missing);
    bind(lib, "vips_error_clear", api.error_clear, missing);
    bind(lib, "vips_image_new_from_buffer", api.image_new_from_buffer, missing);
    bind(lib, "vips_image_new_from_memory", api.image_new_from_memory, missing);
    bind(lib, "vips_extract_band", api.extract_band, missing);
    bind(lib, "vips_colourspace", api.colourspace, missing);
    bind(lib, "vips_cast_uchar", api.cast_uchar, missing);
    bind(lib, "vips_copy", api.copy, missing);
    bind(lib, "vips_resize", api.resize, missing);
    bind(lib, "vips_jpegsave_buffer", api.jpegsave_buffer, missing);
    bind(lib, "g_object_unref", api.object_unref, missing);
    bind(lib, "g_free", api.free, missing);
    if (!missing.empty()) {
      failure = "image library lacks " + missing;
      return;
    }
    // libvips finds its optional loader modules (ImageMagick, PDF, HEIF, ...) under VIPSHOME.
    // Screenshots need only the built-in JPEG and PNG support, so pointing it at a folder that
    // does not exist saves loading those libraries on every shot, and keeps their decoders away
    // from the files this process reads.
    env::set("VIPSHOME", "/nonexistent/orvalin-without-vips-modules");
    if (api.init("orvalin") != 0) {
      failure = "image library failed to start";
      return;
    }
    // Every picture is new; cached operations would only keep 20 MB frames alive.
    api.cache_set_max(0);
    api.cache_set_max_mem(0);
    loaded = &api;
  });
  if (!loaded) error = failure;
  return loaded;
}

}  // namespace orvalin::worker
