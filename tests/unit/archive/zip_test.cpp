// The ZIP writer and reader together: what goes into an archive comes back
// out, kept entries travel unchanged, large archives get ZIP64 records, and
// damage is found and named.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "temp_tree.h"
#include "tools/archive/archive_builder.h"
#include "tools/archive/zip_reader.h"
#include "tools/archive/zip_writer.h"
#include "tools/common/failure.h"

namespace {

using archive::Entry;
using archive::PlannedEntry;
using archive::ZipReader;

std::string random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

std::string text_bytes(size_t count) {
    std::string bytes;
    for (int line = 0; bytes.size() < count; ++line) bytes += "line " + std::to_string(line) + " of a letter\n";
    bytes.resize(count);
    return bytes;
}

// The files of a test's plan, each named as the tree names it, its facts
// taken when it is added.
class TreeFiles : public archive::SourceFiles {
public:
    explicit TreeFiles(const TempTree& tree) : tree_(tree) {}

    size_t add(const std::string& name) {
        names_.push_back(name);
        facts_.push_back(tree_.facts(name));
        return names_.size() - 1;
    }

    size_t count() const override { return names_.size(); }
    const archive::FileFacts& facts(size_t index) const override { return facts_[index]; }
    std::string host_path(size_t index) const override { return tree_.path(names_[index]); }
    std::string shown(size_t index) const override { return names_[index]; }
    std::string entry_name(size_t index) const override { return names_[index]; }

private:
    const TempTree& tree_;
    std::vector<std::string> names_;
    std::vector<archive::FileFacts> facts_;
};

struct Plan {
    Plan(const TempTree& tree, std::initializer_list<std::string> names = {}) : files(tree) {
        for (const std::string& name : names) add(name);
    }
    void add(const std::string& name) { entries.push_back({files.add(name), archive::no_index}); }
    void keep(size_t earlier) { entries.push_back({archive::no_index, earlier}); }
    void replace(const std::string& name, size_t earlier) { entries.push_back({files.add(name), earlier}); }

    TreeFiles files;
    std::vector<PlannedEntry> entries;
};

archive::BuildReport build(const TempTree& tree, const std::string& name, const Plan& plan,
                           const ZipReader* earlier = nullptr, archive::BuildSettings settings = {}) {
    host::AtomicOutput output(tree.path(name), name, "test", 0644);
    archive::BuildReport report =
        archive::build_archive(plan.entries, {plan.files, earlier, output.file(), archive::make_directory_spool(tree.path(name), "test", name)},
                               "a comment", settings, nullptr);
    output.commit();
    return report;
}

std::string extracted(const ZipReader& reader, const Entry& entry) {
    std::string bytes;
    reader.extract(entry, [&](std::span<const uint8_t> piece) { bytes.append(piece.begin(), piece.end()); });
    return bytes;
}

std::string extracted_whole(const ZipReader& reader, const Entry& entry) {
    archive::WholeReading reading;
    auto bytes = reader.extract_whole(entry, reading);
    return {bytes.begin(), bytes.end()};
}

// The two ways of reading an entry, which must agree on data and damage.
using Extraction = std::string (*)(const ZipReader&, const Entry&);
const std::vector<std::pair<const char*, Extraction>> extractions = {{"streamed", extracted}, {"whole", extracted_whole}};

std::string raw_data(const ZipReader& reader, const Entry& entry) {
    std::string bytes(entry.compressed_size, '\0');
    reader.file().read_exact_at(reader.data_offset(entry), {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}, "short");
    return bytes;
}

struct Sample {
    std::string name;
    std::string bytes;
    uint16_t method;
};

std::vector<Sample> samples() {
    return {
        {"letter.txt", text_bytes(20000), archive::method_deflated},
        {"empty", "", archive::method_stored},
        {"noise.bin", random_bytes(3000, 1), archive::method_stored},          // deflate gains nothing
        {"SUB/long.txt", text_bytes(50000) + random_bytes(7000, 2), archive::method_deflated},   // many pieces
    };
}

archive::BuildSettings small_pieces(unsigned workers) {
    archive::BuildSettings settings;
    settings.piece_size = 4096;
    settings.workers = workers;
    return settings;
}

TEST(ZipRoundTrip, EntriesComeBackWithNamesDataAndTimes) {
    TempTree tree;
    Plan plan(tree);
    int64_t mtime = 1600000001;   // odd: only the extended timestamp keeps it exactly
    for (const Sample& sample : samples()) {
        tree.write(sample.name, sample.bytes, mtime++);
        plan.add(sample.name);
    }
    build(tree, "out.zip", plan, nullptr, small_pieces(3));

    ZipReader reader(tree.path("out.zip"), "out.zip");
    EXPECT_EQ(reader.comment(), "a comment");
    const std::vector<Sample> expected = samples();
    ASSERT_EQ(reader.entries().size(), expected.size());
    mtime = 1600000001;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Sample& sample = expected[i];
        const Entry& entry = reader.entries()[i];
        SCOPED_TRACE(sample.name);
        EXPECT_EQ(entry.name, sample.name);
        EXPECT_EQ(entry.method, sample.method);
        for (const auto& [how, extraction] : extractions) EXPECT_EQ(extraction(reader, entry), sample.bytes) << how;
        EXPECT_EQ(entry.modification_time(), mtime);
        EXPECT_EQ(entry.stamp.packed(), archive::dos_stamp_of(mtime).packed());
        EXPECT_TRUE(entry.made_on_unix());
        ++mtime;
    }
}

