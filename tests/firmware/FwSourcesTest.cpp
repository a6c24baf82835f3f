// Image sources on disk: the container file, single image files, the disk
// search order with its fallbacks, and the system drive letter.
#include "support/FwFixture.h"
#include "support/FwHost.h"

#include <filesystem>
#include <fstream>

using namespace fwtest;
namespace fs = std::filesystem;

namespace {

// Creates the missing folders and replaces an earlier file, so a loop can rewrite the same path
// for each case. The stream closes on return, which hands the bytes over before the loader opens
// the file.
void WriteBytes(const fs::path& path, const Bytes& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Returns a vector with its own terminator because the loader calls take a zero-terminated WCHAR
// pointer. The characters are widened one by one, which is enough for ASCII paths.
std::vector<WCHAR> Wide(const std::string& text)
{
    std::vector<WCHAR> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// A valid secure image (layout 0) told apart by its tag byte at offset 48.
Bytes SecureImage(uint8_t tag)
{
    Bytes img(644, 0);
    img[3] = 0x01; // a ROM controller's patch-level probe reads byte 4
    img[4] = 0xFF;
    img[48] = tag;
    Bytes data = Records({8});
    img.insert(img.end(), data.begin(), data.end());
    return img;
}

// A patch image bringing the given level.
Bytes PatchImage(uint8_t level, uint8_t tag = 0)
{
    // The tag is byte 4 and the level byte 5, the last byte of the first command, which is where a
    // patch carries its level.
    return {0x01, 0x2F, 0xFC, 0x02, tag, level, 0x02, 0x0E, 0x04, 0x01, 0x2F, 0xFC, 0x00};
}

struct Entry {
    uint8_t kind;
    Bytes key;
    Bytes image;
    int64_t offsetDelta = 0; // moves the recorded offset
    // -1 records the image's real size; 0 is a usable override, so that an empty entry can be
    // written. Like offsetDelta, it makes the index lie while the image bytes stay where they are.
    int64_t sizeOverride = -1;
};

// Lays out a container: a 4-byte header, then 23 bytes per entry (kind, a zero byte, offset, size,
// 13 key bytes), then the images back to back. count replaces just the number in the header, so a
// test can claim more or fewer entries than the index holds.
Bytes Container(const std::vector<Entry>& entries, uint8_t format = 1, int count = -1)
{
    Bytes out = {0x33, 0xFE, format, uint8_t(count >= 0 ? count : int(entries.size()))};
    // With one entry the first image starts at 27, with two at 50.
    size_t offset = 4 + 23 * entries.size();
    Bytes images;
    for (const Entry& e : entries) {
        out.push_back(e.kind);
        out.push_back(0);
        // The sum is done in 64 bits and then cut to the 32-bit field: a delta of 0x7FFFFFFF on
        // offset 27 records 0x8000001A.
        uint32_t off = uint32_t(int64_t(offset) + e.offsetDelta);
        uint32_t size = uint32_t(e.sizeOverride >= 0 ? e.sizeOverride : int64_t(e.image.size()));
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(off >> (8 * i)));
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(size >> (8 * i)));
        Bytes key = e.key;
        // Shorter keys, 9 bytes for legacy and 12 for version keys, are padded with zeros to the
        // fixed field.
        key.resize(13, 0);
        out.insert(out.end(), key.begin(), key.end());
        offset += e.image.size();
        images.insert(images.end(), e.image.begin(), e.image.end());
    }
    out.insert(out.end(), images.begin(), images.end());
    return out;
}

Bytes VersionKey12(const Bytes& tlvKey, bool operational)
{
    // The expected key comes from fwgen and not from FwBuildVersionKey, so the loader is not
    // checked against itself.
    auto k = fwgen::VersionKey12(tlvKey, operational, false);
    return Bytes(k.begin(), k.end());
}

// A loader context for a key, with no image yet.
struct Fresh {
    PFW_LOADER_CONTEXT ctx = nullptr;
    // Starts with a context alone, so that a test can call one image source directly, without the
    // search order of FwLoaderOpen.
    explicit Fresh(const Bytes& key)
    {
        EXPECT_EQ(FwLoaderCreateContext(key.data(), key.size(), &ctx), FW_LOADER_OK);
    }
    ~Fresh()
    {
        if (ctx != nullptr) {
            FwLoaderClose(ctx);
        }
    }
    Bytes image() const
    {
        return ctx->ImageBase ? Bytes(ctx->ImageBase, ctx->ImageBase + ctx->ImageLength) : Bytes();
    }
};

class FwDisk : public testing::Test {
  protected:
    void SetUp() override
    {
        // The process id and test name keep parallel runs apart; the removal below clears what an
        // interrupted run with the same name left.
        root_ = fs::temp_directory_path() /
                ("avq_fw_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // This mapping makes Install() and InstallPath() name the same folder, the first as a host
        // path for writing files and the second as the NT path given to the loader.
        host_.MapDrive('C', root_.string());
    }
    void TearDown() override
    {
        // Runs after the test body's locals are gone, so a context held by Fresh is already closed
        // and whatever remains was leaked.
        EXPECT_EQ(host_.LoaderPoolOutstanding(), 0u) << "loader memory left behind";
        fs::remove_all(root_);
    }
    fs::path Install() const { return root_ / "Program Files/Arvex/Bluetooth"; }
    fs::path Sibling(const char* platform) const
    {
        return root_ / "Program Files (x86)/Arvex/Bluetooth/drivers/avquart" / platform /
               "Win10_UWDRelease/x64";
    }
    std::vector<WCHAR> InstallPath(const std::string& name) const
    {
        return Wide("\\??\\C:\\Program Files\\Arvex\\Bluetooth\\" + name);
    }

    fs::path root_;
    FwHost host_;
};

uint8_t TagOf(const Bytes& image)
{
    return image.size() > 48 ? image[48] : 0xFF;
}

} // namespace

// A legacy key is compared on its first 8 bytes, leaving out the patch number. A TLV key gets two
// passes over the index, the first for the exact 12-byte version key and the second for the same
// hardware, so an exact entry wins even when a same-hardware one stands before it.
TEST_F(FwDisk, ContainerIndexMatchesKeysAsTheirFormsRequire)
{
    const Bytes legacy = LegacyKey(18, 6, 0x05);
    Bytes legacyOther9th = legacy;
    legacyOther9th[8] = 0x00;
    const Bytes tlv = TlvBootKey(0xA10, 1);
    Bytes sameHw = VersionKey12(tlv, false);
    sameHw[8] ^= 0xFF; // same hardware, other build
    Bytes otherHw = VersionKey12(TlvBootKey(0xA20, 1), false);
    Bytes legacyPrefixOther = legacy;
    // Index 7 is the last byte that counts for a legacy key, so this one must not match.
    legacyPrefixOther[7] ^= 1;

    struct Case {
        const char* name;
        Bytes key;
        std::vector<Entry> entries;
        FwLoaderStatus status;
        uint8_t tag;
    } cases[] = {
        {"legacy key matches on 8 bytes",
         legacy,
         {{1, legacyPrefixOther, SecureImage(1)}, {1, legacyOther9th, SecureImage(2)}},
         FW_LOADER_OK,
         2},
        {"kind must match", legacy, {{0, legacyOther9th, SecureImage(1)}}, FW_LOADER_IO_ERROR, 0},
        {"exact version key first",
         tlv,
         {{1, sameHw, SecureImage(1)}, {1, VersionKey12(tlv, false), SecureImage(2)}},
         FW_LOADER_OK,
         2},
        {"same hardware on the second pass",
         tlv,
         {{1, otherHw, SecureImage(1)}, {1, sameHw, SecureImage(3)}},
         FW_LOADER_OK,
         3},
        {"other hardware never", tlv, {{1, otherHw, SecureImage(1)}}, FW_LOADER_IO_ERROR, 0},
        {"a legacy key gets no second pass",
         legacy,
         {{1, legacyPrefixOther, SecureImage(1)}},
         FW_LOADER_IO_ERROR,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Install() / "avqfw.dat", Container(c.entries));
        Fresh f(c.key);
        auto path = InstallPath("avqfw.dat");
        EXPECT_EQ(FwLoadFromContainerFile(f.ctx, path.data(), c.key.size() == 9), c.status);
        if (c.status == FW_LOADER_OK) {
            EXPECT_EQ(TagOf(f.image()), c.tag);
            EXPECT_EQ(f.ctx->ImageEmbedded, 0);
        } else {
            EXPECT_TRUE(f.ctx->ImageBase == nullptr);
        }
    }
}

TEST_F(FwDisk, ContainerHeaderAndEntryBoundsAreChecked)
{
    const Bytes key = LegacyKey(18, 6);
    const Bytes image = SecureImage(7);
    struct Case {
        const char* name;
        // The numbers probe the bounds arithmetic. 40 entries would need header and index of 924
        // bytes. A size of 0xFFFFFFF0 added to offset 27 wraps to 11 in 32 bits, which would look
        // like a valid end inside the file.
        Bytes file;
        FwLoaderStatus status;
    } cases[] = {
        {"format 9 (low bits 1) accepted", Container({{1, key, image}}, 9), FW_LOADER_OK},
        {"format 2 refused", Container({{1, key, image}}, 2), FW_LOADER_IO_ERROR},
        {"entry count 0 refused", Container({{1, key, image}}, 1, 0), FW_LOADER_IO_ERROR},
        {"index past the file end", Container({{1, key, image}}, 1, 40), FW_LOADER_IO_ERROR},
        {"bad magic",
         [&] {
             Bytes b = Container({{1, key, image}});
             b[0] = 0x34;
             return b;
         }(),
         FW_LOADER_IO_ERROR},
        {"offset + size past the end", Container({{1, key, image, 1}}), FW_LOADER_IO_ERROR},
        {"offset far past the end", Container({{1, key, image, 0x7FFFFFFF}}), FW_LOADER_IO_ERROR},
        {"size 0", Container({{1, key, image, 0, 0}}), FW_LOADER_IO_ERROR},
        {"size wraps the offset", Container({{1, key, image, 0, 0xFFFFFFF0}}), FW_LOADER_IO_ERROR},
        {"header only", Bytes{0x33, 0xFE, 0x01}, FW_LOADER_IO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Install() / "avqfw.dat", c.file);
        Fresh f(key);
        auto path = InstallPath("avqfw.dat");
        EXPECT_EQ(FwLoadFromContainerFile(f.ctx, path.data(), TRUE), c.status);
        if (c.status == FW_LOADER_OK) {
            EXPECT_EQ(f.image(), image);
        }
    }
    // A 13-byte key is refused by the index lookup itself.
    HANDLE file = nullptr;
    FW_CONTAINER_ENTRY entry{};
    // An index entry has room for 13 key bytes, but a lookup key that long is refused, and no file
    // handle is handed out that would need closing.
    UCHAR key13[13] = {};
    auto path = InstallPath("avqfw.dat");
    EXPECT_EQ(FwContainerFindEntry(path.data(), &file, &entry, key13, 13),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(file, nullptr);
    // A missing container, and a folder whose container path cannot fit.
    fs::remove(Install() / "avqfw.dat");
    Fresh f(key);
    // A container that is absent gives FW_LOADER_NOT_FOUND, unlike the damaged ones above, which
    // give FW_LOADER_IO_ERROR.
    EXPECT_EQ(FwLoadFromContainerFile(f.ctx, path.data(), TRUE), FW_LOADER_NOT_FOUND);
    EXPECT_EQ(FwLoadFromContainerFolder(f.ctx, FW_INSTALL_FOLDER, TRUE), FW_LOADER_NOT_FOUND);
    auto longFolder = Wide("\\" + std::string(250, 'a'));
    EXPECT_EQ(FwLoadFromContainerFolder(f.ctx, longFolder.data(), TRUE), FW_LOADER_BAD_ARGUMENT);
}

TEST_F(FwDisk, ImagesAboveTheLimitAreRefusedBeforeAllocation)
{
    const Bytes key = LegacyKey(18, 6);
    const uint64_t big = uint64_t(FW_MAX_IMAGE_SIZE) + 1;
    // Container entry of 16 MiB + 1 inside a file that is that large (sparse).
    Bytes head = Container({{1, key, {}, 0, int64_t(big)}});
    WriteBytes(Install() / "avqfw.dat", head);
    // The file ends exactly where the entry does, at 27 + big, so the bounds are in order and the
    // size limit is what refuses it.
    fs::resize_file(Install() / "avqfw.dat", head.size() + big);
    // Single file of the same size.
    WriteBytes(Install() / "big.sfi", {0});
    fs::resize_file(Install() / "big.sfi", big);

    Fresh a(key);
    auto container = InstallPath("avqfw.dat");
    EXPECT_EQ(FwLoadFromContainerFile(a.ctx, container.data(), TRUE), FW_LOADER_BAD_FORMAT);
    Fresh b(key);
    auto single = InstallPath("big.sfi");
    EXPECT_EQ(FwLoadImageFile(b.ctx, single.data()), FW_LOADER_BAD_FORMAT);
    // a and b are still open and own their contexts, so the image and index tags are checked
    // separately instead of the whole pool.
    EXPECT_EQ(host_.Outstanding(FW_TAG_IMAGE), 0u) << "no image buffer was allocated";
    EXPECT_EQ(host_.Outstanding(FW_TAG_INDEX), 0u);
}

TEST_F(FwDisk, SingleFileLoadsWholeOrFailsClearly)
{
    const Bytes key = LegacyKey(18, 6);
    WriteBytes(Install() / "good.sfi", SecureImage(9));
    WriteBytes(Install() / "empty.sfi", {});
    // A folder with an image's name must count as not found, not as a file that fails to read.
    fs::create_directories(Install() / "folder.sfi");
    struct Case {
        const char* name;
        FwLoaderStatus status;
    } cases[] = {
        {"good.sfi", FW_LOADER_OK},
        {"empty.sfi", FW_LOADER_IO_ERROR},
        {"missing.sfi", FW_LOADER_NOT_FOUND},
        {"folder.sfi", FW_LOADER_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f(key);
        auto path = InstallPath(c.name);
        EXPECT_EQ(FwLoadImageFile(f.ctx, path.data()), c.status);
        if (c.status == FW_LOADER_OK) {
            EXPECT_EQ(f.image(), SecureImage(9));
        }
    }
    auto folder = InstallPath("folder.sfi");
    EXPECT_FALSE(FwFileExists(folder.data()));
    EXPECT_TRUE(FwFolderExists(folder.data()));
}

TEST_F(FwDisk, LegacySearchOrderIsSiblingInstallSingleFallback)
{
    // Variant 7 has the sibling folder QO; patch number 0 (a bootloader).
    const Bytes key = LegacyKey(7, 6, 0);
    const Bytes entryKey = key;
    WriteBytes(Sibling("QO") / "avqfw.dat", Container({{1, entryKey, SecureImage(1)}}));
    WriteBytes(Install() / "avqfw.dat", Container({{1, entryKey, SecureImage(2)}}));
    WriteBytes(Install() / "370710060e1d1a1200.sfi", SecureImage(3));
    WriteBytes(Install() / "Fw.sfi", SecureImage(4));

    struct Step {
        // Each step removes the source that has just won, which exposes the next one. The sources
        // must therefore be found in exactly this order.
        const char* removeAfter;
        uint8_t tag;
    } steps[] = {
        {"Program Files (x86)", 1},
        {"Program Files/Arvex/Bluetooth/avqfw.dat", 2},
        {"Program Files/Arvex/Bluetooth/370710060e1d1a1200.sfi", 3},
        {"Program Files/Arvex/Bluetooth/Fw.sfi", 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.removeAfter);
        PFW_LOADER_CONTEXT ctx = nullptr;
        ASSERT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_FROM_DISK, &ctx), FW_LOADER_OK);
        EXPECT_EQ(TagOf(Bytes(ctx->ImageBase, ctx->ImageBase + ctx->ImageLength)), s.tag);
        FwLoaderStatus last;
        auto cmds = Drain(ctx, &last);
        EXPECT_EQ(last, FW_LOADER_END);
        EXPECT_EQ(cmds.size(), 6u);
        EXPECT_EQ(FwLoaderClose(ctx), FW_LOADER_OK);
        fs::remove_all(root_ / s.removeAfter);
    }
    PFW_LOADER_CONTEXT ctx = nullptr;
    EXPECT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_FROM_DISK, &ctx), FW_LOADER_NOT_FOUND);
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(FwDisk, SingleFileNamesAndFallbacksPerKey)
{
    struct Case {
        const char* name;
        Bytes key;
        // For TLV keys this holds just the first four digits, a check on the byte order: 0xA10
        // step 1 gives 01 a1. The full name is worked out in the loop.
        const char* byKey;    // file named after the key ("" when not tried)
        const char* fallback; // fallback name
    } cases[] = {
        {"legacy operational", LegacyKey(7, 0x23, 0), "370710230e1d1a1200.bseq", "Fw.bseq"},
        {"TLV 0xA10 bootloader", TlvBootKey(0xA10, 1), "01a1", "iml.sfi"},
        {"TLV 0xB00 bootloader", TlvBootKey(0xB00, 0), "00b0", "Fw.sfi"},
        {"TLV with suffix", TlvBootKey(0xB00, 0, 0x300, 0, "xyz"), "00b0", "Fw.sfi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Install());
        // A nine-byte key with a value other than 6 in byte 3 is operational and wants a patch
        // image. The image's level 1 is above the controller's 0, so the open gives FW_LOADER_OK
        // and not a level status.
        const bool patch = (c.key.size() == 9 && c.key[3] != 6);
        // The fallback alone: it is found.
        WriteBytes(Install() / c.fallback, patch ? PatchImage(1, 0x44) : SecureImage(0x44));
        PFW_LOADER_CONTEXT ctx = nullptr;
        ASSERT_EQ(FwLoaderOpen(c.key.data(), c.key.size(), FW_LOAD_FROM_DISK, &ctx), FW_LOADER_OK);
        FwLoaderClose(ctx);
        // The file by key wins over the fallback; its exact name is the key's.
        std::string byKey = c.byKey;
        if (c.key.size() > 9) {
            auto vk = VersionKey12(c.key, false);
            static const char* hex = "0123456789abcdef";
            std::string name;
            for (uint8_t b : vk)
                name += std::string{hex[b >> 4], hex[b & 15]};
            EXPECT_EQ(name.substr(0, 4), byKey);
            byKey = name + (std::string(c.name) == "TLV with suffix" ? "_xyz" : "") + ".sfi";
        }
        WriteBytes(Install() / byKey, patch ? PatchImage(1, 0x55) : SecureImage(0x55));
        ASSERT_EQ(FwLoaderOpen(c.key.data(), c.key.size(), FW_LOAD_FROM_DISK, &ctx), FW_LOADER_OK);
        Bytes got(ctx->ImageBase, ctx->ImageBase + ctx->ImageLength);
        EXPECT_EQ(patch ? got[4] : got[48], 0x55);
        FwLoaderClose(ctx);
        // A file by key that fails to load is final: no fallback.
        WriteBytes(Install() / byKey, {});
        // The file by key is now empty while the good fallback is still there, so
        // FW_LOADER_IO_ERROR proves that the fallback was not used.
        EXPECT_EQ(FwLoaderOpen(c.key.data(), c.key.size(), FW_LOAD_FROM_DISK, &ctx),
                  FW_LOADER_IO_ERROR);
    }
}

TEST_F(FwDisk, SuffixFromTheControllerCannotChangeThePath)
{
    // A valid fallback is in place, so a refused name must end the search and not fall through to
    // Fw.sfi.
    WriteBytes(Install() / "Fw.sfi", SecureImage(1));
    for (const char* suffix : {"..\\..\\Windows\\x", "a/b", "a.b", "a b", "a:b"}) {
        SCOPED_TRACE(suffix);
        Bytes key = TlvBootKey(0xB00, 0, 0x300, 0, suffix);
        PFW_LOADER_CONTEXT ctx = nullptr;
        EXPECT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_FROM_DISK, &ctx),
                  FW_LOADER_NAME_FAILED);
        EXPECT_EQ(ctx, nullptr);
    }
}

