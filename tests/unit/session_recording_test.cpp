// Recording a session: the file recorder's thread and limits, and how a
// connection's traffic becomes segments (header ids, early frames,
// resubscription, a connection that ends early).
#include "live/session_recording.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "record/file_recorder.hpp"
#include "record/reader.hpp"

namespace {

using namespace tapewell;
using record::FileRecorder;
using record::Frame;
using record::Record;
using record::SegmentHeader;

// A fresh path in the test's temporary directory (removed at the end).
struct TempPath {
    TempPath() {
        path = (std::filesystem::temp_directory_path() /
                ("dg-rec-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                   .string();
        std::filesystem::remove(path);
    }
    ~TempPath() { std::filesystem::remove(path); }
    std::string path;
    static inline int counter = 0;
};

std::vector<Record> read_file(const std::string& path, bool* cut_short = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    record::Reader reader;
    reader.feed(bytes);
    reader.finish();
    std::vector<Record> out;
    for (;;) {
        auto r = reader.next();
        EXPECT_TRUE(r.ok()) << r.error().text;
        if (!r.ok() || !*r) break;
        out.push_back(std::move(**r));
    }
    if (cut_short) *cut_short = reader.mid_chunk();
    return out;
}

const SegmentHeader& header_at(const std::vector<Record>& records, std::size_t i) {
    return std::get<SegmentHeader>(records.at(i));
}
const Frame& frame_at(const std::vector<Record>& records, std::size_t i) {
    return std::get<Frame>(records.at(i));
}

TEST(FileRecorder, WritesWhatItIsGivenAndNeverReplacesAFile) {
    TempPath file;
    {
        auto recorder = FileRecorder::create(file.path);
        ASSERT_TRUE(recorder.ok()) << recorder.error().text;
        EXPECT_TRUE((*recorder)->add(SegmentHeader{176, "AAPL", 10, 2, 3, 1, 1000}));
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE((*recorder)->add(Frame{1000 + i, "frame " + std::to_string(i)}));
        }
        (*recorder)->sync();
        // Synced: everything is on disk as whole chunks, with the recorder still open.
        bool cut_short = true;
        EXPECT_EQ(read_file(file.path, &cut_short).size(), 1001u);
        EXPECT_FALSE(cut_short);
        EXPECT_TRUE((*recorder)->add(Frame{5000, "after the sync"}));
    }  // the destructor writes the rest
    const auto records = read_file(file.path);
    ASSERT_EQ(records.size(), 1002u);
    EXPECT_EQ(frame_at(records, 500).payload, "frame 499");
    EXPECT_EQ(frame_at(records, 1001).payload, "after the sync");

    auto again = FileRecorder::create(file.path);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text.find("the file exists"), std::string::npos) << again.error().text;
    EXPECT_EQ(read_file(file.path).size(), 1002u);  // untouched

