#pragma once
// The six actions: each reads its parameters, asks the API service through the client
// and returns its result value. A hub is always addressed by its serial number.
#include <cstdint>
#include <string>
#include <vector>

#include "qdrmintents/IntentsError.h"
#include "qdrmintents/actions/ActionChoices.h"
#include "qdrmintents/entities/USBHubEntity.h"

namespace qdrm::intents {

class JsonRpcClient;

// What an action declares to the platform: its title, its parameters in order, and the
// type of its result value.
struct ParameterDescription {
    const char* name;
    const char* type;
    const char* title;
    const char* description;
};
struct ActionDescription {
    const char* typeName;
    const char* title;
    const char* resultType;
    std::vector<ParameterDescription> parameters;
};

// "Get API Version": the service's semantic version, empty when it cannot be reached.
struct QAPI_Get_Api_Version {
    static const ActionDescription& Description();
    Result<std::string> perform(const JsonRpcClient& client) const;
};

// "Port Mode": one port's mode ("Port.<n>.Mode").
struct QAPI_Get_Port_Control {
    USBHubEntity hub;
    std::int64_t port = 0;
    PortMode mode = PortMode::Off;

    static const ActionDescription& Description();
    Result<bool> perform(const JsonRpcClient& client) const;
};

// "Set Port Mode (All Ports)": every port's mode ("Mode").
struct QAPI_Get_Port_Control_All {
    USBHubEntity hub;
    PortMode mode = PortMode::Off;

    static const ActionDescription& Description();
    Result<bool> perform(const JsonRpcClient& client) const;
};

// "Set LED Control Mode": on and off as booleans, auto as the text "auto" ("RemoteControl").
struct QAPI_Get_LED_Control_Enable {
    USBHubEntity hub;
    LEDControlMode mode = LEDControlMode::Off;

    static const ActionDescription& Description();
    Result<bool> perform(const JsonRpcClient& client) const;
};

// "Set LED": the hub command line "led <port> <colour>"; any failure is "Could not set
// LED colour" with the cause attached.
struct QAPI_Get_LED_Control_RGB {
    USBHubEntity hub;
    std::int64_t port = 0;
    LEDColourRGB colour = LEDColourRGB::Off;

    static const ActionDescription& Description();
    Result<bool> perform(const JsonRpcClient& client) const;
};

// "Set LED (Legacy)": the port's three LEDs, green (LED1), yellow (LED3) and red (LED2),
// one request each in that order; the first failing request ends it with its error.
struct QAPI_Get_LED_Control_Simple {
    USBHubEntity hub;
    std::int64_t port = 0;
    bool green = false;
    bool yellow = false;
    bool red = false;

    static const ActionDescription& Description();
    Result<bool> perform(const JsonRpcClient& client) const;
};

}  // namespace qdrm::intents
