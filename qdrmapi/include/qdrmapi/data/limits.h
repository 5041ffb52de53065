#pragma once
// Allowed ranges of the hub's supply rails and temperature, from the reply to "limits".
#include "qdrmapi/data/IDataInterface.h"

namespace qdrm::api::data {

class limits : public IDataInterface {
public:
    // A pair whose minimum never exceeds its maximum: setting one end moves the
    // other when needed.
    struct Range {
        float m_min = 0;
        float m_max = 0;

        void SetMin(float value);
        void SetMax(float value);
        friend bool operator==(const Range&, const Range&) = default;
    };

    // Any complete reply.
    bool IsValid() const override;

    Range m_5v;
    Range m_12v;  // the 12 V rail, or the input rail of hubs that report "Input"
    Range m_temperature;
};

}  // namespace qdrm::api::data
