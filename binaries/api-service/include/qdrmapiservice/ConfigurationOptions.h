#pragma once
// The options this program adds to the configuration page, ahead of the server's own.

namespace qdrm {

void RegisterConfigurationOptions();

}  // namespace qdrm
