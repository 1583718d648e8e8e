// This process's view of the published providers, and the property and
// stream calls of device_interface.h made through it.
#include <platform/coremedia/device_interface.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <platform/coremedia/connection.h>
#include <platform/coremedia/wire.h>

namespace platform::coremedia {

namespace {

// This process's view: connections to the published providers and the ids it
// gave their objects. Lives for the whole process.
class System {
public:
    // The connection that serves an object and the provider's own id for it.
    struct Resolved {
        std::shared_ptr<Connection> connection;
        std::uint32_t wire_id;
    };

    // A folder that is not this user's private one, or a provider of another
    // user, fails the whole refresh: what is published there cannot be trusted.
    Result<std::vector<std::shared_ptr<Connection>>> refresh(wire::Deadline deadline)
    {
        // Every .sock path in each published folder, whether or not a connection to it exists yet.
        std::set<std::string> published;
        for (auto const& directory : TRY(wire::published_socket_directories())) {
            // With an error_code, an unreadable or missing folder yields no entries instead of
            // throwing.
            std::error_code error;
            for (auto const& entry : std::filesystem::directory_iterator(directory, error)) {
                if (entry.path().extension() == ".sock")
                    published.insert(entry.path().string());
            }
        }
        std::map<std::string, std::shared_ptr<Connection>> known;
        {
            std::lock_guard lock(m_mutex);
            // A copy of the known connections, so the connecting below runs without holding
            // m_mutex.
            known = m_connections;
        }
        std::set<std::string> gone;
        for (auto const& [path, connection] : known) {
            // A dead connection or an unpublished path is dropped below.
            if (!connection->alive() || !published.contains(path))
                gone.insert(path);
        }
        std::map<std::string, std::shared_ptr<Connection>> opened;
        std::optional<Error> refused;
        std::set<std::string> waiting;
        // Only new paths are tried; a known path whose connection died is dropped now and tried
        // again on a later refresh.
        std::ranges::copy_if(published, std::inserter(waiting, waiting.end()), [&](auto const& path) { return !known.contains(path); });
        // A full backlog is tried again until the deadline; one such service holds up no other.
        for (;;) {
            for (auto it = waiting.begin(); it != waiting.end();) {
                auto failure = Connection::Failure::Other;
                auto connection = Connection::open(*it, failure);
                // A busy path stays in the set for the next pass.
                if (!connection && failure == Connection::Failure::Busy) {
                    ++it;
                    continue;
                }
                if (connection)
                    opened.emplace(*it, std::move(*connection));
                else if (failure == Connection::Failure::ForeignPeer)
                    refused = connection.error();
                it = waiting.erase(it);
            }
            // At least one pass is made, even when the deadline has already passed.
            if (waiting.empty() || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

        std::vector<std::shared_ptr<Connection>> connections;
        std::vector<std::shared_ptr<Connection>> duplicates;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& path : gone) {
                // Removed only if the entry is still the connection seen above, not one another
                // thread put there since.
                if (auto found = m_connections.find(path); found != m_connections.end() && found->second == known[path]) {
                    // Forgets its objects, so their ObjectIds now fail with "no object".
                    forget_objects_of(found->second.get());
                    m_connections.erase(found);
                }
            }
            for (auto& [path, connection] : opened) {
                // Another thread may have connected meanwhile: keep one connection per provider.
                if (!m_connections.emplace(path, connection).second)
                    duplicates.push_back(std::move(connection));
            }
            for (auto const& [path, connection] : m_connections)
                connections.push_back(connection);
        }
        // Closed outside the lock, as close waits for the reader thread.
        for (auto const& duplicate : duplicates)
            duplicate->close();
        // Reported only after the other connections were recorded, so they stay known.
        if (refused)
            return std::unexpected(std::move(*refused));
        return connections;
    }

