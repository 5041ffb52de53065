// The one compiled copy of Boost.Beast and of Asio's TLS layer for everything that links
// this library (BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION are
// set for all of them).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
