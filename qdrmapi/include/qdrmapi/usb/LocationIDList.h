#pragma once
// A list of USB locations: room for 32 in place, more on the heap.
#include <boost/container/small_vector.hpp>

#include "qdrmapi/usb/LocationID.h"

namespace qdrm::api {

using LocationIDList = boost::container::small_vector<LocationID, 32>;

}  // namespace qdrm::api
