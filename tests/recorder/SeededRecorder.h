#pragma once
// The recorder singleton over a copy of a database that a suite seeded once, asked as a
// client on this computer would ask it, with the rows each answer read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "AskRecorder.h"
#include "RecorderTestSupport.h"
#include "qdrmrecorder/Recorder.h"

namespace qdrm::test {

class SeededRecorder : public DatabaseFixture, public ::testing::Test {
protected:
    explicit SeededRecorder(const std::filesystem::path& seeded) {
        std::filesystem::copy_file(seeded, File());
        Recorder::CreateOnce(File());
    }
    ~SeededRecorder() override { Recorder::Destroy(); }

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
