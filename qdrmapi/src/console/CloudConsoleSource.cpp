#include "qdrmapi/console/CloudConsoleSource.h"

#include <mutex>
#include <utility>

namespace qdrm::api {

namespace {

std::mutex& SourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const CloudConsoleSource>& TheSource() {
    static std::shared_ptr<const CloudConsoleSource> source;
    return source;
}

}  // namespace

std::shared_ptr<const CloudConsoleSource> CloudConsoleSource::Current() {
    std::lock_guard lock(SourceMutex());
    return TheSource();
}

void CloudConsoleSource::SetCurrent(std::shared_ptr<const CloudConsoleSource> source) {
    std::lock_guard lock(SourceMutex());
    TheSource() = std::move(source);
}

}  // namespace qdrm::api