    ObjectId id_for(std::shared_ptr<Connection> const& connection, std::uint32_t wire_id)
    {
        // Wire id 0 maps to ObjectId 0, with no entry.
        if (wire_id == 0)
            return 0;
        std::lock_guard lock(m_mutex);
        // Keyed by connection and wire id, so equal ids from two providers get distinct ObjectIds,
        // and the same pair always gets the same one.
        auto key = std::pair(connection.get(), wire_id);
        if (auto found = m_ids.find(key); found != m_ids.end())
            return found->second;
        ObjectId id = m_next_id++;
        m_ids.emplace(key, id);
        m_objects.emplace(id, Entry { connection, wire_id });
        return id;
    }

    Result<Resolved> resolve(ObjectId id)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_objects.find(id);
        if (found == m_objects.end())
            return fail("no object {}", id);
        // The connection is held weakly; once it is gone the object cannot be used.
        auto connection = found->second.connection.lock();
        if (!connection)
            return fail("object {} has gone", id);
        return Resolved { std::move(connection), found->second.wire_id };
    }

    Result<std::vector<ObjectId>> device_ids(wire::Deadline deadline)
    {
        // Every provider is asked before any answer is awaited, so one that
        // does not answer costs the others nothing.
        std::vector<std::pair<std::shared_ptr<Connection>, std::uint32_t>> asked;
        for (auto const& connection : TRY(refresh(deadline))) {
            // A provider whose request cannot be sent adds no devices.
            if (auto request = connection->send_request(wire::Kind::ReadProperty, wire::system_object, property_device_list, deadline))
                asked.emplace_back(connection, *request);
        }
        std::vector<ObjectId> ids;
        for (auto const& [connection, request] : asked) {
            auto reply = connection->await_reply(request, deadline);
            // A provider that fails or does not answer adds no devices.
            if (!reply)
                continue;
            for (auto wire_id : wire_ids(reply->payload))
                ids.push_back(id_for(connection, wire_id));
        }
        return ids;
    }

    static std::vector<std::uint32_t> wire_ids(std::vector<std::byte> const& payload)
    {
        // Trailing bytes short of a whole id are ignored: 10 bytes give 2 ids.
        std::vector<std::uint32_t> ids(payload.size() / sizeof(std::uint32_t));
        if (!ids.empty())
            std::memcpy(ids.data(), payload.data(), ids.size() * sizeof(std::uint32_t));
        return ids;
    }

private:
    void forget_objects_of(Connection const* connection)
    {
        for (auto it = m_ids.begin(); it != m_ids.end();) {
            if (it->first.first != connection) {
                ++it;
                continue;
            }
            m_objects.erase(it->second);
            it = m_ids.erase(it);
        }
    }

    struct Entry {
        std::weak_ptr<Connection> connection;
        std::uint32_t wire_id;
    };
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Connection>> m_connections;
    std::map<std::pair<Connection const*, std::uint32_t>, ObjectId> m_ids;
    std::map<ObjectId, Entry> m_objects;
    // Ids are numbered after system_object_id, so they never collide with it.
    ObjectId m_next_id { system_object_id + 1 };
};

System& the_system()
{
    // Created on first use and never deleted, so no destructor runs for it as the process exits.
    static auto* system = new System;
    return *system;
}

bool is_object_list(std::uint32_t selector) { return selector == property_device_list || selector == property_stream_list; }

// A property's value, with object lists in this process's ids.
Result<std::vector<std::byte>> property_value(ObjectId object, PropertyAddress const& address)
{
    auto& system = the_system();
    std::vector<ObjectId> ids;
    // The system object has only the device list, gathered from every provider.
    if (object == system_object_id) {
        if (address.selector != property_device_list)
            return fail("the system object has no property {:08x}", address.selector);
        ids = TRY(system.device_ids(answer_deadline()));
    } else {
        auto target = TRY(system.resolve(object));
        auto reply = TRY(target.connection->request(wire::Kind::ReadProperty, target.wire_id, address.selector, answer_deadline()));
        // Any other property is passed on as the provider's bytes.
        if (!is_object_list(address.selector))
            return std::move(reply.payload);
        for (auto wire_id : System::wire_ids(reply.payload))
            ids.push_back(system.id_for(target.connection, wire_id));
    }
    // ObjectIds are written in this process's native byte order.
    auto bytes = std::as_bytes(std::span(ids));
    return std::vector<std::byte>(bytes.begin(), bytes.end());
}

}

