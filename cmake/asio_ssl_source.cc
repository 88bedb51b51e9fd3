// Asio's TLS functions, compiled once (see asio_source.cc). A file of its own, so that only
// programs that use TLS streams take it, and OpenSSL with it, from the library.
#include <boost/asio/ssl/impl/src.hpp>
