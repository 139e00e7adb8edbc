// Boost.URL ships without a compiled library here: build its sources into this one.
#include <boost/url/src.hpp>
