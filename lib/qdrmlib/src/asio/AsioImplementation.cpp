// The one compiled copy of Boost.Asio for everything that links this library
// (BOOST_ASIO_SEPARATE_COMPILATION is set for all of them).
#include <boost/asio/impl/src.hpp>