    auto no_dir = FileRecorder::create(file.path + "/no/such/dir.dgrec");
    ASSERT_FALSE(no_dir.ok());
    EXPECT_NE(no_dir.error().text.find("cannot create recording"), std::string::npos);
}

TEST(FileRecorder, SyncWritesOutRecordsTheThreadHasAlreadyTaken) {
    // However the writer thread and sync() interleave (the thread often takes
    // a record before sync() is called), every record added before sync() is
    // in a whole chunk on the file when it returns, even with no timed flush due.
    TempPath file;
    FileRecorder::Options options;
    options.flush_period = std::chrono::hours(1);
    options.write_period = std::chrono::milliseconds(1);  // takes records at once
    auto recorder = FileRecorder::create(file.path, options);
    ASSERT_TRUE(recorder.ok());
    EXPECT_TRUE((*recorder)->add(SegmentHeader{176, "AAPL", 10, 2, 3, 1, 1000}));
    for (int i = 1; i <= 40; ++i) {
        EXPECT_TRUE((*recorder)->add(Frame{1000 + i, "frame"}));
        if (i % 2 == 0) {
            // Let the thread take it first (bounded: it wakes on the add).
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((*recorder)->queued() > 0 && std::chrono::steady_clock::now() < limit) {
                std::this_thread::yield();
            }
        }
        (*recorder)->sync();
        ASSERT_EQ(read_file(file.path).size(), static_cast<std::size_t>(i + 1)) << "after " << i;
    }
}

TEST(FileRecorder, StopsForGoodWhenTheBufferWouldOverflow) {
    TempPath file;
    FileRecorder::Options options;
    options.max_buffered_bytes = 4096;
    auto recorder = FileRecorder::create(file.path, options);
    ASSERT_TRUE(recorder.ok());
    EXPECT_TRUE((*recorder)->add(SegmentHeader{176, "AAPL", 10, 2, 3, 1, 1000}));
    // One record larger than the whole buffer cannot be taken: recording stops.
    EXPECT_FALSE((*recorder)->add(Frame{1001, std::string(8192, 'x')}));
    EXPECT_TRUE((*recorder)->stopped());
    EXPECT_FALSE((*recorder)->add(Frame{1002, "small"}));
    (*recorder)->sync();  // returns at once: nothing more is written
}

// What a session's connection tells its tap, in the order a session does it.
TEST(SegmentTap, HeaderCarriesTheRequestIdsAndEarlyFramesFollowIt) {
    TempPath file;
    std::shared_ptr<FileRecorder> recorder = FileRecorder::create(file.path).value();
    {
        gui::SegmentTap tap(recorder, "AAPL", 12);
        tap.on_open(176);
        tap.on_frame("notice", 100);  // a farm notice right after the handshake
        tap.on_request(ibkr::TappedRequest::ContractDetails, 1, 0, "AAPL");
        tap.on_frame("details", 200);
        tap.on_frame("details end", 210);
        tap.on_request(ibkr::TappedRequest::TickByTick, 2, 0, "AAPL");
        tap.on_frame("trade 1", 300);  // before the depth request: still early
        tap.on_request(ibkr::TappedRequest::MarketDepth, 3, 12, "AAPL");
        tap.on_frame("row 2", 400);
        // Data lost at IB: the streams subscribe again on the same connection.
        tap.on_frame("1101", 500);
        tap.on_request(ibkr::TappedRequest::TickByTick, 4, 0, "AAPL");
        tap.on_frame("trade after", 600);
        tap.on_request(ibkr::TappedRequest::MarketDepth, 5, 17, "AAPL");
        tap.on_frame("row after", 700);
    }
    recorder->sync();
    const auto records = read_file(file.path);
    ASSERT_EQ(records.size(), 10u);
    const SegmentHeader& first = header_at(records, 0);
    EXPECT_EQ(first.server_version, 176);
    EXPECT_EQ(first.symbol, "AAPL");
    EXPECT_EQ(first.rows, 12);
    EXPECT_EQ(first.details_req_id, 1);
    EXPECT_EQ(first.ticks_req_id, 2);
    EXPECT_EQ(first.depth_req_id, 3);
    EXPECT_GT(first.started_ns, 1'600'000'000'000'000'000);  // the wall clock when streams started
    const std::vector<std::string> first_frames = {"notice",  "details", "details end",
                                                   "trade 1", "row 2",   "1101"};
    for (std::size_t i = 0; i < first_frames.size(); ++i) {
        EXPECT_EQ(frame_at(records, 1 + i).payload, first_frames[i]);
    }
    EXPECT_EQ(frame_at(records, 4).arrival_ns, 300);
    const SegmentHeader& second = header_at(records, 7);
    EXPECT_EQ(second.server_version, 176);
    EXPECT_EQ(second.ticks_req_id, 4);
    EXPECT_EQ(second.depth_req_id, 5);
    EXPECT_EQ(second.details_req_id, 0);
    EXPECT_EQ(second.rows, 17);
    EXPECT_EQ(frame_at(records, 8).payload, "trade after");
    EXPECT_EQ(frame_at(records, 9).payload, "row after");
}

TEST(SegmentTap, ADepthChangeStartsASegmentUnderTheTradeStreamsId) {
    TempPath file;
    std::shared_ptr<FileRecorder> recorder = FileRecorder::create(file.path).value();
    {
        gui::SegmentTap tap(recorder, "AAPL", 10);
        tap.on_open(176);
        tap.on_request(ibkr::TappedRequest::TickByTick, 3, 0, "AAPL");
        tap.on_request(ibkr::TappedRequest::MarketDepth, 2, 10, "AAPL");
        tap.on_frame("row", 300);
        tap.on_read_done();
        // The depth asked again with more rows; the trades go on. Its
        // segment begins at once: a row of the old request still in flight
        // would follow it, not come before.
        tap.on_request(ibkr::TappedRequest::MarketDepth, 4, 35, "AAPL");
        tap.on_frame("row of 4", 400);
        tap.on_frame("trade of 3", 400);
        tap.on_read_done();
    }
    recorder->sync();
    const auto records = read_file(file.path);
    ASSERT_EQ(records.size(), 5u);
    const SegmentHeader& second = header_at(records, 2);
    EXPECT_EQ(second.depth_req_id, 4);
    EXPECT_EQ(second.ticks_req_id, 3);
    EXPECT_EQ(second.details_req_id, 0);
    EXPECT_EQ(second.rows, 35);  // the rows of the new request
    EXPECT_EQ(header_at(records, 0).rows, 10);
    EXPECT_EQ(frame_at(records, 3).payload, "row of 4");
    EXPECT_EQ(frame_at(records, 4).payload, "trade of 3");
}

TEST(SegmentTap, AnotherSymbolOnTheConnectionIsASegmentMarkedAsASymbolChange) {
    TempPath file;
    std::shared_ptr<FileRecorder> recorder = FileRecorder::create(file.path).value();
    {
        gui::SegmentTap tap(recorder, "AAPL", 10);
        tap.on_open(176);
        tap.on_request(ibkr::TappedRequest::ContractDetails, 1, 0, "AAPL");
        tap.on_request(ibkr::TappedRequest::TickByTick, 2, 0, "AAPL");
        tap.on_request(ibkr::TappedRequest::MarketDepth, 3, 10, "AAPL");
        tap.on_frame("row of 3", 300);
        tap.on_read_done();
        // The linked group's contract looked up by its id: not a segment.
        tap.on_request(ibkr::TappedRequest::ContractDetails, 4, 0, "");
        tap.on_frame("details of 4", 350);
        tap.on_read_done();
        // Two changes in a row: the first is replaced before it streamed.
        tap.on_request(ibkr::TappedRequest::ContractDetails, 5, 0, "MSFT");
        tap.on_frame("details of 5", 400);
        tap.on_request(ibkr::TappedRequest::ContractDetails, 6, 0, "NVDA");
        tap.on_frame("details of 6", 500);
        tap.on_request(ibkr::TappedRequest::TickByTick, 7, 0, "NVDA");
        tap.on_request(ibkr::TappedRequest::MarketDepth, 8, 12, "NVDA");
        tap.on_frame("row of 8", 600);
    }
    recorder->sync();
    const auto records = read_file(file.path);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_FALSE(header_at(records, 0).symbol_change);
    EXPECT_EQ(header_at(records, 0).details_req_id, 1);
    EXPECT_EQ(frame_at(records, 2).payload, "details of 4");
    const SegmentHeader& change = header_at(records, 3);
    EXPECT_TRUE(change.symbol_change);
    EXPECT_EQ(change.symbol, "NVDA");
    EXPECT_EQ(change.details_req_id, 6);
    EXPECT_EQ(change.ticks_req_id, 7);
    EXPECT_EQ(change.depth_req_id, 8);
    EXPECT_EQ(change.rows, 12);
    EXPECT_EQ(frame_at(records, 4).payload, "details of 5");  // kept, answers no request of it
    EXPECT_EQ(frame_at(records, 6).payload, "row of 8");
}

TEST(SegmentTap, AConnectionThatEndsBeforeItsStreamsKeepsWhatArrived) {
    TempPath file;
    std::shared_ptr<FileRecorder> recorder = FileRecorder::create(file.path).value();
    {
        gui::SegmentTap tap(recorder, "MSFT", 10);
        tap.on_open(170);
        tap.on_request(ibkr::TappedRequest::ContractDetails, 7, 0, "MSFT");
        tap.on_frame("200 no such contract", 900);
    }
    {
        gui::SegmentTap quiet(recorder, "MSFT", 10);  // nothing arrived: nothing written
        quiet.on_open(170);
    }
    recorder->sync();
    const auto records = read_file(file.path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(header_at(records, 0).details_req_id, 7);
    EXPECT_EQ(header_at(records, 0).depth_req_id, 0);
    EXPECT_EQ(header_at(records, 0).started_ns, 900);
    EXPECT_EQ(frame_at(records, 1).payload, "200 no such contract");
}

}  // namespace
