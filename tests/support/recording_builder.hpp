// Session recordings made in code, for the replay tests and the replay
// benchmark's input (bench/make_recording.cpp): TWS's messages made with the
// simulator's encoders, written with the recording Writer, and each piece of
// the file handed on as soon as the Writer has it, so a recording of any
// length is made in bounded memory. No test framework: a test reports a
// failure through `Fail`, the benchmark's program ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/wire.hpp"
#include "record/record.hpp"
#include "record/writer.hpp"
#include "wire_server/wire_server.hpp"

namespace test_support {

// The server version and request ids of the recorded sessions.
inline constexpr int kRecordedVersion = 176;
inline constexpr int kRecordedDepthId = 1001;
inline constexpr int kRecordedTicksId = 1002;
inline constexpr int kRecordedDetailsId = 1003;
inline constexpr std::int64_t kNsPerMs = 1'000'000;

class RecordingBuilder {
  public:
    // The file's next bytes, in order.
    using Sink = std::function<void(const std::string& bytes)>;
    // A message the encoders refused or a record the Writer refused: it is
    // not in the file.
    using Fail = std::function<void(const std::string& why)>;

    RecordingBuilder(Sink sink, Fail fail) : sink_(std::move(sink)), fail_(std::move(fail)) {}

    void add(const tapewell::record::Record& r) {
        if (const tapewell::Status added = writer_.add(r); !added) {
            fail_("the recording Writer refused a record: " + added.error().text);
            return;
        }
        take();
    }

    // A message as TWS sent it, from one of the encoders (a whole frame:
    // the recording keeps the payload after the 4-byte length).
    void frame(std::int64_t arrival_ns, const tapewell::Result<std::string>& encoded) {
        if (!encoded) {
            fail_("a message cannot be encoded: " + encoded.error().text);
            return;
        }
        add(tapewell::record::Frame{arrival_ns, encoded->substr(4)});
    }

    // The company lookup's answer of a connect whose streams start at
    // `started_ns`: one record 2 ms before, its end 1 ms before.
    void lookup(std::int64_t started_ns, const tapewell::ibkr::wire::FullContractDetails& details,
                int server_version = kRecordedVersion) {
        namespace wire = tapewell::ibkr::wire;
        frame(started_ns - 2 * kNsPerMs, wire::encode_contract_data(server_version, details));
        frame(started_ns - kNsPerMs, wire::encode_contract_data_end(details.req_id));
    }

    // Closes the open chunk: everything added so far is in the file.
    void flush() {
        writer_.flush();
        take();
    }

  private:
    void take() {
        const std::string bytes = writer_.take_bytes();
        if (!bytes.empty()) sink_(bytes);
    }

    tapewell::record::Writer writer_;
    Sink sink_;
    Fail fail_;
};

// A stock's contract details as the lookup gets them (the fields the
// session shows).
inline tapewell::ibkr::wire::FullContractDetails stock_details(int req_id, std::string symbol,
                                                               std::string long_name,
                                                               std::string industry,
                                                               std::string category) {
    tapewell::ibkr::wire::FullContractDetails d;
    d.req_id = req_id;
    d.symbol = std::move(symbol);
    d.sec_type = "STK";
    d.long_name = std::move(long_name);
    d.industry = std::move(industry);
    d.category = std::move(category);
    return d;
}

}  // namespace test_support