TEST_F(FwDisk, LoaderStatusesThatReturnAContext)
{
    // ROM controller (variant 7) patch levels through the container.
    struct Case {
        Bytes key;
        // The image brings level 5. For variant 7, level 5 needs nothing, 3 reports an older patch
        // and 0 loads; variant 18 loads even at 9.
        FwLoaderStatus status;
    } cases[] = {
        {LegacyKey(7, 0x23, 5), FW_LOADER_PATCH_NOT_NEEDED},
        {LegacyKey(7, 0x23, 3), FW_LOADER_OLDER_PATCH},
        {LegacyKey(7, 0x23, 0), FW_LOADER_OK},
        {LegacyKey(18, 0x23, 9), FW_LOADER_OK}, // not a ROM controller: no level test
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.key[1]) << "/" << int(c.key[8]));
        // The entry is stored under the case's own key, so the lookup succeeds and the status
        // comes from the level test.
        WriteBytes(Install() / "avqfw.dat", Container({{0, c.key, PatchImage(5)}}));
        PFW_LOADER_CONTEXT ctx = nullptr;
        EXPECT_EQ(FwLoaderOpen(c.key.data(), c.key.size(), FW_LOAD_FROM_DISK, &ctx), c.status);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(FwLoaderClose(ctx), FW_LOADER_OK);
    }
    // A secure image whose sections differ from the expected sizes opens with
    // a warning and still streams its commands.
    fs::remove_all(Install());
    WriteBytes(Install() / "Fw.sfi", SectionsImage(25, 24, 0, 13, 436, Records({4})));
    Bytes key = TlvBootKey(0xB00, 0);
    PFW_LOADER_CONTEXT ctx = nullptr;
    ASSERT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_FROM_DISK, &ctx),
              FW_LOADER_HEADER_WARNING);
    FwLoaderStatus last;
    auto cmds = Drain(ctx, &last);
    EXPECT_EQ(last, FW_LOADER_END);
    EXPECT_EQ(cmds.size(), 12u);
    FwLoaderClose(ctx);
    // Flags 0x09 are a disk search, not a build-value fetch.
    fs::remove_all(Install());
    EXPECT_EQ(FwLoaderOpen(key.data(), key.size(), 0x09, &ctx), FW_LOADER_NOT_FOUND);
}

