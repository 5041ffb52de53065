#pragma once
// What a program does as a service; the service framework calls it on the main thread.

namespace qdrm::service {

class ServiceImplementation {
public:
    virtual ~ServiceImplementation() = default;

    // argc 0 and no list when the system's service manager started the program.
    virtual bool OnStart(int argc, char** argv) = 0;
    virtual void OnStop() = 0;
    virtual void OnPause() = 0;
    virtual void OnContinue() = 0;
    virtual void OnShutdown() = 0;
    virtual void OnInstalled() {}
    virtual bool ExpectIncomingConnectionsFromService() { return false; }
    virtual bool ExpectAllConnectionsFromService() { return false; }
};

}  // namespace qdrm::service
