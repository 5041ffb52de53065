/*
 * Gives access to the one registered battery lookup, held by RegisteredLookup, and supplies the
 * answer for lookups that cannot reboot devices.
 */
#include "qdrmapi/battery/IBatteryDataLookup.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::api {

// Applies unless a lookup overrides it.
bool IBatteryDataLookup::RebootDevice(std::string_view, std::string& reason) const {
    reason = "rebooting is not supported";
    return false;
}

std::shared_ptr<const IBatteryDataLookup> IBatteryDataLookup::Current() {
    return RegisteredLookup<const IBatteryDataLookup>::Get();
}

void IBatteryDataLookup::SetCurrent(std::shared_ptr<const IBatteryDataLookup> lookup) {
    RegisteredLookup<const IBatteryDataLookup>::Set(std::move(lookup));
}

}  // namespace qdrm::api
