// The export's pieces: the CSV fields (quoting, numbers in any locale,
// UTC times), its command-line options, and the folder that appears only
// when complete and never replaces anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "export/csv.hpp"
#include "export/export_folder.hpp"
#include "export/export_request.hpp"
#include "export/table_export.hpp"
#include "export/table_file.hpp"
#include "publish/publisher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tapewell::exporter;
using tapewell::DepthOperation;
using tapewell::DepthSide;
using tapewell::DepthUpdate;

std::string text_field(std::string_view v) {
    std::string out;
    append_csv_text(out, v);
    return out;
}

std::string double_field(double v) {
    std::string out;
    append_csv_double(out, v);
    return out;
}

std::string utc(std::int64_t ns) {
    std::string out;
    append_utc_time(out, ns);
    return out;
}

TEST(Csv, TextIsQuotedOnlyWhereItMustBeAndIsAlwaysUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"NSDQ", "NSDQ"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" padded", "\" padded\""},
        {"padded ", "\"padded \""},
        {"in side", "in side"},
        {"Zürich", "Zürich"},
        {"bad\xff"
         "byte",
         "bad\xEF\xBF\xBD"
         "byte"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
        {"\xC0\xAF,", "\"\xEF\xBF\xBD\xEF\xBF\xBD,\""},  // an overlong form is no character
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text_field(in), want) << in;
}

TEST(Csv, NumbersReadBackExactlyWithADotInEveryLocale) {
    const std::vector<std::pair<double, std::string>> cases{
        {120.5, "120.5"},
        {0.01, "0.01"},
        {100000, "100000"},
        {120.51 - 120.5, "0.010000000000005116"},
        {0, "0"},
        {-2.25, "-2.25"},
        {1e-7, "1e-07"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    // A locale whose decimal point is a comma changes nothing.
    const std::string old = std::setlocale(LC_ALL, nullptr);
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ||
                       std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(double_field(v), want);
        if (std::isfinite(v)) {
            const std::string text = double_field(v);
            double back = 0;
            std::from_chars(text.data(), text.data() + text.size(), back);
            EXPECT_EQ(back, v) << want;
        }
    }
    std::setlocale(LC_ALL, old.c_str());
    if (!comma) GTEST_LOG_(INFO) << "no comma-decimal locale on this machine: checked in C only";
}

TEST(Csv, TimesAreUtcWithMicrosecondsCutNotRounded) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "1970-01-01T00:00:00.000000Z"},
        {999, "1970-01-01T00:00:00.000000Z"},
        {1'797'438'749'439'705'773, "2026-12-16T16:32:29.439705Z"},
        {1'709'164'800'000'001'000, "2024-02-29T00:00:00.000001Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775Z"},
        {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224Z"},
    };
    for (const auto& [ns, want] : cases) EXPECT_EQ(utc(ns), want) << ns;
}

TEST(Csv, RowsSeparateFieldsAndEndInCrLf) {
    std::string out;
    CsvRow(out).integer(-7).null().boolean(true).number(std::optional<double>{}).text("x,y").end();
    CsvRow(out).time(0).end();
    EXPECT_EQ(out, "-7,,true,,\"x,y\"\r\n1970-01-01T00:00:00.000000Z\r\n");
}

TEST(ExportOptions, TakesItsOwnAndLeavesTheRest) {
    struct Case {
        std::vector<std::string> args;
        std::optional<ExportRequest> want;
        std::vector<std::string> rest;
    };
    const std::vector<Case> cases{
        {{"--replay", "f", "--export", "d"}, ExportRequest{"d", {}, {}, false}, {"--replay", "f"}},
        {{"--export=d", "--zstd", "--from", "09:30:00", "--to=10:00:00", "--depth", "9"},
         ExportRequest{"d", "09:30:00", "10:00:00", true},
         {"--depth", "9"}},
        // Another option's value is its own, whatever it looks like.
        {{"--replay", "--export", "--export", "d"},
         ExportRequest{"d", {}, {}, false},
         {"--replay", "--export"}},
        // Without --export, --from and --to stay for the picture.
        {{"--heatmap", "p.png", "--from", "09:30:00"},
         std::nullopt,
         {"--heatmap", "p.png", "--from", "09:30:00"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        auto got = take_export_options(args);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(args, c.rest);
    }
}

TEST(ExportOptions, RefusalsNameTheOption) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--zstd"}, "--zstd goes with --export DIR"},
        {{"--export", "d", "--zstd=1"}, "--zstd takes no value"},
        {{"--export", "d", "--export", "e"}, "--export: given twice"},
        {{"--export"}, "--export: a value is required"},
        {{"--export="}, "--export: a folder name is required"},
        {{"--export", "d", "--heatmap", "p.png"}, "--export and --heatmap: give one of them"},
    };
    for (const auto& [in, want] : cases) {
        std::vector<std::string> args = in;
        auto got = take_export_options(args);
        ASSERT_FALSE(got.ok()) << want;
        EXPECT_EQ(got.error().text, want);
    }
}

class ExportFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dg-export-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static void write(const std::string& path, const std::string& bytes, bool zstd) {
        auto f = TableFile::create(path, zstd);
        ASSERT_TRUE(f.ok()) << f.error().text;
        f->buffer() = bytes;
        ASSERT_TRUE(f->wrote().ok());
        ASSERT_TRUE(f->close().ok());
    }
    fs::path root_;
};

TEST_F(ExportFolderTest, AppearsOnlyWhenPublished) {
    const std::string dir = (root_ / "out").string();
    {
        auto folder = ExportFolder::create(dir + "/");
        ASSERT_TRUE(folder.ok()) << folder.error().text;
        write(folder->file("book.csv"), "a,b\r\n", false);
        EXPECT_EQ(entries().size(), 1u);
        EXPECT_NE(entries()[0], "out");  // hidden until done
        ASSERT_TRUE(folder->publish().ok());
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"out"});
    std::ifstream in(root_ / "out" / "book.csv");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "a,b\r\n");
}

TEST_F(ExportFolderTest, AnAbandonedOrRefusedExportLeavesNothing) {
    {
        auto folder = ExportFolder::create((root_ / "gone").string());
        ASSERT_TRUE(folder.ok());
        write(folder->file("top.csv.zst"), std::string(3 * TableFile::kPiece, 'x'), true);
    }
    EXPECT_TRUE(entries().empty());

    // A name taken after the export began is not replaced, even by an empty folder.
    auto folder = ExportFolder::create((root_ / "late").string());
    ASSERT_TRUE(folder.ok());
    write(folder->file("book.csv"), "x\r\n", false);
    fs::create_directory(root_ / "late");
    auto st = folder->publish();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text.find("exists"), std::string::npos) << st.error().text;
    EXPECT_EQ(entries(), std::vector<std::string>{"late"});
    EXPECT_TRUE(fs::is_empty(root_ / "late"));

    auto again = ExportFolder::create((root_ / "late").string());
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text.find("late exists"), std::string::npos);
    auto nowhere = ExportFolder::create((root_ / "no" / "such").string());
    ASSERT_FALSE(nowhere.ok());
    EXPECT_NE(nowhere.error().text.find("No such file or directory"), std::string::npos);
}

// A range: the book as it was opens book.csv before the first record in
// the range, and only the range's records follow; a range that no record
// falls in writes nothing at all, not even the snapshot.
TEST_F(ExportFolderTest, ARangeOpensWithTheBookAndHoldsOnlyItsRecords) {
    const auto row = [](std::int32_t position, DepthSide side, double price, std::int64_t size) {
        DepthUpdate r;
        r.position = position;
        r.market_maker = "NSDQ";
        r.side = side;
        r.price = price;
        r.size = size;
        return r;
    };
    const auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    struct Case {
        const char* name;
        std::int64_t to_ns;
        std::string book;
    };
    const std::string header =
        "recv_time,recv_ns,segment,position,operation,side,market_maker,price,size,reason\r\n";
    const std::vector<Case> cases{
        {"records in the range", 300,
         header + "1970-01-01T00:00:00.000000Z,100,0,,reset,,,,,range-start\r\n"
                  "1970-01-01T00:00:00.000000Z,100,0,0,insert,bid,NSDQ,99.5,100,snapshot\r\n"
                  "1970-01-01T00:00:00.000000Z,100,0,1,insert,bid,NSDQ,99.25,300,snapshot\r\n"
                  "1970-01-01T00:00:00.000000Z,100,0,0,insert,ask,NSDQ,100.5,200,snapshot\r\n"
                  "1970-01-01T00:00:00.000000Z,150,0,0,delete,ask,NSDQ,100.5,0,\r\n"},
        {"no record in the range", 120, header},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root_ / c.name;
        fs::create_directory(dir);
        auto book = TableFile::create((dir / "book.csv").string(), false);
        auto trades = TableFile::create((dir / "trades.csv").string(), false);
        auto top = TableFile::create((dir / "top.csv").string(), false);
        ASSERT_TRUE(book.ok() && trades.ok() && top.ok());
        tapewell::gui::Publisher publisher("AAPL");
        ExportRange range;
        range.from_ns = 100;
        range.to_ns = c.to_ns;
        range.from_given = true;
        TableExport tables(std::move(book).value(), std::move(trades).value(),
                           std::move(top).value(), publisher, range);
        // Before the range: applied to the book, not written.
        for (const auto& r : {row(1, DepthSide::Bid, 99.25, 300), row(0, DepthSide::Bid, 99.5, 100),
                              row(0, DepthSide::Ask, 100.5, 200)}) {
            tables.depth_row(r, 50, 0);
            publisher.apply(r);
        }
        DepthUpdate gone = row(0, DepthSide::Ask, 100.5, 0);
        gone.operation = DepthOperation::Delete;
        tables.depth_row(gone, 150, 0);
        tables.published(250, publisher.depth_payload());  // past the end of the second range
        ASSERT_TRUE(tables.finish().ok());
        EXPECT_EQ(read(dir / "book.csv"), c.book);
        EXPECT_EQ(tables.any_rows(), c.to_ns > 150);
        EXPECT_EQ(tables.counts().tops, c.to_ns > 250 ? 1u : 0u);
    }
}

}  // namespace
