#pragma once
// Client-defined composites are not found by discovery; dock composites are.
#include "qdrmcommon/ConnectionDescriptor.h"

namespace qdrm::api::discovery {

inline bool IsClientComposite(const common::ConnectionDescriptor& descriptor) {
    return descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic &&
           descriptor.GetSerialNumber().starts_with("Dynamic:");
}

}  // namespace qdrm::api::discovery