TEST(ZipRoundTrip, SameArchiveWhateverTheNumberOfWorkers) {
    TempTree tree;
    Plan plan(tree);
    for (const Sample& sample : samples()) {
        tree.write(sample.name, sample.bytes);
        plan.add(sample.name);
    }
    build(tree, "one.zip", plan, nullptr, small_pieces(1));
    build(tree, "seven.zip", plan, nullptr, small_pieces(7));
    build(tree, "writer.zip", plan, nullptr, small_pieces(0));   // this little work: the writer compresses it alone
    EXPECT_EQ(tree.read("one.zip"), tree.read("seven.zip"));
    EXPECT_EQ(tree.read("one.zip"), tree.read("writer.zip"));
}

TEST(ZipRoundTrip, KeptEntriesAreCopiedAsTheyAreBesideNewOnes) {
    TempTree tree;
    tree.write("a.txt", text_bytes(9000));
    tree.write("b.bin", random_bytes(500, 3));
    build(tree, "first.zip", Plan(tree, {"a.txt", "b.bin"}));
    ZipReader first(tree.path("first.zip"), "first.zip");

    tree.write("c.txt", text_bytes(300));
    Plan plan(tree);
    for (size_t i = 0; i < first.entries().size(); ++i) plan.keep(i);
    plan.add("c.txt");
    build(tree, "second.zip", plan, &first);

    ZipReader second(tree.path("second.zip"), "second.zip");
    ASSERT_EQ(second.entries().size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        const Entry& before = first.entries()[i];
        const Entry& after = second.entries()[i];
        EXPECT_EQ(after.name, before.name);
        EXPECT_EQ(after.crc, before.crc);
        EXPECT_EQ(after.mtime, before.mtime);
        EXPECT_EQ(raw_data(second, after), raw_data(first, before));
    }
    EXPECT_EQ(extracted(second, second.entries()[0]), text_bytes(9000));
    EXPECT_EQ(extracted(second, second.entries()[2]), text_bytes(300));
}

// An archive of `count` empty entries "f0", "f1", ...
void write_empty_entries(const TempTree& tree, const std::string& name, int count) {
    host::AtomicOutput output(tree.path(name), name, "test", 0644);
    archive::ZipWriter writer(output.file(), archive::make_directory_spool(tree.path(name), "test", name));
    for (int i = 0; i < count; ++i) {
        Entry entry;
        entry.name = "f" + std::to_string(i);
        writer.begin_entry(entry, false);
        writer.end_entry(0, 0, 0);
    }
    writer.finish("");
    output.commit();
}

TEST(ZipRoundTrip, MoreThan65535EntriesUseZip64EndRecords) {
    TempTree tree;
    write_empty_entries(tree, "many.zip", 70000);
    std::string bytes = tree.read("many.zip");
    // The classic end record holds all ones where the count does not fit.
    EXPECT_EQ(bytes.substr(bytes.size() - 22 + 8, 2), std::string("\xff\xff"));
    ZipReader reader(tree.path("many.zip"), "many.zip");
    ASSERT_EQ(reader.entries().size(), 70000u);
    EXPECT_EQ(reader.entries().back().name, "f69999");
}

// A writer without ZIP64 records leaves the low 16 bits of the count in
// the end record: 70,000 entries there read as 4,464, and each one past
// them must still be read.
TEST(ZipRoundTrip, ACountCutTo16BitsByAnotherWriterStillReadsEveryEntry) {
    TempTree tree;
    write_empty_entries(tree, "many.zip", 70000);
    std::string bytes = tree.read("many.zip");
    std::string end_record = bytes.substr(bytes.size() - 22);
    const uint16_t low_bits = 70000 & 0xFFFF;
    for (size_t at : {8, 10}) end_record.replace(at, 2, std::string{static_cast<char>(low_bits & 0xFF), static_cast<char>(low_bits >> 8)});
    const size_t zip64_records = 56 + 20;
    tree.write("wrapped.zip", bytes.substr(0, bytes.size() - 22 - zip64_records) + end_record);

    ZipReader reader(tree.path("wrapped.zip"), "WRAPPED.ZIP");
    ASSERT_EQ(reader.entries().size(), 70000u);
    EXPECT_EQ(reader.entries()[low_bits].name, "f4464");
    EXPECT_EQ(reader.entries().back().name, "f69999");
    EXPECT_EQ(ZipReader::check_layout(tree.path("wrapped.zip"), "WRAPPED.ZIP"), 70000u);
}

