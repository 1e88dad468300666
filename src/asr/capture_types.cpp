// Capture types are header-only; this file keeps the library non-empty.
#include "asr/capture_types.hpp"
