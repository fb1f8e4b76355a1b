// The one translation unit that compiles Beast and Boost.URL's header parts.
#include <boost/beast/src.hpp>