// The reader keeps entries compactly, reading the directory a window at a
// time: every field of every entry comes back, across the windows' edges,
// and the rare fields only on the entries that have them.
TEST(ZipRoundTrip, EveryFieldOfEveryEntryComesBackFromTheCompactDirectory) {
    TempTree tree;
    std::vector<Entry> written;
    for (int i = 0; i < 20000; ++i) {
        Entry entry;
        // Long names now and then, so that headers straddle the windows.
        entry.name = "dir" + std::to_string(i % 7) + "/" + std::string(i % 97 == 0 ? 3000 : 0, 'n') + std::to_string(i);
        entry.stamp = {static_cast<uint16_t>(i), 0x5a21};
        if (i % 3 == 0) entry.mtime = 1700000000 + i;
        entry.external_attributes = static_cast<uint32_t>(0100644u << 16 | (i % 2 ? archive::dos_attr_read_only : 0));
        if (i % 1000 == 1) entry.comment = "comment of " + std::to_string(i);
        if (i % 1500 == 2) entry.other_extra_fields = {0x99, 0x99, 3, 0, 1, 2, static_cast<uint8_t>(i)};
        written.push_back(entry);
    }
    {
        host::AtomicOutput output(tree.path("fields.zip"), "fields.zip", "test", 0644);
        archive::ZipWriter writer(output.file(), archive::make_directory_spool(tree.path("fields.zip"), "test", "fields.zip"));
        for (const Entry& entry : written) {
            writer.begin_entry(entry, false);
            writer.end_entry(0, 0, 0);
        }
        writer.finish("");
        output.commit();
    }
    ZipReader reader(tree.path("fields.zip"), "fields.zip");
    ASSERT_EQ(reader.entry_count(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        Entry entry = reader.entry(i);
        const Entry& expected = written[i];
        ASSERT_EQ(entry.name, expected.name) << i;
        EXPECT_EQ(entry.stamp.packed(), expected.stamp.packed()) << i;
        EXPECT_EQ(entry.mtime, expected.mtime) << i;
        EXPECT_EQ(entry.external_attributes, expected.external_attributes) << i;
        EXPECT_EQ(entry.comment, expected.comment) << i;
        EXPECT_EQ(entry.other_extra_fields, expected.other_extra_fields) << i;
        EXPECT_EQ(entry.damage, "") << i;
        EXPECT_EQ(reader.data_offset(entry), entry.local_header_offset + archive::local_header_size + entry.name.size() +
                                                  (entry.mtime ? 9 : 0) + entry.other_extra_fields.size())
            << i;
    }
}

TEST(ZipRoundTrip, FilesOf4GiBAndMoreUseZip64Sizes) {
    TempTree tree;
    // A sparse file: 4 GiB of zeros and a tail, cheap on disk.
    std::string path = tree.path("huge.bin");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    uint64_t size = (uint64_t{4} << 30) + 100;
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
    tree.write("small.txt", "small");
    archive::BuildSettings settings;
    settings.level = 1;
    build(tree, "huge.zip", Plan(tree, {"huge.bin", "small.txt"}), nullptr, settings);

    ZipReader reader(tree.path("huge.zip"), "huge.zip");
    ASSERT_EQ(reader.entries().size(), 2u);
    EXPECT_EQ(reader.entries()[0].uncompressed_size, size);
    uint64_t count = 0;
    std::string tail;
    reader.extract(reader.entries()[0], [&](std::span<const uint8_t> piece) {
        count += piece.size();
        tail.append(piece.end() - static_cast<ptrdiff_t>(std::min<size_t>(piece.size(), 4)), piece.end());
        tail = tail.substr(tail.size() > 4 ? tail.size() - 4 : 0);
    });
    EXPECT_EQ(count, size);
    EXPECT_EQ(tail, "tail");
    EXPECT_EQ(extracted(reader, reader.entries()[1]), "small");
}

class ZipDamage : public ::testing::Test {
protected:
    void SetUp() override {
        tree.write("a.txt", text_bytes(5000));
        tree.write("b.txt", text_bytes(7000));
        build(tree, "good.zip", Plan(tree, {"a.txt", "b.txt"}));
        good = tree.read("good.zip");
    }

    std::string failure_opening(const std::string& bytes) {
        tree.write("bad.zip", bytes);
        try {
            ZipReader reader(tree.path("bad.zip"), "BAD.ZIP");
        } catch (const tool::Failure& failure) {
            return failure.what();
        }
        return "no failure";
    }

    TempTree tree;
    std::string good;
};

TEST_F(ZipDamage, WhatIsNoArchiveOrCutShortIsSaidSo) {
    for (const std::string& bytes : {std::string(), std::string("just a text file\r\n"), good.substr(0, good.size() / 2),
                                     good.substr(0, good.size() - 10)}) {
        EXPECT_EQ(failure_opening(bytes), "BAD.ZIP is not a ZIP archive, or it is cut short");
    }
}

// Damage to b.txt's data, or to what its central header says of it.
TEST_F(ZipDamage, ADamagedEntryIsNamedAndTheOthersStillRead) {
    ZipReader intact(tree.path("good.zip"), "good.zip");
    uint64_t data = intact.data_offset(intact.entries()[1]);
    size_t central = good.rfind("PK\x01\x02");   // b.txt's, the last
    auto add_to = [](std::string& bytes, size_t at, int amount) {
        bytes[at] = static_cast<char>(static_cast<uint8_t>(bytes[at]) + amount);
    };
    const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
        {"a changed byte", [&](std::string& b) { add_to(b, data + 20, 0x55); }},
        {"another CRC", [&](std::string& b) { add_to(b, central + 16, 1); }},
        {"its data cut short", [&](std::string& b) { add_to(b, central + 20, -1); }},
        {"a size too small", [&](std::string& b) { add_to(b, central + 24, -1); }},
        {"a size too large", [&](std::string& b) { add_to(b, central + 24, 1); }},
    };
    for (const auto& [what, damage] : damages) {
        std::string bytes = good;
        damage(bytes);
        tree.write("bad.zip", bytes);
        ZipReader reader(tree.path("bad.zip"), "BAD.ZIP");
        for (const auto& [how, extraction] : extractions) {
            SCOPED_TRACE(std::string(what) + ", " + how);
            EXPECT_EQ(extraction(reader, reader.entries()[0]), text_bytes(5000));
            try {
                extraction(reader, reader.entries()[1]);
                ADD_FAILURE() << "damage not found";
            } catch (const tool::Failure& failure) {
                EXPECT_NE(std::string(failure.what()).find("BAD.ZIP: entry b.txt is damaged"), std::string::npos)
                    << failure.what();
            }
        }
    }
}