Result<std::uint32_t> property_data_size(ObjectId object, PropertyAddress const& address)
{
    auto value = TRY(property_value(object, address));
    return std::uint32_t(value.size());
}

Result<std::uint32_t> read_property_data(ObjectId object, PropertyAddress const& address, std::span<std::byte> data)
{
    auto value = TRY(property_value(object, address));
    // Truncated to the caller's buffer; returns the bytes copied. Each call asks the provider
    // again, so a size from property_data_size may differ.
    std::size_t const size = std::min(value.size(), data.size());
    if (size > 0)
        std::memcpy(data.data(), value.data(), size);
    return std::uint32_t(size);
}

Result<std::string> read_string_property(ObjectId object, PropertyAddress const& address)
{
    auto value = TRY(property_value(object, address));
    // The bytes as they are: no terminator removed and no UTF-8 check.
    return std::string(reinterpret_cast<char const*>(value.data()), value.size());
}

Result<std::shared_ptr<SimpleQueue>> copy_buffer_queue(ObjectId stream, QueueAlteredCallback callback, void* context)
{
    auto target = TRY(the_system().resolve(stream));
    auto reply = TRY(target.connection->request(wire::Kind::CopyBufferQueue, target.wire_id, 0, answer_deadline()));
    // The reply sizes an allocation here: take only what the protocol allows.
    std::uint32_t direction = 2;
    if (reply.payload.size() == sizeof direction)
        std::memcpy(&direction, reply.payload.data(), sizeof direction);
    if (direction > 1)
        return fail("the device's extension answered a buffer queue of no direction");
    // The capacity comes in the header's arg; 0 is rejected because SinkQueue takes slot positions
    // modulo it.
    if (reply.header.arg == 0 || reply.header.arg > wire::max_queue_capacity)
        return fail("the device's extension answered a buffer queue of {} samples, outside 1 to {}", reply.header.arg, wire::max_queue_capacity);
    auto const capacity = std::int32_t(reply.header.arg);
    std::shared_ptr<StreamQueue> queue;
    if (direction == 0)
        queue = std::make_shared<SinkQueue>(target.connection, stream, target.wire_id, capacity, callback, context);
    else
        queue = std::make_shared<OutputQueue>(target.connection, stream, capacity, callback, context);
    // Registered under the wire id, where the reader looks for the stream's queue.
    target.connection->register_queue(target.wire_id, queue);
    return queue;
}

Result<> start_stream(ObjectId device, ObjectId stream)
{
    auto owner = TRY(the_system().resolve(device));
    auto target = TRY(the_system().resolve(stream));
    // Both ids must resolve to the same connection, meaning the same provider.
    if (owner.connection != target.connection)
        return fail("stream {} is not on device {}", stream, device);
    // Cleared before starting, so the first samples of the session carry their surfaces' fds
    // again.
    target.connection->reset_session(target.wire_id);
    TRY(target.connection->request(wire::Kind::StartStream, target.wire_id, 0, answer_deadline()));
    return {};
}

Result<> stop_stream(ObjectId device, ObjectId stream)
{
    auto owner = TRY(the_system().resolve(device));
    auto target = TRY(the_system().resolve(stream));
    if (owner.connection != target.connection)
        return fail("stream {} is not on device {}", stream, device);
    TRY(target.connection->request(wire::Kind::StopStream, target.wire_id, 0, answer_deadline()));
    // Cleared after the stop, once the service has also forgotten the stream's surfaces.
    target.connection->reset_session(target.wire_id);
    return {};
}

}
