#pragma once
// The recorder singleton over a copy of a database that a suite seeded once, asked as a
// client on this computer would ask it, with the rows each answer read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "AskRecorder.h"
#include "RecorderTestSupport.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/HistoryWork.h"

namespace qdrm::test {

class SeededRecorder : public DatabaseFixture, public ::testing::Test {
protected:
    explicit SeededRecorder(const std::filesystem::path& seeded) {
        std::filesystem::copy_file(seeded, File());
        Recorder::CreateOnce(File());
        recorderhttp::HistoryWork::SetTimeLimit(kTimeLimit);
    }
    ~SeededRecorder() override {
        Recorder::Destroy();
        recorderhttp::HistoryWork::SetTimeLimit(recorderhttp::HistoryWork::kTimeLimit);
    }

    // The recorder's own limit on the time an answer takes (15 s) is met by a month's
    // answers in a fraction of it, but not always on a loaded machine under the
    // sanitizers; the test of that limit sets one of its own.
    static constexpr std::chrono::milliseconds kTimeLimit{std::chrono::minutes(5)};

    // The handler's answer, and the rows it read to make it.
    struct Answer {
        unsigned status;
        std::string body;
        std::uint64_t rows;
    };
    Answer Ask(const std::string& target) {
        const auto db = Recorder::Instance()->Database();
        const std::uint64_t before = db->HistoryRowsRead();
        const http::Response response = AskRecorder(target);
        return {response.result_int(), response.body(), db->HistoryRowsRead() - before};
    }
};

}  // namespace qdrm::test
