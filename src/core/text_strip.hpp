// White-space stripping for text that users and servers send: ASCII blanks and the Unicode
// spaces (ideographic space, no-break space, line separators...) count alike, so a question
// made of full-width blanks is as empty as one made of ASCII blanks.
#pragma once
#include <string_view>

namespace orvalin::core {

// `text` without white space at either end. Invalid UTF-8 is left as it is.
std::string_view strip_space(std::string_view text);

}  // namespace orvalin::core
