/*
 * Carries out the actions on hubs and the API service, each as a pair: a description with the
 * action's title, result type and parameters, and a perform that turns the parameter values into
 * one or more client calls. Port modes and the LED control mode go through qdrm_hub_set, colours
 * through a hub command line, and the legacy LED switches through raw requests. The paths differ
 * in how they fail: qdrm_hub_set and qdrm_apiversion give a plain value even then, while qdrm_cli
 * and makeRequest give an error that perform hands on.
 */
#include "qdrmintents/actions/Actions.h"

#include "qdrmintents/client/JsonRpcClient.h"

namespace qdrm::intents {

namespace {

const char* Text(bool value) { return value ? "true" : "false"; }

}  // namespace

// The description is built on the first call and shared by later ones, so the returned reference
// stays valid. The other actions' descriptions work the same way.
const ActionDescription& QAPI_Get_Api_Version::Description() {
    static const ActionDescription description{"QAPI_Get_Api_Version", "Get API Version", "text", {}};
    return description;
}

// The client gives an empty text when the request fails, so the caller sees that text here and not
// an error.
Result<std::string> QAPI_Get_Api_Version::perform(const JsonRpcClient& client) const {
    return client.qdrm_apiversion();
}

const ActionDescription& QAPI_Get_Port_Control::Description() {
    static const ActionDescription description{
        "QAPI_Get_Port_Control",
        "Port Mode",
        "boolean",
        {{"hub", "USBHubEntity", "Hub", "The hub to change port mode of"},
         {"port", "integer", "Port", "The port number to change mode of"},
         {"mode", "PortMode", "Mode", "Set ports to mode"}}};
    return description;
}

// A failed or refused request comes back as the value false, since the client's qdrm_hub_set
// returns a plain bool.
Result<bool> QAPI_Get_Port_Control::perform(const JsonRpcClient& client) const {
    // The port number is part of the key and is not range-checked here: port 3 gives
    // "Port.3.Mode".
    const std::string key = "Port." + std::to_string(port) + ".Mode";
    return client.qdrm_hub_set(hub.serialNumber.value, key, std::string(RawValue(mode)));
}

const ActionDescription& QAPI_Get_Port_Control_All::Description() {
    static const ActionDescription description{"QAPI_Get_Port_Control_All",
                                               "Set Port Mode (All Ports)",
                                               "boolean",
                                               {{"hub", "USBHubEntity", "Hub", "The hub to change port modes of"},
                                                {"mode", "PortMode", "Mode", "Select the port mode to change to"}}};
    return description;
}

Result<bool> QAPI_Get_Port_Control_All::perform(const JsonRpcClient& client) const {
    // The key has no port part, so a single request covers the whole hub.
    return client.qdrm_hub_set(hub.serialNumber.value, "Mode", std::string(RawValue(mode)));
}

const ActionDescription& QAPI_Get_LED_Control_Enable::Description() {
    static const ActionDescription description{"QAPI_Get_LED_Control_Enable",
                                               "Set LED Control Mode",
                                               "boolean",
                                               {{"hub", "USBHubEntity", "Hub", "The hub to change the LEDs for"},
                                                {"mode", "LEDControlMode", "Mode", "Enable or Disable LED control."}}};
    return description;
}

Result<bool> QAPI_Get_LED_Control_Enable::perform(const JsonRpcClient& client) const {
    // Auto has no boolean form and is sent as its text; the std::string picks the text overload.
    // On and Off go through the bool overload and reach the service as JSON true and false.
    if (mode == LEDControlMode::Auto)
        return client.qdrm_hub_set(hub.serialNumber.value, "RemoteControl", std::string(RawValue(mode)));
    return client.qdrm_hub_set(hub.serialNumber.value, "RemoteControl", mode == LEDControlMode::On);
}

const ActionDescription& QAPI_Get_LED_Control_RGB::Description() {
    static const ActionDescription description{"QAPI_Get_LED_Control_RGB",
                                               "Set LED",
                                               "boolean",
                                               {{"hub", "USBHubEntity", "Hub", "The hub to change the LEDs for"},
                                                {"port", "integer", "Port", "The port number of the LED to change."},
                                                {"colour", "LEDColourRGB", "Colour", "Select the colour"}}};
    return description;
}

// Sends the hub command "led <port> <colour>", for example "led 2 " and the colour's raw value.
Result<bool> QAPI_Get_LED_Control_RGB::perform(const JsonRpcClient& client) const {
    const std::string serial = hub.serialNumber.value;
    const std::string colourName(RawValue(colour));
    client.Log("QAPI_Get_LED_Control_RGB.perform " + serial + " led " + std::to_string(port) + " " + colourName);
    const Result<bool> answer = client.qdrm_cli(serial, "led " + std::to_string(port) + " " + colourName);
    // A false answer is passed on as a value; only an error is wrapped below.
    if (answer) return answer.value();
    IntentsError error;
    error.description = "Could not set LED colour\n\n" + answer.error().description;
    // The original error is kept whole underneath, because its code and the failed command are not
    // copied to the outer error.
    error.underlying = std::make_shared<const IntentsError>(answer.error());
    return error;
}

const ActionDescription& QAPI_Get_LED_Control_Simple::Description() {
    static const ActionDescription description{"QAPI_Get_LED_Control_Simple",
                                               "Set LED (Legacy)",
                                               "boolean",
                                               {{"hub", "USBHubEntity", "Hub", "The hub to change the LEDs for"},
                                                {"port", "integer", "Port", "The port number of the LED to change."},
                                                {"green", "boolean", "Green", "Turn on Green LED"},
                                                {"yellow", "boolean", "Yellow", "Turn on Yellow LED"},
                                                {"red", "boolean", "Red", "Turn on the Red Light!"}}};
    return description;
}

// Sets the three LEDs of one port with separate requests, so the change is not atomic: if the
// second fails, the first LED keeps its new state and the third is not touched.
Result<bool> QAPI_Get_LED_Control_Simple::perform(const JsonRpcClient& client) const {
    const std::string serial = hub.serialNumber.value;
    const std::string prefix = "Port." + std::to_string(port) + ".";
    client.Log("QAPI_Get_LED_Control_Simple.perform " + serial + " led " + std::to_string(port) + " " + Text(green) +
               " " + Text(yellow) + " " + Text(red));
    // Green is LED 1, yellow LED 3 and red LED 2; each request waits for the one before.
    for (const auto& [led, on] : {std::pair{"LED1", green}, std::pair{"LED3", yellow}, std::pair{"LED2", red}}) {
        // An LED that is on is sent as 255 and one that is off as 0. The explicit 64-bit type
        // makes the parameter a JSON number and not a boolean.
        const Result<std::string> body = client.makeRequest(
            "qdrm_connection_set", std::vector<ParamValue>{serial, prefix + led, std::int64_t{on ? 255 : 0}});
        // The first error ends the run, and the remaining LEDs get no request.
        if (!body) return body.error();
    }
    return true;
}

}  // namespace qdrm::intents