TEST_F(ZipDamage, AMissingLocalHeaderIsNamed) {
    std::string bytes = good;
    bytes[0] = 'X';
    tree.write("bad.zip", bytes);
    ZipReader reader(tree.path("bad.zip"), "BAD.ZIP");
    EXPECT_THROW(reader.data_offset(reader.entries()[0]), tool::Failure);
}

uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

void put_u32(std::string& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Both ways of reading an entry refuse it with its damage, before any byte.
void expect_refused(const ZipReader& reader, const Entry& entry, const std::string& why) {
    EXPECT_EQ(entry.damage, why) << entry.name;
    EXPECT_EQ(reader.damage_text(entry), "BAD.ZIP: entry " + entry.name + " is damaged: " + why);
    size_t handed = 0;
    try {
        reader.extract(entry, [&](std::span<const uint8_t> piece) { handed += piece.size(); });
        ADD_FAILURE() << entry.name << " was read";
    } catch (const tool::Failure& failure) {
        EXPECT_EQ(failure.what(), reader.damage_text(entry));
    }
    EXPECT_EQ(handed, 0u);
    archive::WholeReading reading;
    EXPECT_THROW(reader.extract_whole(entry, reading), tool::Failure);
}

// Records that disagree, and entries whose bytes overlap: a.txt's local
// header is at 0, b.txt's after a.txt's data; the central headers follow.
TEST_F(ZipDamage, RecordsThatDisagreeOrOverlapAreDamageOfTheirEntries) {
    const size_t central_a = good.find("PK\x01\x02");
    const size_t central_b = good.rfind("PK\x01\x02");
    const size_t local_b = u32_at(good, central_b + 42);
    const std::string overlap_a = "its data overlaps that of entry a.txt";
    const std::string overlap_b = "its data overlaps that of entry b.txt";
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        std::string a, b;   // the damage each entry is found with
    };
    const std::vector<Case> cases = {
        {"b's local name differs", [&](std::string& b) { b[local_b + 30] = 'c'; },
         "", "its local and central records disagree about its name"},
        {"b's local size differs", [&](std::string& b) { put_u32(b, local_b + 18, u32_at(b, local_b + 18) + 1); },
         "", "its local and central records disagree about its sizes"},
        {"a's data reaches into b's header, both records agreeing",
         [&](std::string& b) {
             put_u32(b, 18, u32_at(b, 18) + 10);
             put_u32(b, central_a + 20, u32_at(b, central_a + 20) + 10);
         },
         overlap_b, overlap_a},
        {"b's central record points at a's header", [&](std::string& b) { put_u32(b, central_b + 42, 0); },
         overlap_b, "its local and central records disagree about its name"},
        {"b's header lies in the central directory", [&](std::string& b) { put_u32(b, central_b + 42, uint32_t(central_a)); },
         "", "its local header lies beyond the end of the archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.damage(bytes);
        tree.write("bad.zip", bytes);
        ZipReader reader(tree.path("bad.zip"), "BAD.ZIP");
        ASSERT_EQ(reader.entries().size(), 2u);
        const Entry& a = reader.entries()[0];
        const Entry& b = reader.entries()[1];
        if (c.a.empty())
            EXPECT_EQ(extracted(reader, a), text_bytes(5000));
        else
            expect_refused(reader, a, c.a);
        expect_refused(reader, b, c.b);

        // The check a writer makes of what it has just written keeps no
        // entry: it finds every record that disagrees, and no overlap.
        if (c.b.starts_with("its data overlaps")) {
            EXPECT_EQ(ZipReader::check_layout(tree.path("bad.zip"), "BAD.ZIP"), 2u);
        } else {
            try {
                ZipReader::check_layout(tree.path("bad.zip"), "BAD.ZIP");
                ADD_FAILURE() << "the layout was found sound";
            } catch (const tool::Failure& failure) {
                EXPECT_EQ(failure.what(), "BAD.ZIP: entry b.txt is damaged: " + c.b);
            }
        }
    }
}

// An archive of one entry whose central record is there `copies` times.
std::string with_central_record_repeated(const std::string& one_entry, uint16_t copies) {
    size_t central = one_entry.find("PK\x01\x02");
    size_t end = one_entry.rfind("PK\x05\x06");
    std::string record = one_entry.substr(central, end - central);
    std::string bytes = one_entry.substr(0, central);
    for (uint16_t i = 0; i < copies; ++i) bytes += record;
    std::string end_record("PK\x05\x06\0\0\0\0", 8);
    for (int i = 0; i < 2; ++i) end_record += std::string{static_cast<char>(copies & 0xFF), static_cast<char>(copies >> 8)};
    end_record += std::string(8, '\0') + std::string(2, '\0');
    put_u32(end_record, 12, static_cast<uint32_t>(record.size() * copies));
    put_u32(end_record, 16, static_cast<uint32_t>(central));
    return bytes + end_record;
}

// A few kilobytes whose 300 central records all stand for one large entry:
// each of them is damaged, and not a byte of any is handed over.
TEST_F(ZipDamage, ManyRecordsOfOneEntryAreEachDamaged) {
    tree.write("zeros.txt", std::string(10 << 20, '\0'));
    build(tree, "one.zip", Plan(tree, {"zeros.txt"}));
    std::string bomb = with_central_record_repeated(tree.read("one.zip"), 300);
    ASSERT_LT(bomb.size(), 64u << 10);
    tree.write("bad.zip", bomb);

    ZipReader reader(tree.path("bad.zip"), "BAD.ZIP");
    ASSERT_EQ(reader.entries().size(), 300u);
    expect_refused(reader, reader.entries()[0], "its data overlaps that of entry zeros.txt");
    for (const Entry& entry : reader.entries()) EXPECT_FALSE(entry.damage.empty());
    expect_refused(reader, reader.entries()[299], "its data overlaps that of entry zeros.txt");

    ZipReader once(tree.path("one.zip"), "one.zip");
    EXPECT_EQ(once.entries()[0].damage, "");
}

// A file that changed after the plan found it is read again as it is now,
// whether it was to be read whole or in pieces: its entry never holds the
// bytes of one state of the file under the size or date of another.
TEST(ZipSources, AFileChangedAfterThePlanIsArchivedAsItIsNow) {
    struct Change {
        const char* what;
        std::string before;
        std::string after;
        bool renamed_over;
    };
    const std::vector<Change> changes = {
        {"cut short", text_bytes(20000), text_bytes(100), false},
        {"grown", text_bytes(20000), text_bytes(20000) + random_bytes(9000, 3), false},
        {"rewritten with its size", text_bytes(20000), random_bytes(20000, 4), false},
        {"saved anew under its name", text_bytes(20000), random_bytes(7000, 5), true},
        {"small and grown long", "small", text_bytes(30000), false},
    };
    for (unsigned workers : {0u, 3u}) {
        for (const Change& change : changes) {
            TempTree tree;
            tree.write("changes.txt", change.before);
            tree.write("stays.txt", text_bytes(9000));
            Plan plan(tree, {"changes.txt", "stays.txt"});
            if (change.renamed_over) {
                tree.write("new.txt", change.after, 1700000003);
                std::filesystem::rename(tree.path("new.txt"), tree.path("changes.txt"));
            } else {
                tree.write("changes.txt", change.after, 1700000003);
            }

            archive::BuildReport report = build(tree, "out.zip", plan, nullptr, small_pieces(workers));

            EXPECT_TRUE(report.gone.empty()) << change.what;
            ZipReader out(tree.path("out.zip"), "out.zip");
            ASSERT_EQ(out.entries().size(), 2u) << change.what;
            EXPECT_EQ(out.entries()[0].uncompressed_size, change.after.size()) << change.what;
            EXPECT_EQ(extracted(out, out.entries()[0]), change.after) << change.what << ", " << workers << " workers";
            EXPECT_EQ(out.entries()[0].modification_time(), 1700000003) << change.what;
            EXPECT_EQ(extracted(out, out.entries()[1]), text_bytes(9000)) << change.what;
        }
    }
}

// A file written to all the while it is archived, as a busy log is, is
// taken as last read and reported: its entry holds bytes the file held, in
// their order, and keeps a change time older than the file's, so that the
// next update takes it again. A writer that the scheduler holds back for a
// whole reading lets the file be read whole: every run must hold only bytes
// the file held, and one of a few must meet the file changing throughout.
TEST(ZipSources, AFileWrittenToAllTheWhileIsTakenAsLastReadAndReported) {
    constexpr int tries = 4;
    for (unsigned workers : {0u, 3u}) {
        bool taken_as_last_read = false;
        for (int attempt = 0; attempt < tries && !taken_as_last_read; ++attempt) {
            TempTree tree;
            const std::string start = text_bytes(6 << 20);
            tree.write("busy.log", start);
            tree.write("stays.txt", "stays");
            Plan plan(tree, {"busy.log", "stays.txt"});
            std::atomic<bool> writing = false;
            std::atomic<bool> done = false;
            std::thread writer([&] {
                int fd = ::open(tree.path("busy.log").c_str(), O_WRONLY | O_APPEND);
                for (unsigned line = 0; !done; ++line) {
                    std::string text = "line " + std::to_string(line) + "\n";
                    if (::write(fd, text.data(), text.size()) < 0) break;
                    writing = true;
                }
                ::close(fd);
            });
            while (!writing) std::this_thread::yield();
            archive::BuildSettings settings;
            settings.workers = workers;
            archive::BuildReport report = build(tree, "out.zip", plan, nullptr, settings);
            done = true;
            writer.join();

            ZipReader out(tree.path("out.zip"), "out.zip");
            ASSERT_EQ(out.entries().size(), 2u);
            std::string held = extracted(out, out.entries()[0]);
            std::string now = tree.read("busy.log");
            EXPECT_GE(held.size(), start.size());
            EXPECT_EQ(now.compare(0, held.size(), held), 0) << "the entry holds bytes the file never held";
            EXPECT_EQ(extracted(out, out.entries()[1]), "stays");
            if (report.changing.empty()) continue;
            taken_as_last_read = true;
            EXPECT_EQ(report.changing, (std::vector<size_t>{0})) << workers << " workers";
            struct stat st {};
            ASSERT_EQ(::stat(tree.path("busy.log").c_str(), &st), 0);
            ASSERT_TRUE(out.entries()[0].status_changed.has_value());
            EXPECT_LT(*out.entries()[0].status_changed, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
        }
        EXPECT_TRUE(taken_as_last_read) << "in " << tries << " runs with " << workers
                                        << " workers the file was never met changing throughout";
    }
}

// A file that became a directory or a FIFO after the plan found it is gone
// for the archive, and a FIFO is never waited on.
TEST(ZipSources, AFileThatBecameNoFileAfterThePlanIsGone) {
    for (bool fifo : {false, true}) {
        TempTree tree;
        tree.write("was_a_file", "a file");
        tree.write("stays.txt", "stays");
        Plan plan(tree, {"was_a_file", "stays.txt"});
        std::filesystem::remove(tree.path("was_a_file"));
        if (fifo)
            ASSERT_EQ(::mkfifo(tree.path("was_a_file").c_str(), 0644), 0);
        else
            std::filesystem::create_directory(tree.path("was_a_file"));

        archive::BuildReport report = build(tree, "out.zip", plan);

        EXPECT_EQ(report.gone, (std::vector<size_t>{0})) << (fifo ? "a FIFO" : "a directory");
        ZipReader out(tree.path("out.zip"), "out.zip");
        ASSERT_EQ(out.entries().size(), 1u);
        EXPECT_EQ(out.entries()[0].name, "stays.txt");
    }
}

// A file gone before it is read is left out and reported, whether it was
// to be read whole or in pieces; an earlier entry it was to replace stays.
// The disk claimed ahead for the kept entries is all filled: none is left
// beyond the archive's end, where nothing would ever free it.
TEST(ZipRoundTrip, AnUpdateClaimsNoDiskBeyondTheArchive) {
    TempTree tree;
    for (int i = 0; i < 4; ++i) tree.write("noise" + std::to_string(i) + ".bin", random_bytes(300000, i));
    tree.write("text.txt", text_bytes(200000));
    build(tree, "first.zip", Plan(tree, {"noise0.bin", "noise1.bin", "noise2.bin", "noise3.bin", "text.txt"}));
    ZipReader first(tree.path("first.zip"), "first.zip");

    Plan plan(tree);
    for (size_t i = 0; i < first.entry_count(); ++i) {
        tree.write("new" + std::to_string(i) + ".txt", text_bytes(100 * i));
        plan.keep(i);
        plan.add("new" + std::to_string(i) + ".txt");
    }
    build(tree, "second.zip", plan, &first);

    struct stat st {};
    ASSERT_EQ(::stat(tree.path("second.zip").c_str(), &st), 0);
    uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    EXPECT_LT(allocated, static_cast<uint64_t>(st.st_size) + 64 * 1024) << "size " << st.st_size;
    ZipReader second(tree.path("second.zip"), "second.zip");
    ASSERT_EQ(second.entry_count(), 10u);
    EXPECT_EQ(extracted(second, second.entry(8)), text_bytes(200000));
    EXPECT_EQ(extracted(second, second.entry(9)), text_bytes(400));
}

TEST(ZipSources, AFileGoneBeforeItIsReadIsLeftOutAndItsEarlierEntryKept) {
    for (unsigned workers : {0u, 3u}) {
        TempTree tree;
        tree.write("kept.txt", "first version");
        build(tree, "first.zip", Plan(tree, {"kept.txt"}));
        ZipReader first(tree.path("first.zip"), "first.zip");

        tree.write("kept.txt", "second version");
        tree.write("small.txt", "x");
        tree.write("large.txt", text_bytes(50000));
        tree.write("stays.txt", text_bytes(30000));
        Plan plan(tree, {"small.txt"});
        plan.replace("kept.txt", 0);
        plan.add("large.txt");
        plan.add("stays.txt");
        for (const char* name : {"kept.txt", "small.txt", "large.txt"}) std::filesystem::remove(tree.path(name));

        archive::BuildReport report = build(tree, "out.zip", plan, &first, small_pieces(workers));

        EXPECT_EQ(report.gone, (std::vector<size_t>{0, 1, 2})) << workers << " workers";
        EXPECT_TRUE(report.unreadable.empty());
        ZipReader out(tree.path("out.zip"), "out.zip");
        ASSERT_EQ(out.entries().size(), 2u);
        EXPECT_EQ(out.entries()[0].name, "kept.txt");
        EXPECT_EQ(extracted(out, out.entries()[0]), "first version");
        EXPECT_EQ(extracted(out, out.entries()[1]), text_bytes(30000));
    }
}

// Workers take many small files a few at a time: the archive is still the
// same whatever their number, each entry in its place, and a file gone in
// the middle of what one worker took leaves out that file alone.
TEST(ZipSources, ManySmallFilesComeOutInTheirOrderWhateverTheWorkers) {
    TempTree tree;
    Plan plan(tree);
    std::vector<std::string> contents;
    for (int i = 0; i < 400; ++i) {
        std::string name = "D" + std::to_string(i / 100) + "/F" + std::to_string(i) + ".TXT";
        std::string bytes = i % 7 == 0 ? random_bytes(static_cast<size_t>(i), static_cast<unsigned>(i))
                            : i % 97 == 0 ? text_bytes(20000)   // several pieces among the small files
                                          : text_bytes(static_cast<size_t>(50 + i * 3));
        tree.write(name, bytes);
        plan.add(name);
        contents.push_back(bytes);
    }
    std::vector<size_t> removed;
    for (size_t i = 5; i < plan.entries.size(); i += 61) {
        std::filesystem::remove(plan.files.host_path(i));
        removed.push_back(i);
    }
    std::string first_bytes;
    for (unsigned workers : {1u, 3u, 7u, 0u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        archive::BuildReport report = build(tree, "out.zip", plan, nullptr, small_pieces(workers));
        EXPECT_EQ(report.gone, removed);
        ZipReader out(tree.path("out.zip"), "out.zip");
        ASSERT_EQ(out.entries().size(), plan.entries.size() - removed.size());
        size_t at = 0;
        for (size_t i = 0; i < plan.entries.size(); ++i) {
            if (std::find(removed.begin(), removed.end(), i) != removed.end()) continue;
            const Entry& entry = out.entries()[at++];
            ASSERT_EQ(entry.name, plan.files.entry_name(i));
            EXPECT_EQ(extracted(out, entry), contents[i]) << entry.name;
        }
        if (first_bytes.empty())
            first_bytes = tree.read("out.zip");
        else
            EXPECT_EQ(tree.read("out.zip"), first_bytes);
    }
}

// Far more files than the workers may hold started at once, most of them
// empty (no bytes to count against the budget) and some long: each entry
// still comes out in its place with its own data, and kept entries between
// them stay where they were.
TEST(ZipSources, FilesBeyondWhatTheWorkersHoldAtOnceComeOutInTheirOrder) {
    TempTree tree;
    tree.write("kept.txt", "kept");
    build(tree, "first.zip", Plan(tree, {"kept.txt"}));
    ZipReader first(tree.path("first.zip"), "first.zip");
    Plan plan(tree);
    std::vector<std::string> contents;
    for (int i = 0; i < 12000; ++i) {
        if (i == 6000) {
            plan.keep(0);
            contents.push_back("kept");
        }
        std::string name = "F" + std::to_string(i);
        std::string bytes = i % 500 == 0 ? text_bytes(9000) : i % 3 == 0 ? std::to_string(i) : std::string();
        tree.write(name, bytes);
        plan.add(name);
        contents.push_back(bytes);
    }
    std::string writer_alone;
    for (unsigned workers : {0u, 5u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        build(tree, "out.zip", plan, &first, small_pieces(workers));
        ZipReader out(tree.path("out.zip"), "out.zip");
        ASSERT_EQ(out.entries().size(), contents.size());
        for (size_t i = 0; i < contents.size(); ++i) {
            const Entry& entry = out.entries()[i];
            ASSERT_EQ(entry.name, i == 6000 ? "kept.txt" : "F" + std::to_string(i < 6000 ? i : i - 1));
            ASSERT_EQ(extracted(out, entry), contents[i]) << entry.name;
        }
        if (writer_alone.empty())
            writer_alone = tree.read("out.zip");
        else
            EXPECT_EQ(tree.read("out.zip"), writer_alone);
    }
}

TEST(ZipSources, AFileThatCannotBeReadIsReportedAndTheRestWritten) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions; the end-to-end test runs as nobody";
    TempTree tree;
    tree.write("locked.txt", "secret");
    tree.write("open.txt", "open");
    ::chmod(tree.path("locked.txt").c_str(), 0);
    archive::BuildReport report =
        build(tree, "out.zip", Plan(tree, {"locked.txt", "open.txt"}));
    ASSERT_EQ(report.unreadable.size(), 1u);
    EXPECT_NE(report.unreadable[0].find("cannot read locked.txt"), std::string::npos) << report.unreadable[0];
    ZipReader out(tree.path("out.zip"), "out.zip");
    ASSERT_EQ(out.entries().size(), 1u);
    EXPECT_EQ(out.entries()[0].name, "open.txt");
}

TEST(ZipSources, ADirectoryBecomesAnEntryWithoutDataAndWithItsDate) {
    TempTree tree;
    std::filesystem::create_directories(tree.path("empty"));
    struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimes(tree.path("empty").c_str(), times);
    build(tree, "out.zip", Plan(tree, {"empty"}));
    ZipReader out(tree.path("out.zip"), "out.zip");
    ASSERT_EQ(out.entries().size(), 1u);
    const Entry& entry = out.entries()[0];
    EXPECT_TRUE(entry.is_directory());
    EXPECT_EQ(entry.method, archive::method_stored);
    EXPECT_EQ(entry.compressed_size, 0u);
    EXPECT_EQ(entry.modification_time(), 1500000000);
    EXPECT_TRUE(entry.external_attributes & archive::dos_attr_directory);
    EXPECT_TRUE(S_ISDIR(entry.unix_mode()));
}

// An entry taken back leaves no trace: the next one starts where it began,
// whether its bytes were still in the writer's buffer or already written.
TEST(ZipWriter, AnAbandonedEntryLeavesNothingBehind) {
    for (size_t abandoned_size : {size_t{100}, size_t{3} << 20}) {
        TempTree tree;
        {
            host::AtomicOutput output(tree.path("out.zip"), "out.zip", "test", 0644);
            archive::ZipWriter writer(output.file(), archive::make_directory_spool(tree.path("out.zip"), "test", "out.zip"));
            Entry abandoned;
            abandoned.name = "abandoned.bin";
            writer.begin_entry(abandoned, false);
            std::string bytes = random_bytes(abandoned_size, 3);
            writer.write_data({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            writer.abandon_entry();
            Entry kept;
            kept.name = "kept.txt";
            writer.begin_entry(kept, false);
            std::string data = "kept";
            writer.write_data({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
            writer.end_entry(archive::crc32_update(0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}),
                             data.size(), data.size());
            writer.finish("");
            output.commit();
        }
        ZipReader out(tree.path("out.zip"), "out.zip");
        ASSERT_EQ(out.entries().size(), 1u) << abandoned_size;
        EXPECT_EQ(out.entries()[0].local_header_offset, 0u);
        EXPECT_EQ(extracted(out, out.entries()[0]), "kept");
        EXPECT_LT(std::filesystem::file_size(tree.path("out.zip")), 200u) << abandoned_size;
    }
}

// What copy_run takes from another file lands as it was there, whether it
// lies at the same place within a block in both files or not (the two are
// copied in different ways), and over more than one buffer's worth; a run
// that the other file ends before is a failure, either way.
TEST(ZipWriter, CopiedBytesLandAsTheyWereWhereverTheyLieWithinABlock) {
    struct Case {
        uint64_t landed_at;
        uint64_t from;
        uint64_t length;
    };
    const Case cases[] = {
        {0, 0, (3u << 20) + 123},          // alike within a block from the start
        {4096 + 7, 7, (2u << 20) + 1},     // alike, both past a block's start
        {100, 0, (3u << 20) + 123},        // not alike, over three buffers and a part
        {5, 4095, 1u << 20},               // not alike, one buffer exactly
        {1, 10, 1},
    };
    TempTree tree;
    const std::string source = random_bytes(4u << 20, 9);
    tree.write("source.bin", source);
    host::File in = host::File::open_read(tree.path("source.bin"), "source.bin");
    auto copied = [&](const Case& c) {
        host::AtomicOutput output(tree.path("out.bin"), "out.bin", "test", 0644);
        archive::ZipWriter writer(output.file(), archive::make_directory_spool(tree.path("out.bin"), "test", "out.bin"));
        if (c.landed_at > 0) writer.copy_run(in, source.size() - c.landed_at, source.size());
        EXPECT_EQ(writer.copy_run(in, c.from, c.from + c.length), c.landed_at);
        writer.finish("");
        output.commit();
        return tree.read("out.bin").substr(c.landed_at, c.length);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.landed_at) + " from " + std::to_string(c.from));
        EXPECT_TRUE(copied(c) == source.substr(c.from, c.length));
    }
    for (uint64_t landed_at : {uint64_t{0}, uint64_t{100}}) {
        SCOPED_TRACE(landed_at);
        try {
            copied({landed_at, source.size() - 5000, 5001});
            ADD_FAILURE() << "a run beyond the file's end was copied";
        } catch (const tool::Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find("cut short"), std::string::npos) << failure.what();
        }
    }
}

TEST(DosStamps, AreLocalTimeInTwoSecondUnitsWithinDosYears) {
    int64_t t = 1600000001;
    archive::DosStamp stamp = archive::dos_stamp_of(t);
    EXPECT_EQ(archive::unix_time_of(stamp), t - 1);
    archive::DosStamp first_dos_day{0, 1 << 5 | 1};   // 1980-01-01 00:00
    EXPECT_EQ(archive::dos_stamp_of(0).packed(), first_dos_day.packed());
}

}  // namespace
