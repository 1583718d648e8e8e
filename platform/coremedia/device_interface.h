#pragma once
// The client side of virtual camera devices, as an application sees them: a
// system object that lists devices, devices with a UID and streams, streams
// with a direction, each stream's buffer queue, and starting and stopping a
// device's stream.
//
// Devices are those that extensions publish in the platform's runtime
// directory. Object ids are this process's own; 0 names nothing. Property
// reads can fail: an object that has gone, a property the object lacks, an
// extension that has gone or does not answer. No operation waits for an
// extension longer than 1 s, connecting included; after one went unanswered,
// the next ones on that extension fail at once for a while.
//
// Thread-safe: any thread may call any function at any time. A queue-altered
// callback runs on a thread of the platform's and must not block.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <platform/base/error.h>
#include <platform/coremedia/media.h>

namespace platform::coremedia {

using ObjectId = std::uint32_t;
inline constexpr ObjectId system_object_id = 1;

inline constexpr std::uint32_t property_scope_global = four_char_code("glob");
inline constexpr std::uint32_t property_element_main = 0;

struct PropertyAddress {
    std::uint32_t selector;
    std::uint32_t scope { property_scope_global };
    std::uint32_t element { property_element_main };
};

// Selectors. Lists are arrays of 32-bit object ids; the direction is a 32-bit
// value, 0 for a stream whose queue the client fills (the device's input) and
// 1 for one the device fills; names and the UID are text.
inline constexpr std::uint32_t property_device_list = four_char_code("dev#"); // system object
inline constexpr std::uint32_t property_device_uid = four_char_code("uid "); // device
inline constexpr std::uint32_t property_stream_list = four_char_code("stm#"); // device
inline constexpr std::uint32_t property_stream_direction = four_char_code("sdir"); // stream
inline constexpr std::uint32_t property_name = four_char_code("lnam"); // device, stream
inline constexpr std::uint32_t property_model = four_char_code("lmod"); // device
inline constexpr std::uint32_t property_manufacturer = four_char_code("lmak"); // device (its provider's)
inline constexpr std::uint32_t property_transport_type = four_char_code("tran"); // device

Result<std::uint32_t> property_data_size(ObjectId, PropertyAddress const&);
// Writes at most `data.size()` bytes; returns how many it wrote.
Result<std::uint32_t> read_property_data(ObjectId, PropertyAddress const&, std::span<std::byte> data);
// For the text properties.
Result<std::string> read_string_property(ObjectId, PropertyAddress const&);

// Called when a sample entered or left the queue.
using QueueAlteredCallback = void (*)(ObjectId stream, void* token, void* context);

// The stream's buffer queue. For a device's input stream the client enqueues
// samples, and their count drops as the device takes them; its capacity is
// the device's sink buffer queue size. A sample the device refused (a pixel
// buffer more than it holds for one client, a sample past its queue) makes the
// next enqueue fail with the reason; one thread at a time enqueues. For an
// output stream the device's samples arrive in it while the stream is
// started. Once the device has gone, every operation on the queue fails. A
// device that answers a capacity outside 1 to 64, or no direction, gives no
// queue.
Result<std::shared_ptr<SimpleQueue>> copy_buffer_queue(ObjectId stream, QueueAlteredCallback, void* context);

Result<> start_stream(ObjectId device, ObjectId stream);
Result<> stop_stream(ObjectId device, ObjectId stream);

}
