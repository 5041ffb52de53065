#pragma once

namespace qdrm::service {

class Service {
public:
    // The service runs inside a user's application, so its folders go into the user's
    // home. Set by the path configuration or by "--bundled"; never cleared.
    static inline bool m_isBundled = false;
};

}  // namespace qdrm::service
