/*
 * Turns IOKit return codes into readable text for the error category used with hub errors. A
 * constant table pairs codes with messages, and message() searches it for the value it is given. A
 * code without a row still gets a text that shows its number in hexadecimal, so no value goes
 * unreported.
 */
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "qdrmapi/device/HubErrorCategories.h"

namespace qdrm::api {

// The shared category object. The methods below work only from their argument and constant data,
// so using it from several places needs no locking.
const IOKit_error_category iokit_error_category;

namespace {

struct Row {
    // Unsigned because the IOKit codes have the top bit set: 0xE00002BC does not fit a signed
    // 32-bit integer and would be rejected as narrowing in the braces of the table.
    std::uint32_t value;
    // Views a string literal, which lives as long as the program, so the table can be constexpr
    // and needs no construction at startup.
    std::string_view text;
};

// IOKit's common return codes, then the USB family's.
constexpr Row kRows[] = {
    {0x00000000, "no error"},
    {0xE0000001, "should never be seen"},
    {0xE00002BC, "general error"},
    {0xE00002BD, "can't allocate memory"},
    {0xE00002BE, "resource shortage"},
    {0xE00002BF, "error during IPC"},
    {0xE00002C0, "no such device"},
    {0xE00002C1, "privilege violation"},
    {0xE00002C2, "invalid argument"},
    {0xE00002C3, "device read locked"},
    {0xE00002C4, "device write locked"},
    {0xE00002C5, "exclusive access an device already open"},
    {0xE00002C6, "sent/received messages had different msg_id"},
    {0xE00002C7, "unsupported function"},
    {0xE00002C8, "misc. VM failure"},
    {0xE00002C9, "internal error"},
    {0xE00002CA, "General I/O error"},
    {0xE00002CC, "can't acquire lock"},
    {0xE00002CD, "device not open"},
    {0xE00002CE, "read not supported"},
    {0xE00002CF, "write not supported"},
    {0xE00002D0, "alignment error"},
    {0xE00002D1, "Media Error"},
    {0xE00002D2, "device(s) still open"},
    {0xE00002D3, "rld failure"},
    {0xE00002D4, "DMA failure"},
    {0xE00002D5, "Device Busy"},
    {0xE00002D6, "I/O Timeout"},
    {0xE00002D7, "device offline"},
    {0xE00002D8, "not ready"},
    {0xE00002D9, "device not attached"},
    {0xE00002DA, "no DMA channels left"},
    {0xE00002DB, "no space for data"},
    {0xE00002DD, "port already exists"},
    {0xE00002DE, "can't wire down physical memory"},
    {0xE00002DF, "no interrupt attached"},
    {0xE00002E0, "no DMA frames enqueued"},
    {0xE00002E1, "oversized msg received on interrupt port"},
    {0xE00002E2, "not permitted"},
    {0xE00002E3, "no power to device"},
    {0xE00002E4, "media not present"},
    {0xE00002E5, "media not formatted"},
    {0xE00002E6, "no such mode"},
    {0xE00002E7, "data underrun"},
    {0xE00002E8, "data overrun"},
    {0xE00002E9, "the device is not working properly!"},
    {0xE00002EA, "a completion routine is required"},
    {0xE00002EB, "operation aborted"},
    {0xE00002EC, "bus bandwidth would be exceeded"},
    {0xE00002ED, "device not responding"},
    {0xE00002EE, "isochronous I/O request for distant past!"},
    {0xE00002EF, "isochronous I/O request for distant future"},
    {0xE00002F0, "data was not found"},
    {0xE0004042,
     "The transaction cannot be submitted because it would exceed the allowed number of pending transactions"},
    {0xE0004043,
     "An endpoint found in a SuperSpeed device is invalid (usually because there is no Endpoint Companion "
     "Descriptor)"},
    {0xE0004044, "The request cannot be completed because the XHCI controller does not support streams"},
    {0xE0004045, "The device cannot be enumerated because the controller cannot support more devices"},
    {0xE0004046, "The endpoint was not created because the controller cannot support more endpoints"},
    {0xE0004047, "Port was not suspended"},
    {0xE0004048, "IOUSBPipe::ClearPipeStall should not be called recursively"},
    {0xE0004049, "The device has been tranferred to another controller for enumeration"},
    {0xE000404A,
     "A synchronous USB request was made on the workloop thread (from a callback?).  Only async requests are "
     "permitted in that case"},
    {0xE000404B, "Error to hub on high speed bus trying to do split transaction"},
    {0xE000404C,
     "Attempted to use user land low latency isoc calls w/out calling PrepareBuffer (on the frame list) first"},
    {0xE000404D,
     "Attempted to use user land low latency isoc calls w/out calling PrepareBuffer (on the data buffer) first"},
    {0xE000404E, "Interface ref not recognized"},
    {0xE000404F, "Pipe has stalled, error needs to be cleared"},
    {0xE0004052, "The transaction was returned because the port was suspended"},
    {0xE0004056, "Configuration Not found"},
    {0xE0004057, "Endpoint Not found"},
    {0xE000405D, "not enough power for selected configuration"},
    {0xE000405E, "not enough pipes in interface"},
    {0xE000405F, "no async port"},
    {0xE0004060, "Too many pipes"},
    {0xE0004061, "Pipe ref not recognized"},
};

}  // namespace

// Returns a literal, so the pointer stays valid and nothing here can throw, as noexcept demands.
const char* IOKit_error_category::name() const noexcept { return "iokit"; }

// Looks the code up row by row and returns the first match as a new string, so the order of the
// rows does not matter while each code appears once. A new code needs only a new row.
std::string IOKit_error_category::message(int value) const {
    // Error codes travel as signed int, so IOKit failures arrive negative. The cast restores the
    // bit pattern the table uses: -536870208 becomes 0xE00002C0, which gives "no such device".
    // Without it the comparison would mix signed and unsigned values.
    const auto code = static_cast<std::uint32_t>(value);
    for (const Row& row : kRows)
        if (row.value == code) return std::string(row.text);
    // The longest result is 32 characters plus the terminator, since a 32-bit code prints as
    // exactly eight hex digits, so 48 bytes suffice; snprintf would cut a longer text rather than
    // overrun.
    char text[48];
    // For example, 0xE00002CB has no row and gives "unknown kern_return_t (e00002cb)"; smaller
    // codes are padded with zeros on the left.
    std::snprintf(text, sizeof text, "unknown kern_return_t (%08x)", code);
    return text;
}

}  // namespace qdrm::api
