// The desktop recognizers as the voice pipeline asks for them: one factory that makes the
// recognizer of each recognition mode ("whisper", "qwen", "flux", "nova2").
#pragma once
#include "asr/recognizer.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace orvalin::asr {

// Recognizers made by it read their settings when they are made (keys, models, endpoints), so a
// mode started after a settings change picks the change up. Unknown modes give null.
asr::RecognizerFactory default_recognizer_factory(boost::asio::any_io_executor ex);

}  // namespace orvalin::asr
