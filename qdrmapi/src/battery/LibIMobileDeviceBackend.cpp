// The Apple device backend over libimobiledevice itself.
#include "qdrmapi/battery/AppleDeviceBackend.h"

namespace qdrm::api {

namespace {

// A library handle, released by its own function.
template <typename Base, typename Handle, auto Release>
class LibHandle final : public Base {
public:
    // The handle is still null when the library call meant to fill it failed, and then there is
    // nothing to release.
    ~LibHandle() override {
        if (m_handle) Release(m_handle);
    }
    // The library writes here through its address, so the object owns the handle from the moment
    // it exists.
    Handle m_handle = nullptr;
};
using LibDevice = LibHandle<AppleDeviceBackend::Device, idevice_t, idevice_free>;
using LibLockdown = LibHandle<AppleDeviceBackend::Lockdown, lockdownd_client_t, lockdownd_client_free>;
using LibService =
    LibHandle<AppleDeviceBackend::Service, lockdownd_service_descriptor_t, lockdownd_service_descriptor_free>;
using LibRelay = LibHandle<AppleDeviceBackend::Relay, diagnostics_relay_client_t, diagnostics_relay_client_free>;

// The handle this backend made; the others' never reach it.
template <typename Lib, typename Base>
auto Handle(Base& object) {
    // The cast is unchecked: Lib must be the very type the object was created as, or the behaviour
    // is undefined.
    return static_cast<Lib&>(object).m_handle;
}

// Takes over a node the library allocated; a null node gives an empty pointer.
PlistPtr Owned(plist_t node) { return PlistPtr(node); }

// Forwards each request to the library and turns its raw results into owned objects. The usual
// path is NewDevice, NewLockdown, StartService and NewRelay, each step using the handles of
// earlier ones. Library error codes are passed on unchanged.
class LibIMobileDeviceBackend final : public AppleDeviceBackend {
public:
    // Ends the event subscription, so the library does not keep calling with user data whose owner
    // may be gone.
    ~LibIMobileDeviceBackend() override { Unsubscribe(); }

    idevice_error_t NewDevice(std::unique_ptr<Device>& device, const std::string& udid) override {
        // The wrapper exists before the call so the library can write straight into it. The
        // caller's pointer is replaced only on success; on failure it keeps its old value and the
        // wrapper is discarded. The other New methods and StartService work the same way.
        auto made = std::make_unique<LibDevice>();
        const idevice_error_t error = idevice_new(&made->m_handle, udid.c_str());
        if (error == IDEVICE_E_SUCCESS) device = std::move(made);
        return error;
    }
    lockdownd_error_t NewLockdown(std::unique_ptr<Lockdown>& client, Device& device, bool handshake,
                                  const char* label) override {
        auto made = std::make_unique<LibLockdown>();
        idevice_t handle = Handle<LibDevice>(device);
        // The handshake variant also checks the pairing and opens a session, so it can fail on an
        // unpaired device where the plain client still connects.
        const lockdownd_error_t error = handshake ? lockdownd_client_new_with_handshake(handle, &made->m_handle, label)
                                                  : lockdownd_client_new(handle, &made->m_handle, label);
        if (error == LOCKDOWN_E_SUCCESS) client = std::move(made);
        return error;
    }
    lockdownd_error_t GetValue(Lockdown& client, const char* domain, const char* key, PlistPtr& value) override {
        plist_t node = nullptr;
        const lockdownd_error_t error = lockdownd_get_value(Handle<LibLockdown>(client), domain, key, &node);
        // Assigned whatever the error, so an old value never survives a failed request; the node
        // stays null if the library set nothing.
        value = Owned(node);
        return error;
    }
    lockdownd_error_t StartService(Lockdown& client, const char* identifier,
                                   std::unique_ptr<Service>& service) override {
        auto made = std::make_unique<LibService>();
        const lockdownd_error_t error =
            lockdownd_start_service(Handle<LibLockdown>(client), identifier, &made->m_handle);
        if (error == LOCKDOWN_E_SUCCESS) service = std::move(made);
        return error;
    }
    // No pair record is given, which leaves the choice of record to the library.
    lockdownd_error_t Pair(Lockdown& client) override { return lockdownd_pair(Handle<LibLockdown>(client), nullptr); }
    lockdownd_error_t Unpair(Lockdown& client) override {
        return lockdownd_unpair(Handle<LibLockdown>(client), nullptr);
    }

    diagnostics_relay_error_t NewRelay(std::unique_ptr<Relay>& relay, Device& device, Service& service) override {
        auto made = std::make_unique<LibRelay>();
        // The service must have been started on this same device, since the descriptor only says
        // where on it to connect.
        const diagnostics_relay_error_t error =
            diagnostics_relay_client_new(Handle<LibDevice>(device), Handle<LibService>(service), &made->m_handle);
        if (error == DIAGNOSTICS_RELAY_E_SUCCESS) relay = std::move(made);
        return error;
    }
    // Ends the conversation but does not free the client; that remains the job of the relay
    // object's destructor.
    diagnostics_relay_error_t Goodbye(Relay& relay) override {
        return diagnostics_relay_goodbye(Handle<LibRelay>(relay));
    }
    diagnostics_relay_error_t QueryIORegistryEntry(Relay& relay, const char* entryName, const char* entryClass,
                                                   PlistPtr& result) override {
        plist_t node = nullptr;
        const diagnostics_relay_error_t error =
            diagnostics_relay_query_ioregistry_entry(Handle<LibRelay>(relay), entryName, entryClass, &node);
        // As in GetValue, the result is replaced on failure too, so it has to be read together
        // with the error code.
        result = Owned(node);
        return error;
    }
    diagnostics_relay_error_t QueryMobileGestalt(Relay& relay, plist_t keys, PlistPtr& result) override {
        plist_t node = nullptr;
        // The keys stay with the caller: this method neither wraps nor frees them.
        const diagnostics_relay_error_t error =
            diagnostics_relay_query_mobilegestalt(Handle<LibRelay>(relay), keys, &node);
        result = Owned(node);
        return error;
    }
    diagnostics_relay_error_t Restart(Relay& relay, diagnostics_relay_action_t flags) override {
        return diagnostics_relay_restart(Handle<LibRelay>(relay), flags);
    }

    idevice_error_t Subscribe(idevice_event_cb_t callback, void* userData) override {
        const idevice_error_t error = idevice_event_subscribe(callback, userData);
        // Only a successful subscription is remembered, so a failed one is never cancelled later.
        m_subscribed = error == IDEVICE_E_SUCCESS;
        return error;
    }
    void Unsubscribe() override {
        // The flag makes repeated calls harmless, which the destructor relies on when the owner
        // has already unsubscribed.
        if (m_subscribed) idevice_event_unsubscribe();
        m_subscribed = false;
    }

private:
    // No lock guards it, so Subscribe and Unsubscribe must not run at the same time.
    bool m_subscribed = false;
};

}  // namespace

// The class is local to this file, so this is how other code obtains one.
std::shared_ptr<AppleDeviceBackend> AppleDeviceBackend::CreateLibIMobileDevice() {
    return std::make_shared<LibIMobileDeviceBackend>();
}

}  // namespace qdrm::api
