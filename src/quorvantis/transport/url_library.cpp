// Boost.URL compiled into this library from its headers (Debian ships no separate build of it for
// Boost 1.81 in the packages we install).
#include <boost/url/src.hpp>
