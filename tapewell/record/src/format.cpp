#include "record/format.hpp"

#include <zstd.h>

#include "record/crc32c.hpp"

namespace tapewell::record::format {

namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFFU));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

std::uint32_t get_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7FU) | 0x80U));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1U);
}

void put_signed(std::string& out, std::int64_t v) {
    put_varint(out, zigzag(v));
}

void put_bytes(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s);
}

// Reads fields of one record; the first failure sticks and names the field.
class Cursor {
  public:
    Cursor(std::string_view raw, std::size_t& pos) : raw_(raw), pos_(pos) {}

    std::uint64_t varint(const char* field) {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= raw_.size()) return fail(field, "cut short");
            const auto b = static_cast<unsigned char>(raw_[pos_++]);
            // The tenth byte may only hold the top bit of a 64-bit value.
            if (shift == 63 && b > 1) return fail(field, "varint over 64 bits");
            v |= static_cast<std::uint64_t>(b & 0x7FU) << shift;
            if ((b & 0x80U) == 0) return v;
        }
        return fail(field, "varint over 64 bits");
    }

    std::int64_t int64(const char* field) { return unzigzag(varint(field)); }

    int int32(const char* field) {
        const auto v = int64(field);
        if (v < INT32_MIN || v > INT32_MAX) {
            fail(field, "out of range");
            return 0;
        }
        return static_cast<int>(v);
    }

    std::string bytes(const char* field, std::size_t limit) {
        const auto n = varint(field);
        if (!error_.empty()) return {};
        if (n > limit) {
            fail(field, "longer than " + std::to_string(limit) + " bytes");
            return {};
        }
        if (n > raw_.size() - pos_) {
            fail(field, "cut short");
            return {};
        }
        std::string s(raw_.substr(pos_, n));
        pos_ += n;
        return s;
    }

    const std::string& error() const { return error_; }

  private:
    std::uint64_t fail(const char* field, const std::string& what) {
        if (error_.empty()) error_ = std::string(field) + ": " + what;
        pos_ = raw_.size();  // nothing after a bad field is meaningful
        return 0;
    }

    std::string_view raw_;
    std::size_t& pos_;
    std::string error_;
};

}  // namespace

std::string file_header(std::uint16_t version) {
    std::string out(kFileMagic);
    put_u16(out, version);
    return out;
}

void append_chunk_header(std::string& out, const ChunkHeader& h) {
    std::string head(kChunkMagic);
    put_u32(head, h.compressed_size);
    put_u32(head, h.raw_size);
    put_u32(head, h.record_count);
    put_u32(head, h.data_crc);
    put_u32(head, crc32c(head));
    out += head;
}

Result<ChunkHeader> parse_chunk_header(std::string_view b) {
    if (b.size() != kChunkHeaderSize) return Error{"chunk header cut short"};
    if (b.substr(0, 4) != kChunkMagic) return Error{"bad chunk magic"};
    if (crc32c(b.substr(0, 20)) != get_u32(b, 20)) return Error{"header checksum mismatch"};
    ChunkHeader h{get_u32(b, 4), get_u32(b, 8), get_u32(b, 12), get_u32(b, 16)};
    const auto n = [](std::uint32_t v) { return std::to_string(v); };
    if (h.raw_size > kMaxChunkRaw)
        return Error{"uncompressed length " + n(h.raw_size) + " over the limit " + n(kMaxChunkRaw)};
    if (h.record_count == 0) return Error{"no records"};
    if (h.record_count > kMaxChunkRecords)
        return Error{"record count " + n(h.record_count) + " over the limit " +
                     n(kMaxChunkRecords)};
    if (h.record_count > h.raw_size / kMinRecordSize)
        return Error{"record count " + n(h.record_count) + " impossible in " + n(h.raw_size) +
                     " bytes"};
    if (h.compressed_size == 0 || h.compressed_size > ZSTD_compressBound(h.raw_size))
        return Error{"compressed length " + n(h.compressed_size) +
                     " impossible for uncompressed length " + n(h.raw_size)};
    return h;
}