TEST_F(FwDisk, UnlockerImageComesFromDriveC)
{
    WriteBytes(Install() / "Unlocker.sfi", SecureImage(0x66));
    WriteBytes(Install() / "Fw.sfi", SecureImage(0x11));
    Bytes key = TlvBootKey(0xB00, 0);
    PFW_LOADER_CONTEXT ctx = nullptr;
    // Unlocker.sfi is taken ahead of Fw.sfi, which would also suit this key.
    ASSERT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_UNLOCKER | FW_LOAD_FROM_DISK, &ctx),
              FW_LOADER_OK);
    EXPECT_EQ(TagOf(Bytes(ctx->ImageBase, ctx->ImageBase + ctx->ImageLength)), 0x66);
    FwLoaderClose(ctx);
    fs::remove(Install() / "Unlocker.sfi");
    // Without the disk flag the unlocker is still looked for on disk, and Fw.sfi, still present,
    // does not stand in for it.
    EXPECT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_UNLOCKER, &ctx), FW_LOADER_NOT_FOUND);
}

TEST_F(FwDisk, ContainerLivesOnTheSystemDrive)
{
    // Drive D lives inside root_, so TearDown removes it as well.
    const fs::path d = root_ / "drive_d";
    fs::create_directories(d);
    host_.MapDrive('D', d.string());
    const Bytes key = LegacyKey(18, 6);
    // Both drives hold a container for the same key; the tag, 0xD0 or 0xC0, tells which was read.
    WriteBytes(d / "Program Files/Arvex/Bluetooth/avqfw.dat",
               Container({{1, key, SecureImage(0xD0)}}));
    WriteBytes(Install() / "avqfw.dat", Container({{1, key, SecureImage(0xC0)}}));

    struct Case {
        const char* systemRoot; // nullptr: value missing
        uint8_t tag;
    } cases[] = {{"D:\\Windows", 0xD0}, {"C:\\Windows", 0xC0}, {"", 0xC0}, {nullptr, 0xC0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.systemRoot ? c.systemRoot : "(missing)");
        host_.SetSystemRoot(c.systemRoot);
        WCHAR letter = 0;
        // The letter lookup fails for an empty or missing value; the open below still succeeds
        // because the search then uses C.
        EXPECT_EQ(bool(FwGetSystemDriveLetter(&letter)),
                  c.systemRoot != nullptr && *c.systemRoot != 0);
        PFW_LOADER_CONTEXT ctx = nullptr;
        ASSERT_EQ(FwLoaderOpen(key.data(), key.size(), FW_LOAD_FROM_DISK, &ctx), FW_LOADER_OK);
        EXPECT_EQ(TagOf(Bytes(ctx->ImageBase, ctx->ImageBase + ctx->ImageLength)), c.tag);
        FwLoaderClose(ctx);
    }
}

