// Asio's and Beast's own functions (everything but their templates), compiled once for the whole
// build instead of in every file that includes them (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set for every file).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