void ChunkBuilder::add(const Record& r) {
    ++count_;
    if (const auto* s = std::get_if<SegmentHeader>(&r)) {
        records_.push_back(static_cast<char>(kTypeSegment));
        put_signed(records_, s->server_version);
        put_bytes(records_, s->symbol);
        put_signed(records_, s->rows);
        put_signed(records_, s->depth_req_id);
        put_signed(records_, s->ticks_req_id);
        put_signed(records_, s->details_req_id);
        put_signed(records_, s->started_ns);
        // flags: from version 2, with the stops' bit from version 3
        put_varint(records_, (s->publish_ticks ? 1U : 0U) | (s->stop_ticks ? 2U : 0U) |
                                 (s->symbol_change ? 4U : 0U));
        return;
    }
    if (const auto* t = std::get_if<PublishTick>(&r)) {
        records_.push_back(static_cast<char>(kTypeTick));
        put_signed(records_, t->tick_ns);
        put_varint(records_, t->depth_records);
        put_varint(records_, t->trade_depths.size());
        // Each as the distance back from depth_records: small numbers.
        for (const auto d : t->trade_depths) put_varint(records_, t->depth_records - d);
        put_varint(records_, static_cast<unsigned>(t->kind));  // from version 3
        return;
    }
    const auto& f = std::get<Frame>(r);
    records_.push_back(static_cast<char>(kTypeFrame));
    // Wrapping arithmetic: any two int64 times give a delta that reads back exactly.
    put_signed(records_, static_cast<std::int64_t>(static_cast<std::uint64_t>(f.arrival_ns) -
                                                   static_cast<std::uint64_t>(prev_ns_)));
    prev_ns_ = f.arrival_ns;
    put_varint(records_, f.payload.size());
    payloads_ += f.payload;
}

std::string ChunkBuilder::finish() {
    std::string raw;
    raw.reserve(10 + size());
    put_varint(raw, records_.size());
    raw += records_;
    raw += payloads_;
    records_.clear();
    payloads_.clear();
    // One huge payload must not pin its buffer for the rest of the run.
    if (payloads_.capacity() > 2 * kChunkTarget) payloads_.shrink_to_fit();
    prev_ns_ = 0;
    count_ = 0;
    return raw;
}

Result<std::vector<Record>> decode_chunk(std::string_view raw, std::uint32_t count,
                                         std::uint16_t version) {
    std::vector<RecordView> views;
    if (auto st = decode_chunk_into(raw, count, version, views); !st) return st.error();
    std::vector<Record> out;
    out.reserve(views.size());
    for (auto& v : views) out.push_back(to_record(std::move(v)));
    return out;
}

