// Boost.JSON in its header-only form, compiled once for the program (the Windows build has the
// Boost headers but no Boost libraries built for it).
#include <boost/json/src.hpp>