TEST_F(FwDisk, AllocationFailuresLeaveNothingBehind)
{
    const Bytes key = LegacyKey(18, 6);
    WriteBytes(Install() / "avqfw.dat", Container({{1, key, SecureImage(1)}}));
    // Context, key copy, container index, image buffer: each may fail.
    bool sawSuccess = false;
    // Moves the failure one allocation further each round, until an open gets all it needs. The
    // limit of 8 leaves room beyond the four named above and keeps the loop finite.
    for (int n = 0; n < 8 && !sawSuccess; n++) {
        SCOPED_TRACE(n);
        host_.FailAllocationAfter(n);
        PFW_LOADER_CONTEXT ctx = nullptr;
        FwLoaderStatus s = FwLoaderOpen(key.data(), key.size(), FW_LOAD_FROM_DISK, &ctx);
        host_.StopFailingAllocations();
        if (s == FW_LOADER_OK) {
            sawSuccess = true;
            FwLoaderClose(ctx);
        } else {
            // The status depends on the step that failed, so three are accepted; the fixed rule is
            // that no context and no memory are left.
            EXPECT_TRUE(s == FW_LOADER_NO_MEMORY || s == FW_LOADER_IO_ERROR ||
                        s == FW_LOADER_NOT_FOUND)
                << int(s);
            EXPECT_EQ(ctx, nullptr);
        }
        EXPECT_EQ(host_.LoaderPoolOutstanding(), 0u);
    }
    // Without a final success the loop could have ended before reaching the last allocation.
    EXPECT_TRUE(sawSuccess);
}