Status decode_chunk_into(std::string_view raw, std::uint32_t count, std::uint16_t version,
                         std::vector<RecordView>& out) {
    out.clear();
    std::size_t pos = 0;
    Cursor head(raw, pos);
    const auto records_size = head.varint("record section length");
    if (!head.error().empty()) return Error{head.error()};
    if (records_size > raw.size() - pos)
        return Error{"record section of " + std::to_string(records_size) +
                     " bytes past the chunk's end"};
    const auto records = raw.substr(pos, records_size);
    const auto payloads = raw.substr(pos + records_size);
    std::size_t at = 0;          // in records
    std::size_t payload_at = 0;  // in payloads
    std::int64_t prev_ns = 0;
    while (at < records.size()) {
        // Built only on failure: this loop runs once per record of every chunk.
        const auto n = [&] { return "record " + std::to_string(out.size() + 1) + ": "; };
        if (out.size() == count)
            return Error{"more records than the header's " + std::to_string(count)};
        const auto type = static_cast<unsigned char>(records[at++]);
        Cursor c(records, at);
        if (type == kTypeSegment) {
            SegmentHeader s;
            s.server_version = c.int32("server version");
            s.symbol = c.bytes("symbol", kMaxSymbol);
            s.rows = c.int32("rows");
            s.depth_req_id = c.int32("depth request id");
            s.ticks_req_id = c.int32("trades request id");
            s.details_req_id = c.int32("details request id");
            s.started_ns = c.int64("start time");
            if (version >= kFirstVersionWithTicks) {
                const auto flags = c.varint("flags");
                const std::uint64_t known = version >= kFirstVersionWithSymbolChanges ? 7
                                            : version >= kFirstVersionWithTickKinds   ? 3
                                                                                      : 1;
                if ((flags & ~known) != 0 && c.error().empty())
                    return Error{n() + "segment header flags " + std::to_string(flags) +
                                 " unknown"};
                s.publish_ticks = (flags & 1) != 0;
                s.stop_ticks = (flags & 2) != 0;
                s.symbol_change = (flags & 4) != 0;
            }
            if (!c.error().empty()) return Error{n() + "segment header " + c.error()};
            out.emplace_back(std::move(s));
        } else if (type == kTypeFrame) {
            FrameView f;
            const auto delta = static_cast<std::uint64_t>(c.int64("arrival time"));
            f.arrival_ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(prev_ns) + delta);
            const auto size = c.varint("payload length");
            if (!c.error().empty()) return Error{n() + "frame " + c.error()};
            if (size > kMaxPayload)
                return Error{n() + "frame payload length " + std::to_string(size) +
                             " over the limit"};
            if (size > payloads.size() - payload_at)
                return Error{n() + "frame payload past the end of the chunk"};
            f.payload = payloads.substr(payload_at, size);
            payload_at += size;
            prev_ns = f.arrival_ns;
            out.emplace_back(f);
        } else if (type == kTypeTick && version >= kFirstVersionWithTicks) {
            PublishTick t;
            t.tick_ns = c.int64("tick time");
            t.depth_records = c.varint("depth records");
            const auto trades = c.varint("trade count");
            if (!c.error().empty()) return Error{n() + "publish tick " + c.error()};
            if (trades > kMaxTickTrades)
                return Error{n() + "publish tick trade count " + std::to_string(trades) +
                             " over the limit"};
            t.trade_depths.reserve(trades);
            std::uint64_t prev = 0;
            for (std::uint64_t i = 0; i < trades; ++i) {
                const auto back = c.varint("trade depth");
                if (back > t.depth_records || t.depth_records - back < prev)
                    return Error{n() + "publish tick trade depths out of order"};
                prev = t.depth_records - back;
                t.trade_depths.push_back(prev);
            }
            if (version >= kFirstVersionWithTickKinds) {
                const auto kind = c.varint("kind");
                if (c.error().empty() && kind > 2)
                    return Error{n() + "publish tick kind " + std::to_string(kind) + " unknown"};
                t.kind = static_cast<PublishTick::Kind>(kind);
            }
            if (!c.error().empty()) return Error{n() + "publish tick " + c.error()};
            out.emplace_back(std::move(t));
        } else {
            return Error{n() + "unknown record type " + std::to_string(type)};
        }
    }
    if (out.size() != count)
        return Error{std::to_string(out.size()) + " records, the header says " +
                     std::to_string(count)};
    if (payload_at != payloads.size())
        return Error{std::to_string(payloads.size() - payload_at) +
                     " payload bytes after the last record"};
    return ok_status();
}

}  // namespace tapewell::record::format

namespace tapewell::record {

Record to_record(RecordView view) {
    if (auto* f = std::get_if<FrameView>(&view))
        return Frame{f->arrival_ns, std::string(f->payload)};
    if (auto* t = std::get_if<PublishTick>(&view)) return std::move(*t);
    return std::move(std::get<SegmentHeader>(view));
}

}  // namespace tapewell::record
